// The error text of a call, for comparing with exact messages.
#pragma once

#include <exception>
#include <string>

namespace test_support {

inline constexpr const char* kNoError = "no error";

// The what() text of the error `call` raises, or kNoError when it succeeds.
template <typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return kNoError;
}

}  // namespace test_support
