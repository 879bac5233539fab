/*
 * Simulates a USB device behind the usbfs calls, so a serial driver can run without hardware. The
 * device installs itself as the usbfs operations, answers calls on its own descriptor and passes
 * other descriptors to the operations it replaced. Bulk data comes from an internal packet queue
 * and goes to an internal buffer, unless handlers are set; a terminal bridge uses such handlers to
 * connect the device to a real terminal. One mutex guards the state shared by tests and driver
 * threads, and a condition variable wakes blocked transfers when data arrives or the device is
 * unplugged.
 */
#include "support/fake_usb_device.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace test_support {
namespace {

// USB descriptors store 16-bit fields low byte first, so 0x03EB is appended as EB 03.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

// Builds an 18-byte device descriptor followed by one configuration. The interface part is
// assembled separately first, because the configuration header must state the total length.
std::vector<std::uint8_t> usb_descriptors(const std::vector<UsbInterfaceSpec>& interfaces) {
  std::vector<std::uint8_t> out = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64};
  put16(out, 0x03EB);  // vendor
  put16(out, 0x6124);  // product
  put16(out, 0x0100);
  out.insert(out.end(), {1, 2, 3, 1});

  std::vector<std::uint8_t> body;
  for (const auto& itf : interfaces) {
    body.insert(body.end(), {9, 4, itf.number, 0, static_cast<std::uint8_t>(itf.endpoints.size()),
                             itf.interface_class, static_cast<std::uint8_t>(itf.interface_class == 2 ? 2 : 0),
                             0, 0});
    // Only class 2 interfaces get these 19 extra bytes; the union descriptor names the following
    // interface number as the data interface.
    if (itf.interface_class == 2) {
      // Class-specific functional descriptors: header, call management, ACM, union.
      body.insert(body.end(), {5, 0x24, 0x00, 0x10, 0x01, 5, 0x24, 0x01, 0x00, 0x01, 4, 0x24, 0x02, 0x02,
                               5, 0x24, 0x06, itf.number, static_cast<std::uint8_t>(itf.number + 1)});
    }
    for (const auto& ep : itf.endpoints) {
      body.insert(body.end(), {7, 5, ep.address, ep.attributes});
      put16(body, ep.max_packet);
      body.push_back(ep.attributes == 3 ? 16 : 0);
    }
  }
  out.insert(out.end(), {9, 2});
  // The total includes the 9-byte header itself. For the CDC ACM layout the body is 9 + 19 + 7 for
  // interface 0 and 9 + 14 for interface 1, 58 bytes, so the field holds 67.
  put16(out, static_cast<std::uint16_t>(9 + body.size()));
  out.insert(out.end(), {static_cast<std::uint8_t>(interfaces.size()), 1, 0, 0x80, 50});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> cdc_acm_descriptors(std::uint16_t bulk_packet) {
  return usb_descriptors({{0, 2, {{0x83, 3, 8}}}, {1, 10, {{0x81, 2, bulk_packet}, {0x02, 2, bulk_packet}}}});
}

std::vector<std::uint8_t> vendor_descriptors(std::uint16_t bulk_packet) {
  return usb_descriptors({{0, 0xFF, {{0x81, 2, bulk_packet}, {0x02, 2, bulk_packet}}}});
}

FakeUsbDevice::FakeUsbDevice(std::vector<std::uint8_t> descriptors, std::set<int> kernel_driver)
    : descriptors_(std::move(descriptors)), kernel_driver_(kernel_driver), bound_(std::move(kernel_driver)) {
  // Interfaces and the bulk IN packet size, from the descriptors themselves.
  for (std::size_t p = 18; p + 2 <= descriptors_.size() && descriptors_[p] >= 2; p += descriptors_[p]) {
    // The walk starts after the 18-byte device descriptor and advances by each descriptor's own
    // length; a length below 2 ends it, which prevents an endless loop. Other descriptor types are
    // stepped over.
    if (descriptors_[p + 1] == 4 && p + 2 < descriptors_.size()) interfaces_.insert(descriptors_[p + 2]);
    if (descriptors_[p + 1] == 5 && p + 5 < descriptors_.size() && (descriptors_[p + 2] & 0x80) &&
        (descriptors_[p + 3] & 3) == 2) {
      // Low byte first again: 0x00, 0x02 gives 512. If several bulk IN endpoints exist, the last
      // nonzero size is kept.
      const std::size_t packet = descriptors_[p + 4] | (descriptors_[p + 5] << 8);
      if (packet > 0) in_packet_ = packet;
    }
  }
  fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open /dev/null");
  // Keeps the replaced operations for forwarding and for the destructor. Devices that overlap must
  // be destroyed in reverse order of creation, or the wrong operations would be put back.
  previous_ = serial::set_usbfs_ops(this);
}

FakeUsbDevice::~FakeUsbDevice() {
  serial::set_usbfs_ops(previous_);
  ::close(fd_);
}

void FakeUsbDevice::send(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Splits the message as the wire would: with 64-byte packets, 150 bytes become 64, 64 and 22,
  // and the short last one ends a transfer. A message of exactly 128 bytes has no short packet, so
  // a read can run on into the next message. Empty input queues nothing.
  for (std::size_t at = 0; at < bytes.size(); at += in_packet_) {
    const std::size_t n = std::min(in_packet_, bytes.size() - at);
    in_packets_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    in_bytes_ += n;
  }
  changed_.notify_all();
}

std::size_t FakeUsbDevice::pending_in_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_bytes_;
}

