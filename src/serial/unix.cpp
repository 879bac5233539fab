/*
 * Drives one serial port in either of two modes fixed at construction: a terminal device opened by
 * path, or a USB device spoken to through usbfs on a descriptor the caller supplies. Public
 * operations branch on `usb_mode`, and both branches share the settings fields, the timeout and
 * `is_open`, which opening sets last. Terminal reads and writes go straight to the kernel under a
 * millisecond deadline, whereas USB input passes through `rx_buffer` and `rx_position`, which
 * survive between calls. Settings may change at any time: they are stored first and applied at
 * once only if the port is open. Reads and writes here take no lock themselves; the caller
 * brackets them with the lock methods, and only the USB readability wait locks on its own.
 */
#include "serial/unix.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "serial/millisecond_timer.h"
#include "serial/usbfs_ops.h"


namespace serial {
namespace {

// The file name that every IOException of this backend reports; peers match
// on it, so it stays as published although the backend has moved.
constexpr const char* kSourceFile = "src/serial/src/impl/unix";

// Every IOException of the backend names this file and the raising line.
#define THROW_IO(argument) throw IOException(kSourceFile, __LINE__, argument)

std::string system_text(int error_number) { return std::generic_category().message(error_number); }

// Readiness of `fd` for reading or writing within `wait`. select() is the
// primary wait; descriptors beyond FD_SETSIZE cannot go into an fd_set
// without corrupting memory, so they are polled instead with the same
// outcome (poll reports hang-up and error as select reports readiness).
// Returns the select-style count; `ready` tells whether fd was reported.
int wait_descriptor(int fd, bool for_write, const timespec& wait, bool& ready) {
  // Cleared before anything can fail, so a timeout or an error never leaves the caller with a
  // stale answer.
  ready = false;
  // The set holds descriptors 0 to FD_SETSIZE - 1, so with the usual 1024 the descriptor 1023
  // still takes this path and 1024 is polled.
  if (fd >= 0 && fd < FD_SETSIZE) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // The first argument is the highest descriptor plus one, not a count. The wait is passed as
    // const and stays unchanged, so the same value could be used again.
    const int r = for_write ? pselect(fd + 1, nullptr, &set, nullptr, &wait, nullptr)
                            : pselect(fd + 1, &set, nullptr, nullptr, &wait, nullptr);
    if (r > 0) ready = FD_ISSET(fd, &set);
    return r;
  }
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  const int r = ppoll(&p, 1, &wait, nullptr);
  if (r > 0) {
    // poll counts a closed descriptor as a reported one, while select fails on it. Turning it into
    // -1 with EBADF lets callers handle both paths by one errno check.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    ready = (p.revents & (for_write ? (POLLOUT | POLLERR | POLLHUP) : (POLLIN | POLLERR | POLLHUP))) != 0;
  }
  return r;
}

// Sleeps `ns` nanoseconds (below one second; the system refuses more).
void sleep_nanoseconds(std::uint32_t ns) {
  // The whole wait goes into the nanosecond field, which is why a full second or more does not
  // fit.
  const timespec wait{0, static_cast<long>(ns)};
  pselect(0, nullptr, nullptr, nullptr, &wait, nullptr);
}

// Looks for an exact match only, so 250000 is not found and becomes a custom rate. `code` is
// written only on success. The codes are bit patterns for c_cflag rather than rates, hence the
// table.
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

}  // namespace

// ---------------------------------------------------------------- lifetime

Serial::SerialImpl::SerialImpl(const std::string& port, std::uint64_t baudrate, bytesize_t bytesize,
                               parity_t parity, stopbits_t stopbits, flowcontrol_t flowcontrol)
    : port_name(port),
      fd(-1),
      usb_mode(false),
      baudrate(baudrate),
      parity(parity),
      bytesize(bytesize),
      stopbits(stopbits),
      flowcontrol(flowcontrol) {
  // The mutexes must exist before the open, because a failed open destroys them again.
  init_mutexes();
  // An empty name is no error here: the object starts closed, and a later setPort() and open()
  // bring it up.
  if (!port_name.empty()) open_or_release();
}

// USB mode starts from a descriptor that is already open and opens the port at once. That
// descriptor stays the caller's: neither close() nor the destructor closes it.
Serial::SerialImpl::SerialImpl(int fd, std::uint64_t baudrate)
    : fd(fd),
      usb_mode(true),
      baudrate(baudrate),
      parity(parity_none),
      bytesize(eightbits),
      stopbits(stopbits_one),
      flowcontrol(flowcontrol_none) {
  init_mutexes();
  open_or_release();
}

// No thread may still hold or wait for one of the mutexes at this point, since destroying a locked
// mutex is undefined.
Serial::SerialImpl::~SerialImpl() {
  close();
  destroy_mutexes();
}

void Serial::SerialImpl::init_mutexes() {
  // pthread calls return the error number and do not set errno, so the result itself is what gets
  // reported.
  if (const int r = pthread_mutex_init(&read_mutex, nullptr); r != 0) THROW_IO(r);
  if (const int r = pthread_mutex_init(&write_mutex, nullptr); r != 0) {
    // The destructor does not run for a constructor that throws, so the first mutex has to be
    // undone by hand.
    pthread_mutex_destroy(&read_mutex);
    THROW_IO(r);
  }
}

void Serial::SerialImpl::destroy_mutexes() {
  pthread_mutex_destroy(&read_mutex);
  pthread_mutex_destroy(&write_mutex);
}

// Used by the constructors only. When one of them throws, the destructor never runs, so this does
// the destructor's work before passing the exception on.
void Serial::SerialImpl::open_or_release() {
  try {
    open();
  } catch (...) {
    // For a terminal this does nothing, as open() has already closed its own descriptor. In USB
    // mode it gives back whatever interfaces were claimed before the failure.
    close();
    destroy_mutexes();
    throw;
  }
}

// ---------------------------------------------------------------- terminal

