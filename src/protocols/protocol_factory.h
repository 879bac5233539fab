#pragma once

#include <memory>

#include "protocols/protocol.h"

namespace sorvanta_comm {

// The decoder for a wire protocol version; empty for a version outside 0..4.
std::unique_ptr<Protocol> make_protocol(int version);

}  // namespace sorvanta_comm