std::vector<std::uint8_t> FakeUsbDevice::take_bulk_out() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Leaves the buffer empty, so each call returns just the bytes written since the previous one.
  // Bytes passed to a sink set by set_bulk_out() don't appear here.
  return std::exchange(out_bytes_, {});
}

void FakeUsbDevice::set_bulk_in(BulkIn source) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_source_ = std::move(source);
}

void FakeUsbDevice::set_bulk_out(BulkOut sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_sink_ = std::move(sink);
}

void FakeUsbDevice::set_control_hook(ControlHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  control_hook_ = std::move(hook);
}

void FakeUsbDevice::fail(Op op, int error, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A positive `times` counts down to zero, a negative one makes the fault permanent, and zero
  // switches it off. A new setting replaces the earlier one for the same operation.
  faults_[op] = {error, times};
}

void FakeUsbDevice::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  unplugged_ = true;
  // Wakes transfers blocked in a wait, so they return ENODEV at once instead of running to their
  // timeout.
  changed_.notify_all();
}

void FakeUsbDevice::replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes back as a freshly attached device: no claims, kernel drivers bound again, no unread
  // input. Injected faults, handlers, records and collected output survive.
  unplugged_ = false;
  claimed_.clear();
  bound_ = kernel_driver_;
  in_packets_.clear();
  in_bytes_ = 0;
}

std::vector<FakeUsbDevice::ControlRequest> FakeUsbDevice::control_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_;
}

std::vector<std::string> FakeUsbDevice::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::set<int> FakeUsbDevice::claimed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_;
}

bool FakeUsbDevice::kernel_driver_bound(int interface_number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_.count(interface_number) != 0;
}

std::size_t FakeUsbDevice::bulk_in_transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_transfers_;
}

std::vector<std::size_t> FakeUsbDevice::bulk_in_lengths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_lengths_;
}

void FakeUsbDevice::clear_records() {
  std::lock_guard<std::mutex> lock(mutex_);
  controls_.clear();
  log_.clear();
  in_lengths_.clear();
  in_transfers_ = 0;
}

int FakeUsbDevice::fail_with(int error) {
  errno = error;
  return -1;
}

ssize_t FakeUsbDevice::read_descriptors(int fd, void* buffer, std::size_t size) {
  // Foreign descriptors go to the replaced operations, or to a plain read from offset 0 if there
  // were none.
  if (fd != fd_) return previous_ ? previous_->read_descriptors(fd, buffer, size) : ::pread(fd, buffer, size, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  if (unplugged_) return fail_with(ENODEV);
  if (const int error = fault_for(Op::read_descriptors, 0, lock)) return fail_with(error);
  const std::size_t n = std::min(size, descriptors_.size());
  std::memcpy(buffer, descriptors_.data(), n);
  return static_cast<ssize_t>(n);
}

int FakeUsbDevice::request(int fd, unsigned long code, void* argument) {
  if (fd != fd_) return previous_ ? previous_->request(fd, code, argument) : fail_with(ENOTTY);
  return handle(code, argument);
}

// Returns the injected error for this call, or 0 to proceed normally. The caller must hold the
// lock, which may be released while waiting.
int FakeUsbDevice::fault_for(Op op, unsigned timeout_ms, std::unique_lock<std::mutex>& lock) {
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.second == 0) return 0;
  const int error = it->second.first;
  if (it->second.second > 0) --it->second.second;
  // A simulated bulk timeout takes as long as a real one, yet an unplug cuts it short and turns it
  // into ENODEV. The count was reduced beforehand, as other calls can change faults_ during the
  // wait.
  if (error == ETIMEDOUT && (op == Op::bulk_in || op == Op::bulk_out)) {
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return unplugged_; });
    if (unplugged_) return ENODEV;
  }
  return error;
}

