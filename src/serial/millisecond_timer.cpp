/*
 * Builds deadlines from a millisecond count on sorvanta_comm::Deadline, and expresses that clock's
 * time and plain millisecond counts as timespec values.
 */
#include "serial/millisecond_timer.h"

#include <chrono>

namespace serial {

MillisecondTimer::MillisecondTimer(std::uint32_t ms) : expiry(sorvanta_comm::Deadline::after_ms(ms)) {}

std::int64_t MillisecondTimer::remaining() const { return expiry.remaining_ms(); }

timespec MillisecondTimer::timespec_now() {
  const auto since_epoch = sorvanta_comm::Deadline::Clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec now{};
  now.tv_sec = static_cast<time_t>(seconds.count());
  now.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count());
  return now;
}

timespec timespec_from_ms(std::uint32_t ms) {
  timespec result{};
  result.tv_sec = static_cast<time_t>(ms / 1000);
  // 1500 ms gives 1 s and 500 * 1e6 = 500,000,000 ns; the remainder is at most 999, so tv_nsec
  // stays below a full second.
  result.tv_nsec = static_cast<long>((ms - static_cast<std::uint32_t>(result.tv_sec) * 1000) * 1e6);
  return result;
}

}  // namespace serial
