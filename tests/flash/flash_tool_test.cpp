#include "flash/flash_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash/flash_tool_implementation.h"
#include "flash/monitor_flasher.h"
#include "session/sorvanta_comms.h"
#include "version.h"
#include "board_process.h"
#include "flasher_monitor_script.h"
#include "support/process_stats.h"
#include "support/pty_pair.h"
#include "support/error_text.h"

namespace {

using test_support::error_of;

using sorvanta_comm::FlashTool;
using sorvanta_comm::MonitorFlasher;

class ScratchFile {
 public:
  explicit ScratchFile(const std::vector<std::uint8_t>& contents) {
    char name[] = "/tmp/flash_tool_test_XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    ::close(fd);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(contents.data()),
               static_cast<std::streamsize>(contents.size()));
  }
  ~ScratchFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

speed_t line_speed(int master) {
  termios tio{};
  ::tcgetattr(master, &tio);
  return ::cfgetospeed(&tio);
}

// No descriptor, thread or USB claim may outlive a failed flashing call.
struct LeakCheck {
  std::size_t descriptors = test_support::open_descriptors();
  std::size_t threads = test_support::live_threads();
  ~LeakCheck() {
    EXPECT_EQ(test_support::open_descriptors(), descriptors);
    EXPECT_EQ(test_support::live_threads(), threads);
  }
};

TEST(FlashToolTest, FirmwareFileIsReadByteForByte) {
  const std::vector<std::uint8_t> image = {0x00, 0x0D, 0x0A, 0x1A, 0xFF, 0x00, 0x80};
  ScratchFile file(image);
  EXPECT_EQ(FlashTool::Implementation::read_firmware_file(file.path()), image);
  ScratchFile empty({});
  EXPECT_TRUE(FlashTool::Implementation::read_firmware_file(empty.path()).empty());
  // A directory is no image, not even an empty one.
  EXPECT_EQ(error_of([] { FlashTool::Implementation::read_firmware_file("/tmp"); }),
            "Failed to open firmware file: /tmp");
}

TEST(FlashToolTest, MissingFileFailsBeforeThePortIsTouched) {
  test_support::PtyPair pty;
  const speed_t before = line_speed(pty.master());
  ASSERT_NE(before, B1200);
  FlashTool tool;
  const LeakCheck leaks;
  EXPECT_EQ(error_of([&] { tool.flash_firmware(pty.path(), "/nonexistent/fw.bin", nullptr); }),
            "Failed to open firmware file: /nonexistent/fw.bin");
  EXPECT_EQ(error_of([&] { tool.flash_firmware(-1, "/nonexistent/fw.bin", nullptr); }),
            "Failed to open firmware file: /nonexistent/fw.bin");
  EXPECT_EQ(line_speed(pty.master()), before);
}

TEST(FlashToolTest, MissingDeviceCannotBeOpened) {
  FlashTool tool;
  const LeakCheck leaks;
  EXPECT_EQ(error_of([&] { tool.flash_firmware_memory("/dev/ttyNOSUCH9", {1, 2, 3}, nullptr); }),
            "Cannot open serial port: /dev/ttyNOSUCH9");
}

TEST(FlashToolTest, SilentPortFailsToConnectAndReleasesEverything) {
  test_support::PtyPair pty;
  FlashTool tool;
  int calls = 0;
  const LeakCheck leaks;
  EXPECT_EQ(error_of([&] {
              tool.flash_firmware_memory(pty.path(), {1, 2, 3}, [&](int, int) { ++calls; });
            }),
            "Failed to connect to device on port " + pty.path());
  EXPECT_EQ(calls, 0);
}

TEST(FlashToolTest, DescriptorThatIsNoUsbDeviceFailsAndStaysOpen) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  FlashTool tool;
  {
    const LeakCheck leaks;
    EXPECT_NE(error_of([&] { tool.flash_firmware_memory(pipe_fds[0], {1, 2, 3}, nullptr); }),
              "no error");
  }
  EXPECT_NE(::fcntl(pipe_fds[0], F_GETFD), -1) << "the caller's descriptor was closed";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// The flashing sequence on a monitor that reads back zeros: an image of
// zeros verifies and the chip is reset; any other image must fail before
// the reset, leaving the board in its monitor.
TEST(FlashToolTest, VerificationMismatchFailsBeforeTheReset) {
  auto words = flasher_support::samd21_words();
  words[0x41004014] = 0x01;  // NVMCTRL INTFLAG: ready
  constexpr std::uint32_t kResetRequest = 0xE000ED0C;
  {
    flasher_support::MonitorScript monitor("v2.0 [Arduino:X]", words);
    MonitorFlasher flasher(nullptr);
    flasher.connect(monitor.path(), false);
    EXPECT_EQ(error_of([&] { sorvanta_comm::run_flash(flasher, {0x12, 0x34}); }),
              "Firmware verification failed");
    EXPECT_EQ(monitor.word(kResetRequest), 0u);
  }
  {
    flasher_support::MonitorScript monitor("v2.0 [Arduino:X]", words);
    MonitorFlasher flasher(nullptr);
    flasher.connect(monitor.path(), false);
    sorvanta_comm::run_flash(flasher, std::vector<std::uint8_t>(100, 0));
    EXPECT_EQ(monitor.await_word(kResetRequest, 0x05FA0004u), 0x05FA0004u);
  }
}

TEST(FlashToolTest, VersionIsTheLibraryVersion) {
  EXPECT_EQ(FlashTool::get_version(), sorvanta_comm::kLibraryVersion);
  EXPECT_EQ(FlashTool::get_version(), sorvanta_comm::SorvantaComms::get_version());
}

struct ProgressRefused {};

// Failures once the monitor is connected: the port, and every thread and
// descriptor of the call, are gone when the error reaches the caller.
TEST(FlashToolTest, FailuresAfterConnectingReleaseEverything) {
  auto samd21 = flasher_support::samd21_words();
  samd21[0x41004014] = 0x01;
  flasher_support::MonitorScript monitor("v2.0 [Arduino:X]", samd21);
  flasher_support::MonitorScript unknown("v2.0", flasher_support::unsupported_words());
  FlashTool tool;
  {
    const LeakCheck leaks;
    EXPECT_THROW(tool.flash_firmware_memory(monitor.path(), std::vector<std::uint8_t>(300, 1),
                                            [](int, int) { throw ProgressRefused{}; }),
                 ProgressRefused);
  }
  {
    const LeakCheck leaks;
    EXPECT_EQ(error_of([&] { tool.flash_firmware_memory(unknown.path(), {1}, nullptr); }),
              "Flash for chip ID is not supported");
  }
}

struct Interrupted {};

// The caller's interruption (Ctrl-C from Python) ends the bootloader entry's
// pause at once and reaches the caller as it was thrown, not as a port that
// could not be opened.
TEST(FlashToolTest, InterruptionEndsTheBootloaderEntryAtOnce) {
  test_support::PtyPair pty;
  FlashTool tool;
  tool.set_interrupt_check([] { throw Interrupted{}; });
  const LeakCheck leaks;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(tool.flash_firmware_memory(pty.path(), {1, 2, 3}, nullptr), Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// Between erase rows or pages: the flashing stops there, the chip is not
// reset and stays in its boot monitor.
TEST(FlashToolTest, InterruptionOfTheWorkLeavesTheBoardInItsMonitor) {
  flash_test::BoardProcess board({"--chip", "ATSAMD21G18A", "--no-extensions"});
  MonitorFlasher flasher(nullptr);
  int checks = 0;
  flasher.set_interrupt_check([&] {
    if (++checks == 200) throw Interrupted{};
  });
  flasher.connect(board.path(), false);
  EXPECT_THROW(sorvanta_comm::run_flash(flasher, std::vector<std::uint8_t>(64 * 200, 0x5A)),
               Interrupted);
  EXPECT_EQ(board.stat("resets"), 0);
  flasher.info();  // the monitor still answers
}

}  // namespace