void Serial::SerialImpl::open() {
  // USB mode makes its own checks, and its port name is normally empty, so this branch must come
  // before the name check.
  if (usb_mode) {
    open_usbfs_();
    return;
  }
  if (port_name.empty()) throw std::invalid_argument("Empty port is invalid.");
  if (is_open) throw SerialException("Serial port already open.");
  for (;;) {
    // Close-on-exec: a program started later must not inherit the device, and
    // with it the lock below, after this port is closed.
    fd = ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd != -1) break;
    // Saved at once, because building an exception may change errno. A signal during the open is
    // simply tried again.
    const int error = errno;
    if (error == EINTR) continue;
    if (error == ENFILE || error == EMFILE) THROW_IO("Too many file handles open.");
    THROW_IO(error);
  }
  // Advisory and exclusive: another program (or another port object) that
  // holds the device makes this open fail at once instead of both reading
  // half of the stream. Only a lock held elsewhere refuses the open; a
  // device or file system without locks is opened as before.
  if (::flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
    ::close(fd);
    // close() would skip this descriptor because `is_open` is still false, so it is closed
    // directly and the field goes back to -1, the mark for "none".
    fd = -1;
    throw PortInUseException(kSourceFile, __LINE__);
  }
  try {
    reconfigurePort();
  } catch (...) {
    // Our own descriptor: do not leak it on a failed configuration.
    ::close(fd);
    fd = -1;
    throw;
  }
  // Set only after lock and configuration succeeded, so every method that checks it finds a
  // configured line.
  is_open = true;
}

// Rebuilds the line's settings from the stored fields, both at open and after each setter on an
// open terminal. It starts from the current termios so that bits not named here are kept. An
// invalid size, stop bit or parity value throws before TCSETS, so the line then keeps its former
// settings.
void Serial::SerialImpl::reconfigurePort() {
  if (fd == -1) THROW_IO("Invalid file descriptor, is the serial port open?");
  termios options{};
  if (ioctl(fd, TCGETS, &options) == -1) THROW_IO("::tcgetattr");

  // Raw input: with these bits off, the line discipline neither collects lines nor echoes nor
  // turns control characters into signals. A byte 0x03, for instance, arrives as data instead of
  // raising an interrupt.
  options.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  // CLOCAL ignores the carrier line, so a device without one still works; CREAD enables the
  // receiver.
  options.c_cflag |= CLOCAL | CREAD;
  options.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // These bits would alter or drop data bytes. ICRNL, for instance, would deliver 0x0D as 0x0A and
  // corrupt a binary stream.
  options.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);

  speed_t code = 0;
  const bool custom_rate = !standard_speed(baudrate, code);
  if (!custom_rate) {
    // The speed is a multi-bit field, so the old code is cleared first; otherwise both patterns
    // would merge into a third speed.
    options.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    options.c_cflag |= code;
  }

  // Like the speed, the size is a field of several bits that must be emptied before a new value is
  // put in.
  options.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (bytesize) {
    case fivebits: options.c_cflag |= CS5; break;
    case sixbits: options.c_cflag |= CS6; break;
    case sevenbits: options.c_cflag |= CS7; break;
    case eightbits: options.c_cflag |= CS8; break;
    default: throw std::invalid_argument("invalid char len");
  }

  switch (stopbits) {
    case stopbits_one: options.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
    case stopbits_two:
    // termios has one bit for anything longer than one stop bit. The two cases differ only in the
    // character time computed at the end.
    case stopbits_one_point_five: options.c_cflag |= CSTOPB; break;
    default: throw std::invalid_argument("invalid stop bit");
  }

  switch (parity) {
    case parity_none: options.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD); break;
    case parity_odd: options.c_cflag |= PARENB | PARODD; break;
    case parity_even:
      options.c_cflag &= ~static_cast<tcflag_t>(PARODD);
      options.c_cflag |= PARENB;
      break;
    // CMSPAR makes the parity bit constant: together with PARODD it is always 1 (mark), without
    // PARODD always 0 (space).
    case parity_mark: options.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case parity_space:
      options.c_cflag &= ~static_cast<tcflag_t>(PARODD);
      options.c_cflag |= PARENB | CMSPAR;
      break;
    default: throw std::invalid_argument("invalid parity");
  }

  // Derived from one enumerator, so at most one kind of flow control is on, and the kind not
  // chosen is switched off explicitly below.
  xon_xoff = flowcontrol == flowcontrol_software;
  rts_cts = flowcontrol == flowcontrol_hardware;
  if (xon_xoff) {
    options.c_iflag |= IXON | IXOFF;
  } else {
    options.c_iflag &= ~static_cast<tcflag_t>(IXON | IXANY | IXOFF);
  }
  if (rts_cts) {
    options.c_cflag |= CRTSCTS;
  } else {
    options.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }

  // With both at 0 a read returns at once with whatever is queued, even nothing. All waiting is
  // therefore done by the callers through select or poll, which is what lets them keep a deadline.
  options.c_cc[VMIN] = 0;
  options.c_cc[VTIME] = 0;
  ioctl(fd, TCSETS, &options);

  if (custom_rate) {
    // TIOCSSERIAL writes the whole structure back, so it is read first and only the divisor and
    // the flags are changed.
    serial_struct settings{};
    if (ioctl(fd, TIOCGSERIAL, &settings) == -1) THROW_IO(errno);
    const std::int32_t rate = static_cast<std::int32_t>(static_cast<std::uint32_t>(baudrate));
    // Only a direct backend caller can pass a rate whose low 32 bits are 0.
    if (rate == 0) THROW_IO(EINVAL);
    // The division truncates: a base of 24,000,000 and a rate of 250,000 give a divisor of 96.
    // Rates that do not divide the base evenly are only approximated.
    settings.custom_divisor =
        static_cast<int>(static_cast<std::int64_t>(settings.baud_base) / rate);
    settings.flags &= ~0x1000;
    settings.flags |= ASYNC_SPD_CUST;
    if (ioctl(fd, TIOCSSERIAL, &settings) == -1) THROW_IO(errno);
  }

  // A rate of 0 hangs the line up: no character time (and no division by 0).
  const std::uint32_t bit_time_ns =
      baudrate == 0 ? 0 : static_cast<std::uint32_t>(1e9 / static_cast<double>(baudrate));
  // A character is one start bit plus data, parity and stop bits. For one and a half stop bits the
  // formula adds 3 and takes 1.5 bit times off again, leaving 1.5.
  if (stopbits == stopbits_one_point_five) {
    const double ns = static_cast<double>(bit_time_ns) * (1 + bytesize + parity + 3) -
                      1.5 * static_cast<double>(bit_time_ns);
    // Wraps like the 32-bit product below instead of overflowing the cast.
    byte_time_ns = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns));
  } else {
    // At 115200 baud a bit lasts 8,680 ns after truncation. With 8 data bits, no parity and one
    // stop bit the character has 10 bits and takes 86,800 ns.
    byte_time_ns = bit_time_ns * static_cast<std::uint32_t>(1 + bytesize + parity + stopbits);
  }
}

