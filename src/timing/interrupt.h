// The Ctrl-C hook of the library's long waits.
//
// A wait that may last longer than a moment (a caller's timeout, a pause of
// the bootloader entry, a capture running until stopped) takes an
// `InterruptCheck` and calls it at least every `kInterruptInterval`, always
// with none of its own locks held. Whatever the check throws ends the wait
// and propagates unchanged to the caller, after the wait has undone its own
// bookkeeping as a timeout would. A check that returns lets the wait go on.
//
// An empty check is allowed and means "never interrupted": C++ callers and
// the library's own threads pass nothing. The Python bindings pass a check
// that runs the interpreter's pending signal handlers (python/signal_check.h),
// so Ctrl-C raises KeyboardInterrupt out of a blocking call while a handler
// that only sets a flag, or a signal without a Python handler, changes
// nothing.
//
// Typical use in a wait loop:
//
//     Deadline deadline = Deadline::after_ms(timeout_ms);
//     while (!done()) {
//       if (deadline.passed()) return false;
//       wait_a_little(std::min(deadline.remaining(), kInterruptInterval));  // e.g. a bounded read
//       poll_interrupt(interrupt);                                       // no lock held here
//     }
//
// or, with a condition variable, `deadline.wait(cv, lock, predicate, interrupt)`
// (timing/deadline.h) and `sleep_interruptibly(duration, interrupt)`.
#pragma once

#include <chrono>
#include <functional>

namespace sorvanta_comm {

using InterruptCheck = std::function<void()>;

// Longest stretch a wait spends without calling its check; half the 100 ms a
// user may wait for Ctrl-C to take effect, leaving room for the work between.
inline constexpr std::chrono::milliseconds kInterruptInterval{50};

// Calls `check` if there is one.
inline void poll_interrupt(const InterruptCheck& check) {
  if (check) check();
}

}  // namespace sorvanta_comm
