/*
 * Reads a binary stream in two stages: read stops as soon as the decoder is inside a unit, and the
 * virtual parse_stream then reads the rest. Both end in take, which separates register replies
 * from samples.
 */
#include "protocols/protocol_binary.h"

namespace sorvanta_comm {

ProtocolBinary::ProtocolBinary() : ProtocolBinary(1) {}

ProtocolBinary::ProtocolBinary(int version) : decoder(version) {}

bool ProtocolBinary::read(std::vector<double>& data, SerialHolder& serial) {
  const PortEvent unit = read_unit(decoder, *serial, buffer, last_read_size, true);
  if (unit.event == StreamDecoder::Event::kNone && decoder.in_unit()) return parse_stream(data, serial);
  return take(unit, data);
}

bool ProtocolBinary::parse_stream(std::vector<double>& data, SerialHolder& serial) {
  return take(read_unit(decoder, *serial, buffer, last_read_size, false), data);
}

bool ProtocolBinary::take(PortEvent unit, std::vector<double>& data) {
  // Copied before the reply check, so header and sample_count already describe the current unit
  // when take_reply runs.
  header = decoder.header();
  sample_count = decoder.count();
  if (unit.event == StreamDecoder::Event::kReadReply || unit.event == StreamDecoder::Event::kStatus) {
    take_reply(unit.event);
    return false;
  }
  return take_sample(decoder, unit, data);
}

}  // namespace sorvanta_comm