// May be called repeatedly. The USB branch runs even when the port never finished opening, since
// its claim flags tell what is left to undo.
void Serial::SerialImpl::close() {
  if (usb_mode) {
    close_usbfs_();
    return;
  }
  if (!is_open) return;
  is_open = false;
  if (fd != -1) {
    // The field is reset before the close, so it never holds a number that the kernel may already
    // have given to another file.
    const int former = fd;
    fd = -1;
    ::close(former);
  }
}

bool Serial::SerialImpl::isOpen() const { return is_open; }

// Asks the line discipline how many bytes are queued. A closed port answers 0 instead of throwing,
// and so does USB mode, where waitReadable() is the call that tells whether data is there.
std::size_t Serial::SerialImpl::available() {
  if (!is_open || usb_mode) return 0;
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) == -1) THROW_IO(errno);
  return static_cast<std::size_t>(count);
}

// False means that the time ran out or a signal came first. Callers with a deadline must therefore
// check it again rather than take false as the end of the wait.
bool Serial::SerialImpl::waitReadable(std::uint32_t ms) {
  if (usb_mode) return wait_usb_readable(ms);
  const timespec wait = timespec_from_ms(ms);
  bool ready = false;
  const int r = wait_descriptor(fd, false, wait, ready);
  if (r < 0) {
    if (errno == EINTR) return false;
    THROW_IO(errno);
  }
  if (r == 0) return false;
  if (!ready) THROW_IO("select reports ready to read, but our fd isn't in the list, this shouldn't happen!");
  return true;
}

void Serial::SerialImpl::waitByteTimes(std::size_t count) {
  sleep_nanoseconds(static_cast<std::uint32_t>(count) * byte_time_ns);
}

std::size_t Serial::SerialImpl::read(std::uint8_t* buffer, std::size_t size) {
  if (!is_open) throw PortNotOpenedException("Serial::read");
  if (usb_mode) return read_usbfs_(buffer, size);
  return read_terminal(buffer, size);
}

// Reads until `size` bytes are there or the deadline passes, and returns a short count in the
// latter case. A failure throws, so bytes already copied are then not reported.
std::size_t Serial::SerialImpl::read_terminal(std::uint8_t* buffer, std::size_t size) {
  // One budget covers the whole call: a constant of 50 ms and 2 ms per byte give 250 ms for 100
  // bytes.
  const MillisecondTimer deadline(timeout.read_constant_ms +
                                  timeout.read_per_byte_ms * static_cast<std::uint32_t>(size));
  // Takes what is already queued before any wait, so a timeout of 0 still delivers bytes that have
  // arrived.
  const ssize_t first = ::read(fd, buffer, size);
  if (first < 0) THROW_IO(errno);
  std::size_t total = static_cast<std::size_t>(first);
  while (total < size) {
    const std::int64_t left = deadline.remaining();
    if (left < 1) return total;
    const std::uint32_t wait = std::min(timeout.inter_byte_ms, static_cast<std::uint32_t>(left));
    if (!waitReadable(wait)) continue;
    // Only a block read without an inter-byte limit pauses here. Sleeping until the missing bytes
    // should have arrived replaces many small reads by a few large ones. With 100 bytes wanted, 20
    // read and 30 queued, 50 are missing; at 86,800 ns each that is a sleep of 4.34 ms.
    if (size > 1 && timeout.inter_byte_ms == Timeout::max()) {
      const std::size_t waiting = available();
      if (total + waiting < size) {
        // Let the rest of the block arrive, but never sleep past the deadline.
        std::uint64_t ns = static_cast<std::uint32_t>(size - total - waiting) * byte_time_ns;
        ns = std::min<std::uint64_t>(ns, static_cast<std::uint64_t>(left) * 1000000u);
        if (ns < 1000000000u) sleep_nanoseconds(static_cast<std::uint32_t>(ns));
      }
    }
    const ssize_t now = ::read(fd, buffer + total, size - total);
    // Readiness was just reported, so an empty read means a hang-up rather than an empty queue.
    // Going on would spin, because a hung-up line stays ready.
    if (now <= 0) {
      throw SerialException("device reports readiness to read but returned no data (device disconnected?)");
    }
    total += static_cast<std::size_t>(now);
    if (total == size) return size;
    if (total > size) {
      throw SerialException(
          "read over read, too many bytes where read, this shouldn't happen, might be a logical error!");
    }
  }
  // Reached when the first read already filled the buffer, which includes a request for 0 bytes.
  return total;
}

std::size_t Serial::SerialImpl::write(const std::uint8_t* data, std::size_t length) {
  if (!is_open) throw PortNotOpenedException("Serial::write");
  if (usb_mode) return write_usbfs_(data, length);
  return write_terminal(data, length);
}

