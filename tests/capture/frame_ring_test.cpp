#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "capture/drain_pacer.h"
#include "capture/frame_ring.h"

namespace {

using sorvanta_comm::DrainPacer;
using sorvanta_comm::FrameBatch;
using sorvanta_comm::FrameRing;

template <typename Rows>
auto as_vector(const Rows& rows) {
  return std::vector<typename Rows::value_type>(rows.begin(), rows.end());
}

std::vector<std::uint16_t> frame(std::uint16_t first, std::size_t width) {
  std::vector<std::uint16_t> values(width, 7);
  values[0] = first;
  return values;
}

TEST(FrameRing, KeepsTheNewestFramesAndCopiesOneWidthAtATime) {
  FrameRing ring(4, false, true, 2);
  const std::vector<double> calibrated{1.5, 2.5};
  for (std::uint16_t i = 0; i < 3; ++i) ring.push(frame(i, 3), calibrated, i, 10.0 + i);
  // Wider frames re-lay the ring: the older, narrower ones keep their values.
  for (std::uint16_t i = 3; i < 6; ++i) ring.push(frame(i, 700), calibrated, i, 10.0 + i);
  EXPECT_EQ(ring.begin(), 2u);
  EXPECT_EQ(ring.end(), 0u) << "readable once stamped";
  const std::vector<double> stamps{9.5, 10.5, 11.5, 12.5, 13.5, 14.5};
  ring.stamp(stamps);
  EXPECT_EQ(ring.end(), 6u);

  FrameBatch out;
  std::uint64_t next = ring.copy(0, 100, out);  // 0 and 1 are gone: starts at 2
  EXPECT_EQ(next, 3u);
  ASSERT_EQ(out.frames, 1u);
  EXPECT_EQ(out.width, 3u);
  EXPECT_EQ(as_vector(out.raw16), (std::vector<std::uint16_t>{2, 7, 7}));
  EXPECT_EQ(as_vector(out.seq), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(as_vector(out.values), (std::vector<double>{1.5, 2.5}));

  out.clear();
  next = ring.copy(next, 2, out);  // at most two
  EXPECT_EQ(next, 5u);
  ASSERT_EQ(out.frames, 2u);
  EXPECT_EQ(out.raw16.size(), 1400u);
  EXPECT_EQ(out.raw16[0], 3);
  EXPECT_EQ(out.raw16[700], 4);
  EXPECT_EQ(as_vector(out.mono_time), (std::vector<double>{13.0, 14.0}));
  EXPECT_EQ(as_vector(out.sample_time), (std::vector<double>{12.5, 13.5}));
  EXPECT_EQ(ring.copy(6, 10, out), 6u) << "nothing past the newest";
}

TEST(FrameRing, TextFramesAreDoublesAndWidthIsBounded) {
  FrameRing ring(2, true, false, 0);
  const std::vector<double> values{0.25, -1e300, 3};
  ring.push(values, {}, 1.0, 2.0);
  ring.stamp(std::vector<double>{1.5});
  FrameBatch out;
  ring.copy(0, 10, out);
  EXPECT_TRUE(out.text);
  EXPECT_EQ(as_vector(out.raw_text), values);
  EXPECT_TRUE(out.values.empty());
  const std::vector<double> wide(FrameRing::kMaxWidth + 1, 1.0);
  EXPECT_THROW(ring.push(wide, {}, 0, 0), std::length_error);
  EXPECT_THROW(FrameRing(0, false, false, 0), std::invalid_argument);
}

TEST(FrameRing, MemoryFollowsTheFramesHeld) {
  // The capacity is only a limit: nothing is held until frames arrive, so even the largest int is
  // usable.
  FrameRing ring(2147483647, false, true, 3);
  EXPECT_EQ(ring.bytes_held(), 0u);
  const std::vector<double> calibrated{1, 2, 3};
  for (std::uint16_t i = 0; i < 1000; ++i) ring.push(frame(i, 1023), calibrated, i, i);
  ring.stamp(std::vector<double>(1000, 1.0));
  // 2 bytes a raw value, 8 a calibrated one and 32 more for each frame: 2046 + 24 + 32 = 2102.
  const std::size_t per_frame = 1023 * 2 + 3 * 8 + 32;
  EXPECT_GE(ring.bytes_held(), 1000 * per_frame);
  // At most one block of frames may be held beyond those in use.
  EXPECT_LE(ring.bytes_held(), (1000 + FrameRing::kBlockFrames) * per_frame);
  FrameBatch out;
  EXPECT_EQ(ring.copy(0, 5000, out), 1000u);
  EXPECT_EQ(out.raw16[999 * 1023], 999u);

  // A small ring that wraps reuses its blocks and holds no more than it needs.
  FrameRing small(300, false, false, 0);
  for (std::uint16_t i = 0; i < 1000; ++i) small.push(frame(i, 2), {}, i, i);
  small.stamp(std::vector<double>(1000, 1.0));
  // Twice the need of 300 frames: 300 * 36 * 2 = 21,600 bytes, where keeping all 1000 would take
  // 36,000.
  EXPECT_LE(small.bytes_held(), 300 * (2 * 2 + 32) * 2u);
  out.clear();
  EXPECT_EQ(small.copy(0, 1000, out), 1000u);
  ASSERT_EQ(out.frames, 300u);
  EXPECT_EQ(out.raw16[0], 700u);
  // The index is 300, the start of the 150th frame after the first at two values each, so 700 +
  // 150.
  EXPECT_EQ(out.raw16[599 - 300 + 1], 850u);
}

// Two readers take a steady stream at different paces; the ring releases
// what both have taken. Memory stays at a few blocks however long the stream,
// and every frame read after its block was reused is the right one.
TEST(FrameRing, ReleasedBlocksAreReusedWhileAReaderLagsWithin) {
  FrameRing ring(100000, false, false, 0);
  const std::size_t per_frame = 8 * 2 + 32;
  std::uint64_t fast = 0, slow = 0, pushed = 0;
  const auto take = [&](std::uint64_t& position, std::size_t most) {
    FrameBatch out;
    const std::uint64_t from = position;
    position = ring.copy(position, most, out);
    for (std::size_t i = 0; i < out.frames; ++i) {
      ASSERT_EQ(out.seq[i], from + i);
      ASSERT_EQ(out.raw16[i * 8], static_cast<std::uint16_t>(from + i));
    }
    ring.release(std::min(fast, slow));
  };
  std::size_t most_held = 0;
  for (int round = 0; round < 400; ++round) {
    for (int i = 0; i < 50; ++i, ++pushed) ring.push(frame(static_cast<std::uint16_t>(pushed), 8), {}, 0, 0);
    ring.stamp(std::vector<double>(50, 1.0));
    take(fast, 1000);
    // The slow reader takes 30 a round for 20 rounds, then catches up.
    take(slow, round % 20 == 19 ? 1000 : 30);
    if (round % 20 == 19) most_held = std::max(most_held, ring.bytes_held());
    EXPECT_EQ(ring.begin(), slow);
  }
  EXPECT_EQ(fast, pushed);
  EXPECT_EQ(slow, pushed);
  // 20 rounds of lag are 400 frames: at most three blocks held, and the spare.
  EXPECT_LE(most_held, 4 * FrameRing::kBlockFrames * per_frame);
  EXPECT_LE(ring.bytes_held(), 2 * FrameRing::kBlockFrames * per_frame) << "caught up: one block and the spare";

  // Wider frames re-lay the held blocks; the spare goes.
  for (int i = 0; i < 10; ++i, ++pushed) ring.push(frame(static_cast<std::uint16_t>(pushed), 300), {}, 0, 0);
  ring.stamp(std::vector<double>(10, 1.0));
  FrameBatch out;
  EXPECT_EQ(ring.copy(fast, 100, out), pushed);
  EXPECT_EQ(out.raw16[9 * 300], static_cast<std::uint16_t>(pushed - 1));
}

TEST(DrainPacer, DrainsBeforeThePortCanFill) {
  using namespace std::chrono;
  const DrainPacer pacer(milliseconds(30), DrainPacer::kPtyBuffer);
  // 1023-value frames at 1000 per second: 2,050 bytes every millisecond.
  const auto pause = pacer.after_drain(2050 * 4, milliseconds(4));
  // The drain above means 2050 bytes a millisecond, so this is what arrives during the pause. It
  // has to come close to the budget without passing it by more than rounding.
  const double bytes_before_next = 2050.0 * duration<double, std::milli>(pause).count();
  EXPECT_LE(bytes_before_next, pacer.budget() + 1.0);
  EXPECT_GE(bytes_before_next, pacer.budget() - 100.0) << "no sooner than the buffer needs";
  // 256-value frames (514 bytes each) at 1000 per second: three quarters of a
  // pseudo-terminal's buffer arrive in 29.9 ms, of a terminal's in 95.6 ms.
  const auto ms = [](nanoseconds span) { return duration<double, std::milli>(span).count(); };
  EXPECT_NEAR(ms(pacer.after_drain(514 * 30, milliseconds(30))), 29.9, 0.05);
  EXPECT_NEAR(ms(DrainPacer(milliseconds(100), DrainPacer::kTerminalBuffer)
                     .after_drain(514 * 30, milliseconds(30))),
              95.6, 0.05);
  // With no bytes there is no rate to judge by, so the pause is the full latency given to the
  // constructor.
  EXPECT_EQ(pacer.after_drain(0, seconds(1)), milliseconds(30));
  // A drain that found a whole buffer's worth has to be followed almost at once by the next.
  EXPECT_LE(pacer.after_drain(DrainPacer::kPtyBuffer, milliseconds(30)), milliseconds(1));
  EXPECT_EQ(DrainPacer(milliseconds(0), DrainPacer::kPtyBuffer).after_drain(100, milliseconds(5)),
            nanoseconds(0));
}

}  // namespace
