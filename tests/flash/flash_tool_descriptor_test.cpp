// Flashing through a USB descriptor: the simulated CDC-ACM device stands in
// for usbfs, with the simulated board behind it on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board_process.h"
#include "flash/flash_tool.h"
#include "support/fake_usb_device.h"
#include "support/error_text.h"

namespace {

using test_support::error_of;

using Clock = std::chrono::steady_clock;
using sorvanta_comm::FlashTool;
using test_support::FakeUsbDevice;
using test_support::TerminalBridge;

// Takes the descriptor-based flashing path from the USB control requests to the bytes in the
// board's flash. The fake device supplies the descriptor and records requests, the bridge links it
// to the board's terminal, and the board process is queried afterwards for contents and counters.
// The board outlives the inner scopes that hold device and bridge, which lets one test replace the
// USB device while the board keeps its state.
constexpr std::uint8_t kSetLineCoding = 0x20;
// Bit 0 of the request's value is DTR and bit 1 is RTS, so 0x03 raises both and 0x02 leaves RTS
// alone.
constexpr std::uint8_t kSetControlLineState = 0x22;

// Seeding with the size makes the image the same on every run.
std::vector<std::uint8_t> image_of(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::vector<std::uint8_t> image(size);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return image;
}

std::vector<std::uint8_t> flashed_part(flash_test::BoardProcess& board, std::size_t size) {
  const auto flash = board.flash();
  // The image starts 0x2000 bytes into the array; 3000 bytes cover 0x2000 to 0x2BB7.
  return {flash.begin() + 0x2000, flash.begin() + 0x2000 + static_cast<std::ptrdiff_t>(size)};
}

// Looks through the whole history, since DTR may have been raised again after the drop.
bool dtr_dropped(const std::vector<FakeUsbDevice::ControlRequest>& requests) {
  for (const auto& r : requests)
    if (r.request == kSetControlLineState && !(r.value & 1)) return true;
  return false;
}

TEST(FlashToolDescriptorTest, EntryDropsDtrAt1200BaudAndReleasesTheDevice) {
  FakeUsbDevice device;
  const auto start = Clock::now();
  sorvanta_comm::enter_bootloader(device.fd());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1200));

  std::vector<std::pair<std::uint8_t, std::uint16_t>> sequence;
  for (const auto& r : device.control_requests()) sequence.emplace_back(r.request, r.value);
  ASSERT_GE(sequence.size(), 3u);
  EXPECT_EQ(sequence[0].first, kSetLineCoding);
  const auto coding = device.control_requests()[0].data;
  ASSERT_EQ(coding.size(), 7u);
  // The first four of the seven bytes are the rate, lowest byte first: 1200 is 0x4B0, sent as B0
  // 04 00 00. The rate has to be set before DTR drops.
  EXPECT_EQ(coding[0] | coding[1] << 8 | coding[2] << 16 | coding[3] << 24, 1200);
  EXPECT_EQ(sequence[1], std::make_pair(kSetControlLineState, std::uint16_t{0x03}));  // DTR, RTS
  EXPECT_EQ(sequence[2], std::make_pair(kSetControlLineState, std::uint16_t{0x02}));  // DTR off
  EXPECT_TRUE(device.claimed().empty());
}

TEST(FlashToolDescriptorTest, FlashesABoardInItsMonitor) {
  flash_test::BoardProcess board({"--chip", "ATSAMD21G18A"});
  const auto image = image_of(3000);
  std::vector<std::pair<int, int>> calls;
  {
    FakeUsbDevice device;
    TerminalBridge bridge(device, board.path());
    FlashTool().flash_firmware_memory(device.fd(), image,
                                      [&](int done, int total) { calls.emplace_back(done, total); });
    EXPECT_TRUE(device.claimed().empty());
  }
  EXPECT_EQ(flashed_part(board, image.size()), image);
  // 3000 bytes in 64-byte pages are 46 full pages and a partial one, so the last report is 47 of
  // 47.
  EXPECT_EQ(calls.back(), std::make_pair(47, 47));
  EXPECT_EQ(board.stat("resets"), 1);
}

// The touch resets an application-mode board, which then comes back as a new
// USB device: the first call fails, a second one with the new descriptor
// flashes.
TEST(FlashToolDescriptorTest, ApplicationBoardTakesASecondCallWithAFreshDescriptor) {
  flash_test::BoardProcess board({"--chip", "ATSAMD21G18A", "--app"});
  const auto image = image_of(2000);
  {
    FakeUsbDevice device;
    TerminalBridge bridge(device, board.path());
    // Shared between the flashing thread and the one that unplugs the device, hence atomic.
    std::atomic<bool> done{false};
    std::thread reenumerate([&] {
      // The device leaves the bus once the application has seen DTR drop.
      while (!done && !dtr_dropped(device.control_requests()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // If the flashing call has already returned, the device stays plugged in.
      if (!done) device.unplug();
    });
    EXPECT_EQ(error_of([&] { FlashTool().flash_firmware_memory(device.fd(), image, nullptr); }),
              "Cannot open USB device (fd)");
    // Must come before join(): if DTR never dropped, the thread would otherwise loop forever.
    done = true;
    reenumerate.join();
  }
  EXPECT_EQ(board.stat("touches"), 1);
  {
    FakeUsbDevice device;
    TerminalBridge bridge(device, board.path());
    FlashTool().flash_firmware_memory(device.fd(), image, nullptr);
    EXPECT_TRUE(device.claimed().empty());
  }
  EXPECT_EQ(flashed_part(board, image.size()), image);
  EXPECT_EQ(board.stat("resets"), 1);
  // Still 1 after the second call, because the board was already in its monitor and did not take
  // another touch.
  EXPECT_EQ(board.stat("touches"), 1);
}

}  // namespace
