/*
 * Decodes a text stream line by line: read_line moves bytes from the port into the decoder, and
 * take_sample turns the resulting event into values.
 */
#include "protocols/protocol_string.h"

#include "protocols/port_reading.h"

namespace sorvanta_comm {

ProtocolString::ProtocolString() : ProtocolString(0) {}

ProtocolString::ProtocolString(int version) : decoder(version) {}

StreamDecoder::Event ProtocolString::read_line(SerialHolder& serial) {
  current_line.clear();
  serial->readline(current_line, kMaxLineBytes, "\n");
  // The decoder keeps an unfinished line, not current_line: "1.5," now and "2\n" on the next call
  // form one line.
  return feed_all(decoder, reinterpret_cast<const std::uint8_t*>(current_line.data()), current_line.size());
}

bool ProtocolString::read(std::vector<double>& data, SerialHolder& serial) {
  return take_sample(decoder, {read_line(serial)}, data);
}

bool ProtocolString::parse_stream(std::vector<double>& data, const std::string& line) {
  return text_format::parse_sample_line(line, data);
}

}  // namespace sorvanta_comm
