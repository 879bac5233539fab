/*
 * Ties the two threads of a register call together. The caller's side checks its arguments, builds
 * the request for the given version and blocks in the exchange; the reader's side turns decoder
 * events into the completion that wakes it.
 */
#include "protocols/register_request.h"

#include <stdexcept>

#include "protocols/protocol_facts.h"

namespace sorvanta_comm {

void check_register_call(const SerialHolder& serial, std::int64_t timeout) {
  if (timeout <= 0) throw std::runtime_error(protocol::kTimeoutNotPositive);
  if (!serial) throw std::runtime_error(protocol::kPortNotOpen);
}

void read_register_of(int version, RegisterExchange& exchange, std::uint16_t address, std::uint16_t id,
                      std::vector<std::uint8_t>& data, SerialHolder& serial, std::int64_t timeout,
                      const InterruptCheck& interrupt) {
  // Must come before the holder is dereferenced below, since it may be empty.
  check_register_call(serial, timeout);
  // The request is built before send_read takes a turn, so an unsupported version throws without
  // touching the exchange.
  exchange.send_read(*serial, register_read_request(version, address, id), data, timeout, interrupt);
}

void write_register_of(int version, RegisterExchange& exchange, std::uint16_t address, std::uint16_t id,
                       const std::vector<std::uint8_t>& data, SerialHolder& serial, std::int64_t timeout,
                       const InterruptCheck& interrupt) {
  check_register_call(serial, timeout);
  exchange.send_write(*serial, register_write_request(version, address, id, data), timeout, interrupt);
}

bool hand_over_reply(RegisterExchange& exchange, const StreamDecoder& decoder, StreamDecoder::Event event) {
  switch (event) {
    case StreamDecoder::Event::kReadReply:
      exchange.deliver_read_reply(decoder.reply_bytes());
      return true;
    case StreamDecoder::Event::kStatus:
      // A status does not say which kind of call it answers, so both sides complete.
      exchange.complete_both(decoder.status_code());
      return true;
    default:
      return false;
  }
}

}  // namespace sorvanta_comm