// Returns the number of bytes the kernel accepted, which is less than `length` when the deadline
// passes first. Accepted bytes may still wait in the output queue; flush() waits for them.
std::size_t Serial::SerialImpl::write_terminal(const std::uint8_t* data, std::size_t length) {
  const MillisecondTimer deadline(timeout.write_constant_ms +
                                  timeout.write_per_byte_ms * static_cast<std::uint32_t>(length));
  if (length == 0) return 0;
  std::size_t written = 0;
  bool first_attempt = true;
  for (;;) {
    std::int64_t left = deadline.remaining();
    // The first round skips this check, so even a timeout of 0 makes one attempt and sends what
    // fits without waiting.
    if (!first_attempt && left < 1) return written;
    first_attempt = false;
    // A zero deadline may already be a millisecond behind: wait 0, not 49 days.
    left = std::max<std::int64_t>(left, 0);
    bool ready = false;
    const int r = wait_descriptor(fd, true, timespec_from_ms(static_cast<std::uint32_t>(left)), ready);
    if (r < 0) {
      // Goes back to the deadline check, so repeated signals cannot prolong the write beyond its
      // budget.
      if (errno == EINTR) continue;
      THROW_IO(errno);
    }
    if (r == 0) return written;
    if (!ready) THROW_IO("select reports ready to write, but our fd isn't in the list, this shouldn't happen!");

    const ssize_t now = ::write(fd, data + written, length - written);
    if (now == -1 && errno == EINTR) continue;
    if (now < 1) {
      // errno is copied before the message is put together, since the string operations may
      // overwrite it.
      const int error = errno;
      throw SerialException(
          std::string("device reports readiness to write but returned no data (device disconnected?)") +
          " errno=" + std::to_string(error) + " bytes_written_now= " + std::to_string(now) +
          " bytes_written=" + std::to_string(written) + " length=" + std::to_string(length));
    }
    // A non-blocking write may take only part of the data, for example 300 of 1,000 bytes. The
    // next round waits for room again and continues at byte 300.
    written += static_cast<std::size_t>(now);
    if (written == length) return length;
    if (written > length) {
      throw SerialException(
          "write over wrote, too many bytes where written, this shouldn't happen, might be a logical error!");
    }
  }
}

// ---------------------------------------------------------------- settings

void Serial::SerialImpl::setPort(const std::string& port) { port_name = port; }
std::string Serial::SerialImpl::getPort() const { return port_name; }
// Each read or write computes its deadline when it starts, so a new value counts from the next
// call on.
void Serial::SerialImpl::setTimeout(const Timeout& value) { timeout = value; }
Timeout Serial::SerialImpl::getTimeout() const { return timeout; }

// Stored in any state. A closed port picks the value up at its next open, an open one gets it now.
// The USB request carries rate, stop bits, parity and size together, so the three unchanged fields
// are sent along; the other line setters work the same way.
void Serial::SerialImpl::setBaudrate(std::uint64_t value) {
  baudrate = value;
  if (!is_open) return;
  if (usb_mode) {
    set_line_coding_(baudrate, stopbits, parity, bytesize);
  } else {
    reconfigurePort();
  }
}
std::uint64_t Serial::SerialImpl::getBaudrate() const { return baudrate; }

void Serial::SerialImpl::setBytesize(bytesize_t value) {
  bytesize = value;
  if (!is_open) return;
  if (usb_mode) {
    set_line_coding_(baudrate, stopbits, parity, bytesize);
  } else {
    reconfigurePort();
  }
}
bytesize_t Serial::SerialImpl::getBytesize() const { return bytesize; }

void Serial::SerialImpl::setParity(parity_t value) {
  parity = value;
  if (!is_open) return;
  if (usb_mode) {
    set_line_coding_(baudrate, stopbits, parity, bytesize);
  } else {
    reconfigurePort();
  }
}
parity_t Serial::SerialImpl::getParity() const { return parity; }

void Serial::SerialImpl::setStopbits(stopbits_t value) {
  stopbits = value;
  if (!is_open) return;
  if (usb_mode) {
    set_line_coding_(baudrate, stopbits, parity, bytesize);
  } else {
    reconfigurePort();
  }
}
stopbits_t Serial::SerialImpl::getStopbits() const { return stopbits; }

void Serial::SerialImpl::setFlowcontrol(flowcontrol_t value) {
  flowcontrol = value;
  // CDC-ACM line coding has no flow control: USB mode only remembers it.
  if (is_open && !usb_mode) reconfigurePort();
}
flowcontrol_t Serial::SerialImpl::getFlowcontrol() const { return flowcontrol; }

// ---------------------------------------------------------------- flushing

void Serial::SerialImpl::flush() {
  if (!is_open) throw PortNotOpenedException("Serial::flush");
  if (usb_mode) {
    flush_input_usbfs_();
    return;
  }
  // A nonzero argument sends no break: Linux then just waits until the queued output has been
  // transmitted, as tcdrain() does.
  ioctl(fd, TCSBRK, 1);
}

void Serial::SerialImpl::flushInput() {
  if (!is_open) throw PortNotOpenedException("Serial::flushInput");
  if (usb_mode) {
    flush_input_usbfs_();
    return;
  }
  // Discards bytes that were received but not yet read; output is unaffected.
  ioctl(fd, TCFLSH, TCIFLUSH);
}

void Serial::SerialImpl::flushOutput() {
  if (!is_open) throw PortNotOpenedException("Serial::flushOutput");
  // USB writes are finished transfers by the time they return, so no output queue is kept here
  // that could be emptied.
  if (usb_mode) return;
  ioctl(fd, TCFLSH, TCOFLUSH);
}

// ---------------------------------------------------------------- locks

void Serial::SerialImpl::readLock() {
  // In USB mode waitReadable() takes this same mutex, and it is not recursive, so a thread must
  // not call that while holding the read lock.
  if (const int r = pthread_mutex_lock(&read_mutex); r != 0) THROW_IO(r);
}
void Serial::SerialImpl::readUnlock() {
  if (const int r = pthread_mutex_unlock(&read_mutex); r != 0) THROW_IO(r);
}
void Serial::SerialImpl::writeLock() {
  if (const int r = pthread_mutex_lock(&write_mutex); r != 0) THROW_IO(r);
}
void Serial::SerialImpl::writeUnlock() {
  if (const int r = pthread_mutex_unlock(&write_mutex); r != 0) THROW_IO(r);
}

// ---------------------------------------------------------------- USB mode

