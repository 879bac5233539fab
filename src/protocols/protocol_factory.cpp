/*
 * Turns a wire protocol version into a newly built protocol object that the caller owns; objects
 * from separate calls share no decoder state.
 */
#include "protocols/protocol_factory.h"

#include "protocols/protocol_binary.h"
#include "protocols/protocol_binary_configurable.h"
#include "protocols/protocol_binary_encrypt.h"
#include "protocols/protocol_string.h"
#include "protocols/protocol_string_configurable.h"

namespace sorvanta_comm {

std::unique_ptr<Protocol> make_protocol(int version) {
  switch (version) {
    case 0:
      return std::make_unique<ProtocolString>();
    case 1:
      return std::make_unique<ProtocolBinary>();
    case 2:
      return std::make_unique<ProtocolBinaryEncrypt>();
    case 3:
      return std::make_unique<ProtocolStringConfigurable>();
    case 4:
      return std::make_unique<ProtocolBinaryConfigurable>();
    default:
      // Null rather than an exception, so callers must test the result before using it; -1 and 5
      // both end here.
      return nullptr;
  }
}

}  // namespace sorvanta_comm
