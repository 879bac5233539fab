// Deadlines for every wait that takes a caller's timeout.
//
// One clock for all of them: the steady clock, which no one can set. A wait
// against the wall clock returns at once or hangs for hours when NTP or a
// user steps the time; a steady deadline does neither. Timeouts of any size
// are accepted: a deadline further away than the clock can represent
// (2^63-1 ms is) saturates at the clock's end instead of overflowing, so a
// huge timeout means "wait as long as it takes", never "return at once".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ratio>
#include <thread>

#include "timing/interrupt.h"

namespace sorvanta_comm {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `ms` milliseconds from now; zero or less is due at once.
  static Deadline after_ms(std::int64_t ms) { return after(std::chrono::milliseconds(ms)); }

  template <class Rep, class Period>
  static Deadline after(std::chrono::duration<Rep, Period> span) {
    static_assert(std::ratio_greater_equal<Period, Clock::period>::value,
                  "deadlines are no finer than the clock");
    const auto now = Clock::now();
    if (span <= span.zero()) return Deadline(now);
    // Compared in the span's own (coarser) unit, where nothing overflows.
    const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
        Clock::time_point::max() - now);
    if (span >= room) return never();
    return Deadline(now + std::chrono::duration_cast<Clock::duration>(span));
  }

  static Deadline never() { return Deadline(Clock::time_point::max()); }

  bool passed() const { return Clock::now() >= at_; }

  // Time left, zero once passed.
  Clock::duration remaining() const {
    const auto now = Clock::now();
    return now >= at_ ? Clock::duration::zero() : at_ - now;
  }

  // Whole milliseconds left, truncated toward zero; negative once passed.
  std::int64_t remaining_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
  }

  // Waits on `cv` until `done()` holds or the deadline passes; `lock` (held
  // on entry) is held again on every exit, an exception included. The
  // interrupt check runs at least every kInterruptInterval with `lock`
  // released; what it throws propagates. True when `done()` held.
  template <class Predicate>
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Predicate done,
            const InterruptCheck& interrupt = {}) const {
    while (!done()) {
      const auto now = Clock::now();
      if (now >= at_) return false;
      // An absolute time: the wait reads the clock no more.
      cv.wait_until(lock, std::min(at_, now + slice(interrupt)));
      if (interrupt && !done()) {
        lock.unlock();
        try {
          interrupt();
        } catch (...) {
          lock.lock();
          throw;
        }
        lock.lock();
      }
    }
    return true;
  }

  // Sleeps until the deadline, running the interrupt check between slices.
  void sleep(const InterruptCheck& interrupt = {}) const {
    for (;;) {
      const auto left = remaining();
      if (left == Clock::duration::zero()) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(left, slice(interrupt)));
      poll_interrupt(interrupt);
    }
  }

 private:
  explicit Deadline(Clock::time_point at) : at_(at) {}

  // Every single wait stays short: within the interrupt interval when there
  // is a check, and far inside what the clock conversions of the standard
  // library can represent otherwise.
  static Clock::duration slice(const InterruptCheck& interrupt) {
    return interrupt ? Clock::duration(kInterruptInterval) : Clock::duration(std::chrono::hours(1));
  }

  Clock::time_point at_;
};

// Sleeps `span`, running the interrupt check at least every kInterruptInterval.
template <class Rep, class Period>
void sleep_interruptibly(std::chrono::duration<Rep, Period> span, const InterruptCheck& interrupt) {
  Deadline::after(span).sleep(interrupt);
}

}  // namespace sorvanta_comm
