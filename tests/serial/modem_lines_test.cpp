/*
 * Checks the break and modem line calls of the serial port in the three situations where they
 * behave differently: a closed port, a pseudo-terminal without modem lines, and a fake USB device
 * reached through its descriptor. Most checks compare the whole exception text, so the wording,
 * the request name and the error number are all fixed here. In USB mode DTR and RTS travel
 * together in one control request, so the port has to remember both levels between calls.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "serial/serial.h"
#include "serial/serial_impl.h"
#include "serial_test_util.h"
#include "support/fake_usb_device.h"
#include "support/pty_pair.h"

namespace {

using serial::Serial;
using serial_test::read_timeout;
using serial_test::what_of;

struct LineOperation {
  // Also used to build the expected message, so it must be spelled exactly as the method is.
  const char* name;
  std::function<void(Serial&)> call;
};

const std::vector<LineOperation>& line_operations() {
  static const std::vector<LineOperation> operations = {
      {"sendBreak", [](Serial& p) { p.sendBreak(1000); }},
      {"setBreak", [](Serial& p) { p.setBreak(true); }},
      {"setRTS", [](Serial& p) { p.setRTS(false); }},
      {"setDTR", [](Serial& p) { p.setDTR(false); }},
      {"getCTS", [](Serial& p) { p.getCTS(); }},
      {"getDSR", [](Serial& p) { p.getDSR(); }},
      {"getRI", [](Serial& p) { p.getRI(); }},
      {"getCD", [](Serial& p) { p.getCD(); }},
  };
  return operations;
}

TEST(ModemLines, ClosedPortIsCheckedFirst) {
  // An empty path constructs the object without opening anything, so each call meets a closed
  // port.
  Serial port("", 115200, read_timeout(100));
  for (const auto& op : line_operations()) {
    EXPECT_EQ(what_of<serial::PortNotOpenedException>([&] { op.call(port); }),
              std::string("PortNotOpenedException Serial::") + op.name + " failed.");
  }
  // No open check: the request itself fails on the missing descriptor.
  EXPECT_EQ(what_of<serial::SerialException>([&] { port.waitForChange(); }),
            "SerialException waitForChange failed on a call to ioctl(TIOCMIWAIT): 9 Bad file descriptor failed.");
}

TEST(ModemLines, RefusedTerminalRequestsComposeTheirMessage) {
  test_support::PtyPair pty;  // a pty has no modem lines: ENOTTY
  Serial port(pty.path(), 115200, read_timeout(100));
  // The error number and its system text, the same for every request. Only the part before it
  // names the method and the request.
  const std::string refused = "25 Inappropriate ioctl for device failed.";
  // The calls capture the port by reference and run in the loop below. Raising a line uses
  // TIOCMBIS and lowering it TIOCMBIC, so both directions are listed.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { port.setRTS(true); }, "setRTS failed on a call to ioctl(TIOCMBIS): "},
      {[&] { port.setRTS(false); }, "setRTS failed on a call to ioctl(TIOCMBIC): "},
      {[&] { port.setDTR(true); }, "setDTR failed on a call to ioctl(TIOCMBIS): "},
      {[&] { port.setDTR(false); }, "setDTR failed on a call to ioctl(TIOCMBIC): "},
      {[&] { port.getCTS(); }, "getCTS failed on a call to ioctl(TIOCMGET): "},
      {[&] { port.getDSR(); }, "getDSR failed on a call to ioctl(TIOCMGET): "},
      {[&] { port.getRI(); }, "getRI failed on a call to ioctl(TIOCMGET): "},
      {[&] { port.getCD(); }, "getCD failed on a call to ioctl(TIOCMGET): "},
      {[&] { port.waitForChange(); }, "waitForChange failed on a call to ioctl(TIOCMIWAIT): "},
  };
  for (const auto& [call, prefix] : cases) {
    EXPECT_EQ(what_of<serial::SerialException>(call), "SerialException " + prefix + refused);
  }
  // Unlike the modem line requests, these two are accepted by a pseudo-terminal, and the test
  // passes only if neither throws.
  port.setBreak(true);
  port.setBreak(false);
}

// A pty has no line to hold in a break (the kernel accepts the request and
// does nothing), so what shows is that the request keeps the line working:
// output written before it arrives, traffic after it flows both ways, and
// its failure on a vanished device stays silent.
TEST(ModemLines, SendBreakLeavesTheLineWorking) {
  test_support::PtyPair pty;
  Serial port(pty.path(), 115200, read_timeout(1000));
  port.write(std::string("a"));
  for (const int duration : {0, 3, 1000}) port.sendBreak(duration);
  port.write(std::string("b"));
  // Both bytes must arrive in order, which shows that the breaks between the two writes neither
  // dropped the "a" nor held back the "b".
  const auto got = pty.read_at_least(2, std::chrono::milliseconds(5000));
  EXPECT_EQ(std::string(got.begin(), got.end()), "ab");
  pty.write("c");
  EXPECT_EQ(port.read(1), "c");
  pty.vanish();
  EXPECT_NO_THROW(port.sendBreak(1000));
  EXPECT_TRUE(port.isOpen());
}

TEST(ModemLines, UsbModeSendsBothRememberedLevels) {
  test_support::FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(100));
  // Drops what opening the port recorded, so that only the four calls below are compared.
  device.clear_records();
  port.setDTR(false);
  port.setRTS(false);
  port.setDTR(true);
  port.setRTS(true);
  std::vector<int> values;
  for (const auto& control : device.control_requests()) {
    EXPECT_EQ(control.request, 0x22);
    EXPECT_EQ(control.index, 0);
    values.push_back(control.value);
  }
  // DTR is bit 0 and RTS bit 1, and both start raised. Lowering DTR leaves 2, lowering RTS then
  // gives 0, raising DTR gives 1 and raising RTS gives 3.
  EXPECT_EQ(values, (std::vector<int>{2, 0, 1, 3}));

  device.fail(test_support::FakeUsbDevice::Op::control, EPIPE);
  EXPECT_EQ(what_of<serial::IOException>([&] { port.setDTR(false); }), "IO Exception (32): Broken pipe");
  device.clear_records();
  port.setRTS(false);
  // Both levels were up before the failed call. Had it not stored the lowered DTR, this request
  // would carry 1 instead of 0.
  EXPECT_EQ(device.control_requests().at(0).value, 0) << "the failed DTR level is still remembered";
}

TEST(ModemLines, UsbModeTerminalRequestsAreRejectedByTheDescriptor) {
  test_support::FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(100));
  const std::string refused = "25 Inappropriate ioctl for device failed.";
  EXPECT_EQ(what_of<serial::SerialException>([&] { port.getCTS(); }),
            "SerialException getCTS failed on a call to ioctl(TIOCMGET): " + refused);
  // Here even the break request is refused, since the descriptor is no terminal; on a
  // pseudo-terminal the same call succeeds.
  EXPECT_EQ(what_of<serial::SerialException>([&] { port.setBreak(true); }),
            "SerialException setBreak failed on a call to ioctl(TIOCSBRK): " + refused);
  EXPECT_EQ(what_of<serial::SerialException>([&] { port.waitForChange(); }),
            "SerialException waitForChange failed on a call to ioctl(TIOCMIWAIT): " + refused);
  port.sendBreak(1000);  // fails on the descriptor, silently
  EXPECT_TRUE(port.isOpen());
}

}  // namespace
