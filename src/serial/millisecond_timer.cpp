#include "serial/millisecond_timer.h"

namespace serial {

MillisecondTimer::MillisecondTimer(std::uint32_t ms) : expiry(timespec_now()) {
  // At most 2^32 ms ahead: the double sum and the 64-bit fields cannot overflow.
  std::int64_t nanoseconds =
      static_cast<std::int64_t>(static_cast<double>(ms) * 1e6 + static_cast<double>(expiry.tv_nsec));
  if (nanoseconds > 999999999) {
    expiry.tv_sec += nanoseconds / 1000000000;
    nanoseconds %= 1000000000;
  }
  expiry.tv_nsec = nanoseconds;
}

std::int64_t MillisecondTimer::remaining() const {
  const timespec now = timespec_now();
  const double millis =
      static_cast<double>(expiry.tv_nsec - now.tv_nsec) / 1e6 +
      static_cast<double>(static_cast<std::int64_t>(static_cast<double>(expiry.tv_sec - now.tv_sec) * 1000));
  return static_cast<std::int64_t>(millis);
}

timespec MillisecondTimer::timespec_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec timespec_from_ms(std::uint32_t ms) {
  timespec result{};
  result.tv_sec = static_cast<time_t>(ms / 1000);
  result.tv_nsec = static_cast<long>((ms - static_cast<std::uint32_t>(result.tv_sec) * 1000) * 1e6);
  return result;
}

}  // namespace serial
