// Helpers shared by the serial port tests.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "serial/serial.h"

namespace serial_test {

using Clock = std::chrono::steady_clock;

inline serial::Timeout read_timeout(std::uint32_t read_ms, std::uint32_t inter_byte = serial::Timeout::max()) {
  return serial::Timeout{inter_byte, read_ms, 0, 100, 0};
}

// The what() text of the exception `f` raises, which must be of type E.
template <typename E, typename F>
std::string what_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<nothing raised>";
}

template <typename F>
double elapsed_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace serial_test
