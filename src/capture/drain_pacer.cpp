#include "capture/drain_pacer.h"

#include <algorithm>

namespace sorvanta_comm {

std::chrono::nanoseconds DrainPacer::after_drain(std::size_t bytes,
                                                 std::chrono::nanoseconds since_previous) const {
  using std::chrono::nanoseconds;
  if (bytes == 0) return latency_;
  // The buffer came close to full: the rate was underestimated, drain again soon.
  if (bytes >= nearly_full_) return std::min(latency_, nanoseconds(std::chrono::milliseconds(1)));
  const double elapsed = static_cast<double>(std::max<nanoseconds::rep>(since_previous.count(), 1));
  const double rate = static_cast<double>(bytes) / elapsed;  // bytes per nanosecond
  const double safe = static_cast<double>(budget_) / rate;
  if (safe >= static_cast<double>(latency_.count())) return latency_;
  return nanoseconds(static_cast<nanoseconds::rep>(safe));
}

}  // namespace sorvanta_comm
