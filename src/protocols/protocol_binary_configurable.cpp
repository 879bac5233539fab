#include "protocols/protocol_binary_configurable.h"

#include "protocols/register_request.h"

namespace sorvanta_comm {

ProtocolBinaryConfigurable::ProtocolBinaryConfigurable() : ProtocolBinary(4) {}

void ProtocolBinaryConfigurable::take_reply(StreamDecoder::Event event) {
  if (event == StreamDecoder::Event::kReadReply) {
    exchange.deliver_read_reply(decoder.reply_bytes());
  } else {
    notify_error(decoder.status_code());
  }
}

void ProtocolBinaryConfigurable::notify_error(std::uint16_t code) { exchange.complete_both(code); }

void ProtocolBinaryConfigurable::read_register(std::uint16_t address, std::uint16_t id,
                                               std::vector<std::uint8_t>& data, SerialHolder& serial,
                                               std::int64_t timeout) {
  check_register_call(serial, timeout);
  exchange.send_read(*serial, register_read_request(4, address, id), data, timeout, interrupt);
}

void ProtocolBinaryConfigurable::write_register(std::uint16_t address, std::uint16_t id,
                                                const std::vector<std::uint8_t>& data,
                                                SerialHolder& serial, std::int64_t timeout) {
  check_register_call(serial, timeout);
  exchange.send_write(*serial, register_write_request(4, address, id, data), timeout, interrupt);
}

}  // namespace sorvanta_comm
