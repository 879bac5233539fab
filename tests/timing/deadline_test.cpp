/*
 * Checks deadlines and the waits built on them against the steady clock: extreme timeouts,
 * condition variable waits ended by an event, by time or by an exception from the periodic check,
 * and interruptible sleeps. Lower time bounds are tight, while upper ones are loose so that a
 * loaded machine still passes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "timing/deadline.h"

namespace {

using namespace std::chrono_literals;
using sorvanta_comm::Deadline;
using sorvanta_comm::InterruptCheck;
using Clock = std::chrono::steady_clock;

// A type of its own, so EXPECT_THROW shows that the check's exception came through rather than
// some other error.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

TEST(Deadline, TimeoutsOfEveryRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The smallest value would overflow if it were simply converted to a finer unit; it must count
  // as already due, like 0.
  for (const std::int64_t due : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                                 std::int64_t{0}}) {
    const Deadline deadline = Deadline::after_ms(due);
    EXPECT_TRUE(deadline.passed()) << due;
    EXPECT_EQ(deadline.remaining(), Clock::duration::zero()) << due;
    EXPECT_LE(deadline.remaining_ms(), 0) << due;
  }
  // Far beyond what the clock represents: saturates, never wraps into the past.
  constexpr std::int64_t kCentury = 100LL * 365 * 24 * 3600 * 1000;
  // A century is about 3.2e12 ms and still fits a 64-bit nanosecond count, which ends near 9.2e12
  // ms; the other three exceed it. The 1000 ms subtracted below allows for time passing between
  // the calls.
  for (const std::int64_t far : {kMax, kMax - 1, std::int64_t{1} << 62, kCentury}) {
    const Deadline deadline = Deadline::after_ms(far);
    EXPECT_FALSE(deadline.passed()) << far;
    EXPECT_GE(deadline.remaining_ms(), kCentury - 1000) << far;
  }
  EXPECT_FALSE(Deadline::never().passed());
  const Deadline soon = Deadline::after_ms(30);
  EXPECT_FALSE(soon.passed());
  EXPECT_LE(soon.remaining_ms(), 30);
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(soon.passed());
  // Unlike remaining(), which stops at zero, remaining_ms() goes negative: here about -10, 40 ms
  // into a 30 ms deadline.
  EXPECT_LT(soon.remaining_ms(), 0);
}

TEST(DeadlineWait, HugeDeadlineWaitsForTheEvent) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  const auto start = Clock::now();
  EXPECT_TRUE(Deadline::after_ms(std::numeric_limits<std::int64_t>::max())
                  .wait(cv, lock, [&] { return done; }));
  // Slightly under 200 ms, because the thread's sleep may begin before start is taken.
  EXPECT_GE(Clock::now() - start, 190ms);
  // Released before the join: had the wait ended early, the thread would still need this mutex and
  // the join would hang.
  lock.unlock();
  later.join();
}

TEST(DeadlineWait, PassedDeadlineTimesOutAfterItsTime) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  EXPECT_FALSE(Deadline::after_ms(0).wait(cv, lock, [] { return false; }));
  const auto start = Clock::now();
  int checks = 0;
  // The predicate never holds, so only the deadline can end this wait.
  EXPECT_FALSE(Deadline::after_ms(300).wait(cv, lock, [] { return false; }, [&] { ++checks; }));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  EXPECT_GE(checks, 2) << "a check that returns lets the wait go on";
  EXPECT_TRUE(lock.owns_lock());
}

TEST(DeadlineWait, CheckRunsUnlockedAndItsExceptionEndsTheWait) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  int checks = 0;
  const InterruptCheck check = [&] {
    // The waiter's lock is free while the check runs.
    EXPECT_TRUE(m.try_lock());
    // Given back before the throw, because the wait must retake the mutex even when the check
    // throws.
    m.unlock();
    if (++checks == 3) throw Interrupted();
  };
  EXPECT_THROW(Deadline::never().wait(cv, lock, [] { return false; }, check), Interrupted);
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(lock.owns_lock()) << "the lock is held again when the exception leaves";
}

TEST(DeadlineSleep, SleepsItsTimeUnlessInterrupted) {
  auto start = Clock::now();
  sorvanta_comm::sleep_interruptibly(150ms, {});
  EXPECT_GE(Clock::now() - start, 150ms);

  int checks = 0;
  start = Clock::now();
  // Ending within seconds of a 24-hour sleep shows that the check runs repeatedly during the
  // sleep, not just at its ends.
  EXPECT_THROW(sorvanta_comm::sleep_interruptibly(std::chrono::hours(24),
                                                  [&] {
                                                    if (++checks == 2) throw Interrupted();
                                                  }),
               Interrupted);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
