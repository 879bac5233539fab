#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capture/sample_clock.h"

namespace {

using sorvanta_comm::SampleClock;

// A reader draining a port the way the capture's thread does: it wakes every
// `latency` (a little late), finds the port empty and waits for the first
// byte or reads what has arrived, in reads of at most `per_read` frames, and
// ends the drain with a read that finds the port empty.
struct Reader {
  double latency = 2e-3;
  double oversleep = 80e-6;   // a wake-up's delay, at most
  std::size_t per_read = 1000;
  double wake_delay = 30e-6;  // from an arrival to the waiting read's return
  double read_cost = 5e-6;    // one read
  std::set<std::size_t> resync_before;  // frames the decoder resynchronises before
};

struct Stamped {
  std::vector<double> stamps, lower, upper;
  std::uint64_t segments = 0;
};

Stamped drain(const std::vector<double>& arrivals, const Reader& r) {
  SampleClock clock;
  Stamped run;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> oversleep(0, r.oversleep);
  double now = arrivals.front() - 0.5;
  clock.emptied(now);
  double lower = now;
  std::size_t next = 0;
  while (next < arrivals.size()) {
    now += r.latency + oversleep(random);
    if (arrivals[next] > now) {  // empty: the read waits
      clock.emptied(now);
      lower = now;
      now = arrivals[next] + r.wake_delay;
    }
    std::vector<SampleClock::Read> reads;
    const std::size_t drained = next;
    bool resync = false;
    while (next < arrivals.size() && arrivals[next] <= now) {
      std::size_t n = 0;
      while (next + n < arrivals.size() && arrivals[next + n] <= now && n < r.per_read) ++n;
      for (std::size_t k = next; k < next + n; ++k) {
        resync = resync || r.resync_before.count(k);
        run.lower.push_back(lower);
        run.upper.push_back(now);
      }
      reads.push_back({now, n});
      next += n;
      now += r.read_cost;
    }
    if (resync) clock.resync();
    std::vector<double> times(next - drained);
    clock.drain(reads, times);
    run.stamps.insert(run.stamps.end(), times.begin(), times.end());
    clock.emptied(now);  // the time before the read that found nothing
    lower = now;
    now += r.read_cost;
  }
  run.segments = clock.segments();
  return run;
}

std::vector<double> steady(std::size_t frames, double period, double start = 100.0) {
  std::vector<double> t(frames);
  for (std::size_t k = 0; k < frames; ++k) t[k] = start + period * static_cast<double>(k);
  return t;
}

// The 99th percentile of |stamp - arrival| over the frames arriving in [from, to).
double p99_error(const Stamped& run, const std::vector<double>& arrivals, double from, double to = 1e300) {
  std::vector<double> errors;
  for (std::size_t k = 0; k < arrivals.size(); ++k) {
    if (arrivals[k] >= from && arrivals[k] < to) errors.push_back(std::abs(run.stamps[k] - arrivals[k]));
  }
  if (errors.empty()) return 0.0;
  std::sort(errors.begin(), errors.end());
  return errors[static_cast<std::size_t>(0.99 * static_cast<double>(errors.size() - 1))];
}

void expect_invariants(const Stamped& run) {
  for (std::size_t k = 0; k < run.stamps.size(); ++k) {
    ASSERT_GT(run.stamps[k], run.lower[k]) << "frame " << k;
    ASSERT_LE(run.stamps[k], run.upper[k]) << "frame " << k;
    if (k) {
      ASSERT_GT(run.stamps[k], run.stamps[k - 1]) << "frame " << k;
    }
  }
}

struct Case {
  std::string name;
  std::vector<double> arrivals;
  Reader reader;
  double from;   // errors counted from this arrival time on
  double limit;  // p99 bound, seconds
  std::uint64_t segments;  // at least this many
};

std::vector<Case> cases() {
  std::vector<Case> out;
  std::mt19937 random(7);
  out.push_back({"steady_latency_2ms", steady(5000, 1e-3), {}, 100.5, 0.05e-3, 1});
  Reader slow;
  slow.latency = 30e-3;
  slow.per_read = 8;  // a terminal returns at most 4,095 bytes per read
  out.push_back({"steady_latency_30ms_in_short_reads", steady(5000, 1e-3), slow, 100.5, 0.05e-3, 1});
  // From the first frame on: nothing to go by but the first drains.
  out.push_back({"start_latency_30ms", steady(500, 1e-3), slow, 100.0, 2e-3, 1});
  out.push_back({"start_latency_2ms", steady(500, 1e-3), {}, 100.0, 2e-3, 1});
  Reader eager;
  eager.latency = 0;
  out.push_back({"one_frame_per_drain", steady(5000, 1e-3), eager, 100.5, 0.05e-3, 1});

  // Frames late by up to 0.2 ms now and then: the line keeps to the rest.
  {
    auto t = steady(5000, 1e-3);
    std::uniform_real_distribution<double> late(0, 0.2e-3);
    for (auto& v : t) v += late(random) * late(random) / 0.2e-3;
    out.push_back({"scattered_writer", t, {}, 100.5, 0.25e-3, 1});
  }
  // A writer late by up to 1 ms on every frame: no estimate can do better
  // than the spread, but the line must not wander off.
  for (double latency : {2e-3, 30e-3}) {
    auto t = steady(5000, 1e-3);
    std::uniform_real_distribution<double> late(0, 1e-3);
    for (auto& v : t) v += late(random);
    Reader reader;
    reader.latency = latency;
    reader.per_read = 8;
    out.push_back({"jittered_writer_latency_" + std::to_string(static_cast<int>(latency * 1e3)) + "ms", t,
                   reader, 100.5, 1.5e-3, 1});
  }
  // A pause of 300 ms: a new segment, close again 200 ms after the stream resumes.
  for (double latency : {2e-3, 30e-3}) {
    auto t = steady(4000, 1e-3);
    for (std::size_t k = 2000; k < t.size(); ++k) t[k] += 0.3;
    Reader reader;
    reader.latency = latency;
    out.push_back({"pause_at_latency_" + std::to_string(static_cast<int>(latency * 1e3)) + "ms", t, reader,
                   t[2000] + 0.2, 0.1e-3, 2});
  }
  // The rate halves.
  {
    auto t = steady(3000, 1e-3);
    for (std::size_t k = 1500; k < t.size(); ++k) t[k] = t[1500] + 2e-3 * static_cast<double>(k - 1500);
    out.push_back({"rate_halves", t, {}, t[1500] + 0.5, 0.05e-3, 2});
  }
  // A lost frame and the decoder's resync.
  {
    auto t = steady(3000, 1e-3);
    t.erase(t.begin() + 1500);
    Reader reader;
    reader.resync_before = {1500};
    out.push_back({"resync", t, reader, t[1500] + 0.2, 0.1e-3, 2});
  }
  // A stall of 50 ms whose frames then come at once, then the steady stream
  // on its schedule: the line holds.
  {
    auto t = steady(3000, 1e-3);
    for (std::size_t k = 1500; k < 1550; ++k) t[k] = t[1550];
    out.push_back({"burst", t, {}, t[1550] + 0.2, 0.1e-3, 1});
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SampleClockCase : public ::testing::TestWithParam<Case> {};

TEST_P(SampleClockCase, StampsWithinBoundsAndCloseToArrival) {
  const Case& c = GetParam();
  const Stamped run = drain(c.arrivals, c.reader);
  ASSERT_EQ(run.stamps.size(), c.arrivals.size());
  expect_invariants(run);
  EXPECT_LT(p99_error(run, c.arrivals, c.from), c.limit);
  EXPECT_GE(run.segments, c.segments);
}

INSTANTIATE_TEST_SUITE_P(Streams, SampleClockCase, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SampleClock, KeepsIncreasingWhenReadsShareATimeAndWithoutALowerBound) {
  SampleClock clock;
  std::vector<double> a(3), b(500);
  const std::vector<SampleClock::Read> first{{9.0, 1}, {10.0, 2}};  // no emptied() yet
  clock.drain(first, a);
  EXPECT_LE(a[0], 9.0);
  EXPECT_LE(a[2], 10.0);
  const std::vector<SampleClock::Read> again{{10.0, 500}};  // the same clock reading again
  clock.drain(again, b);
  EXPECT_LT(a[0], a[1]);
  EXPECT_LT(a[1], a[2]);
  EXPECT_LT(a[2], b[0]);
  for (std::size_t i = 1; i < b.size(); ++i) ASSERT_LT(b[i - 1], b[i]);
}

}  // namespace
