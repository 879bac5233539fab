// Deadlines on the monotonic clock, in milliseconds.
#pragma once

#include <time.h>

#include <cstdint>

namespace serial {

class MillisecondTimer {
 public:
  explicit MillisecondTimer(std::uint32_t ms);
  // Milliseconds until the deadline; negative once it has passed.
  std::int64_t remaining() const;
  static timespec timespec_now();

 private:
  timespec expiry;
};

timespec timespec_from_ms(std::uint32_t ms);

}  // namespace serial
