/*
 * Runs a USB CDC-ACM device over usbfs requests on fd_, which this code never opens or closes.
 * open() parses the descriptors into endpoints_, claims the interfaces, sends the line settings
 * and raises DTR and RTS; the transfer methods rely on what it found. Received bytes land in the
 * caller's InputBuffer through transfer_in(), which fill(), receive() and wait_readable() share.
 * The claimed and detached flags record what close() has to give back, so it also undoes an open()
 * that failed halfway.
 */
#include "serial/usbfs_device.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "serial/io_error.h"
#include "serial/usbfs_ops.h"

namespace serial {
namespace {

// One interface descriptor with the bulk endpoints listed after it. Endpoint 0 is the control
// endpoint, so 0 can stand for "none found".
struct InterfaceCandidate {
  std::int32_t number;
  std::int32_t interface_class;
  std::uint8_t in_endpoint = 0;
  std::uint8_t out_endpoint = 0;
  std::int32_t in_packet_size = 64;
};

constexpr std::uint8_t kClassRequestToInterface = 0x21;
constexpr std::uint8_t kSetLineCoding = 0x20;
constexpr std::uint8_t kSetControlLineState = 0x22;
constexpr unsigned kControlTimeoutMs = 1000;
// Caps one transfer, not the whole wait: fill() and wait_readable() repeat transfers until their
// own deadline.
constexpr std::int64_t kBulkInTimeoutMs = 1000;
constexpr std::int64_t kBulkOutTimeoutMs = 5000;
// flushInput(): at most this many transfers' worth is dropped.
constexpr int kDiscardTransfers = 16;

}  // namespace

UsbfsDevice::~UsbfsDevice() { close(); }

bool UsbfsDevice::find_cdc_endpoints() {
  std::uint8_t bytes[1024];
  const ssize_t read_count = usbfs_ops().read_descriptors(fd_, bytes, sizeof bytes);
  // Needs the 18-byte device descriptor plus one descriptor header. A negative result also stops
  // here, before the cast to unsigned.
  if (read_count < 20) return false;
  const std::size_t n = static_cast<std::size_t>(read_count);

  std::vector<InterfaceCandidate> candidates;
  int control_found = -1;
  std::size_t p = 18;  // after the device descriptor
  while (p + 2 <= n) {
    const std::size_t len = bytes[p];
    const std::uint8_t type = bytes[p + 1];
    // A length of 0 would keep p in place forever, and one past n would read beyond the data.
    // Parsing stops there, but candidates already collected still count.
    if (len < 2 || p + len > n) break;
    if (len >= 9 && type == 4) {
      candidates.push_back(InterfaceCandidate{bytes[p + 2], bytes[p + 5]});
      if (control_found < 0 && candidates.back().interface_class == 2) control_found = bytes[p + 2];
    } else if (len >= 7 && type == 5 && !candidates.empty() && (bytes[p + 3] & 0x03) == 2) {
      // Endpoint descriptors follow their interface, so the newest candidate owns this one.
      InterfaceCandidate& current = candidates.back();
      const std::uint8_t address = bytes[p + 2];
      if (address & 0x80) {
        // The size is little-endian: bytes 0x00, 0x02 give 512.
        const int packet = bytes[p + 4] | (bytes[p + 5] << 8);
        current.in_endpoint = address;
        current.in_packet_size = packet == 0 ? 64 : packet;
      } else {
        current.out_endpoint = address;
      }
    }
    p += len;
  }

  // An interface of the CDC data class (10) with both bulk directions wins; failing that, the
  // first interface of whatever class that has both. The pointer stays valid because candidates no
  // longer grows.
  const InterfaceCandidate* chosen = nullptr;
  for (const auto& c : candidates) {
    if (c.interface_class == 10 && c.in_endpoint != 0 && c.out_endpoint != 0) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) {
    for (const auto& c : candidates) {
      if (c.in_endpoint != 0 && c.out_endpoint != 0) {
        chosen = &c;
        break;
      }
    }
  }
  if (!chosen) return false;

  endpoints_.bulk_in_endpoint = chosen->in_endpoint;
  endpoints_.bulk_out_endpoint = chosen->out_endpoint;
  endpoints_.bulk_in_packet_size = chosen->in_packet_size;
  endpoints_.data_interface = chosen->number;
  // Without a communications interface (class 2), control requests go to the data interface, and
  // open() then claims just that one.
  endpoints_.control_interface = control_found >= 0 ? control_found : chosen->number;
  return true;
}

// Tries to unbind the driver and claim in one request, then a plain claim, then a separate detach
// and a second claim. The flags are set as each step happens, so they are right for close() even
// when this throws.
void UsbfsDevice::claim_interface(int interface_number, bool& claimed, bool& detached) {
  UsbfsOps& ops = usbfs_ops();
  usbdevfs_disconnect_claim take_over{};
  take_over.interface = static_cast<unsigned int>(interface_number);
  take_over.flags = 0;
  if (ops.request(fd_, USBDEVFS_DISCONNECT_CLAIM, &take_over) == 0) {
    claimed = true;
    detached = true;
    return;
  }
  unsigned int number = static_cast<unsigned int>(interface_number);
  if (ops.request(fd_, USBDEVFS_CLAIMINTERFACE, &number) == 0) {
    claimed = true;
    return;
  }
  if (errno == EBUSY) {
    usbdevfs_ioctl detach{interface_number, USBDEVFS_DISCONNECT, nullptr};
    // The result is ignored because the claim that follows decides, and a failure there leaves its
    // own errno for the throw.
    ops.request(fd_, USBDEVFS_IOCTL, &detach);
    detached = true;
    if (ops.request(fd_, USBDEVFS_CLAIMINTERFACE, &number) == 0) {
      claimed = true;
      return;
    }
  }
  SERIAL_THROW_IO(errno);
}

void UsbfsDevice::open(const LineSettings& line) {
  if (fd_ == -1) SERIAL_THROW_IO("Invalid file descriptor for USB device");
  try {
    if (!find_cdc_endpoints()) SERIAL_THROW_IO("CDC-ACM endpoints not found on USB device");
    claim_interface(endpoints_.data_interface, data_claimed, data_driver_detached);
    if (endpoints_.control_interface >= 0 && endpoints_.control_interface != endpoints_.data_interface) {
      claim_interface(endpoints_.control_interface, control_claimed, control_driver_detached);
    }
    // The line settings go out before DTR and RTS rise, so the device has them when it sees the
    // host become ready.
    configure(line);
    dtr_level = true;
    rts_level = true;
    set_control_line_state(true, true);
  } catch (...) {
    close();  // the interfaces claimed so far go back
    throw;
  }
}

// Request results are ignored, since this also runs from the destructor and from open()'s catch
// block. Cleared flags make a repeated call harmless. Both interfaces are released before a driver
// is reconnected, because a CDC-ACM driver needs the pair free to bind.
void UsbfsDevice::close() {
  UsbfsOps& ops = usbfs_ops();
  if (data_claimed) {
    unsigned int number = static_cast<unsigned int>(endpoints_.data_interface);
    ops.request(fd_, USBDEVFS_RELEASEINTERFACE, &number);
    data_claimed = false;
  }
  if (control_claimed && endpoints_.control_interface != endpoints_.data_interface) {
    unsigned int number = static_cast<unsigned int>(endpoints_.control_interface);
    ops.request(fd_, USBDEVFS_RELEASEINTERFACE, &number);
  }
  control_claimed = false;
  if (data_driver_detached && endpoints_.data_interface >= 0) {
    usbdevfs_ioctl attach{endpoints_.data_interface, USBDEVFS_CONNECT, nullptr};
    ops.request(fd_, USBDEVFS_IOCTL, &attach);
    data_driver_detached = false;
  }
  if (control_driver_detached && endpoints_.control_interface >= 0 && endpoints_.control_interface != endpoints_.data_interface) {
    usbdevfs_ioctl attach{endpoints_.control_interface, USBDEVFS_CONNECT, nullptr};
    ops.request(fd_, USBDEVFS_IOCTL, &attach);
    control_driver_detached = false;
  }
}

int UsbfsDevice::request_interface() const { return endpoints_.control_interface < 0 ? 0 : endpoints_.control_interface; }

// Eight packets per transfer: 64 gives 512 and 512 gives 4096. A packet size under 8 would give
// less than 64 bytes, so 512 is used instead.
std::size_t UsbfsDevice::transfer_size() const {
  const std::int64_t size = 8 * static_cast<std::int64_t>(endpoints_.bulk_in_packet_size);
  return size < 64 ? 512 : static_cast<std::size_t>(size);
}

// Sends rate, stop bits, parity and data bits as seven bytes, the rate little-endian: 115200
// (0x0001C200) becomes 00 C2 01 00. Parity and bytesize go out as their enum values, so
// renumbering those enums would change what the device receives.
void UsbfsDevice::configure(const LineSettings& line) {
  const std::uint32_t bits_per_second = static_cast<std::uint32_t>(line.baudrate);
  std::uint8_t coding[7] = {
      static_cast<std::uint8_t>(bits_per_second),
      static_cast<std::uint8_t>(bits_per_second >> 8),
      static_cast<std::uint8_t>(bits_per_second >> 16),
      static_cast<std::uint8_t>(bits_per_second >> 24),
      static_cast<std::uint8_t>(line.stopbits == stopbits_two ? 2 : line.stopbits == stopbits_one_point_five ? 1 : 0),
      static_cast<std::uint8_t>(line.parity),
      static_cast<std::uint8_t>(line.bytesize),
  };
  usbdevfs_ctrltransfer control{};
  control.bRequestType = kClassRequestToInterface;
  control.bRequest = kSetLineCoding;
  control.wValue = 0;
  control.wIndex = static_cast<std::uint16_t>(request_interface());
  control.wLength = sizeof coding;
  control.timeout = kControlTimeoutMs;
  control.data = coding;
  if (usbfs_ops().request(fd_, USBDEVFS_CONTROL, &control) < 0) SERIAL_THROW_IO(errno);
}

void UsbfsDevice::set_control_line_state(bool dtr, bool rts) {
  usbdevfs_ctrltransfer control{};
  control.bRequestType = kClassRequestToInterface;
  control.bRequest = kSetControlLineState;
  // DTR is bit 0 and RTS bit 1: DTR alone gives 1, both give 3.
  control.wValue = static_cast<std::uint16_t>(2 * rts + dtr);
  control.wIndex = static_cast<std::uint16_t>(request_interface());
  control.wLength = 0;
  control.timeout = kControlTimeoutMs;
  control.data = nullptr;
  if (usbfs_ops().request(fd_, USBDEVFS_CONTROL, &control) < 0) SERIAL_THROW_IO(errno);
}

// One request carries both lines, so the level of the other has to be remembered. The new level is
// stored first and stays stored if the request throws.
void UsbfsDevice::set_rts(bool level) {
  rts_level = level;
  set_control_line_state(dtr_level, rts_level);
}

void UsbfsDevice::set_dtr(bool level) {
  dtr_level = level;
  set_control_line_state(dtr_level, rts_level);
}

// Makes one bulk IN transfer and appends the bytes to input. Returns 0 on timeout or interruption,
// leaving the retry to the caller; other errors throw. Callers pass at least 1 ms.
std::size_t UsbfsDevice::transfer_in(InputBuffer& input, std::uint32_t timeout_ms) {
  const std::size_t size = transfer_size();
  const auto room = input.room(size);
  usbdevfs_bulktransfer transfer{};
  transfer.ep = endpoints_.bulk_in_endpoint;
  transfer.len = static_cast<unsigned int>(std::min(size, room.size()));
  transfer.timeout = timeout_ms;
  transfer.data = room.data();
  const int r = usbfs_ops().request(fd_, USBDEVFS_BULK, &transfer);
  if (r < 0) {
    const int error = errno;
    if (error == EINTR || error == EAGAIN || error == ETIMEDOUT) return 0;
    SERIAL_THROW_IO(error);
  }
  const std::size_t count = std::min(static_cast<std::size_t>(r), static_cast<std::size_t>(transfer.len));
  input.added(count);
  return count;
}

// Reads until input holds the wanted count or time runs out. With 2500 ms left and a silent
// device, the transfers wait about 1000, 1000 and 500 ms. Bytes beyond wanted stay in input.
void UsbfsDevice::fill(InputBuffer& input, std::size_t wanted, std::size_t, const Timeout&,
                       const MillisecondTimer& deadline) {
  while (input.pending() < wanted) {
    const std::int64_t left = deadline.remaining();
    if (left < 1) return;
    transfer_in(input, static_cast<std::uint32_t>(std::min(left, kBulkInTimeoutMs)));
  }
}

// Makes a single transfer, so it can return 0 before wait_ms has passed: 5000 is cut to 1000.
std::size_t UsbfsDevice::receive(InputBuffer& input, std::uint32_t wait_ms, int) {
  // usbfs reads a timeout of 0 as "no limit": the shortest bounded wait is 1 ms.
  const auto wait = std::clamp<std::int64_t>(wait_ms, 1, kBulkInTimeoutMs);
  return transfer_in(input, static_cast<std::uint32_t>(wait));
}

// Finds out whether data is there by reading it, and leaves it in input for the next read.
// Buffered bytes are checked first, so ms of 0 still reports them.
bool UsbfsDevice::wait_readable(InputBuffer& input, std::uint32_t ms) {
  const MillisecondTimer deadline(ms);
  for (;;) {
    if (input.pending() != 0) return true;
    const std::int64_t left = deadline.remaining();
    if (left < 1 || data_claimed == false) return false;
    transfer_in(input, static_cast<std::uint32_t>(std::min(left, kBulkInTimeoutMs)));
  }
}

std::size_t UsbfsDevice::write(const std::uint8_t* data, std::size_t length, const Timeout& timeout) {
  // The time allowed grows with the length: a constant of 100 ms and 2 ms per byte give 200 ms for
  // 50 bytes.
  const MillisecondTimer deadline(timeout.write_constant_ms +
                                  timeout.write_per_byte_ms * static_cast<std::uint32_t>(length));
  if (length == 0) return 0;
  std::size_t written = 0;
  bool attempted = false;
  while (written < length) {
    const std::int64_t left = deadline.remaining();
    // The first transfer is always made; after it the deadline decides, also
    // when nothing went out (else a device taking 0 bytes would spin here).
    if (attempted && left < 1) return written;
    attempted = true;
    // On the first transfer left may be 0 or less, which is raised to 1 because usbfs takes 0 as
    // no limit.
    const std::int64_t wait = std::clamp<std::int64_t>(left, 1, kBulkOutTimeoutMs);
    usbdevfs_bulktransfer transfer{};
    transfer.ep = endpoints_.bulk_out_endpoint;
    transfer.len = static_cast<unsigned int>(std::min<std::size_t>(length - written, 0xFFFFFFFFu));
    transfer.timeout = static_cast<unsigned int>(wait);
    // The request struct has one non-const pointer for both directions; an OUT transfer just reads
    // from it.
    transfer.data = const_cast<std::uint8_t*>(data + written);
    const int r = usbfs_ops().request(fd_, USBDEVFS_BULK, &transfer);
    if (r >= 0) {
      // A partly accepted transfer moves written forward, and the next one starts at the first
      // unsent byte.
      written += std::min(static_cast<std::size_t>(r), length - written);
      continue;
    }
    const int error = errno;
    // An interrupted transfer is retried, still bounded by the deadline check at the top of the
    // loop.
    if (error == EINTR) continue;
    if (error == ETIMEDOUT) return written;
    SERIAL_THROW_IO(error);
  }
  return written;
}

// Reads into a scratch buffer until a transfer brings nothing or fails, without raising errors.
// With 512-byte transfers at most 8192 bytes are dropped. Bytes already in an InputBuffer are not
// touched.
void UsbfsDevice::discard_input() {
  std::vector<std::uint8_t> scratch(transfer_size());
  for (int i = 0; i < kDiscardTransfers; ++i) {
    usbdevfs_bulktransfer transfer{};
    transfer.ep = endpoints_.bulk_in_endpoint;
    transfer.len = static_cast<unsigned int>(scratch.size());
    transfer.timeout = 1;
    transfer.data = scratch.data();
    if (usbfs_ops().request(fd_, USBDEVFS_BULK, &transfer) <= 0) break;
  }
}

}  // namespace serial
