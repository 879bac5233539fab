/*
 * Opens serial ports on pseudo-terminal paths and checks them from the master side of a PtyPair,
 * which plays the device. The open tests take a port through naming, opening, exclusive hold,
 * closing and reopening, and check that a forked program does not keep the device. The settings
 * tests read termios back through the master, so they see what reached the line and not just what
 * the port object remembers. Where refused opens are checked for leaks, the descriptor count is
 * taken once the pty exists and compared again after the failure.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial.h"
#include "serial/serial_impl.h"
#include "serial_test_util.h"
#include "support/process_stats.h"
#include "support/pty_pair.h"

namespace {

using namespace std::chrono_literals;
using serial::Serial;
using serial_test::elapsed_ms;
using serial_test::read_timeout;
using serial_test::what_of;
using test_support::PtyPair;

TEST(TerminalPortOpen, EmptyNameStaysClosedUntilNamed) {
  Serial port("", 115200, read_timeout(100));
  EXPECT_FALSE(port.isOpen());
  // An empty name is accepted by the constructor, which leaves the port closed, but an explicit
  // open() on it is an argument error.
  EXPECT_EQ(what_of<std::invalid_argument>([&] { port.open(); }), "Empty port is invalid.");

  PtyPair pty;
  port.setPort(pty.path());
  // Naming the port does not open it; only the open() call below does.
  EXPECT_FALSE(port.isOpen());
  port.open();
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(what_of<serial::SerialException>([&] { port.open(); }),
            "SerialException Serial port already open. failed.");
}

TEST(TerminalPortOpen, MissingDeviceRaisesErrnoAndNamesTheBackend) {
  try {
    Serial port("/dev/does-not-exist-sorvanta", 115200, read_timeout(100));
    FAIL() << "no exception";
  } catch (const serial::IOException& e) {
    // The number in parentheses is the errno value, here 2 for ENOENT, followed by its system
    // text.
    EXPECT_STREQ(e.what(), "IO Exception (2): No such file or directory");
    EXPECT_EQ(e.getErrorNumber(), ENOENT);
    EXPECT_EQ(e.getFile(), "src/serial/src/impl/unix");
    EXPECT_GT(e.getLine(), 0);
  }
}

TEST(TerminalPortOpen, CloseIsIdempotentAndOpenReopensTheSamePath) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(500));
  port.close();
  // The second close has nothing left to release and must not throw.
  port.close();
  EXPECT_FALSE(port.isOpen());
  port.open();
  // Data sent in both directions shows that the reopened port really works, which isOpen() alone
  // would not prove.
  pty.write("hi");
  EXPECT_EQ(port.read(2), "hi");
  port.write(std::string("ok"));
  const auto got = pty.read_at_least(2, 5000ms);
  EXPECT_EQ(std::string(got.begin(), got.end()), "ok");
}

TEST(TerminalPortOpen, AHeldDeviceIsRefusedAtOnceUntilReleased) {
  PtyPair pty;
  Serial first(pty.path(), 115200, read_timeout(500));
  // The baseline is taken while the first port is open, so its descriptor is already counted and
  // only the refused opens can change the total.
  const std::size_t descriptors = test_support::open_descriptors();
  // Refusing three times shows that a failed attempt leaves the holder's lock intact for the next
  // one.
  for (int i = 0; i < 3; ++i) {
    try {
      Serial second(pty.path(), 115200, read_timeout(500));
      FAIL() << "the second open succeeded";
    } catch (const serial::PortInUseException& e) {
      EXPECT_STREQ(e.what(), "IO Exception: the port is in use by another program");
      EXPECT_EQ(e.getFile(), "src/serial/src/impl/unix");
    }
  }
  EXPECT_EQ(test_support::open_descriptors(), descriptors) << "a refused open leaks nothing";
  // The empty name defers opening, so the same refusal can be checked through open() on an
  // existing object, which must stay closed and usable for the retry further down.
  Serial later("", 115200, read_timeout(500));
  later.setPort(pty.path());
  EXPECT_THROW(later.open(), serial::PortInUseException);
  EXPECT_FALSE(later.isOpen());

  pty.write("x");
  EXPECT_EQ(first.read(1), "x") << "the holder keeps its port";
  first.close();  // releases the lock
  later.open();
  EXPECT_TRUE(later.isOpen());
  // The roles are now swapped: the former holder gets no priority and is refused like any other
  // opener.
  EXPECT_THROW(first.open(), serial::PortInUseException);
}

TEST(TerminalPortOpen, ProgramsStartedMeanwhileDoNotKeepTheDevice) {
  PtyPair pty;
  auto port = std::make_unique<Serial>(pty.path(), 115200, read_timeout(100));
  // The pipe's write end closes in the child when it starts the program: its
  // read end then reports end of file, however slowly the child gets there.
  int started[2];
  // O_CLOEXEC makes a successful exec close the child's copies of both pipe ends. Without it the
  // sleeping program would hold the write end for 30 seconds and the read below would block that
  // long.
  ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the test program's exit
    // handlers or flushing its copied output buffers.
    _exit(127);
  }
  // The parent must drop its own write end before reading, because end of file comes only when no
  // write end is left open.
  close(started[1]);
  char byte = 0;
  ssize_t n = 0;
  // A signal can interrupt the read with EINTR, which says nothing about the child, so the read is
  // repeated. A result of 0 is the end of file that marks the exec.
  do n = read(started[0], &byte, 1); while (n < 0 && errno == EINTR);
  close(started[0]);
  ASSERT_EQ(n, 0);
  // The port is closed only after the exec is known to have happened. Closing it earlier could
  // hide a descriptor that the started program still holds.
  port.reset();
  EXPECT_NO_THROW(Serial(pty.path(), 115200, read_timeout(100)))
      << "the child inherited the device and its lock";
  // With WNOHANG, 0 means that the child exists and has not exited. Had the exec failed, the child
  // would have left with 127 and the reopening above would have proved nothing.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the child runs the program";
  kill(child, SIGKILL);
  // Collects the killed child so that no zombie process remains for later tests.
  waitpid(child, nullptr, 0);
}

// The master side of a pty sees the slave's line settings.
termios line_settings(const PtyPair& pty) {
  // Zeroed first, so a failed tcgetattr, which is reported without ending the test, still returns
  // defined values.
  termios tio{};
  EXPECT_EQ(tcgetattr(pty.master(), &tio), 0);
  return tio;
}

TEST(TerminalPortSettings, RawModeStandardSpeedAndCharacterTime) {
  PtyPair pty;
  // SerialImpl is used directly because the test needs backend(), which gives access to the
  // computed character time.
  Serial::SerialImpl port(pty.path(), 115200, serial::eightbits, serial::parity_none,
                          serial::stopbits_one, serial::flowcontrol_none);
  termios tio = line_settings(pty);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  // The bit time is cut to whole nanoseconds before it is multiplied: 1e9 / 115200 is 8680.55,
  // stored as 8680, so ten bits give 86800 ns and not 86805.
  const std::uint32_t bit_time = static_cast<std::uint32_t>(1e9 / 115200.0);
  EXPECT_EQ(port.backend().byte_time_ns(), 10 * bit_time);

  port.setParity(serial::parity_even);  // the pty driver itself drops PARENB
  EXPECT_EQ(port.backend().byte_time_ns(), 12 * bit_time);
  port.setStopbits(serial::stopbits_two);
  EXPECT_NE(line_settings(pty).c_cflag & CSTOPB, 0u);

  port.setFlowcontrol(serial::flowcontrol_software);
  EXPECT_EQ(port.getFlowcontrol(), serial::flowcontrol_software);
  // The flag is read from the line as well as from the getter, so a value that was stored but not
  // applied would fail here.
  EXPECT_NE(line_settings(pty).c_iflag & IXON, 0u);
}

TEST(TerminalPortSettings, BaudrateOnClosedPortIsUsedByTheNextOpen) {
  PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(100));
  port.close();
  port.setBaudrate(1200);
  // The master keeps the pty alive while the port is closed, so the old speed can still be read.
  // It stays at 115200 although the getter already reports 1200.
  termios tio = line_settings(pty);
  EXPECT_EQ(port.getBaudrate(), 1200u);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  port.open();
  tio = line_settings(pty);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B1200));
}

// The settings are plain ints so that values outside the library's enums can be listed and then
// cast at the call.
struct BadSetting {
  int bytesize, parity, stopbits;
  const char* message;
};

class TerminalPortInvalidSetting : public ::testing::TestWithParam<BadSetting> {};

// Some cases hold several bad values to fix the order of the checks: {4, 7, 0} reports the
// character length first, and {8, 9, 0} reports the stop bits before the parity. The descriptor
// count shows that a rejected setting leaves nothing open.
TEST_P(TerminalPortInvalidSetting, IsReportedInOrderAndLeavesNoDescriptor) {
  PtyPair pty;
  const auto& bad = GetParam();
  const auto descriptors = test_support::open_descriptors();
  EXPECT_EQ(what_of<std::invalid_argument>([&] {
              Serial port(pty.path(), 115200, read_timeout(100), static_cast<serial::bytesize_t>(bad.bytesize),
                          static_cast<serial::parity_t>(bad.parity), static_cast<serial::stopbits_t>(bad.stopbits));
            }),
            bad.message);
  EXPECT_EQ(test_support::open_descriptors(), descriptors);

}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalPortInvalidSetting,
    ::testing::Values(BadSetting{9, 0, 1, "invalid char len"}, BadSetting{8, 0, 4, "invalid stop bit"},
                      BadSetting{8, 5, 1, "invalid parity"}, BadSetting{4, 7, 0, "invalid char len"},
                      BadSetting{8, 9, 0, "invalid stop bit"}));

TEST(TerminalPortSettings, CustomRateRefusedByThePtyDriver) {
  PtyPair pty;
  const auto descriptors = test_support::open_descriptors();
  try {
    // The failure comes from the driver and not from argument checking, so it arrives as an
    // IOException carrying errno, unlike the invalid_argument of the bad settings above.
    Serial port(pty.path(), 250000, read_timeout(100));
    FAIL() << "no exception";
  } catch (const serial::IOException& e) {
    EXPECT_EQ(e.getErrorNumber(), ENOTTY);
    EXPECT_STREQ(e.what(), "IO Exception (25): Inappropriate ioctl for device");
  }
  EXPECT_EQ(test_support::open_descriptors(), descriptors);
}

}  // namespace
