#include "serial/terminal_device.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "serial/io_error.h"

namespace serial {
namespace {

// The most one read asks for (a pseudo-terminal gives at most 4,095 bytes).
constexpr std::size_t kReadRoom = 16 * 1024;

// Sleeps `ns` nanoseconds (below one second; the system refuses more).
void sleep_nanoseconds(std::uint32_t ns) {
  const timespec wait{0, static_cast<long>(ns)};
  pselect(0, nullptr, nullptr, nullptr, &wait, nullptr);
}

bool standard_speed(std::uint64_t rate, speed_t& code) {
  struct Entry {
    std::uint64_t rate;
    speed_t code;
  };
  static constexpr Entry kSpeeds[] = {
      {0, B0},           {50, B50},           {75, B75},           {110, B110},
      {134, B134},       {150, B150},         {200, B200},         {300, B300},
      {600, B600},       {1200, B1200},       {1800, B1800},       {2400, B2400},
      {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},
      {500000, B500000}, {576000, B576000},   {921600, B921600},   {1000000, B1000000},
      {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
      {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& entry : kSpeeds) {
    if (entry.rate == rate) {
      code = entry.code;
      return true;
    }
  }
  return false;
}

[[noreturn]] void throw_disconnected() {
  throw SerialException("device reports readiness to read but returned no data (device disconnected?)");
}

}  // namespace

TerminalDevice::~TerminalDevice() { close(); }

void TerminalDevice::open(const LineSettings& line) {
  if (port_.empty()) throw std::invalid_argument("Empty port is invalid.");
  for (;;) {
    // Close-on-exec: a program started later must not inherit the device, and
    // with it the lock below, after this port is closed.
    fd_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ != -1) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == ENFILE || error == EMFILE) SERIAL_THROW_IO("Too many file handles open.");
    SERIAL_THROW_IO(error);
  }
  // Advisory and exclusive: another program (or another port object) that
  // holds the device makes this open fail at once instead of both reading
  // half of the stream. Only a lock held elsewhere refuses the open; a
  // device or file system without locks is opened all the same.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
    close();
    throw PortInUseException(kIoErrorSource, __LINE__);
  }
  try {
    configure(line);
  } catch (...) {
    close();  // our own descriptor: not leaked on a failed configuration
    throw;
  }
}

void TerminalDevice::close() {
  if (fd_ == -1) return;
  const int former = fd_;
  fd_ = -1;
  ::close(former);
}

