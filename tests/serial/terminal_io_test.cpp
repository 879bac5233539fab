/*
 * Exercises a serial port's reads, line reads, writes, flushes, waits and drains over a
 * pseudo-terminal, then the millisecond timer the deadlines are counted with. A test usually opens
 * the port on the slave path and plays the device through the pair's master side. Calls that block
 * are either timed, or run in a second thread so that the test can send, write or hang up
 * meanwhile. Bytes a call leaves behind are there for the next one, so the order of calls within a
 * test decides what each expects. Lower time bounds are tight, upper ones loose enough for a busy
 * machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sys/eventfd.h>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial/millisecond_timer.h"
#include "serial/serial.h"
#include "serial_test_util.h"
#include "support/pty_pair.h"

namespace {

using namespace std::chrono_literals;
using serial::Serial;
using serial_test::elapsed_ms;
using serial_test::read_timeout;
using serial_test::what_of;
using test_support::PtyPair;

TEST(TerminalRead, SilentDeviceReturnsAfterTheReadDeadline) {
  PtyPair pty;
  // With no byte at all, the inter-byte setting must not matter: whether it is the maximum, 0 or
  // 30 ms, the read lasts its full 100 ms.
  for (const std::uint32_t inter_byte : {serial::Timeout::max(), 0u, 30u}) {
    Serial port(pty.path(), 115200, read_timeout(100, inter_byte));
    std::uint8_t buffer[10];
    // Starts at a value the read cannot return for a 10-byte buffer, so the 0 below must come from
    // the call.
    std::size_t got = 99;
    const double ms = elapsed_ms([&] { got = port.read(buffer, sizeof buffer); });
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ms, 99.0) << inter_byte;
    EXPECT_LT(ms, 1000.0) << inter_byte;
  }
}

TEST(TerminalRead, ZeroDeadlineReturnsWhatIsBufferedAtOnce) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(0));
  std::uint8_t buffer[10];
  EXPECT_EQ(port.read(buffer, 0), 0u);
  EXPECT_EQ(port.read(buffer, 10), 0u);
  pty.write("abc");
  // A zero deadline gives late bytes no chance, so they must have crossed the pty before the read
  // starts.
  std::this_thread::sleep_for(50ms);
  std::size_t got = 0;
  // Returns without waiting for the missing bytes; the bound only tells a
  // wait from none on a busy machine.
  EXPECT_LT(elapsed_ms([&] { got = port.read(buffer, 10); }), 1000.0);
  EXPECT_EQ(std::string(buffer, buffer + got), "abc");
  // A short read into a byte sequence appends only what came.
  pty.write("de");
  std::string text = ">";
  // Each read returns at once, so the loop polls, for about 2 s at most. An attempt that gets
  // nothing must leave the text as it was, or the final comparison fails.
  for (int attempt = 0; attempt < 200 && port.read(text, 10) == 0; ++attempt) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(text, ">de");
}

TEST(TerminalRead, CollectsABlockArrivingInPiecesAndKeepsTheRest) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(2000));
  std::thread sensor([&] {
    pty.write("01234");
    // The pause splits the ten bytes into 5 and 5 but stays far inside the 2000 ms deadline, so
    // the read must go on after the first piece. The second piece also carries four bytes too
    // many, which the next read has to return.
    std::this_thread::sleep_for(30ms);
    pty.write("56789tail");
  });
  std::vector<std::uint8_t> out{'>'};
  EXPECT_EQ(port.read(out, 10), 10u);
  sensor.join();
  EXPECT_EQ(std::string(out.begin(), out.end()), ">0123456789");
  EXPECT_EQ(port.read(4), "tail");
}

TEST(TerminalRead, HugeDeadlineDoesNotOverflowIntoAnEarlyReturn) {
  PtyPair pty;
  // The longest 32-bit deadline, about 49 days. Taken as a signed 32-bit number it would be -1, a
  // time already past, and the read would return at once instead of still waiting after 200 ms.
  Serial port(pty.path(), 115200, serial::Timeout{serial::Timeout::max(), 0xFFFFFFFFu, 0, 0, 0});
  auto reader = std::async(std::launch::async, [&] { return port.read(3); });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
  pty.write("xyz");
  EXPECT_EQ(reader.get(), "xyz");
}

TEST(TerminalRead, ClosedPortErrorsThroughBothFacadeReads) {
  // An empty path builds the object without opening a port.
  Serial port("", 115200, read_timeout(100));
  std::uint8_t buffer[4];
  EXPECT_EQ(what_of<serial::PortNotOpenedException>([&] { port.read(buffer, 4); }),
            "PortNotOpenedException Serial::read failed.");
  std::vector<std::uint8_t> bytes{1, 2};
  // Handlers are written out here because what_of also accepts types derived from the one it
  // names, and this overload must differ in type from the raw-buffer read while keeping the same
  // text.
  try {
    port.read(bytes, 4);
    FAIL() << "no exception";
  } catch (const serial::PortNotOpenedException&) {
    FAIL() << "the byte-sequence read must raise a plain runtime error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PortNotOpenedException Serial::read failed.");
  }
  // The failed read must leave the caller's two bytes alone, with no room for the four requested
  // left at the end.
  EXPECT_EQ(bytes.size(), 2u);
  EXPECT_EQ(what_of<std::runtime_error>([&] { port.read(4); }), "PortNotOpenedException Serial::read failed.");
  EXPECT_EQ(what_of<serial::PortNotOpenedException>([&] { port.write(std::string("x")); }),
            "PortNotOpenedException Serial::write failed.");
  EXPECT_EQ(what_of<serial::PortNotOpenedException>([&] { port.readline(); }),
            "PortNotOpenedException Serial::read failed.");
}

// A vanished device reports readiness, then a one-byte read gets nothing; a
// longer read first asks how much is waiting, which the hung-up line refuses.
TEST(TerminalRead, DeviceVanishingWhileReading) {
  {
    PtyPair pty;
    Serial port(pty.path(), 115200, read_timeout(5000));
    auto reader = std::async(std::launch::async, [&] {
      std::uint8_t byte = 0;
      return port.read(&byte, 1);
    });
    // Gives the reader time to be blocked in its wait before the master closes.
    std::this_thread::sleep_for(100ms);
    pty.vanish();
    // The 2 s limit is shorter than the 5000 ms read deadline, so a result by now comes from the
    // hang-up and not from the read timing out.
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(what_of<serial::SerialException>([&] { reader.get(); }),
              "SerialException device reports readiness to read but returned no data (device disconnected?) failed.");
  }
  {
    PtyPair pty;
    Serial port(pty.path(), 115200, read_timeout(5000));
    std::vector<std::uint8_t> out;
    auto reader = std::async(std::launch::async, [&] { return port.read(out, 16); });
    std::this_thread::sleep_for(100ms);
    pty.vanish();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(what_of<std::runtime_error>([&] { reader.get(); }), "IO Exception (5): Input/output error");
    EXPECT_TRUE(out.empty());
  }
}

// One readline call: the device sends `sent`, the call gets `size` and `eol`, and must return
// `line`, terminator included, with `left_unread` still to be read afterwards.
struct LineCase {
  const char* name;
  std::string sent;
  std::size_t size;
  std::string eol;
  std::string line;
  std::string left_unread;
};

class TerminalReadline : public ::testing::TestWithParam<LineCase> {};

TEST_P(TerminalReadline, Case) {
  const auto& c = GetParam();
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(100));
  pty.write(c.sent);
  // The prefix shows that readline appends to the string, while the count it returns covers only
  // the new bytes.
  std::string out = "=";
  EXPECT_EQ(port.readline(out, c.size, c.eol), c.line.size());
  EXPECT_EQ(out, "=" + c.line);
  EXPECT_EQ(port.read(64), c.left_unread);
}

// The size limit wins over the terminator: "abcdef\n" with size 4 gives "abcd" and leaves "ef\n".
// An empty terminator is met after the first byte, and a lone "\r" does not end a line whose
// terminator is "\r\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalReadline,
    ::testing::Values(LineCase{"Line", "abc\nxy", 65536, "\n", "abc\n", "xy"},
                      LineCase{"SilenceEndsLine", "abc", 65536, "\n", "abc", ""},
                      LineCase{"NothingComes", "", 65536, "\n", "", ""},
                      LineCase{"EmptyEol", "abc", 65536, "", "a", "bc"},
                      LineCase{"SizeBelowEol", "abcdef", 2, "\r\n", "ab", "cdef"},
                      LineCase{"SizeLimit", "abcdef\n", 4, "\n", "abcd", "ef\n"},
                      LineCase{"TwoByteEol", "a\rb\r\nc", 100, "\r\n", "a\rb\r\n", "c"},
                      LineCase{"ZeroSize", "ab", 0, "\n", "", "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalReadlines, SplitsAtEachEolAndKeepsTheTail) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(100));
  pty.write("one\ntwo\nthr");
  // The last piece has no terminator; it is returned once the line has been silent for the read
  // deadline.
  EXPECT_EQ(port.readlines(65536, "\n"), (std::vector<std::string>{"one\n", "two\n", "thr"}));
  pty.write("ab\ncdefgh");
  // The size limits all lines together: "ab\n" uses 3 of the 6 bytes, so the second line is cut to
  // "cde" and "fgh" stays for the next read.
  EXPECT_EQ(port.readlines(6, "\n"), (std::vector<std::string>{"ab\n", "cde"}));
  EXPECT_EQ(port.read(8), "fgh");
  EXPECT_TRUE(port.readlines(0, "\n").empty());
}

TEST(TerminalWrite, BytesReachTheDeviceAndEmptyWritesReturnZero) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(100));
  EXPECT_EQ(port.write(std::string()), 0u);
  EXPECT_EQ(port.write(std::vector<std::uint8_t>{0x00, 0xFF, 0x0A}), 3u);
  EXPECT_EQ(port.write(std::string("tail")), 4u);
  EXPECT_EQ(pty.read_at_least(7, 5000ms), (std::vector<std::uint8_t>{0x00, 0xFF, 0x0A, 't', 'a', 'i', 'l'}));
}

TEST(TerminalWrite, DeviceThatAcceptsNothingReturnsTheCountAtTheDeadline) {
  PtyPair pty;  // nobody drains the master: the pty buffer fills up
  Serial port(pty.path(), 115200, serial::Timeout{serial::Timeout::max(), 100, 0, 100, 0});
  // One MiB is more than the undrained pty takes, so the write must stop partway and report a
  // count instead of raising an error.
  const std::vector<std::uint8_t> block(1 << 20, 0x55);
  std::size_t written = 0;
  const double ms = elapsed_ms([&] { written = port.write(block); });
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, block.size());
  EXPECT_GE(ms, 99.0);
  EXPECT_LT(ms, 2000.0);
  // Now full: nothing more goes out.
  std::uint8_t one = 1;
  EXPECT_EQ(port.write(&one, 1), 0u);
}

TEST(TerminalWrite, ReaderAndWriterWorkAtTheSameTime) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(3000));
  auto reader = std::async(std::launch::async, [&] { return port.read(1); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(port.write(std::string("ping")), 4u);
  const auto got = pty.read_at_least(4, 5000ms);
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
  // The reader's deadline is 3000 ms. Had the write waited for it, the read would have ended by
  // now and its future would be ready.
  EXPECT_EQ(reader.wait_for(0ms), std::future_status::timeout) << "write waited for the reader";
  pty.write("r");
  EXPECT_EQ(reader.get(), "r");
}

TEST(TerminalFlush, InputIsDiscardedAndClosedPortsRefuse) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(0));
  pty.write("stale");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(port.available(), 5u);
  port.flushInput();
  EXPECT_EQ(port.available(), 0u);
  EXPECT_EQ(port.read(8), "");
  port.write(std::string("out"));
  port.flush();
  port.flushOutput();

  port.close();
  // On a closed port available() reports 0, whereas the three flush calls raise.
  EXPECT_EQ(port.available(), 0u);
  EXPECT_EQ(what_of<serial::PortNotOpenedException>([&] { port.flush(); }),
            "PortNotOpenedException Serial::flush failed.");
  EXPECT_EQ(what_of<serial::PortNotOpenedException>([&] { port.flushInput(); }),
            "PortNotOpenedException Serial::flushInput failed.");
  EXPECT_EQ(what_of<serial::PortNotOpenedException>([&] { port.flushOutput(); }),
            "PortNotOpenedException Serial::flushOutput failed.");
}

TEST(TerminalWait, WaitReadableReportsInputWithinTheReadDeadline) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(100));
  bool ready = true;
  const double ms = elapsed_ms([&] { ready = port.waitReadable(); });
  EXPECT_FALSE(ready);
  EXPECT_GE(ms, 99.0);
  pty.write("x");
  EXPECT_TRUE(port.waitReadable());
}

// The read-ahead: one receive takes all that arrived; what a read, a line or
// available() leaves stays for the next call, and a drain empties the port
// (pending bytes first) in pieces however much the line holds, marking each
// read that found the port empty.
TEST(TerminalReadAhead, LinesReadsAndDrainsShareOneBuffer) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(100));
  pty.write("one\ntwo\nthree");
  EXPECT_EQ(port.readline(), "one\n");
  // 13 bytes were sent and the line took 4, leaving 9; the two read next leave the 7 bytes
  // "o\nthree" for the drain.
  EXPECT_EQ(port.available(), 9u) << "the rest is pending, in the buffer";
  EXPECT_TRUE(port.waitReadable());
  EXPECT_EQ(port.read(2), "tw");
  std::vector<std::uint8_t> big(50000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Runs in its own thread because 50000 bytes may not fit in the pty at once, and the write could
  // then finish only while the port is being drained.
  auto writer = std::async(std::launch::async, [&] { pty.write(big); });
  std::vector<std::uint8_t> drained;
  std::size_t pieces = 0, empty_reads = 0;
  const serial::DrainSink sink = [&](std::span<const std::uint8_t> piece) {
    drained.insert(drained.end(), piece.begin(), piece.end());
    ++(piece.empty() ? empty_reads : pieces);
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // One drain may end before the writer has sent everything, so it is repeated until all 50007
  // bytes came; the 10 s limit keeps a lost byte from hanging the test.
  while (drained.size() < 7 + big.size() && std::chrono::steady_clock::now() < deadline) {
    port.drain(1 << 20, 100, sink);
  }
  writer.get();
  ASSERT_EQ(drained.size(), 7 + big.size());
  EXPECT_EQ(std::string(drained.begin(), drained.begin() + 7), "o\nthree");
  EXPECT_TRUE(std::equal(big.begin(), big.end(), drained.begin() + 7));
  EXPECT_GT(pieces, 1u);
  EXPECT_GE(empty_reads, 1u) << "a drain ends with a read that found the port empty";
  empty_reads = 0;
  EXPECT_EQ(port.drain(1 << 20, 0, sink), 0u) << "nothing left, no wait";
  EXPECT_EQ(empty_reads, 1u);

  // A silent port ends a drain's wait at its time, or at once when the wake
  // descriptor becomes readable.
  const int wake = eventfd(0, EFD_CLOEXEC);
  // The event counter starts at 0, so the descriptor is not readable yet and the full 150 ms must
  // pass. Adding 1 to it below makes it readable and cuts the 5000 ms wait short.
  double ms = elapsed_ms([&] { EXPECT_EQ(port.drain(1 << 20, 150, sink, wake), 0u); });
  EXPECT_GE(ms, 149.0);
  eventfd_write(wake, 1);
  ms = elapsed_ms([&] { EXPECT_EQ(port.drain(1 << 20, 5000, sink, wake), 0u); });
  EXPECT_LT(ms, 2500.0);
  ::close(wake);
}

TEST(MillisecondTimer, DeadlinesAndConversions) {
  const serial::MillisecondTimer timer(200);
  EXPECT_LE(timer.remaining(), 200);
  const double waited = elapsed_ms([&] {
    while (timer.remaining() >= 1) std::this_thread::sleep_for(5ms);
  });
  EXPECT_GE(waited, 199.0) << "passes no earlier than its time";
  EXPECT_LT(waited, 5000.0);
  const serial::MillisecondTimer far(0xFFFFFFFFu);
  // Allows a minute for a slow machine; the value is beyond a signed 32-bit integer, so the
  // remaining time must be held in a wider type.
  EXPECT_GT(far.remaining(), 0xFFFFFFFFLL - 60000);
  const serial::MillisecondTimer now(0);
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(now.remaining(), -20) << "negative once passed, by at least the time since";

  const timespec t = serial::timespec_from_ms(1500);
  EXPECT_EQ(t.tv_sec, 1);
  EXPECT_EQ(t.tv_nsec, 500000000);
  // 4294967295 ms splits into 4294967 s and 295 ms, which is 295000000 ns.
  const timespec big = serial::timespec_from_ms(0xFFFFFFFFu);
  EXPECT_EQ(big.tv_sec, 4294967);
  EXPECT_EQ(big.tv_nsec, 295000000);
}

}  // namespace
