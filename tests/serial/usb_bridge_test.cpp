#include <gtest/gtest.h>
#include <termios.h>

#include <string>
#include <vector>

#include "serial/serial.h"
#include "serial_test_util.h"
#include "support/fake_usb_device.h"
#include "support/pty_pair.h"

namespace {

using namespace std::chrono_literals;

// A board on a pty behind the simulated USB device sees what the host sends,
// answers through bulk IN, and sees the line speed the host sets.
TEST(UsbTerminalBridge, CarriesBytesBothWaysAndTheLineSpeed) {
  test_support::PtyPair board;
  test_support::FakeUsbDevice device;
  test_support::TerminalBridge bridge(device, board.path());
  {
    serial::Serial port(device.fd(), 115200, serial_test::read_timeout(1000));
    EXPECT_EQ(port.write(std::string("N#")), 2u);
    const auto got = board.read_at_least(2, 5000ms);
    EXPECT_EQ(std::string(got.begin(), got.end()), "N#");
    board.write("\n\r");
    EXPECT_EQ(port.read(2), "\n\r");

    port.setBaudrate(1200);
    termios tio{};
    ASSERT_EQ(tcgetattr(board.master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B1200));
  }
}

}  // namespace
