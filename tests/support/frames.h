// Sensor frames for tests.
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

// A binary (protocol version 1) frame: FF FF, u16 count, u16 values, little-endian.
inline std::vector<std::uint8_t> binary_frame(const std::vector<std::uint16_t>& values) {
  std::vector<std::uint8_t> out{0xFF, 0xFF, static_cast<std::uint8_t>(values.size()),
                                static_cast<std::uint8_t>(values.size() >> 8)};
  for (const auto v : values) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace test_support
