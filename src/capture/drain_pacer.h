// When the capture's reader thread drains its port next. It wakes at most
// every `latency` (so a consumer sees a frame at most that late) and always
// before the port's input buffer can fill: a full buffer holds the sensor up
// (a pseudo-terminal's writer blocks) or makes it lose frames.
//
// What the buffer holds depends on the port: a pseudo-terminal holds 20,480
// unread bytes before its writer blocks (measured); a USB CDC-ACM terminal
// is taken to hold what the kernel's tty layer buffers before the driver
// stops taking the device's data, 64 KiB (its flip buffers' limit; an
// assumption, since no such device was at hand to measure). A drain is due
// once three quarters of it may have arrived, so a late wake-up still finds
// room.
#pragma once

#include <chrono>
#include <cstddef>

namespace sorvanta_comm {

class DrainPacer {
 public:
  static constexpr std::size_t kPtyBuffer = 20480;
  static constexpr std::size_t kTerminalBuffer = 65536;

  DrainPacer(std::chrono::nanoseconds latency, std::size_t port_buffer)
      : latency_(latency), budget_(port_buffer * 3 / 4), nearly_full_(port_buffer * 9 / 10) {}

  // A drain is due before this much has arrived.
  std::size_t budget() const { return budget_; }

  // After a drain that read `bytes`, `since_previous` after the start of the
  // previous one: how long to sleep before the next.
  std::chrono::nanoseconds after_drain(std::size_t bytes, std::chrono::nanoseconds since_previous) const;

 private:
  std::chrono::nanoseconds latency_;
  std::size_t budget_;
  std::size_t nearly_full_;  // a drain that found this much had waited too long
};

}  // namespace sorvanta_comm