void TerminalDevice::configure(const LineSettings& line) {
  if (fd_ == -1) SERIAL_THROW_IO("Invalid file descriptor, is the serial port open?");
  termios options{};
  if (ioctl(fd_, TCGETS, &options) == -1) SERIAL_THROW_IO("::tcgetattr");

  options.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  options.c_cflag |= CLOCAL | CREAD;
  options.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  options.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);

  speed_t code = 0;
  const bool custom_rate = !standard_speed(line.baudrate, code);
  if (!custom_rate) {
    options.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    options.c_cflag |= code;
  }

  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  options.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  options.c_cflag |= kSizes[line.bytesize - fivebits];

  if (line.stopbits == stopbits_one) {
    options.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  } else {
    options.c_cflag |= CSTOPB;
  }

  switch (line.parity) {
    case parity_none: options.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD); break;
    case parity_odd: options.c_cflag |= PARENB | PARODD; break;
    case parity_even:
      options.c_cflag &= ~static_cast<tcflag_t>(PARODD);
      options.c_cflag |= PARENB;
      break;
    case parity_mark: options.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case parity_space:
      options.c_cflag &= ~static_cast<tcflag_t>(PARODD);
      options.c_cflag |= PARENB | CMSPAR;
      break;
  }

  if (line.flowcontrol == flowcontrol_software) {
    options.c_iflag |= IXON | IXOFF;
  } else {
    options.c_iflag &= ~static_cast<tcflag_t>(IXON | IXANY | IXOFF);
  }
  if (line.flowcontrol == flowcontrol_hardware) {
    options.c_cflag |= CRTSCTS;
  } else {
    options.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }

  options.c_cc[VMIN] = 0;
  options.c_cc[VTIME] = 0;
  ioctl(fd_, TCSETS, &options);

  if (custom_rate) {
    serial_struct settings{};
    if (ioctl(fd_, TIOCGSERIAL, &settings) == -1) SERIAL_THROW_IO(errno);
    const std::int32_t rate = static_cast<std::int32_t>(static_cast<std::uint32_t>(line.baudrate));
    // Only a direct backend caller can pass a rate whose low 32 bits are 0.
    if (rate == 0) SERIAL_THROW_IO(EINVAL);
    settings.custom_divisor = static_cast<int>(static_cast<std::int64_t>(settings.baud_base) / rate);
    settings.flags &= ~0x1000;
    settings.flags |= ASYNC_SPD_CUST;
    if (ioctl(fd_, TIOCSSERIAL, &settings) == -1) SERIAL_THROW_IO(errno);
  }

  // A rate of 0 hangs the line up: no character time (and no division by 0).
  const std::uint32_t bit_time_ns =
      line.baudrate == 0 ? 0 : static_cast<std::uint32_t>(1e9 / static_cast<double>(line.baudrate));
  const auto bits = static_cast<std::uint32_t>(line.bytesize) + static_cast<std::uint32_t>(line.parity);
  if (line.stopbits == stopbits_one_point_five) {
    const double ns = static_cast<double>(bit_time_ns) * (1 + bits + 3) - 1.5 * static_cast<double>(bit_time_ns);
    // Wraps like the 32-bit product below instead of overflowing the cast.
    byte_time_ns_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns));
  } else {
    byte_time_ns_ = bit_time_ns * (1 + bits + static_cast<std::uint32_t>(line.stopbits));
  }
}

ssize_t TerminalDevice::read_into(InputBuffer& input) {
  const auto room = input.room(kReadRoom);
  const std::size_t asked = std::min(room.size(), kReadRoom);
  const ssize_t n = ::read(fd_, room.data(), asked);
  if (n > 0) input.added(static_cast<std::size_t>(n));
  drained_ = n < static_cast<ssize_t>(asked);
  return n;
}

std::size_t TerminalDevice::read_now(InputBuffer& input) {
  const ssize_t n = read_into(input);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && errno != EAGAIN && errno != EINTR) SERIAL_THROW_IO(errno);
  return 0;
}

std::size_t TerminalDevice::read_ready(InputBuffer& input, bool block_read) {
  const ssize_t n = read_into(input);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  // A block read asks the line how much waits before reading: a hung-up line
  // refuses that with its own error, which is the one reported.
  if (block_read) queued();
  throw_disconnected();
}

void TerminalDevice::fill(InputBuffer& input, std::size_t wanted, std::size_t request_size,
                          const Timeout& timeout, const MillisecondTimer& deadline) {
  const bool block_read = request_size > 1 && timeout.inter_byte_ms == Timeout::max();
  // What has arrived, at once. Right after a read that emptied the line's
  // queue a wait comes first instead: it returns at once if more came.
  if (!drained_ || deadline.remaining() < 1) read_now(input);
  while (input.pending() < wanted) {
    const std::int64_t left = deadline.remaining();
    if (left < 1) return;
    const std::uint32_t wait = std::min(timeout.inter_byte_ms, static_cast<std::uint32_t>(left));
    if (!wait_readable_fd(fd_, wait)) continue;
    read_ready(input, block_read);
    if (block_read && input.pending() < wanted) {
      // Let the rest of the block arrive, but never sleep past the deadline.
      std::uint64_t ns = static_cast<std::uint32_t>(wanted - input.pending()) * byte_time_ns_;
      ns = std::min<std::uint64_t>(ns, static_cast<std::uint64_t>(std::max<std::int64_t>(deadline.remaining(), 0)) * 1000000u);
      if (ns < 1000000000u) sleep_nanoseconds(static_cast<std::uint32_t>(ns));
    }
  }
}

