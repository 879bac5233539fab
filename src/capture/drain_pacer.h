// When the capture's reader thread drains its port next. It wakes at most
// every `latency` (so a consumer sees a frame at most that late) and always
// before the port's input buffer can fill: a pseudo-terminal holds 20,480
// unread bytes before its writer blocks, and a CDC-ACM port throttles its
// device in the same way, so a sensor would be held up or lose frames.
#pragma once

#include <chrono>
#include <cstddef>

namespace sorvanta_comm {

class DrainPacer {
 public:
  // The smallest input buffer of the ports the capture reads.
  static constexpr std::size_t kPortBuffer = 20480;
  // A drain is due before this much has arrived: room for wake-up delays on
  // a loaded machine.
  static constexpr std::size_t kBudget = kPortBuffer * 2 / 5;
  // A drain that found this much had waited too long.
  static constexpr std::size_t kNearlyFull = kPortBuffer * 3 / 4;

  explicit DrainPacer(std::chrono::nanoseconds latency) : latency_(latency) {}

  // After a drain that read `bytes`, `since_previous` after the start of the
  // previous one: how long to sleep before the next.
  std::chrono::nanoseconds after_drain(std::size_t bytes, std::chrono::nanoseconds since_previous) const;

 private:
  std::chrono::nanoseconds latency_;
};

}  // namespace sorvanta_comm
