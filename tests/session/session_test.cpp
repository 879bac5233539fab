/*
 * Drives SorvantaComms sessions against a pty whose master side plays the sensor, mostly with
 * binary frames. A session is optionally initialised with a protocol, then connected; a reader
 * thread turns incoming bytes into samples, and callers take the latest one with a timeout.
 * Samples, the freshness flag and reader errors are shared between that thread and the callers, so
 * many tests are about timing: what a wait returns, when it ends and who gets an error. The
 * lifecycle tests compare counts of descriptors and threads before and after.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocols/protocol_binary.h"
#include "session/implementation.h"
#include "session/sorvanta_comms.h"
#include "support/frames.h"
#include "support/process_stats.h"
#include "support/pty_pair.h"
#include "support/error_text.h"
#include "version.h"

namespace {

using test_support::error_of;

using namespace std::chrono_literals;
using sorvanta_comm::SorvantaComms;
using test_support::binary_frame;
using test_support::PtyPair;
using Clock = std::chrono::steady_clock;

// Plays a streaming sensor on the master side of a pty from a native thread.
class Streamer {
 public:
  // The thread starts inside the constructor and reads stop_ at once, so stop_ must stay declared
  // before thread_: members are initialised in declaration order. The values are copied into the
  // thread, but the pty is held by reference and must outlive the Streamer.
  Streamer(PtyPair& pty, std::vector<std::uint16_t> values, std::chrono::milliseconds period)
      : thread_([this, &pty, values, period] {
          std::uint16_t n = 0;
          while (!stop_) {
            auto frame = values;
            // The first value is replaced by a running counter that wraps from 65535 to 0, so the
            // list passed in needs at least one element and its first entry is only a placeholder.
            frame[0] = n++;
            try {
              pty.write(binary_frame(frame));
            } catch (const std::exception&) {
              // The pty may go away while the sensor is streaming. Ending the thread quietly
              // matters, because an exception that leaves a thread function terminates the whole
              // program.
              return;
            }
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Streamer() { stop(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing. It can block for about one period while the thread sleeps.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <typename F>
std::chrono::milliseconds time_of(F&& f) {
  const auto start = Clock::now();
  f();
  // The cast cuts to whole milliseconds, so a wait of 299.9 ms counts as 299 and fails a check for
  // at least 300.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(SessionInit, ProtocolNumberOrFileName) {
  struct Case {
    std::string text;
    int version;
  };
  // These texts all select protocol 1: nothing at all, a leading space, a plus sign, and a file
  // name that begins with the number.
  for (const Case& c : {Case{"", 1}, Case{"1", 1}, Case{" 1", 1}, Case{"+1", 1},
                        Case{"1_sensor.bin", 1}}) {
    // Works on the Implementation directly so that the chosen protocol object and the empty model
    // data can be inspected.
    SorvantaComms::Implementation impl;
    impl.init(c.text);
    EXPECT_EQ(impl.protocol_version, c.version) << c.text;
    EXPECT_NE(dynamic_cast<sorvanta_comm::ProtocolBinary*>(impl.protocol.get()), nullptr);
    EXPECT_TRUE(impl.calibrated_data.empty());
    EXPECT_TRUE(impl.parameters.empty());
  }
}

TEST(SessionInit, OtherNumbersAreFileNames) {
  // A number that names no protocol is treated as a file to load, and as no such file exists init
  // throws. 99999999999 does not fit a 32-bit int and must end the same way, not wrap to some
  // valid number.
  for (const std::string text : {"5", "-1", "99999999999", "params.bin", "/nonexistent/params"}) {
    SorvantaComms session;
    EXPECT_THROW(session.init(text), std::runtime_error) << text;
  }
}

TEST(SessionConnect, MissingDeviceIsReportedWithItsPath) {
  SorvantaComms session;
  session.init("");
  EXPECT_EQ(error_of([&] { session.connect("/dev/does-not-exist"); }),
            "Cannot open serial port: /dev/does-not-exist");
  EXPECT_FALSE(session.is_connected());
  // An empty path gets the same message with nothing after the colon.
  EXPECT_EQ(error_of([&] { session.connect(""); }), "Cannot open serial port: ");
  EXPECT_FALSE(session.is_connected());
}

TEST(SessionRead, StreamingSamplesAndTheSharedFreshFlag) {
  PtyPair pty;
  SorvantaComms session;
  session.connect(pty.path());  // never initialised: the default protocol
  EXPECT_TRUE(session.is_connected());

  // Filled beforehand, so an empty result shows that read_raw cleared the caller's vector.
  std::vector<double> data{42.0};
  session.read_raw(data, 0);
  EXPECT_TRUE(data.empty()) << "no sample has arrived yet";

  // 65535 is the largest 16-bit value; read as a signed number it would come out as -1.
  Streamer streamer(pty, {0, 2, 65535}, 5ms);
  session.read_raw(data, 1000);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[1], 2.0);
  EXPECT_EQ(data[2], 65535.0);

  // Timeout 0 returns the last sample again and again without taking it.
  std::vector<double> again;
  session.read_raw(again, 0);
  EXPECT_EQ(again.size(), 3u);

  // A sample taken by read is not fresh for read_raw: it waits for the next.
  streamer.stop();
  std::vector<double> calibrated;
  // read and read_raw share one freshness flag, so this call uses up the last sample even though
  // its calibrated form is empty.
  session.read(calibrated, 500);  // no models: the calibrated sample is empty
  EXPECT_TRUE(calibrated.empty());
  session.read_raw(data, 200);
  // With the stream stopped no newer sample arrives, so the wait ends without data.
  EXPECT_TRUE(data.empty());
}

TEST(SessionRead, SilentSensorTimesOut) {
  PtyPair pty;
  SorvantaComms session;
  session.init("1");
  session.connect(pty.path());
  std::vector<double> data{1.0};
  const auto waited = time_of([&] { session.read_raw(data, 300); });
  EXPECT_TRUE(data.empty());
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3000ms);
}

TEST(SessionRead, HugeTimeoutWaitsForTheSample) {
  PtyPair pty;
  SorvantaComms session;
  session.connect(pty.path());
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    pty.write(binary_frame({7}));
  });
  std::vector<double> data;
  // This many milliseconds cannot be converted to nanoseconds in 64 bits. A plain sum of now and
  // the timeout could overflow into the past and return before the sample sent after 200 ms.
  session.read_raw(data, std::numeric_limits<std::int64_t>::max());
  late.join();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0], 7.0);
}

TEST(SessionRead, EmptyFrameWakesNobody) {
  PtyPair pty;
  SorvantaComms session;
  session.connect(pty.path());
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    // A frame without values is no sample: the waiting read_raw must run to its timeout and not
    // return early.
    pty.write(binary_frame({}));
  });
  std::vector<double> data;
  session.read_raw(data, 400);
  writer.join();
  EXPECT_TRUE(data.empty());
}

// One stray byte in a continuous 1 kHz stream (a dropped or extra byte on
// the line) must not cost the frames after it.
TEST(SessionRead, FramesAfterAStrayByteStillArrive) {
  for (const char* version : {"1", "4"}) {
    SCOPED_TRACE(version);
    PtyPair pty;
    SorvantaComms session;
    session.init(version);
    session.connect(pty.path());
    constexpr int kFrames = 400;
    std::thread writer([&pty] {
      for (int n = 0; n < kFrames; ++n) {
        // The extra byte lands between frames 99 and 100, so the parser has to find the frame
        // boundary again while data keeps coming without a pause.
        if (n == 100) pty.write(std::vector<std::uint8_t>{0x00});
        pty.write(binary_frame({static_cast<std::uint16_t>(n), 7, 300}));
        std::this_thread::sleep_for(1ms);
      }
    });
    double last = -1;
    int after_stray = 0, wrong = 0;
    std::vector<double> data;
    const auto give_up = Clock::now() + 20s;
    // Ends at the last frame, number 399. The 20 second limit only stops a run that never gets
    // there.
    while (last < kFrames - 1 && Clock::now() < give_up) {
      session.read_raw(data, 1000);
      if (data.empty()) break;  // the stream has ended
      // A misaligned frame would break the size or the fixed 7 and 300; a repeated or older sample
      // would break the rising counter. Gaps in the counter are allowed.
      if (data.size() != 3 || data[1] != 7 || data[2] != 300 || data[0] <= last) ++wrong;
      last = data[0];
      if (last >= 100) ++after_stray;
    }
    writer.join();
    EXPECT_EQ(last, kFrames - 1);
    EXPECT_GT(after_stray, 100);  // the session keeps only the latest sample
    EXPECT_EQ(wrong, 0);
  }
}

// What a previous connection left half-read never joins the new stream.
TEST(SessionRead, ConnectingAgainStartsWithAFreshLineOrFrame) {
  struct Case {
    const char* version;
    std::vector<std::uint8_t> partial, next;
    std::vector<double> sample;
  };
  // In the first case the digits 12 are left over and 34 follows on the new line: the sample must
  // be 34, not 1234. The second case leaves a lone 0xFF before a complete binary frame.
  const Case cases[] = {
      {"0", {'1', '2'}, {'3', '4', '\n'}, {34}},
      {"1", {0xFF}, binary_frame({5, 6}), {5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    PtyPair first, second;
    SorvantaComms session;
    session.init(c.version);
    session.connect(first.path());
    first.write(c.partial);
    // Waits until the session has taken the partial data from the pty. Otherwise the bytes could
    // still sit in the first line when it is closed, and nothing would test the session's own
    // leftovers.
    ASSERT_TRUE(first.wait_until_read(5s)) << "read, but not complete";
    session.connect(second.path());
    second.write(c.next);
    std::vector<double> data;
    session.read_raw(data, 1000);
    EXPECT_EQ(data, c.sample);
  }
}

TEST(SessionZero, FailsWithoutAStream) {
  SorvantaComms session;
  session.init("");
  std::string error;
  const auto waited = time_of([&] { error = error_of([&] { session.zero({}); }); });
  EXPECT_EQ(error, "Could not zero the sensor");
  // The session was never connected, yet zero still waits for samples before it gives up, so the
  // failure is not immediate.
  EXPECT_GE(waited, 540ms);
}

TEST(SessionZero, SucceedsOnAStreamingSensorWithoutModels) {
  PtyPair pty;
  Streamer streamer(pty, {0, 1}, 2ms);
  SorvantaComms session;
  session.connect(pty.path());
  EXPECT_NO_THROW(session.zero({}));
  EXPECT_NO_THROW(session.zero({{1.0, 2.0}}, {}));
}

// An interrupt check that lets calls run for `after`, then ends them, as
// Ctrl-C does through the Python binding; it also proves that the caller's
// waits run it with the session lock free (taking the last sample needs it).
struct Interrupted : std::runtime_error {
  // A type of its own lets the tests tell the interruption from the session's other runtime
  // errors.
  Interrupted() : std::runtime_error("interrupted") {}
};

sorvanta_comm::InterruptCheck interrupt_after(SorvantaComms& session, std::chrono::milliseconds after,
                                              int& checks) {
  // The due time is fixed when the check is created, so it should be created right before the call
  // it is meant to end. The check keeps references to the session and the counter, and both must
  // outlive it.
  const auto due = Clock::now() + after;
  return [&session, &checks, due] {
    ++checks;
    std::vector<double> last;
    // Timeout 0 takes the last sample without waiting. It must not run the check again, or the
    // call would recurse without end.
    session.read_raw(last, 0);
    if (Clock::now() >= due) throw Interrupted();
  };
}

TEST(SessionInterrupt, EndsTheCallersLongWaitsAndLeavesTheSessionWorking) {
  PtyPair pty;
  SorvantaComms session;
  session.init("1");
  session.connect(pty.path());
  // With this timeout the reads would practically never end on their own, so only the interrupt
  // can finish them.
  constexpr auto kHuge = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"read_raw", [&] { std::vector<double> d; session.read_raw(d, kHuge); }},
      {"read", [&] { std::vector<double> d; session.read(d, kHuge); }},
      {"zero", [&] { session.zero({}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    int checks = 0;
    session.set_interrupt_check(interrupt_after(session, 200ms, checks));
    // EXPECT_THROW sits inside the timed function, so the exception is caught there and the time
    // is still measured.
    const auto waited = time_of([&] { EXPECT_THROW(call(), Interrupted); });
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 3000ms);
    // More than one check within 200 ms shows that the long wait is cut into short pieces, with
    // the check run between them.
    EXPECT_GE(checks, 2);
  }
  // The last check still refers to the counter of the finished loop pass, so it has to be removed
  // before the session waits again.
  session.set_interrupt_check({});
  EXPECT_TRUE(session.is_connected());
  pty.write(binary_frame({42}));
  std::vector<double> data;
  session.read_raw(data, 2000);
  EXPECT_EQ(data, std::vector<double>{42});
}

TEST(SessionInterrupt, ACheckThatReturnsChangesNothing) {
  PtyPair pty;
  SorvantaComms session;
  session.connect(pty.path());
  int checks = 0;
  session.set_interrupt_check([&] { ++checks; });
  std::vector<double> data{1.0};
  const auto waited = time_of([&] { session.read_raw(data, 300); });
  EXPECT_TRUE(data.empty());
  // Running the check must not shorten the wait: the full timeout still passes when the check
  // simply returns.
  EXPECT_GE(waited, 300ms);
  EXPECT_GE(checks, 2);
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    pty.write(binary_frame({3}));
  });
  session.read_raw(data, 2000);
  late.join();
  EXPECT_EQ(data, std::vector<double>{3});
}

TEST(SessionConnect, APortHeldByAnotherSessionIsRefused) {
  PtyPair pty;
  Streamer streamer(pty, {0, 5}, 5ms);
  SorvantaComms first;
  first.connect(pty.path());
  SorvantaComms second;
  EXPECT_EQ(error_of([&] { second.connect(pty.path()); }),
            "Cannot open serial port: " + pty.path() + " (in use by another program)");
  // A refused connect leaves the second session unconnected but reusable; the same object connects
  // further down.
  EXPECT_FALSE(second.is_connected());
  std::vector<double> data;
  first.read_raw(data, 1000);
  EXPECT_EQ(data.size(), 2u) << "the holder keeps streaming";
  // Connecting elsewhere releases the pty, even when that connect fails.
  EXPECT_EQ(error_of([&] { first.connect("/dev/does-not-exist-sorvanta"); }),
            "Cannot open serial port: /dev/does-not-exist-sorvanta");
  second.connect(pty.path());
  second.read_raw(data, 1000);
  EXPECT_EQ(data.size(), 2u);
}

TEST(SessionRegisters, NeedAnOpenPortAndAProtocolWithRegisters) {
  SorvantaComms session;
  session.init("1");
  std::vector<std::uint8_t> data;
  // The open port is checked before register support: protocol 1 has no registers, but without a
  // connection the error is about the port.
  EXPECT_EQ(error_of([&] { session.read_register(1, 2, data, 100); }), "Serial port is not open");
  EXPECT_EQ(error_of([&] { session.write_register(1, 2, {1}, 100); }), "Serial port is not open");
  PtyPair pty;
  session.connect(pty.path());
  EXPECT_EQ(error_of([&] { session.read_register(1, 2, data, 100); }),
            "Register read operation is not supported");
  EXPECT_EQ(error_of([&] { session.write_register(1, 2, {1}, 100); }),
            "Register write operation is not supported");
}

TEST(SessionTranslate, NoModelsGiveTheEmptyOutput) {
  SorvantaComms session;
  session.init("");
  std::vector<double> out{1.0, 2.0};
  session.translate({1.0, 2.0, 3.0}, out);
  // Without models there is nothing to compute, and the values already in the output vector must
  // be cleared.
  EXPECT_TRUE(out.empty());
}

TEST(SessionFailure, UnplugIsReportedOnceThenReconnectWorks) {
  auto pty = std::make_unique<PtyPair>();
  SorvantaComms session;
  session.init("");
  session.connect(pty->path());
  {
    // The inner scope joins the streaming thread before the pty vanishes, so the thread never
    // writes to a pty that is being taken away.
    Streamer streamer(*pty, {0, 1}, 5ms);
    std::vector<double> data;
    session.read_raw(data, 1000);
    ASSERT_FALSE(data.empty());
  }
  pty->vanish();
  std::vector<double> data;
  // The reader notices the unplug on its own time: a waiting caller gets a
  // sample still fresh, or times out, until the next call reports the error.
  std::string error = test_support::kNoError;
  // Allows at most 20 waits of 500 ms, about 10 seconds, and stops at the first error.
  for (int i = 0; i < 20 && error == test_support::kNoError; ++i) {
    error = error_of([&] { session.read_raw(data, 500); });
  }
  EXPECT_NE(error, test_support::kNoError);
  // A multi-byte read asks the hung-up line how much is waiting first (EIO).
  EXPECT_TRUE(error.find("device disconnected") != std::string::npos ||
              error.find("Input/output error") != std::string::npos) << error;
  // is_connected() also passes on a pending reader error by throwing, so a plain false shows that
  // the error was used up by the call above.
  EXPECT_FALSE(session.is_connected()) << "the error is reported exactly once";

  PtyPair second;
  session.connect(second.path());
  Streamer streamer(second, {0, 9}, 5ms);
  session.read_raw(data, 1000);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1], 9.0);
}

TEST(SessionLifecycle, InitWhileStreamingKeepsTheConnection) {
  PtyPair pty;
  Streamer streamer(pty, {0, 3}, 1ms);
  SorvantaComms session;
  session.connect(pty.path());
  // Alternates between the two texts that select protocol 1, so the protocol is set again 50 times
  // while the reader is parsing frames.
  for (int i = 0; i < 50; ++i) session.init(i % 2 ? "1" : "");
  EXPECT_TRUE(session.is_connected());
  std::vector<double> data;
  session.read_raw(data, 1000);
  EXPECT_EQ(data.size(), 2u);
}

TEST(SessionLifecycle, ConnectAgainAndDestructionReleaseEverything) {
  // Both counts are taken before anything is created. The inner block destroys the streamer, the
  // session and the ptys, after which the counts must match exactly.
  const auto fds = test_support::open_descriptors();
  const auto threads = test_support::live_threads();
  {
    PtyPair first;
    PtyPair second;
    SorvantaComms session;
    session.connect(first.path());
    session.connect(second.path());  // closes the first connection
    Streamer streamer(second, {0, 4}, 5ms);
    std::vector<double> data;
    session.read_raw(data, 1000);
    EXPECT_EQ(data.size(), 2u);
  }
  EXPECT_EQ(test_support::open_descriptors(), fds);
  EXPECT_EQ(test_support::live_threads(), threads);
}

TEST(SessionLifecycle, ManyConnectUnplugCyclesLeakNothing) {
  const auto fds = test_support::open_descriptors();
  const auto threads = test_support::live_threads();
  SorvantaComms session;
  session.init("");
  for (int cycle = 0; cycle < 200; ++cycle) {
    PtyPair pty;
    session.connect(pty.path());
    pty.vanish();
    // The reader notices within one read timeout and releases the port.
    for (int i = 0; i < 100; ++i) {
      try {
        // Either outcome means that the reader has noticed the unplug: false once the port is
        // released, or an exception that carries its error. The loop gives up after 100 tries,
        // about half a second.
        if (!session.is_connected()) break;
      } catch (const std::runtime_error&) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Takes an error that the last cycle may have left pending, so that it does not reach the final
  // connect.
  try {
    session.is_connected();
  } catch (const std::runtime_error&) {
  }
  PtyPair last;
  session.connect(last.path());  // joins the last finished reader
  // The pty pair holds two descriptors and the port one. A leak of a single descriptor per cycle
  // would add 200 to the count.
  EXPECT_EQ(test_support::open_descriptors(), fds + 3) << "only the last pty pair and its port are open";
  EXPECT_EQ(test_support::live_threads(), threads + 1) << "only the last reader runs";
}

TEST(SessionVersion, IsFixedAndNeverReportsReaderErrors) {
  // The function is static, so it needs no session and has no reader whose error it could report.
  EXPECT_EQ(SorvantaComms::get_version(), sorvanta_comm::kLibraryVersion);
}

}  // namespace
