#include "protocols/protocol_factory.h"

#include <stdexcept>
#include <string>

#include "protocols/protocol_binary.h"

namespace sorvanta_comm {

std::unique_ptr<Protocol> make_protocol(int version) {
  switch (version) {
    case 1:
      return std::make_unique<ProtocolBinary>();
    case 0:
    case 2:
    case 3:
    case 4:
      throw std::runtime_error("Protocol version " + std::to_string(version) +
                               " is not supported yet");
    default:
      return nullptr;
  }
}

}  // namespace sorvanta_comm
