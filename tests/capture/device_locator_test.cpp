// Finding an unplugged device again: by its USB serial number in a sysfs tree
// laid out as the kernel lays it out (a tty's "dev" number and its "device"
// link into the USB device's folder), or by its path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/device_locator.h"
#include "support/frames.h"
#include "support/pty_pair.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvanta_comm::Capture;
using sorvanta_comm::CaptureEvent;
using sorvanta_comm::CaptureOptions;
using sorvanta_comm::DeviceLocator;
using sorvanta_comm::FrameBatch;
using sorvanta_comm::UsbIdentity;
using test_support::PtyPair;

// Creates the missing parent folders. The newline is there as in real sysfs attributes, so the
// locator has to drop it for an identity to compare equal to "1a2b".
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

// A sysfs root and a device folder in a temporary directory.
class FakeSystem {
 public:
  FakeSystem() {
    // mkdtemp writes the chosen name into this array, so it has to be a writable copy and not a
    // pointer to the literal.
    char pattern[] = "/tmp/sorvanta-sysfs-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(dev());
  }
  ~FakeSystem() { fs::remove_all(root_); }

  fs::path sysfs() const { return root_ / "sys"; }
  fs::path dev() const { return root_ / "dev"; }

  // A USB device at `usb_path` (e.g. "1-1") with a CDC-ACM tty `name` whose
  // node is `pty`'s terminal.
  void plug(const std::string& name, const std::string& usb_path, const std::string& serial,
            const PtyPair& pty) {
    const fs::path device = sysfs() / "devices" / "pci0000:00" / "usb1" / usb_path;
    write_file(device / "idVendor", "1a2b");
    write_file(device / "idProduct", "0042");
    // No file at all for a device without a serial number, rather than an empty one.
    if (!serial.empty()) write_file(device / "serial", serial);
    // The tty's link leads to this interface folder, while the vendor, product and serial files
    // lie one level up, so the locator has to climb from the link's target to find them.
    const fs::path interface = device / (usb_path + ":1.0");
    fs::create_directories(interface);
    const fs::path tty = sysfs() / "class" / "tty" / name;
    struct stat node {};
    ASSERT_EQ(::stat(pty.path().c_str(), &node), 0);
    // The numbers are those of the real terminal. As stat follows the link made in the device
    // folder, looking up that path gives the same pair as this file.
    write_file(tty / "dev", std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev)));
    fs::create_directory_symlink(interface, tty / "device");
    fs::create_symlink(pty.path(), dev() / name);
  }
  // Removes the tty entry and the node but leaves the USB device's folder with its serial file. A
  // search that trusted that folder alone would still find the device.
  void unplug(const std::string& name) {
    fs::remove_all(sysfs() / "class" / "tty" / name);
    fs::remove(dev() / name);
  }

 private:
  fs::path root_;
};

TEST(DeviceLocator, FindsAUsbDeviceBySerialNumberWhereverItComesBack) {
  FakeSystem system;
  PtyPair first, other;
  system.plug("ttyACM0", "1-1", "SKIN-0042", first);
  system.plug("ttyACM1", "1-2", "", other);  // no serial number
  const DeviceLocator locator(system.sysfs().string(), system.dev().string());
  const std::string path = (system.dev() / "ttyACM0").string();
  const auto identity = locator.identify(path);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, (UsbIdentity{"1a2b", "0042", "SKIN-0042"}));
  // Without a serial number there is no identity, even though vendor and product are known.
  EXPECT_FALSE(locator.identify((system.dev() / "ttyACM1").string()).has_value());
  EXPECT_EQ(locator.locate(path, identity), path);

  system.unplug("ttyACM0");
  EXPECT_FALSE(locator.locate(path, identity).has_value());
  PtyPair again;
  system.plug("ttyACM2", "1-3", "SKIN-0042", again);  // another number, another hub port
  EXPECT_EQ(locator.locate(path, identity), (system.dev() / "ttyACM2").string());

  // Without an identity: the same path once it leads to a device again.
  const std::string other_path = (system.dev() / "ttyACM1").string();
  // ttyACM1 never got an identity, so its path is all there is to go by: found while the node
  // exists, and not after the unplug below.
  EXPECT_EQ(locator.locate(other_path, std::nullopt), other_path);
  system.unplug("ttyACM1");
  EXPECT_FALSE(locator.locate(other_path, std::nullopt).has_value());
  EXPECT_FALSE(locator.identify("/nonexistent").has_value());
}

TEST(DeviceLocator, TheCaptureGoesOnWithTheDeviceFoundBySerialNumber) {
  // Declared before the capture, so the folders are removed only after the capture has been
  // destroyed.
  FakeSystem system;
  auto first = std::make_unique<PtyPair>();
  system.plug("ttyACM0", "1-1", "SKIN-7", *first);
  CaptureOptions options;
  options.reconnect = true;
  options.sysfs_root = system.sysfs().string();
  options.dev_root = system.dev().string();
  Capture capture((system.dev() / "ttyACM0").string(), "1", options);
  const auto frames = [](std::uint16_t from, std::uint16_t count) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t i = from; i < from + count; ++i) {
      const auto frame = test_support::binary_frame(std::vector<std::uint16_t>{i, 1, 2});
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
  };
  // Both lists grow over all calls of `take`, so its count is a total: take(50) after take(30)
  // waits for 20 more frames.
  std::vector<std::uint64_t> seq;
  std::vector<std::uint16_t> values;
  // Reads until `count` frames or `events` events came.
  const auto take = [&](std::size_t count, std::size_t events = 0) {
    FrameBatch batch;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // With `events` at 0 only the frame count or the 20 s limit ends the loop; otherwise enough
    // events end it too.
    while (seq.size() < count && (events == 0 || capture.events().size() < events) &&
           std::chrono::steady_clock::now() < end) {
      capture.own_reader().read(100ms, 1000, batch, {});
      for (std::size_t i = 0; i < batch.frames; ++i) {
        seq.push_back(batch.seq[i]);
        values.push_back(batch.raw16[i * batch.width]);
      }
    }
  };
  first->write(frames(0, 30));
  take(30);
  // The entries go before the terminal does. In the other order the capture could notice the loss
  // while the old path was still there to be found.
  system.unplug("ttyACM0");
  first->vanish();
  const auto wait_events = [&](std::size_t count) {
    // A frame count that cannot be reached leaves the events, or the time limit, to end the wait.
    take(SIZE_MAX, count);
    return capture.events();
  };
  ASSERT_EQ(wait_events(1).size(), 1u);
  PtyPair second;
  system.plug("ttyACM3", "1-4", "SKIN-7", second);
  const auto events = wait_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, CaptureEvent::Kind::kReconnected);
  EXPECT_EQ(events[1].port, (system.dev() / "ttyACM3").string());
  // The event carries the number of the first frame after the gap: 0 to 29 came before it.
  EXPECT_EQ(events[1].seq, 30u);
  second.write(frames(100, 20));
  take(50);
  ASSERT_EQ(seq.size(), 50u);
  // Frame numbers run on across the reconnection, while the values jump from 29 to 100 as the
  // second terminal sends its own.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(seq[i], i);
  EXPECT_EQ(values[29], 29u);
  EXPECT_EQ(values[30], 100u);
}

}  // namespace
