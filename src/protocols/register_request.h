// Checks shared by the register calls of the configurable protocols.
#pragma once

#include <cstdint>

#include "protocols/protocol.h"

namespace sorvanta_comm {

// Throws "Timeout must be greater than 0 ms" for a timeout below 1, and
// "Serial port is not open" when there is no port to send on.
void check_register_call(const SerialHolder& serial, std::int64_t timeout);

}  // namespace sorvanta_comm