std::size_t TerminalDevice::receive(InputBuffer& input, std::uint32_t wait_ms, int wake_fd) {
  // Non-blocking with VMIN and VTIME 0: an empty queue reads as 0 (or
  // EAGAIN), a hung-up one too, so only a wait tells them apart.
  // Right after a read that emptied the queue a wait comes first: it
  // returns at once if more came.
  if (wait_ms == 0 || !drained_) {
    if (const std::size_t n = read_now(input); n != 0 || wait_ms == 0) return n;
  }
  pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const timespec wait = timespec_from_ms(wait_ms);
  const int r = ppoll(waits, wake_fd >= 0 ? 2 : 1, &wait, nullptr);
  if (r < 0) {
    if (errno == EINTR) return 0;
    SERIAL_THROW_IO(errno);
  }
  if (r == 0 || waits[0].revents == 0) return 0;  // timed out, or woken
  if (waits[0].revents & POLLNVAL) SERIAL_THROW_IO(EBADF);
  return read_ready(input, false);
}

bool TerminalDevice::wait_readable(InputBuffer&, std::uint32_t ms) { return wait_readable_fd(fd_, ms); }

std::size_t TerminalDevice::queued() {
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) == -1) SERIAL_THROW_IO(errno);
  return static_cast<std::size_t>(count);
}

std::size_t TerminalDevice::write(const std::uint8_t* data, std::size_t length, const Timeout& timeout) {
  const MillisecondTimer deadline(timeout.write_constant_ms +
                                  timeout.write_per_byte_ms * static_cast<std::uint32_t>(length));
  if (length == 0) return 0;
  std::size_t written = 0;
  bool first_attempt = true;
  for (;;) {
    std::int64_t left = deadline.remaining();
    if (!first_attempt && left < 1) return written;
    first_attempt = false;
    // A zero deadline may already be a millisecond behind: wait 0, not 49 days.
    left = std::max<std::int64_t>(left, 0);
    bool interrupted = false;
    if (!wait_writable_fd(fd_, static_cast<std::uint32_t>(left), interrupted)) {
      if (interrupted) continue;
      return written;
    }
    const ssize_t now = ::write(fd_, data + written, length - written);
    if (now == -1 && errno == EINTR) continue;
    if (now < 1) {
      const int error = errno;
      throw SerialException(
          std::string("device reports readiness to write but returned no data (device disconnected?)") +
          " errno=" + std::to_string(error) + " bytes_written_now= " + std::to_string(now) +
          " bytes_written=" + std::to_string(written) + " length=" + std::to_string(length));
    }
    written += static_cast<std::size_t>(now);
    if (written == length) return length;
    if (written > length) {
      throw SerialException(
          "write over wrote, too many bytes where written, this shouldn't happen, might be a logical error!");
    }
  }
}

bool TerminalDevice::flush() {
  ioctl(fd_, TCSBRK, 1);
  return false;
}
void TerminalDevice::discard_input() { ioctl(fd_, TCFLSH, TCIFLUSH); }
void TerminalDevice::discard_output() { ioctl(fd_, TCFLSH, TCOFLUSH); }

void TerminalDevice::set_line(const char* set_prefix, const char* clear_prefix, int bit, bool level) {
  if (ioctl(fd_, level ? TIOCMBIS : TIOCMBIC, &bit) == -1) {
    const int error = errno;
    throw SerialException((level ? set_prefix : clear_prefix) + std::to_string(error) + " " +
                          system_text(error));
  }
}

void TerminalDevice::set_rts(bool level) {
  set_line("setRTS failed on a call to ioctl(TIOCMBIS): ", "setRTS failed on a call to ioctl(TIOCMBIC): ",
           TIOCM_RTS, level);
}

void TerminalDevice::set_dtr(bool level) {
  set_line("setDTR failed on a call to ioctl(TIOCMBIS): ", "setDTR failed on a call to ioctl(TIOCMBIC): ",
           TIOCM_DTR, level);
}

}  // namespace serial
