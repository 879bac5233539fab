// Connecting by USB descriptor: the simulated board behind a simulated
// CDC-ACM device.
#include <gtest/gtest.h>

#include <algorithm>

#include "board_fixture.h"
#include "support/fake_usb_device.h"

namespace {

using flash_test::BoardProcess;
using test_support::FakeUsbDevice;

TEST(SambaUsbDescriptor, ConnectsAndProgramsThroughTheDevice) {
  BoardProcess board({"--chip", "ATSAMD21G18A", "--no-extensions"});
  FakeUsbDevice device;
  // The bridge passes bytes between the device and the board's terminal. It is declared after
  // both, so it is destroyed before either of them.
  test_support::TerminalBridge bridge(device, board.path());
  Samba samba;
  samba.connect(device.fd());
  EXPECT_TRUE(samba.usbLink());
  auto flash = FlashFactory().create(samba, samba.chipId());
  ASSERT_TRUE(flash);
  const auto data = flash_test::pattern(64, 8);
  flash->loadBuffer(data.data(), 64);
  flash->writePage(3);
  std::vector<std::uint8_t> back(64);
  flash->readPage(3, back.data());
  EXPECT_EQ(back, data);
  samba.disconnect();
}

TEST(SambaUsbDescriptor, ReportsDevicesThatDoNotOpenOrDoNotAnswer) {
  Samba samba;
  // Turns the outcome of a connect call into text. A call that does not throw gives "connected",
  // which matches none of the expected messages.
  const auto message = [&](auto&& connect) {
    try {
      connect();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("connected");
  };
  EXPECT_EQ(message([&] { samba.connect(-1); }), "Cannot open USB device (fd)");
  {
    FakeUsbDevice busy;  // another program holds the interface
    // Both ways of claiming the interface must fail, otherwise the client could still open the
    // device through the other one.
    busy.fail(FakeUsbDevice::Op::disconnect_claim, EBUSY, -1);
    busy.fail(FakeUsbDevice::Op::claim, EBUSY, -1);
    EXPECT_EQ(message([&] { samba.connect(busy.fd()); }), "Cannot open USB device (fd)");
  }
  FakeUsbDevice silent;
  EXPECT_EQ(message([&] { samba.connect(silent.fd()); }), "Failed to connect to device (fd)");
  // The first attempt let go of the interface before the second claimed it.
  const auto log = silent.log();
  const auto first_claim = std::find(log.begin(), log.end(), "disconnect_claim 1");
  // The search starts one entry further on, or it would find the first claim again. The release
  // must lie between the two claims, and nothing may stay claimed once connecting has failed.
  const auto second_claim = std::find(first_claim + 1, log.end(), "disconnect_claim 1");
  ASSERT_NE(second_claim, log.end()) << testing::PrintToString(log);
  EXPECT_NE(std::find(first_claim, second_claim, "release 1"), second_claim);
  EXPECT_TRUE(silent.claimed().empty());
}

}  // namespace
