/*
 * Implements the descriptor waits and terminal requests that the device kinds share. Both public
 * waits go through one helper that picks select or poll, and then turn its count, its ready flag
 * and errno into a result or an exception. The Device methods issue ioctl requests on fd_, the
 * descriptor held by the base class.
 */
#include "serial/device.h"

#include <asm/termbits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "serial/io_error.h"

namespace serial {
namespace {

// Readiness of `fd` within `wait`. select() is the primary wait; descriptors
// beyond FD_SETSIZE cannot go into an fd_set without corrupting memory, so
// they are polled instead with the same outcome (poll reports hang-up and
// error as select reports readiness). Returns the select-style count;
// `ready` tells whether fd was reported.
int wait_descriptor(int fd, bool for_write, const timespec& wait, bool& ready) {
  // Cleared first, so a timeout or an error never leaves an earlier true behind.
  ready = false;
  // A negative fd also goes to the poll branch, since FD_SET cannot take it; poll ignores such
  // entries, so the wait ends as a timeout.
  if (fd >= 0 && fd < FD_SETSIZE) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // The first argument is the highest descriptor plus one, so fd 5 passes 6.
    const int r = for_write ? pselect(fd + 1, nullptr, &set, nullptr, &wait, nullptr)
                            : pselect(fd + 1, &set, nullptr, nullptr, &wait, nullptr);
    if (r > 0) ready = FD_ISSET(fd, &set);
    return r;
  }
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  const int r = ppoll(&p, 1, &wait, nullptr);
  if (r > 0) {
    // poll counts a descriptor that is not open as an event, where select fails with EBADF; this
    // makes both branches report the same error.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    ready = (p.revents & (for_write ? (POLLOUT | POLLERR | POLLHUP) : (POLLIN | POLLERR | POLLHUP))) != 0;
  }
  return r;
}

[[noreturn]] void throw_request_failed(const char* prefix) {
  // Saved first, because building the message can itself change errno.
  const int error = errno;
  throw SerialException(prefix + std::to_string(error) + " " + system_text(error));
}

}  // namespace

void check_line_settings(const LineSettings& line) {
  // Range checks also catch values cast from plain integers that match no enumerator.
  if (line.bytesize < fivebits || line.bytesize > eightbits) throw std::invalid_argument("invalid char len");
  if (line.stopbits < stopbits_one || line.stopbits > stopbits_one_point_five) {
    throw std::invalid_argument("invalid stop bit");
  }
  if (line.parity < parity_none || line.parity > parity_space) throw std::invalid_argument("invalid parity");
}

bool wait_readable_fd(int fd, std::uint32_t ms) {
  bool ready = false;
  const int r = wait_descriptor(fd, false, timespec_from_ms(ms), ready);
  if (r < 0) {
    // A signal looks like a timeout here, possibly before ms has passed, so a caller with a
    // deadline must check the time itself.
    if (errno == EINTR) return false;
    SERIAL_THROW_IO(errno);
  }
  if (r == 0) return false;
  if (!ready) SERIAL_THROW_IO("select reports ready to read, but our fd isn't in the list, this shouldn't happen!");
  return true;
}

bool wait_writable_fd(int fd, std::uint32_t ms, bool& interrupted) {
  interrupted = false;
  bool ready = false;
  const int r = wait_descriptor(fd, true, timespec_from_ms(ms), ready);
  if (r < 0) {
    // Also returns false, so only the flag tells a signal from a timeout.
    if (errno == EINTR) {
      interrupted = true;
      return false;
    }
    SERIAL_THROW_IO(errno);
  }
  if (r == 0) return false;
  if (!ready) SERIAL_THROW_IO("select reports ready to write, but our fd isn't in the list, this shouldn't happen!");
  return true;
}

void Device::send_break(int duration) { ioctl(fd_, TCSBRKP, duration / 4); }

void Device::set_break(bool level) {
  if (level) {
    if (ioctl(fd_, TIOCSBRK) == -1) throw_request_failed("setBreak failed on a call to ioctl(TIOCSBRK): ");
  } else {
    if (ioctl(fd_, TIOCCBRK) == -1) throw_request_failed("setBreak failed on a call to ioctl(TIOCCBRK): ");
  }
}

bool Device::wait_for_change() {
  const unsigned long lines = TIOCM_CD | TIOCM_DSR | TIOCM_RI | TIOCM_CTS;
  // The request has no timeout: it sleeps until one of these four lines changes, and a signal that
  // interrupts it ends in the exception.
  if (ioctl(fd_, TIOCMIWAIT, lines) == -1) {
    throw_request_failed("waitForChange failed on a call to ioctl(TIOCMIWAIT): ");
  }
  return true;
}

bool Device::modem_status(const char* prefix, int bit) {
  int status = 0;
  if (ioctl(fd_, TIOCMGET, &status) == -1) throw_request_failed(prefix);
  // Tests one line of the mask: status 0x120 (DSR and CTS) with bit 0x020 (CTS) gives true.
  return (status & bit) != 0;
}

}  // namespace serial
