// A serial port opened the way the session opens it (100 ms read deadline),
// on the slave side of a pseudo-terminal whose master plays the sensor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/protocol.h"
#include "serial/serial.h"
#include "support/pty_pair.h"

namespace protocol_tests {

using Bytes = std::vector<std::uint8_t>;

inline serial::Timeout session_timeout() {
  return serial::Timeout{serial::Timeout::max(), 100, 0, 100, 0};
}

struct PortFixture {
  test_support::PtyPair pty;
  sorvanta_comm::SerialHolder serial =
      std::make_unique<serial::Serial>(pty.path(), 115200, session_timeout());
};

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Parses "FF FF 03 00" style hex into bytes.
inline Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size() + 1;) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace protocol_tests
