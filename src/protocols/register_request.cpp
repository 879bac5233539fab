#include "protocols/register_request.h"

#include <stdexcept>

namespace sorvanta_comm {

void check_register_call(const SerialHolder& serial, std::int64_t timeout) {
  if (timeout <= 0) throw std::runtime_error("Timeout must be greater than 0 ms");
  if (!serial) throw std::runtime_error("Serial port is not open");
}

}  // namespace sorvanta_comm
