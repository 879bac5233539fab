// A simulated USB CDC-ACM device behind the serial layer's usbfs seam, for
// tests and benchmarks on machines without USB.
//
// Use: construct a FakeUsbDevice (it installs itself as the process's usbfs
// for its descriptor fd() until destroyed; requests on other descriptors go
// to the system), then open serial::Serial(device.fd(), ...) or
// SorvantaComms::connect(device.fd()). Play the device with send() (bulk IN
// data, split into packets) and take_bulk_out(); or replace the bulk
// endpoints with set_bulk_in()/set_bulk_out(), e.g. TerminalBridge below puts
// a simulated board on a pseudo-terminal behind the device. Inspect
// control_requests(), log(), claimed(); inject faults with fail() and unplug().
// One device at a time per process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "serial/usbfs_ops.h"

namespace test_support {

struct UsbEndpointSpec {
  std::uint8_t address;     // bit 7 set: IN
  std::uint8_t attributes;  // 2 bulk, 3 interrupt
  std::uint16_t max_packet;
};

struct UsbInterfaceSpec {
  std::uint8_t number;
  std::uint8_t interface_class;  // 2 CDC communications, 10 CDC data, 0xFF vendor
  std::vector<UsbEndpointSpec> endpoints;
};

// Device descriptor followed by one configuration holding `interfaces`.
std::vector<std::uint8_t> usb_descriptors(const std::vector<UsbInterfaceSpec>& interfaces);
// Communications interface 0 (interrupt IN 0x83), data interface 1 (bulk IN
// 0x81, bulk OUT 0x02).
std::vector<std::uint8_t> cdc_acm_descriptors(std::uint16_t bulk_packet = 64);
// One vendor-specific interface 0 with bulk IN 0x81 and bulk OUT 0x02.
std::vector<std::uint8_t> vendor_descriptors(std::uint16_t bulk_packet = 64);

class FakeUsbDevice final : public serial::UsbfsOps {
 public:
  struct ControlRequest {
    std::uint8_t request_type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::vector<std::uint8_t> data;
    unsigned timeout_ms;
  };
  enum class Op { read_descriptors, disconnect_claim, claim, release, driver_ioctl, control, bulk_in, bulk_out };
  // Endpoint replacements: return the count moved, or -errno.
  using BulkIn = std::function<int(std::uint8_t* data, std::size_t length, unsigned timeout_ms)>;
  using BulkOut = std::function<int(const std::uint8_t* data, std::size_t length, unsigned timeout_ms)>;
  using ControlHook = std::function<void(const ControlRequest&)>;

  // `kernel_driver`: interfaces the kernel's driver holds at the start (and
  // binds again on request).
  explicit FakeUsbDevice(std::vector<std::uint8_t> descriptors = cdc_acm_descriptors(),
                         std::set<int> kernel_driver = {});
  ~FakeUsbDevice() override;
  FakeUsbDevice(const FakeUsbDevice&) = delete;
  FakeUsbDevice& operator=(const FakeUsbDevice&) = delete;

  int fd() const { return fd_; }

  // Device side.
  void send(const std::vector<std::uint8_t>& bytes);  // queued as bulk IN packets
  std::size_t pending_in_bytes() const;
  std::vector<std::uint8_t> take_bulk_out();
  void set_bulk_in(BulkIn source);
  void set_bulk_out(BulkOut sink);
  void set_control_hook(ControlHook hook);

  // Faults. The next `times` requests of `op` fail with `error` (times < 0:
  // all of them); an ETIMEDOUT bulk failure first waits its timeout.
  void fail(Op op, int error, int times = 1);
  void unplug();  // every request fails with ENODEV; waiting transfers end
  void replug();

  // Host side as the device saw it.
  std::vector<ControlRequest> control_requests() const;
  std::vector<std::string> log() const;  // e.g. "claim 1", "release 1", "attach 0"
  std::set<int> claimed() const;
  bool kernel_driver_bound(int interface_number) const;
  std::size_t bulk_in_transfers() const;
  std::vector<std::size_t> bulk_in_lengths() const;
  void clear_records();

  // serial::UsbfsOps
  ssize_t read_descriptors(int fd, void* buffer, std::size_t size) override;
  int request(int fd, unsigned long code, void* argument) override;

 private:
  int handle(unsigned long code, void* argument);
  int fault_for(Op op, unsigned timeout_ms, std::unique_lock<std::mutex>& lock);
  int bulk_in(std::uint8_t* data, std::size_t length, unsigned timeout_ms, std::unique_lock<std::mutex>& lock);
  static constexpr std::size_t kRecordedLengths = 4096;
  static int fail_with(int error);

  const std::vector<std::uint8_t> descriptors_;
  std::set<int> interfaces_;
  const std::set<int> kernel_driver_;
  std::size_t in_packet_ = 64;
  int fd_ = -1;
  serial::UsbfsOps* previous_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> in_packets_;
  std::size_t in_bytes_ = 0;
  std::vector<std::uint8_t> out_bytes_;
  BulkIn in_source_;
  BulkOut out_sink_;
  ControlHook control_hook_;
  std::map<Op, std::pair<int, int>> faults_;  // op -> (error, times)
  bool unplugged_ = false;
  std::set<int> bound_;
  std::set<int> claimed_;
  std::vector<ControlRequest> controls_;
  std::vector<std::string> log_;
  std::vector<std::size_t> in_lengths_;  // the first kRecordedLengths
  std::size_t in_transfers_ = 0;
};

// Puts whatever listens on a terminal device (typically a simulated board on
// a pseudo-terminal) behind a FakeUsbDevice: bulk OUT bytes are written to
// the terminal, bulk IN transfers read from it, and SET_LINE_CODING sets the
// terminal's speed (so a board can see a 1200 bit/s touch).
class TerminalBridge {
 public:
  TerminalBridge(FakeUsbDevice& device, const std::string& terminal_path);
  ~TerminalBridge();
  TerminalBridge(const TerminalBridge&) = delete;
  TerminalBridge& operator=(const TerminalBridge&) = delete;

 private:
  FakeUsbDevice& device_;
  int terminal_ = -1;
};

}  // namespace test_support
