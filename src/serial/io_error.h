// How the serial layer raises its IOExceptions: every one records the same
// source name (callers and tests match on it) and the raising line.
#pragma once

#include <string>
#include <system_error>

#include "serial/serial_errors.h"

namespace serial {

inline constexpr const char* kIoErrorSource = "src/serial/src/impl/unix";

inline std::string system_text(int error_number) { return std::generic_category().message(error_number); }

}  // namespace serial

#define SERIAL_THROW_IO(argument) throw ::serial::IOException(::serial::kIoErrorSource, __LINE__, argument)
