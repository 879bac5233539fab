// The register calls of the configurable protocols (versions 3 and 4), on
// both threads: the caller's sends a request and waits, the reader's hands
// the decoded reply over.
#pragma once

#include <cstdint>
#include <vector>

#include "protocols/protocol.h"
#include "protocols/register_exchange.h"
#include "protocols/stream_decoder.h"

namespace sorvanta_comm {

// Throws "Timeout must be greater than 0 ms" for a timeout below 1, and
// "Serial port is not open" when there is no port to send on.
void check_register_call(const SerialHolder& serial, std::int64_t timeout);

// Caller's thread: checks the call, sends the request of `version` and waits
// for its reply (errors as RegisterExchange reports them).
void read_register_of(int version, RegisterExchange& exchange, std::uint16_t address, std::uint16_t id,
                      std::vector<std::uint8_t>& data, SerialHolder& serial, std::int64_t timeout,
                      const InterruptCheck& interrupt);
void write_register_of(int version, RegisterExchange& exchange, std::uint16_t address, std::uint16_t id,
                       const std::vector<std::uint8_t>& data, SerialHolder& serial, std::int64_t timeout,
                       const InterruptCheck& interrupt);

// Reader thread: hands a read reply (kReadReply) or a status (kStatus) that
// the decoder reported to the waiting call; false for any other event.
bool hand_over_reply(RegisterExchange& exchange, const StreamDecoder& decoder, StreamDecoder::Event event);

}  // namespace sorvanta_comm