int FakeUsbDevice::handle(unsigned long code, void* argument) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (unplugged_) return fail_with(ENODEV);
  switch (code) {
    case USBDEVFS_DISCONNECT_CLAIM: {
      const auto* take = static_cast<const usbdevfs_disconnect_claim*>(argument);
      const int itf = static_cast<int>(take->interface);
      // Logged before any failure is decided, so the log shows refused attempts too.
      log_.push_back("disconnect_claim " + std::to_string(itf));
      if (const int error = fault_for(Op::disconnect_claim, 0, lock)) return fail_with(error);
      if (!interfaces_.count(itf)) return fail_with(EINVAL);
      if (claimed_.count(itf)) return fail_with(EBUSY);
      bound_.erase(itf);
      claimed_.insert(itf);
      return 0;
    }
    case USBDEVFS_CLAIMINTERFACE: {
      const int itf = static_cast<int>(*static_cast<const unsigned int*>(argument));
      log_.push_back("claim " + std::to_string(itf));
      if (const int error = fault_for(Op::claim, 0, lock)) return fail_with(error);
      if (!interfaces_.count(itf)) return fail_with(ENOENT);
      // A plain claim fails while a kernel driver holds the interface; it must be detached first.
      // The combined request above does both in one step.
      if (bound_.count(itf)) return fail_with(EBUSY);
      claimed_.insert(itf);
      return 0;
    }
    case USBDEVFS_RELEASEINTERFACE: {
      const int itf = static_cast<int>(*static_cast<const unsigned int*>(argument));
      log_.push_back("release " + std::to_string(itf));
      if (const int error = fault_for(Op::release, 0, lock)) return fail_with(error);
      if (!claimed_.erase(itf)) return fail_with(EINVAL);
      return 0;
    }
    case USBDEVFS_IOCTL: {
      const auto* command = static_cast<const usbdevfs_ioctl*>(argument);
      const int itf = command->ifno;
      const bool detach = command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT);
      log_.push_back((detach ? "detach " : "attach ") + std::to_string(itf));
      if (const int error = fault_for(Op::driver_ioctl, 0, lock)) return fail_with(error);
      if (detach) {
        if (!bound_.erase(itf)) return fail_with(ENODATA);
        return 0;
      }
      // A driver can't return while the interface is claimed, so release has to come before
      // attach. An interface that had no driver at the start succeeds without gaining one.
      if (claimed_.count(itf)) return fail_with(EBUSY);
      if (kernel_driver_.count(itf)) bound_.insert(itf);
      return 0;
    }
    case USBDEVFS_CONTROL: {
      const auto* c = static_cast<const usbdevfs_ctrltransfer*>(argument);
      ControlRequest record{c->bRequestType, c->bRequest, c->wValue, c->wIndex, {}, c->timeout};
      if (c->wLength > 0 && c->data) {
        const auto* bytes = static_cast<const std::uint8_t*>(c->data);
        record.data.assign(bytes, bytes + c->wLength);
      }
      if (const int error = fault_for(Op::control, 0, lock)) return fail_with(error);
      controls_.push_back(record);
      // Copied under the lock and called after unlocking, so the hook may call the device's own
      // methods without deadlock. The bulk handlers below are treated the same way.
      ControlHook hook = control_hook_;
      lock.unlock();
      if (hook) hook(record);
      return c->wLength;
    }
    case USBDEVFS_BULK: {
      auto* b = static_cast<usbdevfs_bulktransfer*>(argument);
      if (b->ep & 0x80) {
        ++in_transfers_;
        if (in_lengths_.size() < kRecordedLengths) in_lengths_.push_back(b->len);
        if (const int error = fault_for(Op::bulk_in, b->timeout, lock)) return fail_with(error);
        if (BulkIn source = in_source_) {
          lock.unlock();
          const int r = source(static_cast<std::uint8_t*>(b->data), b->len, b->timeout);
          // Handlers report failure as a negative errno value, which becomes the -1 and errno of a
          // system call.
          return r < 0 ? fail_with(-r) : r;
        }
        return bulk_in(static_cast<std::uint8_t*>(b->data), b->len, b->timeout, lock);
      }
      if (const int error = fault_for(Op::bulk_out, b->timeout, lock)) return fail_with(error);
      const auto* bytes = static_cast<const std::uint8_t*>(b->data);
      if (BulkOut sink = out_sink_) {
        lock.unlock();
        const int r = sink(bytes, b->len, b->timeout);
        return r < 0 ? fail_with(-r) : r;
      }
      out_bytes_.insert(out_bytes_.end(), bytes, bytes + b->len);
      return static_cast<int>(b->len);
    }
    default:
      return fail_with(ENOTTY);
  }
}

