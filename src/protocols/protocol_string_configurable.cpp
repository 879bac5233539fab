#include "protocols/protocol_string_configurable.h"

#include "protocols/port_reading.h"
#include "protocols/register_request.h"

namespace sorvanta_comm {

ProtocolStringConfigurable::ProtocolStringConfigurable() : ProtocolString(3) {}

bool ProtocolStringConfigurable::read(std::vector<double>& data, SerialHolder& serial) {
  const StreamDecoder::Event event = read_line(serial);
  switch (event) {
    case StreamDecoder::Event::kReadReply:
      exchange.deliver_read_reply(decoder.reply_bytes());
      return false;
    case StreamDecoder::Event::kStatus:
      notify_error(decoder.status_code());
      return false;
    default:
      return take_sample(decoder, {event}, data);
  }
}

void ProtocolStringConfigurable::notify_error(std::uint16_t code) { exchange.complete_both(code); }

void ProtocolStringConfigurable::read_register(std::uint16_t address, std::uint16_t id,
                                               std::vector<std::uint8_t>& data, SerialHolder& serial,
                                               std::int64_t timeout) {
  check_register_call(serial, timeout);
  exchange.send_read(*serial, register_read_request(3, address, id), data, timeout, interrupt);
}

void ProtocolStringConfigurable::write_register(std::uint16_t address, std::uint16_t id,
                                                const std::vector<std::uint8_t>& data,
                                                SerialHolder& serial, std::int64_t timeout) {
  check_register_call(serial, timeout);
  exchange.send_write(*serial, register_write_request(3, address, id, data), timeout, interrupt);
}

}  // namespace sorvanta_comm
