/*
 * Adds register access to the inherited binary stream. Register calls and the reading of the port
 * meet in one RegisterExchange: the base class's read recognises a reply and passes it to
 * take_reply, which hands it to the exchange the register calls use.
 */
#include "protocols/protocol_binary_configurable.h"

#include "protocols/register_request.h"

namespace sorvanta_comm {

ProtocolBinaryConfigurable::ProtocolBinaryConfigurable() : ProtocolBinary(4) {
  decoder.set_read_reply_gate([this] { return exchange.read_outstanding(); });
}

// Runs inside read, before the decoder is fed again, so the decoder still holds the reply that
// event refers to.
void ProtocolBinaryConfigurable::take_reply(StreamDecoder::Event event) {
  hand_over_reply(exchange, decoder, event);
}

void ProtocolBinaryConfigurable::notify_error(std::uint16_t code) { exchange.complete_both(code); }

void ProtocolBinaryConfigurable::read_register(std::uint16_t address, std::uint16_t id,
                                               std::vector<std::uint8_t>& data, SerialHolder& serial,
                                               std::int64_t timeout) {
  read_register_of(4, exchange, address, id, data, serial, timeout, interrupt);
}

void ProtocolBinaryConfigurable::write_register(std::uint16_t address, std::uint16_t id,
                                                const std::vector<std::uint8_t>& data,
                                                SerialHolder& serial, std::int64_t timeout) {
  write_register_of(4, exchange, address, id, data, serial, timeout, interrupt);
}

}  // namespace sorvanta_comm
