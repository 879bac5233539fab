/*
 * Runs a session end to end against a simulated USB device: streaming, unplugging, reconnecting,
 * refusal of unsuitable descriptors and cleanup after many cycles. A background thread queues
 * numbered frames on the device while the session reads them, and a polling helper turns the
 * reader's failure into text. Tests declare the device before the session, so the session is
 * destroyed while the fake can still answer its USB calls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "session/sorvanta_comms.h"
#include "support/fake_usb_device.h"
#include "support/frames.h"
#include "support/process_stats.h"

namespace {

using namespace std::chrono_literals;
using sorvanta_comm::SorvantaComms;
using test_support::FakeUsbDevice;

// Plays a streaming sensor on the simulated device's bulk IN endpoint.
class UsbStreamer {
 public:
  // `values` needs at least one element, because the first is replaced by a running count: {0, 9}
  // goes out as {0, 9}, {1, 9}, {2, 9}. The device is held by reference and must outlive the
  // streamer.
  UsbStreamer(FakeUsbDevice& device, std::vector<std::uint16_t> values)
      : thread_([this, &device, values] {
          std::uint16_t n = 0;
          while (!stop_) {
            auto frame = values;
            frame[0] = n++;
            // Caps unread data at about 64 KiB when nobody is reading. The count advances even
            // when a frame is skipped, so gaps can appear.
            if (device.pending_in_bytes() < 64 * 1024) device.send(test_support::binary_frame(frame));
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~UsbStreamer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  // Declared after stop_, since members are initialized in declaration order and the new thread
  // reads stop_ at once.
  std::thread thread_;
};

// The reader's error, re-thrown by the next public call once the reader has
// failed (waits up to 2 s for that).
std::string reader_error(SorvantaComms& session) {
  for (int i = 0; i < 400; ++i) {
    try {
      if (!session.is_connected()) return "(not connected, no error)";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    std::this_thread::sleep_for(5ms);
  }
  return "(no error)";
}

TEST(UsbSession, StreamsThenUnplugIsReportedOnceThenReconnects) {
  FakeUsbDevice device;
  SorvantaComms session;
  session.init("");
  session.connect(device.fd());
  ASSERT_TRUE(session.is_connected());
  EXPECT_EQ(device.claimed(), (std::set<int>{0, 1}));
  {
    UsbStreamer streamer(device, {0, 7, 65535, 0x1234});
    std::vector<double> data;
    session.read_raw(data, 1000);
    ASSERT_EQ(data.size(), 4u);
    const double first = data[0];
    EXPECT_EQ(data[1], 7.0);
    EXPECT_EQ(data[2], 65535.0);
    EXPECT_EQ(data[3], 4660.0);
    session.read_raw(data, 1000);
    ASSERT_EQ(data.size(), 4u);
    EXPECT_GT(data[0], first) << "each call takes a newer frame";

    // The streamer may still queue frames after this; replug() discards them before the reconnect.
    device.unplug();
  }
  EXPECT_EQ(reader_error(session), "IO Exception (19): No such device");
  EXPECT_FALSE(session.is_connected()) << "the error is reported exactly once";
  EXPECT_GE(fcntl(device.fd(), F_GETFD), 0) << "the caller's descriptor stays open";

  device.replug();
  session.connect(device.fd());
  UsbStreamer streamer(device, {0, 9});
  std::vector<double> data;
  session.read_raw(data, 1000);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1], 9.0);
}

TEST(UsbSession, DescriptorsThatAreNoCdcDeviceAreRefused) {
  FakeUsbDevice device(test_support::usb_descriptors({{0, 2, {{0x83, 3, 8}}}}));
  SorvantaComms session;
  session.init("");
  for (const int fd : {device.fd(), -1}) {
    try {
      session.connect(fd);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open USB device (fd): " + std::to_string(fd));
    }
    EXPECT_FALSE(session.is_connected());
  }
}

TEST(UsbSession, RepeatedConnectAndUnplugLeavesNothingBehind) {
  FakeUsbDevice device(test_support::cdc_acm_descriptors(), {0, 1});
  // Both baselines are taken once the device holds its own descriptor, so only what the session
  // leaves behind can change them.
  const auto descriptors = test_support::open_descriptors();
  const auto threads = test_support::live_threads();
  {
    SorvantaComms session;
    session.init("");
    for (int cycle = 0; cycle < 30; ++cycle) {
      device.replug();
      session.connect(device.fd());
      UsbStreamer streamer(device, {std::uint16_t(cycle), 1});
      std::vector<double> data;
      session.read_raw(data, 1000);
      ASSERT_EQ(data.size(), 2u) << cycle;
      // Odd cycles end with a failed reader, even ones with a live connection, so the next
      // connect() starts from either state.
      if (cycle % 2) {
        device.unplug();
        EXPECT_EQ(reader_error(session), "IO Exception (19): No such device") << cycle;
      }
    }
    // Cycle 29 ended unplugged. Connecting once more gives the destructor claims to release, which
    // the checks below rely on.
    device.replug();
    session.connect(device.fd());
  }  // destroying a connected session hands the interfaces back
  EXPECT_TRUE(device.claimed().empty());
  EXPECT_TRUE(device.kernel_driver_bound(0));
  EXPECT_TRUE(device.kernel_driver_bound(1));
  EXPECT_EQ(test_support::open_descriptors(), descriptors);
  EXPECT_EQ(test_support::live_threads(), threads);
}

}  // namespace
