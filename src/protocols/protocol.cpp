/*
 * Gives protocols without register access their default register calls, which throw before
 * touching the port or data, and a helper that joins two received bytes into a word.
 */
#include "protocols/protocol.h"

#include <stdexcept>

namespace sorvanta_comm {

void Protocol::read_register(std::uint16_t, std::uint16_t, std::vector<std::uint8_t>&,
                             SerialHolder&, std::int64_t) {
  throw std::runtime_error("Register read operation is not supported");
}

void Protocol::write_register(std::uint16_t, std::uint16_t, const std::vector<std::uint8_t>&,
                              SerialHolder&, std::int64_t) {
  throw std::runtime_error("Register write operation is not supported");
}

std::uint16_t byte_to_uint(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 2) return 0;
  // Low byte first: {0x34, 0x12} gives 0x1234.
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace sorvanta_comm
