// The monitor client against the simulated board: UART links with auto-baud
// and XMODEM (the board's peer is an independent XMODEM implementation),
// slow and vanishing boards, and USB-link block reads.
#include <gtest/gtest.h>

#include <chrono>

#include "board_fixture.h"

namespace {

using flash_test::BoardProcess;
using flash_test::pattern;

TEST(SambaUartLink, FallsBackAndMovesBlocksByXmodemWithRetries) {
  for (const char* faults : {"0", "2"}) {
    BoardProcess board({"--chip", "ATSAMD21G18A", "--link", "uart", "--xmodem-faults", faults});
    Samba samba;
    samba.connect(board.path());
    EXPECT_FALSE(samba.usbLink());
    EXPECT_EQ(samba.chipId(), 0x10010005u);

    const auto data = pattern(700, 3);  // six blocks, the last one short
    samba.write(0x20005000, data.data(), static_cast<std::int32_t>(data.size()));
    EXPECT_EQ(board.peek(0x20005000), data[0] | (data[1] << 8) | (data[2] << 16) |
                                          (static_cast<std::uint32_t>(data[3]) << 24));
    std::vector<std::uint8_t> back(data.size());
    samba.read(0x20005000, back.data(), static_cast<std::int32_t>(back.size()));
    EXPECT_EQ(back, data) << "faults " << faults;

    // Power-of-two reads need no special first byte on a UART.
    std::vector<std::uint8_t> page(64);
    samba.read(0x20005000, page.data(), 64);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), data.begin()));
  }
}

TEST(SambaUartLink, GivesUpOnBlocksThatNeverArriveIntact) {
  {
    BoardProcess board({"--chip", "ATSAMD21G18A", "--link", "uart", "--xmodem-faults", "-1"});
    Samba samba;
    samba.connect(board.path());
    std::vector<std::uint8_t> data(256);
    EXPECT_THROW(samba.read(0x20005000, data.data(), 256), SambaError);
  }
  {
    BoardProcess board({"--chip", "ATSAMD21G18A", "--link", "uart", "--xmodem-faults", "-1"});
    Samba samba;
    samba.connect(board.path());
    std::vector<std::uint8_t> data(256, 0x11);
    EXPECT_THROW(samba.write(0x20005000, data.data(), 256), SambaError);
  }
}

TEST(SambaUsbLink, PowerOfTwoReadsAvoidTheStallingLength) {
  // This monitor never completes a reply of a power-of-two length above 32.
  BoardProcess board({"--chip", "ATSAMD21G18A", "--usb-quirk"});
  Samba samba;
  samba.connect(board.path());
  EXPECT_TRUE(samba.usbLink());
  std::vector<std::uint8_t> boot(4096);
  samba.read(0, boot.data(), 4096);
  const auto image = board.flash();
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), image.begin()));
}

TEST(SambaLink, SlowRepliesWithinTheWaitAreFineLaterOnesFail) {
  BoardProcess board({"--chip", "ATSAMD21G18A"});
  Samba samba;
  samba.connect(board.path());
  board.command("delay 300");
  EXPECT_EQ(samba.chipId(), 0x10010005u);
  board.command("delay 1500");
  EXPECT_THROW(samba.readWord(0), SambaError);
}

TEST(SambaLink, VanishingBoardEndsCallsPromptly) {
  BoardProcess board({"--chip", "ATSAMD21G18A"});
  Samba samba;
  samba.connect(board.path());
  board.command("drop");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_ANY_THROW({
    for (int i = 0; i < 3; ++i) samba.readWord(0);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The message names the chip that answered, so that the user can tell an
// unsupported chip from a board that is not there.
TEST(SambaLink, UnsupportedChipFailsBothAttempts) {
  BoardProcess board({"--chip", "ATSAMD21G18A", "--chip-id", "0x10010001"});
  Samba samba;
  try {
    samba.connect(board.path());
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to connect to device on port " + board.path() +
                                         ": chip ID 0x10010001 is not supported");
  }
}

}  // namespace
