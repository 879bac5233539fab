/*
 * Adds register access to the inherited text stream. Each line read from the port is offered to
 * the register exchange first, and only a line that is not a reply goes on to be decoded as a
 * sample.
 */
#include "protocols/protocol_string_configurable.h"

#include "protocols/port_reading.h"
#include "protocols/register_request.h"

namespace sorvanta_comm {

ProtocolStringConfigurable::ProtocolStringConfigurable() : ProtocolString(3) {}

bool ProtocolStringConfigurable::read(std::vector<double>& data, SerialHolder& serial) {
  const StreamDecoder::Event event = read_line(serial);
  // Must come before take_sample, which ignores reply events: without this step the reply would be
  // lost and the register call would wait until its deadline.
  if (hand_over_reply(exchange, decoder, event)) return false;
  return take_sample(decoder, {event}, data);
}

// With no request waiting, the code does no lasting harm: the next begin_read or begin_write sets
// the status back to kWaiting.
void ProtocolStringConfigurable::notify_error(std::uint16_t code) { exchange.complete_both(code); }

void ProtocolStringConfigurable::read_register(std::uint16_t address, std::uint16_t id,
                                               std::vector<std::uint8_t>& data, SerialHolder& serial,
                                               std::int64_t timeout) {
  read_register_of(3, exchange, address, id, data, serial, timeout, interrupt);
}

void ProtocolStringConfigurable::write_register(std::uint16_t address, std::uint16_t id,
                                                const std::vector<std::uint8_t>& data,
                                                SerialHolder& serial, std::int64_t timeout) {
  write_register_of(3, exchange, address, id, data, serial, timeout, interrupt);
}

}  // namespace sorvanta_comm
