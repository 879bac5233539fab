/*
 * Runs the serial port over a file descriptor of a simulated USB device, which records claims,
 * control requests and bulk transfers and can be told to fail chosen operations. Opening picks the
 * endpoints, claims the interfaces and sends the line settings; closing gives the interfaces back
 * but leaves the descriptor to its owner. Reads are served first from bytes left over from an
 * earlier transfer, then from new transfers until the deadline. Records are cleared after opening
 * where a test counts only what follows.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial.h"
#include "serial/serial_impl.h"
#include "serial/usbfs_device.h"
#include "serial_test_util.h"
#include "support/fake_usb_device.h"

namespace {

using namespace std::chrono_literals;
using serial::Serial;
using serial_test::elapsed_ms;
using serial_test::read_timeout;
using serial_test::what_of;
using test_support::FakeUsbDevice;
using Op = FakeUsbDevice::Op;

// Builds a counting pattern in which a byte's value shows its position, so lost or shifted data is
// visible. Values wrap after 255, and bytes(54, 10) gives 10 to 63.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The rate comes first, least significant byte first: 00 C2 01 00 reads as 0x0001C200, which is
// 115200.
const std::vector<std::uint8_t> kLineCoding115200_8N1{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};

// The cast to a reference throws std::bad_cast if the port was opened on another backend, so a
// wrong backend fails the test instead of giving a null pointer.
const serial::UsbfsDevice::Endpoints& endpoints_of(const Serial::SerialImpl& port) {
  return dynamic_cast<const serial::UsbfsDevice&>(port.backend()).endpoints();
}

TEST(UsbOpen, InvalidDescriptor) {
  try {
    Serial port(-1, 115200, read_timeout(100));
    FAIL() << "no exception";
  } catch (const serial::IOException& e) {
    EXPECT_STREQ(e.what(), "IO Exception: Invalid file descriptor for USB device");
    // No errno belongs to this failure, so the number is 0 and the message has none in
    // parentheses.
    EXPECT_EQ(e.getErrorNumber(), 0);
    EXPECT_EQ(e.getFile(), "src/serial/src/impl/unix");
  }
}

TEST(UsbOpen, CdcLayoutUsesTheDataInterfaceAndControlsTheCommunicationsOne) {
  FakeUsbDevice device;
  Serial::SerialImpl port(device.fd(), 115200);
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(endpoints_of(port).data_interface, 1);
  EXPECT_EQ(endpoints_of(port).control_interface, 0);
  EXPECT_EQ(endpoints_of(port).bulk_in_endpoint, 0x81);
  EXPECT_EQ(endpoints_of(port).bulk_out_endpoint, 0x02);
  EXPECT_EQ(endpoints_of(port).bulk_in_packet_size, 64);
  // Both interfaces are claimed, although the bulk endpoints belong to interface 1 alone.
  EXPECT_EQ(device.claimed(), (std::set<int>{0, 1}));

  const auto controls = device.control_requests();
  // Opening sends exactly two requests, and their order matters here: the line coding goes first,
  // then request 0x22. Both carry index 0, the control interface, and not the data interface 1.
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].request_type, 0x21);
  EXPECT_EQ(controls[0].request, 0x20);
  EXPECT_EQ(controls[0].index, 0);
  EXPECT_EQ(controls[0].timeout_ms, 1000u);
  EXPECT_EQ(controls[0].data, kLineCoding115200_8N1);
  EXPECT_EQ(controls[1].request, 0x22);
  EXPECT_EQ(controls[1].value, 3);
  EXPECT_EQ(controls[1].index, 0);

  port.setTimeout(read_timeout(50));
  std::uint8_t buffer[4];
  // The caller asks for 4 bytes, yet the transfers below ask for 512. The transfer size depends on
  // the endpoint's packet size and not on the caller's buffer.
  port.read(buffer, sizeof buffer);
  const auto lengths = device.bulk_in_lengths();
  ASSERT_FALSE(lengths.empty());
  for (const auto length : lengths) EXPECT_EQ(length, 512u);
}

TEST(UsbOpen, SingleVendorInterfaceCarriesDataAndControl) {
  FakeUsbDevice device(test_support::vendor_descriptors());
  Serial::SerialImpl port(device.fd(), 115200);
  EXPECT_EQ(endpoints_of(port).data_interface, 0);
  EXPECT_EQ(endpoints_of(port).control_interface, 0);
  // One interface fills both roles, so it must be claimed once and not a second time for control.
  EXPECT_EQ(device.log(), (std::vector<std::string>{"disconnect_claim 0"}));
  for (const auto& control : device.control_requests()) EXPECT_EQ(control.index, 0);
}

TEST(UsbOpen, DeviceWithoutABulkPairIsRefused) {
  using test_support::usb_descriptors;
  const std::vector<std::vector<std::uint8_t>> devices = {
      usb_descriptors({{0, 2, {{0x83, 3, 8}}}}),                               // interrupt only
      usb_descriptors({{0, 2, {{0x83, 3, 8}}}, {1, 10, {{0x81, 2, 64}}}}),      // IN only
      usb_descriptors({{0, 10, {{0x81, 3, 64}, {0x02, 3, 64}}}}),              // interrupt pair
      std::vector<std::uint8_t>(19, 0),                                        // too short
  };
  for (const auto& descriptors : devices) {
    FakeUsbDevice device(descriptors);
    EXPECT_EQ(what_of<serial::IOException>([&] { Serial port(device.fd(), 115200, read_timeout(100)); }),
              "IO Exception: CDC-ACM endpoints not found on USB device");
    // A refused device is left with no interface claimed, so another user can still take it.
    EXPECT_TRUE(device.claimed().empty());
  }
}

TEST(UsbOpen, PacketSizeSetsTheTransferSize) {
  struct Case {
    std::uint16_t packet;
    std::size_t transfer;
  };
  // A transfer spans eight packets: 64 gives 512, 512 gives 4096 and 8 gives 64. Packet sizes 4
  // and 0 do not follow this rule, which would give 32 and 0; they get 512.
  for (const auto c : {Case{64, 512}, Case{512, 4096}, Case{8, 64}, Case{4, 512}, Case{0, 512}}) {
    FakeUsbDevice device(test_support::cdc_acm_descriptors(c.packet));
    Serial port(device.fd(), 115200, read_timeout(20));
    // The device has nothing to send, but the read still submits a transfer, whose requested
    // length is then on record.
    port.read(1);
    ASSERT_FALSE(device.bulk_in_lengths().empty()) << c.packet;
    EXPECT_EQ(device.bulk_in_lengths().front(), c.transfer) << c.packet;
  }
}

TEST(UsbOpen, KernelDriverIsTakenOverAndHandedBack) {
  for (const bool one_request : {true, false}) {
    FakeUsbDevice device(test_support::cdc_acm_descriptors(), {0, 1});
    // With the combined request refused, the port has to detach the driver and claim the interface
    // in separate steps. The end result must be the same on both paths.
    if (!one_request) device.fail(Op::disconnect_claim, ENOTTY, -1);  // older kernels
    {
      Serial port(device.fd(), 115200, read_timeout(100));
      EXPECT_EQ(device.claimed(), (std::set<int>{0, 1}));
      EXPECT_FALSE(device.kernel_driver_bound(0));
      EXPECT_FALSE(device.kernel_driver_bound(1));
    }
    // The port's destructor has run at the end of the block above, so these checks cover what it
    // gives back.
    EXPECT_TRUE(device.claimed().empty());
    EXPECT_TRUE(device.kernel_driver_bound(0)) << one_request;
    EXPECT_TRUE(device.kernel_driver_bound(1)) << one_request;
    EXPECT_GE(fcntl(device.fd(), F_GETFD), 0) << "the caller's descriptor stays open";
  }
}

TEST(UsbOpen, FailedOpenReleasesWhatItTook) {
  {
    FakeUsbDevice device(test_support::cdc_acm_descriptors(), {0});
    // The combined request is made to fail so that opening reaches the separate claim, which then
    // fails as well. The error reported must be that of the claim, EACCES, and not the earlier
    // ENOTTY.
    device.fail(Op::disconnect_claim, ENOTTY, -1);
    device.fail(Op::claim, EACCES, -1);
    try {
      Serial port(device.fd(), 115200, read_timeout(100));
      FAIL() << "no exception";
    } catch (const serial::IOException& e) {
      EXPECT_EQ(e.getErrorNumber(), EACCES);
    }
    EXPECT_TRUE(device.claimed().empty());
  }
  {
    FakeUsbDevice device(test_support::cdc_acm_descriptors(), {0, 1});
    // This failure comes later, after both interfaces were taken from the kernel driver, so
    // undoing it means releasing them and binding the driver again.
    device.fail(Op::control, EPIPE);
    EXPECT_EQ(what_of<serial::IOException>([&] { Serial port(device.fd(), 115200, read_timeout(100)); }),
              "IO Exception (32): Broken pipe");
    EXPECT_TRUE(device.claimed().empty());
    EXPECT_TRUE(device.kernel_driver_bound(0));
    EXPECT_TRUE(device.kernel_driver_bound(1));
  }
}

TEST(UsbOpen, CloseKeepsTheDescriptorAndOpenClaimsAgain) {
  FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(100));
  port.close();
  EXPECT_FALSE(port.isOpen());
  EXPECT_TRUE(device.claimed().empty());
  // F_GETFD succeeds only on an open descriptor, which shows that close() did not close the one it
  // was given.
  EXPECT_GE(fcntl(device.fd(), F_GETFD), 0);
  port.close();
  // Drops the requests of the first open, so the count of two below shows that reopening sends the
  // line settings again.
  device.clear_records();
  port.open();
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(device.claimed(), (std::set<int>{0, 1}));
  EXPECT_EQ(device.control_requests().size(), 2u);
  EXPECT_EQ(what_of<serial::SerialException>([&] { port.open(); }),
            "SerialException Serial port already open. failed.");
}

TEST(UsbRead, OnePacketServesSeveralReads) {
  FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(500));
  device.send(bytes(64));
  std::uint8_t buffer[64];
  // Takes 10 bytes of the 64 that one transfer brought in; the other 54 stay in the port for later
  // reads.
  EXPECT_EQ(port.read(buffer, 10), 10u);
  EXPECT_EQ(buffer[9], 9);
  EXPECT_EQ(device.bulk_in_transfers(), 1u);
  EXPECT_EQ(port.available(), 0u) << "always 0 in USB mode";
  std::vector<std::uint8_t> rest;
  EXPECT_EQ(port.read(rest, 54), 54u);
  // The remainder starts at value 10, so no byte was lost or repeated between the two reads.
  EXPECT_EQ(rest, bytes(54, 10));
  // Still one transfer: the 54 bytes came from memory without asking the device.
  EXPECT_EQ(device.bulk_in_transfers(), 1u);
  EXPECT_EQ(port.readline(), "") << "a later read waits for a new transfer";
}

TEST(UsbRead, ZeroDeadlineReturnsOnlyPendingBytes) {
  FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(500));
  device.send(bytes(20));
  std::uint8_t buffer[8];
  // Leaves 20 - 8 = 12 bytes pending in the port before the timeout drops to zero.
  ASSERT_EQ(port.read(buffer, 8), 8u);
  port.setTimeout(read_timeout(0));
  device.send(bytes(64));
  const auto transfers = device.bulk_in_transfers();
  std::uint8_t rest[64];
  // Returns the 12 pending bytes although 64 were asked for and 64 more wait in the device. With
  // no time allowed, fetching those would need a transfer, and the unchanged count below rules
  // that out.
  EXPECT_EQ(port.read(rest, 64), 12u);
  EXPECT_EQ(port.read(rest, 64), 0u);
  EXPECT_EQ(device.bulk_in_transfers(), transfers);
}

TEST(UsbRead, SilentDeviceEndsAtTheDeadlineWithBoundedTransfers) {
  FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(150));
  // Starts at a value the read must not return, so the check for 0 cannot pass by accident.
  std::size_t got = 1;
  const double ms = elapsed_ms([&] { got = port.read(5).size(); });
  EXPECT_EQ(got, 0u);
  EXPECT_GE(ms, 149.0);
  EXPECT_LT(ms, 1500.0);

  // Interrupted and timed-out transfers are retried until the deadline.
  device.fail(Op::bulk_in, EINTR, 3);
  device.send(bytes(3));
  EXPECT_EQ(port.read(3).size(), 3u);
}

TEST(UsbRead, UnplugSurfacesAsNoSuchDevice) {
  FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(5000));
  auto reader = std::async(std::launch::async, [&] { return port.read(4); });
  // Gives the reader time to enter its wait, so the unplug meets a read in progress.
  std::this_thread::sleep_for(50ms);
  device.unplug();
  // The 2 second limit is well under the 5 second read timeout, so a reader that is ready by then
  // was ended by the unplug and not by its deadline.
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  // get() rethrows in this thread the exception that ended the read in the other one.
  EXPECT_EQ(what_of<std::runtime_error>([&] { reader.get(); }), "IO Exception (19): No such device");
  std::uint8_t byte = 0;
  try {
    port.write(&byte, 1);
    FAIL() << "no exception";
  } catch (const serial::IOException& e) {
    EXPECT_EQ(e.getErrorNumber(), ENODEV);
  }
}

TEST(UsbWrite, BytesGoOutInOneTransferAndAZeroDeadlineStillTriesOnce) {
  FakeUsbDevice device;
  Serial port(device.fd(), 115200, serial::Timeout{serial::Timeout::max(), 100, 0, 0, 0});
  // An empty write returns 0 and is no error.
  EXPECT_EQ(port.write(std::string()), 0u);
  // With a write time of zero the full 1000 bytes still go out, because a first transfer is tried
  // before the deadline counts.
  EXPECT_EQ(port.write(bytes(1000)), 1000u);
  EXPECT_EQ(device.take_bulk_out(), bytes(1000));

  // A timeout is not an error for the caller: the write returns the number of bytes accepted, here
  // 0. EIO, further down, is raised as an exception.
  device.fail(Op::bulk_out, ETIMEDOUT, -1);  // accepts nothing
  std::size_t written = 9;
  const double ms = elapsed_ms([&] { written = port.write(std::string("abc")); });
  EXPECT_EQ(written, 0u);
  EXPECT_LT(ms, 500.0);

  device.fail(Op::bulk_out, EIO, 1);
  EXPECT_EQ(what_of<serial::IOException>([&] { port.write(std::string("x")); }),
            "IO Exception (5): Input/output error");
}

TEST(UsbWrite, PartialTransfersContinueUntilAllIsWritten) {
  FakeUsbDevice device;
  std::vector<std::size_t> asked;
  device.set_bulk_out([&](const std::uint8_t*, std::size_t length, unsigned timeout_ms) {
    asked.push_back(length);
    EXPECT_GE(timeout_ms, 1u);
    // One transfer waits at most 5000 ms even though the port allows 0xFFFFFFFF ms for the write,
    // so a long write time is split into bounded waits.
    EXPECT_LE(timeout_ms, 5000u);
    return static_cast<int>(std::min<std::size_t>(length, 300));
  });
  Serial port(device.fd(), 115200, serial::Timeout{serial::Timeout::max(), 100, 0, 0xFFFFFFFFu, 0});
  EXPECT_EQ(port.write(bytes(1000)), 1000u);
  // The device takes at most 300 bytes at a time, so the port asks again for the rest: 1000, 700,
  // 400, then 100, which fits.
  EXPECT_EQ(asked, (std::vector<std::size_t>{1000, 700, 400, 100}));
}

TEST(UsbFlush, DropsPendingBytesAndSixteenTransfersOfWaitingData) {
  FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(100));
  device.send(bytes(64));
  // One transfer fetches all 64 bytes, leaving 54 pending in the port when the flush comes.
  ASSERT_EQ(port.read(10).size(), 10u);
  device.send(bytes(20 * 512));
  port.flush();
  // The flush stops after 16 transfers of 512 bytes, so a device that never stops sending cannot
  // hold it forever. Of the 20 * 512 bytes queued, 4 * 512 = 2048 remain.
  EXPECT_EQ(device.pending_in_bytes(), 4u * 512);
  // Had the pending bytes survived the flush, this read would return 2048 + 54 = 2102.
  EXPECT_EQ(port.read(8192).size(), 4u * 512) << "the 54 pending bytes are gone too";
  device.send(bytes(100));
  // 100 bytes are far below the 16-transfer limit, so this time nothing is left to read.
  port.flushInput();
  EXPECT_EQ(port.read(100).size(), 0u);
  port.flushOutput();
  port.close();
  EXPECT_EQ(what_of<serial::PortNotOpenedException>([&] { port.flush(); }),
            "PortNotOpenedException Serial::flush failed.");
}

TEST(UsbSettings, LineCodingFollowsTheSettersOnAnOpenPort) {
  FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(100));
  // Removes the two requests sent by opening, so that the indexes below start at the first setter.
  device.clear_records();
  port.setBaudrate(1200);
  port.setParity(serial::parity_even);
  port.setStopbits(serial::stopbits_two);
  port.setBytesize(serial::sevenbits);
  port.setFlowcontrol(serial::flowcontrol_hardware);  // nothing to tell a CDC device
  // The value is rejected before anything is sent, so this call adds no request to the four
  // counted below.
  EXPECT_EQ(what_of<std::invalid_argument>([&] { port.setBytesize(static_cast<serial::bytesize_t>(9)); }),
            "invalid char len");
  const auto controls = device.control_requests();
  ASSERT_EQ(controls.size(), 4u);
  // 0x04B0 is 1200, again least significant byte first. The other fields still hold the values
  // from opening.
  EXPECT_EQ(controls[0].data, (std::vector<std::uint8_t>{0xB0, 0x04, 0, 0, 0, 0, 8}));
  // The whole line coding is sent for a change of one setting, so the last request also carries
  // the rate, parity and stop bits set before it.
  EXPECT_EQ(controls[3].data, (std::vector<std::uint8_t>{0xB0, 0x04, 0, 0, 2, 2, 7}));

  port.close();
  device.clear_records();
  port.setBaudrate(9600);
  EXPECT_TRUE(device.control_requests().empty()) << "a closed port only stores the rate";
}

TEST(UsbWait, WaitReadableMeansAReadWouldDeliver) {
  FakeUsbDevice device;
  Serial port(device.fd(), 115200, read_timeout(100));
  // Starts as true so that the false result must come from the call.
  bool ready = true;
  const double ms = elapsed_ms([&] { ready = port.waitReadable(); });
  EXPECT_FALSE(ready);
  EXPECT_GE(ms, 99.0);
  device.send(bytes(5));
  EXPECT_TRUE(port.waitReadable());
  // Waiting has to fetch data from the device to know that some is there. Those bytes must stay
  // pending for the next read, or waitReadable() would lose them.
  EXPECT_EQ(port.read(5).size(), 5u) << "the bytes that made it readable are kept";
}

}  // namespace