namespace {

// One interface descriptor with the bulk endpoints found after it. Endpoint address 0 stands for
// "not found", which is unambiguous because endpoint 0 is the control endpoint and never bulk.
struct InterfaceCandidate {
  std::int32_t number;
  std::int32_t interface_class;
  std::uint8_t in_endpoint = 0;
  std::uint8_t out_endpoint = 0;
  std::int32_t in_packet_size = 64;
};

// Host to device, class request, addressed to an interface; both CDC requests below use it.
constexpr std::uint8_t kClassRequestToInterface = 0x21;
constexpr std::uint8_t kSetLineCoding = 0x20;
constexpr std::uint8_t kSetControlLineState = 0x22;
constexpr unsigned kControlTimeoutMs = 1000;
// Caps a single bulk IN transfer in milliseconds. Longer waits are made of several transfers, so
// the loops look at their deadline again at least about once a second.
constexpr std::int64_t kBulkInTimeoutMs = 1000;
constexpr std::int64_t kBulkOutTimeoutMs = 5000;

// The read lock inside the backend, for the one USB path that runs outside
// the facade's locked operations.
class HeldMutex {
 public:
  // If locking fails the constructor throws, the destructor does not run, and the mutex is not
  // unlocked by mistake.
  explicit HeldMutex(pthread_mutex_t& mutex) : mutex_(mutex) {
    if (const int r = pthread_mutex_lock(&mutex_); r != 0) THROW_IO(r);
  }
  ~HeldMutex() { pthread_mutex_unlock(&mutex_); }
  // A copy would unlock the same mutex a second time.
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

// Walks the raw descriptors once to collect interfaces with their bulk endpoints, then picks the
// data interface. The endpoint and interface fields are written only on success; false leaves them
// as they were.
bool Serial::SerialImpl::find_cdc_endpoints_() {
  std::uint8_t bytes[1024];
  const ssize_t read_count = usbfs_ops().read_descriptors(fd, bytes, sizeof bytes);
  // The device descriptor takes 18 bytes, and another 2 are needed for the length and type of
  // whatever follows.
  if (read_count < 20) return false;
  const std::size_t n = static_cast<std::size_t>(read_count);

  std::vector<InterfaceCandidate> candidates;
  int control_found = -1;
  std::size_t p = 18;  // after the device descriptor
  while (p + 2 <= n) {
    const std::size_t len = bytes[p];
    const std::uint8_t type = bytes[p + 1];
    // A length of 0 would never advance the loop, and one that reaches past the data would read
    // beyond what was received. The walk ends there and keeps the candidates found so far.
    if (len < 2 || p + len > n) break;
    // Type 4 is an interface descriptor of 9 bytes, with its number at offset 2 and its class at
    // offset 5. Class 2 is the CDC control interface, and the first one found is kept.
    if (len >= 9 && type == 4) {
      candidates.push_back(InterfaceCandidate{bytes[p + 2], bytes[p + 5]});
      if (control_found < 0 && candidates.back().interface_class == 2) control_found = bytes[p + 2];
    } else if (len >= 7 && type == 5 && !candidates.empty() && (bytes[p + 3] & 0x03) == 2) {
      // Endpoint descriptors follow the interface they belong to, so this one goes to the latest
      // candidate. The low two attribute bits being 2 marks it as bulk.
      InterfaceCandidate& current = candidates.back();
      const std::uint8_t address = bytes[p + 2];
      // Bit 7 of the address gives the direction: 0x81 is an IN endpoint, 0x02 an OUT endpoint.
      if (address & 0x80) {
        // The packet size is little-endian: bytes 0x00 and 0x02 give 512. A reported 0 is replaced
        // by 64, so transfer sizes are never computed from nothing.
        const int packet = bytes[p + 4] | (bytes[p + 5] << 8);
        current.in_endpoint = address;
        current.in_packet_size = packet == 0 ? 64 : packet;
      } else {
        current.out_endpoint = address;
      }
    }
    p += len;
  }

  const InterfaceCandidate* chosen = nullptr;
  for (const auto& c : candidates) {
    // Class 10 is CDC data and is preferred. The second pass accepts any interface with both bulk
    // directions, which covers devices that declare another class.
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

  bulk_in_endpoint = chosen->in_endpoint;
  bulk_out_endpoint = chosen->out_endpoint;
  bulk_in_packet_size = chosen->in_packet_size;
  data_interface = chosen->number;
  // Without a control interface the class requests go to the data interface, and open then claims
  // just that one.
  control_interface = control_found >= 0 ? control_found : chosen->number;
  return true;
}

// Tries the combined detach-and-claim first, then a plain claim, and last a separate detach
// followed by another claim. The two flags record what happened so that close_usbfs_() can undo
// exactly that; they are also set when a later step throws.
void Serial::SerialImpl::claim_usbfs_interface_(int interface_number, bool& claimed, bool& detached) {
  UsbfsOps& ops = usbfs_ops();
  usbdevfs_disconnect_claim take_over{};
  take_over.interface = static_cast<unsigned int>(interface_number);
  take_over.flags = 0;
  if (ops.request(fd, USBDEVFS_DISCONNECT_CLAIM, &take_over) == 0) {
    claimed = true;
    detached = true;
    return;
  }
  unsigned int number = static_cast<unsigned int>(interface_number);
  if (ops.request(fd, USBDEVFS_CLAIMINTERFACE, &number) == 0) {
    claimed = true;
    return;
  }
  // Busy means that someone else, typically a kernel driver, holds the interface. The result of
  // the detach is not looked at, because the claim after it decides.
  if (errno == EBUSY) {
    usbdevfs_ioctl detach{interface_number, USBDEVFS_DISCONNECT, nullptr};
    ops.request(fd, USBDEVFS_IOCTL, &detach);
    detached = true;
    if (ops.request(fd, USBDEVFS_CLAIMINTERFACE, &number) == 0) {
      claimed = true;
      return;
    }
  }
  // On both ways here the last request made was a failed claim, so errno still belongs to it.
  THROW_IO(errno);
}

// Finds the endpoints first, since they decide which interfaces to claim; only then are line
// settings and modem lines sent. If a step throws, `is_open` stays false while the claim flags
// remain, and close() releases the interfaces.
void Serial::SerialImpl::open_usbfs_() {
  if (fd == -1) THROW_IO("Invalid file descriptor for USB device");
  if (is_open) throw SerialException("Serial port already open.");
  if (!find_cdc_endpoints_()) THROW_IO("CDC-ACM endpoints not found on USB device");
  claim_usbfs_interface_(data_interface, data_claimed, data_driver_detached);
  // A device with a single interface uses the same number for both roles, and it must be claimed
  // only once.
  if (control_interface >= 0 && control_interface != data_interface) {
    claim_usbfs_interface_(control_interface, control_claimed, control_driver_detached);
  }
  set_line_coding_(baudrate, stopbits, parity, bytesize);
  // Both levels are remembered because the request always carries the two together; changing one
  // later needs the other's current value.
  dtr_level = true;
  rts_level = true;
  set_control_line_state_(true, true);
  // Bytes left from an earlier session must not be delivered as new input.
  rx_buffer.clear();
  rx_position = 0;
  is_open = true;
}

// Works from the claim flags rather than `is_open`, so it also cleans up after a half-finished
// open and does nothing on a second call. The descriptor stays open and the object can be opened
// again.
void Serial::SerialImpl::close_usbfs_() {
  UsbfsOps& ops = usbfs_ops();
  if (data_claimed) {
    unsigned int number = static_cast<unsigned int>(data_interface);
    ops.request(fd, USBDEVFS_RELEASEINTERFACE, &number);
    data_claimed = false;
  }
  if (control_claimed && control_interface != data_interface) {
    unsigned int number = static_cast<unsigned int>(control_interface);
    ops.request(fd, USBDEVFS_RELEASEINTERFACE, &number);
  }
  control_claimed = false;
  // Both interfaces are released before a driver is invited back, since a driver cannot bind to an
  // interface that is still claimed. Results are ignored: closing goes on whatever the device
  // answers.
  if (data_driver_detached && data_interface >= 0) {
    usbdevfs_ioctl attach{data_interface, USBDEVFS_CONNECT, nullptr};
    ops.request(fd, USBDEVFS_IOCTL, &attach);
    data_driver_detached = false;
  }
  if (control_driver_detached && control_interface >= 0 && control_interface != data_interface) {
    usbdevfs_ioctl attach{control_interface, USBDEVFS_CONNECT, nullptr};
    ops.request(fd, USBDEVFS_IOCTL, &attach);
    control_driver_detached = false;
  }
  is_open = false;
}

int Serial::SerialImpl::usb_request_interface() const { return control_interface < 0 ? 0 : control_interface; }

// Eight packets per transfer: a packet size of 512 gives 4,096 bytes and 64 gives 512. Products
// below 64 are replaced by 512.
std::size_t Serial::SerialImpl::usb_transfer_size() const {
  const std::int64_t size = 8 * static_cast<std::int64_t>(bulk_in_packet_size);
  return size < 64 ? 512 : static_cast<std::size_t>(size);
}

void Serial::SerialImpl::set_line_coding_(std::uint64_t rate, stopbits_t stop, parity_t par, bytesize_t size) {
  // The same checks, in the same order, as a terminal reconfiguration.
  if (size < fivebits || size > eightbits) throw std::invalid_argument("invalid char len");
  if (stop < stopbits_one || stop > stopbits_one_point_five) throw std::invalid_argument("invalid stop bit");
  if (par < parity_none || par > parity_space) throw std::invalid_argument("invalid parity");
  // The request has room for 32 bits of rate, lowest byte first: 115200 is 0x0001C200 and goes out
  // as 00 C2 01 00.
  const std::uint32_t bits_per_second = static_cast<std::uint32_t>(rate);
  // The stop bit codes are translated because CDC orders them differently: 0 is one, 1 is one and
  // a half, 2 is two.
  std::uint8_t coding[7] = {
      static_cast<std::uint8_t>(bits_per_second),
      static_cast<std::uint8_t>(bits_per_second >> 8),
      static_cast<std::uint8_t>(bits_per_second >> 16),
      static_cast<std::uint8_t>(bits_per_second >> 24),
      static_cast<std::uint8_t>(stop == stopbits_two ? 2 : stop == stopbits_one_point_five ? 1 : 0),
      static_cast<std::uint8_t>(par),
      static_cast<std::uint8_t>(size),
  };
  usbdevfs_ctrltransfer control{};
  control.bRequestType = kClassRequestToInterface;
  control.bRequest = kSetLineCoding;
  control.wValue = 0;
  control.wIndex = static_cast<std::uint16_t>(usb_request_interface());
  control.wLength = sizeof coding;
  control.timeout = kControlTimeoutMs;
  control.data = coding;
  // Success may return the number of bytes transferred, so only a negative result is a failure.
  if (usbfs_ops().request(fd, USBDEVFS_CONTROL, &control) < 0) THROW_IO(errno);
}

void Serial::SerialImpl::set_control_line_state_(bool dtr, bool rts) {
  usbdevfs_ctrltransfer control{};
  control.bRequestType = kClassRequestToInterface;
  control.bRequest = kSetControlLineState;
  // Bit 0 is DTR and bit 1 is RTS, so DTR alone gives 1, RTS alone 2 and both 3.
  control.wValue = static_cast<std::uint16_t>(2 * rts + dtr);
  control.wIndex = static_cast<std::uint16_t>(usb_request_interface());
  control.wLength = 0;
  control.timeout = kControlTimeoutMs;
  control.data = nullptr;
  if (usbfs_ops().request(fd, USBDEVFS_CONTROL, &control) < 0) THROW_IO(errno);
}

// Makes one bulk IN transfer and replaces the buffer with its result, so callers must have used up
// the old bytes first. False means no data: a timeout, a signal or an empty transfer. Other errors
// throw. Callers pass at least 1 ms.
bool Serial::SerialImpl::fill_rx_buffer(std::uint32_t timeout_ms) {
  const std::size_t size = usb_transfer_size();
  rx_buffer.assign(size, 0);
  rx_position = 0;
  usbdevfs_bulktransfer transfer{};
  transfer.ep = bulk_in_endpoint;
  transfer.len = static_cast<unsigned int>(size);
  transfer.timeout = timeout_ms;
  transfer.data = rx_buffer.data();
  const int r = usbfs_ops().request(fd, USBDEVFS_BULK, &transfer);
  if (r < 0) {
    const int error = errno;
    // The buffer was filled with zeros for the transfer; left in place they would be read as
    // received data.
    rx_buffer.clear();
    if (error == EINTR || error == EAGAIN || error == ETIMEDOUT) return false;
    THROW_IO(error);
  }
  // Cuts the buffer to what arrived, because its size is what the readers take as the end of the
  // valid bytes.
  rx_buffer.resize(std::min(static_cast<std::size_t>(r), size));
  return r > 0;
}

// Alternates between copying out buffered bytes and fetching more until the request is full or the
// deadline passes. Bytes beyond `size` stay buffered: a transfer of 100 bytes serves a read of 30
// and leaves 70 for the next one.
std::size_t Serial::SerialImpl::read_usbfs_(std::uint8_t* buffer, std::size_t size) {
  const MillisecondTimer deadline(timeout.read_constant_ms +
                                  timeout.read_per_byte_ms * static_cast<std::uint32_t>(size));
  if (size == 0) return 0;
  std::size_t total = 0;
  for (;;) {
    if (rx_position < rx_buffer.size()) {
      const std::size_t pending = rx_buffer.size() - static_cast<std::size_t>(rx_position);
      const std::size_t count = std::min(size - total, pending);
      std::memcpy(buffer + total, rx_buffer.data() + rx_position, count);
      rx_position += count;
      if (rx_position == rx_buffer.size()) {
        rx_buffer.clear();
        rx_position = 0;
      }
      total += count;
      if (total == size) return total;
      continue;
    }
    const std::int64_t left = deadline.remaining();
    // Checked only once the buffer is empty, so bytes already here are handed over even when the
    // time is up.
    if (left < 1) return total;
    fill_rx_buffer(static_cast<std::uint32_t>(std::min(left, kBulkInTimeoutMs)));
  }
}

std::size_t Serial::SerialImpl::write_usbfs_(const std::uint8_t* data, std::size_t length) {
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
    // At least 1 ms, because usbfs takes 0 as no limit, and at most 5 seconds for one transfer.
    const std::int64_t wait = std::clamp<std::int64_t>(left, 1, kBulkOutTimeoutMs);
    usbdevfs_bulktransfer transfer{};
    transfer.ep = bulk_out_endpoint;
    // The length field has 32 bits; anything larger goes out in several rounds.
    transfer.len = static_cast<unsigned int>(std::min<std::size_t>(length - written, 0xFFFFFFFFu));
    transfer.timeout = static_cast<unsigned int>(wait);
    // The structure serves both directions and has a plain pointer, but an OUT transfer only reads
    // from it.
    transfer.data = const_cast<std::uint8_t*>(data + written);
    const int r = usbfs_ops().request(fd, USBDEVFS_BULK, &transfer);
    if (r >= 0) {
      // Bounded by what was asked, so `written` cannot pass `length` and the subtractions above
      // cannot wrap.
      written += std::min(static_cast<std::size_t>(r), length - written);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    // Ends the write with what earlier transfers delivered, which may be 0.
    if (error == ETIMEDOUT) return written;
    THROW_IO(error);
  }
  return written;
}

void Serial::SerialImpl::flush_input_usbfs_() {
  rx_buffer.clear();
  rx_position = 0;
  std::vector<std::uint8_t> scratch(usb_transfer_size());
  // Drops the buffered bytes and then reads away what the device still has ready, 1 ms at a time.
  // The limit of 16 transfers ends the call even if the device never stops sending; with 4,096
  // bytes each that is at most 65,536 bytes.
  for (int i = 0; i < 16; ++i) {
    std::fill(scratch.begin(), scratch.end(), 0);
    usbdevfs_bulktransfer transfer{};
    transfer.ep = bulk_in_endpoint;
    transfer.len = static_cast<unsigned int>(scratch.size());
    transfer.timeout = 1;
    transfer.data = scratch.data();
    if (usbfs_ops().request(fd, USBDEVFS_BULK, &transfer) <= 0) break;
  }
}

// A terminal-style wait means nothing to usbfs (its descriptor never polls
// readable for bulk data), so in USB mode "readable" means that a read would
// deliver bytes now: pending ones, or those of a bulk IN transfer made within
// `ms`. It keeps them for the next read.
bool Serial::SerialImpl::wait_usb_readable(std::uint32_t ms) {
  // Started before the lock is taken, so time spent waiting for another reader counts against
  // `ms`; the lock itself has no time limit.
  const MillisecondTimer deadline(ms);
  // Fetching replaces the shared receive buffer, which must not happen while another thread copies
  // from it.
  HeldMutex lock(read_mutex);
  for (;;) {
    if (rx_position < rx_buffer.size()) return true;
    const std::int64_t left = deadline.remaining();
    // `is_open` is looked at in every round, so a port closed meanwhile ends the wait after the
    // current transfer.
    if (left < 1 || !is_open) return false;
    fill_rx_buffer(static_cast<std::uint32_t>(std::min(left, kBulkInTimeoutMs)));
  }
}

// ---------------------------------------------------------------- modem lines

void Serial::SerialImpl::check_open(const char* description) const {
  if (!is_open) throw PortNotOpenedException(description);
}

namespace {

// Call it directly after the failed ioctl: it reads errno itself, and any call in between could
// change it.
[[noreturn]] void throw_request_failed(const char* prefix) {
  const int error = errno;
  throw SerialException(prefix + std::to_string(error) + " " + system_text(error));
}

}  // namespace

void Serial::SerialImpl::sendBreak(int duration) {
  check_open("Serial::sendBreak");
  ioctl(fd, TCSBRKP, duration / 4);
}

// The break condition lasts until it is switched off by a second call with false.
void Serial::SerialImpl::setBreak(bool level) {
  check_open("Serial::setBreak");
  if (level) {
    if (ioctl(fd, TIOCSBRK) == -1) throw_request_failed("setBreak failed on a call to ioctl(TIOCSBRK): ");
  } else {
    if (ioctl(fd, TIOCCBRK) == -1) throw_request_failed("setBreak failed on a call to ioctl(TIOCCBRK): ");
  }
}

// In USB mode the new level is stored and sent along with the remembered DTR. On a terminal,
// TIOCMBIS and TIOCMBIC touch only the bits given, so DTR needs no care there.
void Serial::SerialImpl::setRTS(bool level) {
  check_open("Serial::setRTS");
  if (usb_mode) {
    rts_level = level;
    set_control_line_state_(dtr_level, rts_level);
    return;
  }
  int bits = TIOCM_RTS;
  if (level) {
    if (ioctl(fd, TIOCMBIS, &bits) == -1) throw_request_failed("setRTS failed on a call to ioctl(TIOCMBIS): ");
  } else {
    if (ioctl(fd, TIOCMBIC, &bits) == -1) throw_request_failed("setRTS failed on a call to ioctl(TIOCMBIC): ");
  }
}

// The counterpart of setRTS(): the USB request repeats the remembered RTS level so that it does
// not change.
void Serial::SerialImpl::setDTR(bool level) {
  check_open("Serial::setDTR");
  if (usb_mode) {
    dtr_level = level;
    set_control_line_state_(dtr_level, rts_level);
    return;
  }
  int bits = TIOCM_DTR;
  if (level) {
    if (ioctl(fd, TIOCMBIS, &bits) == -1) throw_request_failed("setDTR failed on a call to ioctl(TIOCMBIS): ");
  } else {
    if (ioctl(fd, TIOCMBIC, &bits) == -1) throw_request_failed("setDTR failed on a call to ioctl(TIOCMBIC): ");
  }
}

// Blocks without a time limit until one of the four input lines changes, and does not tell which.
// It never returns false; a failure, including an interrupting signal, throws.
bool Serial::SerialImpl::waitForChange() {
  // This request takes the mask by value, unlike the other modem requests, which take a pointer.
  const unsigned long lines = TIOCM_CD | TIOCM_DSR | TIOCM_RI | TIOCM_CTS;
  if (ioctl(fd, TIOCMIWAIT, lines) == -1) {
    throw_request_failed("waitForChange failed on a call to ioctl(TIOCMIWAIT): ");
  }
  return true;
}

// Reads all modem lines at once and tests one. `prefix` starts the error text, so the message
// names the getter that was called.
bool Serial::SerialImpl::modem_status(const char* prefix, int bit) {
  int status = 0;
  if (ioctl(fd, TIOCMGET, &status) == -1) throw_request_failed(prefix);
  return (status & bit) != 0;
}

bool Serial::SerialImpl::getCTS() {
  check_open("Serial::getCTS");
  return modem_status("getCTS failed on a call to ioctl(TIOCMGET): ", TIOCM_CTS);
}

bool Serial::SerialImpl::getDSR() {
  check_open("Serial::getDSR");
  return modem_status("getDSR failed on a call to ioctl(TIOCMGET): ", TIOCM_DSR);
}

bool Serial::SerialImpl::getRI() {
  check_open("Serial::getRI");
  return modem_status("getRI failed on a call to ioctl(TIOCMGET): ", TIOCM_RI);
}

bool Serial::SerialImpl::getCD() {
  check_open("Serial::getCD");
  return modem_status("getCD failed on a call to ioctl(TIOCMGET): ", TIOCM_CD);
}

// Draining reads: whatever has arrived, without waiting for a full block.

std::size_t Serial::SerialImpl::readSome(std::uint8_t* buffer, std::size_t size,
                                        std::uint32_t wait_ms, int wake_fd) {
  if (!is_open) throw PortNotOpenedException("Serial::read");
  // Must come before the terminal path: there a read of 0 bytes after a successful wait would look
  // like a disconnected device.
  if (size == 0) return 0;
  // `wake_fd` has no effect in USB mode, but the wait there is capped at one second.
  if (usb_mode) return read_some_usbfs(buffer, size, wait_ms);
  return read_some_terminal(buffer, size, wait_ms, wake_fd);
}

std::size_t Serial::SerialImpl::read_some_terminal(std::uint8_t* buffer, std::size_t size,
                                                   std::uint32_t wait_ms, int wake_fd) {
  // The terminal is non-blocking with VMIN and VTIME 0: an empty queue reads
  // as 0 (or EAGAIN), a hung-up one too, so only a wait tells them apart.
  const ssize_t first = ::read(fd, buffer, size);
  // Data already queued is returned at once, however little it is; the wait below starts only when
  // nothing was there.
  if (first > 0) return static_cast<std::size_t>(first);
  if (first < 0 && errno != EAGAIN && errno != EINTR) THROW_IO(errno);
  if (wait_ms == 0) return 0;
  pollfd waits[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const timespec wait = timespec_from_ms(wait_ms);
  // A negative `wake_fd` leaves the second entry out. When both are ready the device wins, and the
  // wake descriptor is not read here, so its owner has to empty it.
  const int r = ppoll(waits, wake_fd >= 0 ? 2 : 1, &wait, nullptr);
  if (r < 0) {
    if (errno == EINTR) return 0;
    THROW_IO(errno);
  }
  if (r == 0 || waits[0].revents == 0) return 0;  // timed out, or woken
  if (waits[0].revents & POLLNVAL) THROW_IO(EBADF);
  // poll also reports hang-up and error without being asked. The read then returns nothing or
  // fails, which leads to the exception below, while a false alarm (EAGAIN) counts as no data.
  const ssize_t now = ::read(fd, buffer, size);
  if (now > 0) return static_cast<std::size_t>(now);
  if (now < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  throw SerialException("device reports readiness to read but returned no data (device disconnected?)");
}

// Copies up to `size` buffered bytes and moves the position on: with 10 pending and room for 4,
// the position advances by 4 and 6 remain. `rx_position` must not be past the end of the buffer.
// Once all is taken both are reset, so "empty" has a single form.
std::size_t Serial::SerialImpl::take_pending(std::uint8_t* buffer, std::size_t size) {
  const std::size_t pending = rx_buffer.size() - static_cast<std::size_t>(rx_position);
  const std::size_t count = std::min(size, pending);
  std::memcpy(buffer, rx_buffer.data() + rx_position, count);
  rx_position += count;
  if (rx_position == rx_buffer.size()) {
    rx_buffer.clear();
    rx_position = 0;
  }
  return count;
}

std::size_t Serial::SerialImpl::read_some_usbfs(std::uint8_t* buffer, std::size_t size,
                                                std::uint32_t wait_ms) {
  // Buffered bytes are returned without a transfer, even if they fill only part of the request.
  if (rx_position < rx_buffer.size()) return take_pending(buffer, size);
  // usbfs reads a timeout of 0 as "no limit": the shortest bounded wait is 1 ms.
  const auto wait = std::clamp<std::int64_t>(wait_ms, 1, kBulkInTimeoutMs);
  // One transfer at most, so a wait of 3,000 ms may come back with 0 after about 1,000; callers
  // wanting longer call again.
  if (!fill_rx_buffer(static_cast<std::uint32_t>(wait))) return 0;
  return take_pending(buffer, size);
}

}  // namespace serial
