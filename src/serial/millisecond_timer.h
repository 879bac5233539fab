// Read and write deadlines of the serial port, in milliseconds.
#pragma once

#include <time.h>

#include <cstdint>

#include "timing/deadline.h"

namespace serial {

class MillisecondTimer {
 public:
  explicit MillisecondTimer(std::uint32_t ms);
  // Milliseconds until the deadline, truncated toward zero; negative once it
  // has passed.
  std::int64_t remaining() const;
  // The current time of the clock the deadlines run on.
  static timespec timespec_now();

 private:
  sorvanta_comm::Deadline expiry;
};

timespec timespec_from_ms(std::uint32_t ms);

}  // namespace serial