// Like a real bulk IN transfer: whole packets until the length is reached or
// a short packet ends it; waits up to the timeout (0: forever) for the first.
int FakeUsbDevice::bulk_in(std::uint8_t* data, std::size_t length, unsigned timeout_ms,
                           std::unique_lock<std::mutex>& lock) {
  const auto ready = [this] { return unplugged_ || !in_packets_.empty(); };
  if (timeout_ms == 0) {
    changed_.wait(lock, ready);
  } else {
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
  }
  if (unplugged_) return fail_with(ENODEV);
  if (in_packets_.empty()) return fail_with(ETIMEDOUT);
  // The oversized packet stays queued, so a later read with a larger buffer can still fetch it.
  if (in_packets_.front().size() > length) return fail_with(EOVERFLOW);
  std::size_t count = 0;
  // With 64, 64 and 22 bytes queued, a 256-byte read returns 150 and stops at the short packet. A
  // 100-byte read returns 64, because a second packet would make 128; the rest waits.
  while (!in_packets_.empty() && count + in_packets_.front().size() <= length) {
    const auto& packet = in_packets_.front();
    std::memcpy(data + count, packet.data(), packet.size());
    count += packet.size();
    in_bytes_ -= packet.size();
    // Must be computed before pop_front(), which destroys the packet that the reference names.
    const bool short_packet = packet.size() < in_packet_;
    in_packets_.pop_front();
    if (short_packet) break;
  }
  return static_cast<int>(count);
}

// ---------------------------------------------------------------- bridge

namespace {

// Rates missing from the table fall back to 115200, so 4800 also selects B115200.
speed_t speed_code(std::uint32_t rate) {
  switch (rate) {
    case 1200: return B1200;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
  }
}

}  // namespace

TerminalBridge::TerminalBridge(FakeUsbDevice& device, const std::string& terminal_path) : device_(device) {
  // Non-blocking, so that waiting happens in poll() with the transfer's timeout and not inside
  // read() or write().
  terminal_ = ::open(terminal_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal_ < 0) throw std::system_error(errno, std::generic_category(), "open " + terminal_path);
  termios tio{};
  tcgetattr(terminal_, &tio);
  // Raw mode turns off echo, line editing and character translation, so binary frames pass
  // unchanged.
  cfmakeraw(&tio);
  tcsetattr(terminal_, TCSANOW, &tio);
  const int fd = terminal_;
  device_.set_bulk_in([fd](std::uint8_t* data, std::size_t length, unsigned timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms == 0 ? -1 : static_cast<int>(timeout_ms));
    if (r == 0) return -ETIMEDOUT;
    if (r < 0) return -errno;
    const ssize_t n = ::read(fd, data, length);
    if (n > 0) return static_cast<int>(n);
    // Readiness without data counts as a timeout, so the caller can simply try again.
    if (n < 0 && errno == EAGAIN) return -ETIMEDOUT;
    return -ENODEV;  // the far side has gone
  });
  device_.set_bulk_out([fd](const std::uint8_t* data, std::size_t length, unsigned timeout_ms) {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::write(fd, data + done, length - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      // A full or interrupted terminal leads to a wait for space. Once some bytes are out, a later
      // failure returns their count instead of an error, so the caller knows how much was
      // accepted. The timeout applies to each wait, not to the whole transfer.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return done ? static_cast<int>(done) : -EIO;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout_ms)) <= 0) {
        return done ? static_cast<int>(done) : -ETIMEDOUT;
      }
    }
    return static_cast<int>(done);
  });
  device_.set_control_hook([fd](const FakeUsbDevice::ControlRequest& request) {
    // Follows only the CDC line-coding request, whose 7 bytes start with the baud rate, low byte
    // first: 00 C2 01 00 is 115200. The remaining three bytes are not applied to the terminal.
    if (request.request != 0x20 || request.data.size() != 7) return;
    const std::uint32_t rate = request.data[0] | (request.data[1] << 8) | (request.data[2] << 16) |
                               (static_cast<std::uint32_t>(request.data[3]) << 24);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return;
    cfsetispeed(&tio, speed_code(rate));
    cfsetospeed(&tio, speed_code(rate));
    tcsetattr(fd, TCSANOW, &tio);
  });
}

// Destroy after the port that uses the device is closed.
TerminalBridge::~TerminalBridge() {
  // The handlers hold the raw descriptor, so they are removed before it is closed. A transfer
  // already running keeps its own copy of the handler, which clearing doesn't stop.
  device_.set_bulk_in(nullptr);
  device_.set_bulk_out(nullptr);
  device_.set_control_hook(nullptr);
  ::close(terminal_);
}

}  // namespace test_support
