// The capture against real threads: a pseudo-terminal or the simulated USB
// device plays the sensor while readers on other threads take the frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "support/fake_usb_device.h"
#include "support/frames.h"
#include "support/pty_pair.h"

namespace {

using namespace std::chrono_literals;
using sorvanta_comm::Capture;
using sorvanta_comm::CaptureClosed;
using sorvanta_comm::CaptureOptions;
using sorvanta_comm::CaptureReader;
using sorvanta_comm::FrameBatch;
using test_support::binary_frame;
using test_support::PtyPair;

// Each frame carries its own number as its first value and the same filler in the rest, so a
// reader can check order and loss from that one value. The number wraps at 65536, and the width
// must be at least 1.
std::vector<std::uint8_t> frames(std::uint16_t first, std::uint16_t count, std::size_t width) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::vector<std::uint16_t> values(width, 0x0102);
    values[0] = static_cast<std::uint16_t>(first + i);
    const auto frame = binary_frame(values);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

// The first value of every frame `reader` delivers until `count` came or
// `limit` passed; the frame numbers must follow each other.
std::vector<std::uint16_t> first_values(CaptureReader& reader, std::size_t count,
                                        std::chrono::milliseconds limit = 10s) {
  std::vector<std::uint16_t> values;
  // Empty until the first frame arrives, so the number a reader starts from is accepted as it is
  // and only gaps after it are reported.
  std::optional<std::uint64_t> next_seq;
  const auto end = std::chrono::steady_clock::now() + limit;
  FrameBatch batch;
  // The clock is looked at between reads, so the limit can be overrun by one read's wait. The
  // result can also be longer than `count`, because a whole batch is taken once it has been read.
  while (values.size() < count && std::chrono::steady_clock::now() < end) {
    reader.read(100ms, 1000, batch, {});
    for (std::size_t i = 0; i < batch.frames; ++i) {
      // Frames lie one after another in raw16, so frame i starts at i * width.
      values.push_back(batch.raw16[i * batch.width]);
      if (next_seq && batch.seq[i] != *next_seq) ADD_FAILURE() << "frame number " << batch.seq[i];
      next_seq = batch.seq[i] + 1;
    }
  }
  return values;
}

std::vector<std::uint16_t> counting(std::size_t count) {
  std::vector<std::uint16_t> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<std::uint16_t>(i);
  return values;
}

// Both readers exist before the first write, and each must see all 3000 frames on its own: frames
// taken by one are not taken away from the other.
TEST(Capture, EveryReaderThreadGetsEveryFrameInOrder) {
  PtyPair pty;
  Capture capture(pty.path(), "1");
  auto second = capture.reader();
  std::vector<std::uint16_t> got_own, got_second;
  std::thread own([&] { got_own = first_values(capture.own_reader(), 3000); });
  std::thread other([&] { got_second = first_values(*second, 3000); });
  // As fast as the pseudo-terminal takes them, 1023 values each.
  for (std::uint16_t i = 0; i < 3000; i += 100) pty.write(frames(i, 100, 1023));
  own.join();
  other.join();
  EXPECT_EQ(got_own, counting(3000));
  EXPECT_EQ(got_second, counting(3000));
  EXPECT_EQ(capture.own_reader().stats().dropped, 0u);
  // A frame is 4 bytes of framing plus two bytes for each value: 4 + 2 * 1023 = 2050 bytes, or
  // 6,150,000 for the 3000 frames.
  EXPECT_EQ(capture.own_reader().stats().bytes, 3000u * (4 + 2 * 1023));
  EXPECT_EQ(capture.channels(), 1023u);
}

TEST(Capture, ASmallRingCountsItsDropsExactly) {
  PtyPair pty;
  CaptureOptions options;
  options.capacity = 10;
  Capture capture(pty.path(), "1", options);
  pty.write(frames(0, 100, 4));
  // Waits up to 2 s for all 100 frames to be counted before the first read. Reading earlier would
  // take frames that are meant to be overwritten, and the drop count would no longer be exact.
  for (int i = 0; i < 200 && capture.own_reader().stats().frames < 100; ++i) std::this_thread::sleep_for(10ms);
  FrameBatch batch;
  capture.own_reader().read(0ns, 1000, batch, {});
  // With room for 10 of the 100 frames, numbers 90 to 99 remain and the 90 before them count as
  // dropped.
  ASSERT_EQ(batch.frames, 10u);
  EXPECT_EQ(batch.seq.front(), 90u);
  EXPECT_EQ(batch.raw16.front(), 90u);
  EXPECT_EQ(capture.own_reader().stats().dropped, 90u);
}

// The ring lets go of a block once both readers have passed it and fills the
// next from it; a reader that lags by the capacity still loses exactly the
// frames beyond it, and the other none.
TEST(Capture, TwoReadersAtDifferentPositionsShareTheRing) {
  PtyPair pty;
  CaptureOptions options;
  options.capacity = 600;  // blocks of 256, 256 and 88 frames
  Capture capture(pty.path(), "1", options);
  auto slow = capture.reader();
  const auto arrived = [&](std::size_t count) {
    for (int i = 0; i < 500 && capture.own_reader().stats().frames < count; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(capture.own_reader().stats().frames, count);
  };
  FrameBatch batch;
  pty.write(frames(0, 500, 4));
  arrived(500);
  EXPECT_EQ(first_values(capture.own_reader(), 500), counting(500));
  slow->read(0ns, 300, batch, {});  // passes block 0 only
  ASSERT_EQ(batch.frames, 300u);
  // 500 more: frames 300..899 fill the capacity exactly, 900..999 push out 300..399.
  pty.write(frames(500, 500, 4));
  arrived(1000);
  const auto own_rest = first_values(capture.own_reader(), 500);
  ASSERT_EQ(own_rest.size(), 500u);
  EXPECT_EQ(own_rest.front(), 500u);
  EXPECT_EQ(own_rest.back(), 999u);
  EXPECT_EQ(capture.own_reader().stats().dropped, 0u);
  EXPECT_EQ(slow->stats().dropped, 100u);
  const auto slow_rest = first_values(*slow, 600);
  ASSERT_EQ(slow_rest.size(), 600u);
  for (std::size_t i = 0; i < slow_rest.size(); ++i) ASSERT_EQ(slow_rest[i], 400 + i) << i;
  EXPECT_EQ(slow->stats().dropped, 100u);
}

TEST(Capture, CloseFromAnotherThreadWakesAWaitingRead) {
  PtyPair pty;
  Capture capture(pty.path(), "4");
  std::atomic<bool> returned{false};
  // Without a time limit and with nothing written to the terminal, only close() can end this read.
  // It has to return an empty batch: an exception leaving the thread function would end the whole
  // program. Only the next read, below, throws CaptureClosed.
  std::thread waiter([&] {
    FrameBatch batch;
    capture.own_reader().read(std::nullopt, 10, batch, {});
    returned = batch.frames == 0;
  });
  // Gives the waiter time to enter its read, so that close() meets a read that is really waiting.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  capture.close();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  FrameBatch batch;
  EXPECT_THROW(capture.own_reader().read(0ns, 1, batch, {}), CaptureClosed);
  EXPECT_THROW(capture.reader(), CaptureClosed);
}

TEST(Capture, CloseFromManyThreadsEndsWaitingRegisterCalls) {
  PtyPair pty;  // a sensor that never answers
  Capture capture(pty.path(), "4");
  std::vector<std::thread> threads;
  std::atomic<int> closed_errors{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::vector<std::uint8_t> data;
      try {
        // With the largest possible timeout and a silent sensor, the call can end in time only
        // through close().
        capture.read_register(1, 2, data, std::numeric_limits<std::int64_t>::max());
      } catch (const CaptureClosed&) {
        ++closed_errors;
      }
    });
  }
  std::this_thread::sleep_for(100ms);  // the calls are under way (the outcome is the same if not yet)
  const auto start = std::chrono::steady_clock::now();
  // The closing threads join the same vector as the waiting ones, so the loop below waits for both
  // kinds, and the error count is complete when it is checked.
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { capture.close(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(closed_errors, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(capture.closed());
}

TEST(Capture, RegisterCallsWhileFramesStream) {
  PtyPair pty;
  Capture capture(pty.path(), "4");
  std::atomic<bool> stop{false};
  // The sensor: a frame every millisecond, and a reply to each read request.
  std::thread sensor([&] {
    std::uint16_t n = 0;
    while (!stop) {
      pty.write(frames(n++, 1, 8));
      const auto request = pty.read_available(1ms);
      // The reply repeats bytes 2 to 5 of the request and carries the two data bytes, AA 55, that
      // the calls below expect.
      if (request.size() >= 8 && request[0] == 0xFB && request[1] == 0xFF) {
        pty.write(std::vector<std::uint8_t>{0xFB, 0xFF, request[2], request[3], request[4], request[5], 0x02, 0x00, 0xAA, 0x55});
      }
    }
  });
  // May hold more than 50 frames, since the last batch is kept whole. The comparison therefore
  // looks at the first 50, and the check after the requests starts from the last one.
  const auto before = first_values(capture.own_reader(), 50);
  ASSERT_GE(before.size(), 50u);
  EXPECT_EQ(std::vector<std::uint16_t>(before.begin(), before.begin() + 50), counting(50));
  for (int i = 0; i < 5; ++i) {
    std::vector<std::uint8_t> data;
    capture.read_register(0x0102, 7, data, 1000);
    EXPECT_EQ(data, (std::vector<std::uint8_t>{0xAA, 0x55}));
  }
  std::vector<std::uint8_t> data;
  // A timeout of 0 leaves no time for the reply, so the call fails even though the sensor is still
  // answering.
  EXPECT_THROW(capture.read_register(1, 2, data, 0), std::runtime_error);
  // The sensor stops before the remaining frames are collected, so the stream has an end. The
  // count of 1000000 is out of reach, which makes the 500 ms limit decide when collecting is over.
  stop = true;
  sensor.join();
  const auto more = first_values(capture.own_reader(), 1000000, 500ms);
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(more.front(), before.back() + 1) << "no frame was lost around the requests";
  // The cast keeps the comparison right where the 16-bit number wraps from 65535 to 0.
  for (std::size_t i = 1; i < more.size(); ++i) ASSERT_EQ(more[i], static_cast<std::uint16_t>(more[i - 1] + 1));
}

TEST(Capture, UsbDescriptorStreamsThenUnplugFailsOnceAfterTheFrames) {
  test_support::FakeUsbDevice device;
  Capture capture(device.fd(), "");
  auto other = capture.reader();
  device.send(frames(0, 500, 16));
  // All 500 frames must have reached the capture before the device goes, or the test could not
  // tell a frame lost by the capture from one never received.
  for (int i = 0; i < 300 && capture.own_reader().stats().frames < 500; ++i) std::this_thread::sleep_for(10ms);
  device.unplug();
  // The failure is reported to each reader separately: both first get the 500 frames, then the
  // error once, and CaptureClosed from then on. The first reader's error must not use up the
  // second one's.
  for (CaptureReader* reader : {&capture.own_reader(), other.get()}) {
    std::vector<std::uint16_t> values;
    std::string error;
    FrameBatch batch;
    try {
      // The exception is the normal way out; the bound of 100 reads only keeps a missing error
      // from hanging the test.
      for (int i = 0; i < 100; ++i) {
        reader->read(1s, 1000, batch, {});
        for (std::size_t f = 0; f < batch.frames; ++f) values.push_back(batch.raw16[f * batch.width]);
      }
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(values, counting(500));
    // 19 is ENODEV on Linux, and the text after it is the system's message for that number.
    EXPECT_EQ(error, "IO Exception (19): No such device");
    EXPECT_THROW(reader->read(0ns, 1, batch, {}), CaptureClosed);
  }
}

// Waits (bounded) until the capture has counted `count` malformed units or
// skipped bytes.
bool malformed_reaches(Capture& capture, std::uint64_t count) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (capture.own_reader().stats().malformed < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A frame cut short and then a pause: what it got is dropped when its part's
// 100 ms run out, and the next frame is read from its own sync word, never
// joined to the cut one (protocols 1 and 4 alike).
TEST(Capture, FrameCutShortThenAPauseIsDroppedNotJoined) {
  for (const char* protocol : {"1", "4"}) {
    SCOPED_TRACE(protocol);
    PtyPair pty;
    Capture capture(pty.path(), protocol);
    const auto whole = frames(7, 1, 8);
    pty.write(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 9));  // header, count, 2.5 values
    ASSERT_TRUE(malformed_reaches(capture, 1)) << "the cut part was never given up";
    pty.write(frames(8, 2, 8));
    EXPECT_EQ(first_values(capture.own_reader(), 2), (std::vector<std::uint16_t>{8, 9}));
    EXPECT_EQ(capture.own_reader().stats().frames, 2u);
  }
}

// Protocol 4: a read reply header with no read outstanding is two stray
// bytes: its huge count does not swallow the frames after it (its count
// word, FF FF, may take the first frame's header for a sync word).
TEST(Capture, StrayReplyHeaderDoesNotSwallowTheStream) {
  PtyPair pty;
  Capture capture(pty.path(), "4");
  std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0x01, 0x00, 0x02, 0x00, 0xFF, 0xFF};
  const auto after = frames(0, 500, 16);
  bytes.insert(bytes.end(), after.begin(), after.end());
  pty.write(bytes);
  auto values = first_values(capture.own_reader(), 499);
  ASSERT_EQ(values.size(), 499u);
  auto expected = counting(500);
  expected.erase(expected.begin());
  EXPECT_EQ(values, expected);
  EXPECT_GE(capture.own_reader().stats().malformed, 2u);
}

TEST(Capture, InterruptCheckEndsAWaitAndKeepsTheFrames) {
  PtyPair pty;
  Capture capture(pty.path(), "1");
  // A type of the test's own, so the expectation can be met only by the exception from the
  // callback, passed through the read unchanged.
  struct Interrupted {};
  FrameBatch batch;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(capture.own_reader().read(std::nullopt, 10, batch,
                                     [&] {
                                       if (std::chrono::steady_clock::now() - start > 200ms) throw Interrupted{};
                                     }),
               Interrupted);
  // The callback starts to throw after 200 ms, so a wait has to call it often enough to end within
  // the next 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  pty.write(frames(0, 3, 4));
  // The interrupted reader stays usable and still starts at the first frame.
  EXPECT_EQ(first_values(capture.own_reader(), 3), counting(3));
}

}  // namespace
