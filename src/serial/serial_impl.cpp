/*
 * Holds what terminal and USB ports share and drives the one device chosen by the constructor.
 * Reads empty the read-ahead buffer first and turn to the device only for what is lacking.
 * Settings are recorded in `line` at once but reach the device only while the port is open; open()
 * applies what was recorded before. read(), drain(), write() and the flushes rely on the caller's
 * locks, while available() and waitReadable() lock for themselves.
 */
#include "serial/serial_impl.h"

#include <sys/ioctl.h>
#include <sys/select.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "serial/io_error.h"
#include "serial/terminal_device.h"
#include "serial/usbfs_device.h"

namespace serial {
namespace {

// The read lock inside the common layer, for the calls that the facade
// makes without one.
class HeldMutex {
 public:
  explicit HeldMutex(pthread_mutex_t& mutex) : mutex_(mutex) {
    if (const int r = pthread_mutex_lock(&mutex_); r != 0) SERIAL_THROW_IO(r);
  }
  ~HeldMutex() { pthread_mutex_unlock(&mutex_); }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

// ---------------------------------------------------------------- lifetime

Serial::SerialImpl::SerialImpl(const std::string& port, std::uint64_t baudrate, bytesize_t bytesize,
                               parity_t parity, stopbits_t stopbits, flowcontrol_t flowcontrol)
    : port_name(port), line{baudrate, bytesize, parity, stopbits, flowcontrol} {
  device = std::make_unique<TerminalDevice>(port_name);
  init_mutexes();
  if (!port_name.empty()) open_or_release();
}

// Only the baud rate is given; the rest keep the defaults of LineSettings: 8 data bits, no parity,
// one stop bit, no flow control.
Serial::SerialImpl::SerialImpl(int fd, std::uint64_t baudrate) : line{baudrate} {
  device = std::make_unique<UsbfsDevice>(fd);
  init_mutexes();
  open_or_release();
}

// No other call may still be running: destroying a mutex that is held is undefined.
Serial::SerialImpl::~SerialImpl() {
  close();
  destroy_mutexes();
}

void Serial::SerialImpl::init_mutexes() {
  if (const int r = pthread_mutex_init(&read_mutex, nullptr); r != 0) SERIAL_THROW_IO(r);
  if (const int r = pthread_mutex_init(&write_mutex, nullptr); r != 0) {
    // The destructor does not run when a constructor throws, so the first mutex is destroyed here.
    pthread_mutex_destroy(&read_mutex);
    SERIAL_THROW_IO(r);
  }
}

void Serial::SerialImpl::destroy_mutexes() {
  pthread_mutex_destroy(&read_mutex);
  pthread_mutex_destroy(&write_mutex);
}

// For constructors only: when one throws, the destructor is skipped, so its work is done here
// before the error goes on.
void Serial::SerialImpl::open_or_release() {
  try {
    open();
  } catch (...) {
    close();
    destroy_mutexes();
    throw;
  }
}

void Serial::SerialImpl::open() {
  if (is_open) throw SerialException("Serial port already open.");
  check_line_settings(line);
  device->open(line);
  // close() leaves the buffer alone, so bytes of an earlier session are dropped here. `is_open` is
  // set last, so a failure before it leaves the port closed.
  input.clear();
  is_open = true;
}

void Serial::SerialImpl::close() {
  if (!is_open) return;
  // Cleared first, so the port counts as closed even if the device throws, and a second close()
  // does nothing.
  is_open = false;
  device->close();
}

void Serial::SerialImpl::check_open(const char* description) const {
  if (!is_open) throw PortNotOpenedException(description);
}

// ---------------------------------------------------------------- reading

std::size_t Serial::SerialImpl::available() {
  if (!is_open) return 0;
  HeldMutex lock(read_mutex);
  return device->available(input);
}

bool Serial::SerialImpl::waitReadable(std::uint32_t ms) {
  HeldMutex lock(read_mutex);
  if (input.pending() != 0) return true;
  return device->wait_readable(input, ms);
}

void Serial::SerialImpl::waitByteTimes(std::size_t count) {
  // Count times nanoseconds per byte: 20 bytes at 100,000 ns each wait 2 ms. With no descriptors
  // pselect() only sleeps, and a signal can end it early.
  const timespec wait{0, static_cast<long>(static_cast<std::uint32_t>(count) * device->byte_time_ns())};
  pselect(0, nullptr, nullptr, nullptr, &wait, nullptr);
}

std::size_t Serial::SerialImpl::read(std::uint8_t* buffer, std::size_t size) {
  check_open("Serial::read");
  if (size == 0) return 0;
  const std::size_t total = input.take(buffer, size);
  if (total == size) return size;
  // Only a read that has to receive looks at the clock: taking what was
  // pending costs no time worth counting against its deadline.
  const MillisecondTimer deadline(timeout.read_constant_ms +
                                  timeout.read_per_byte_ms * static_cast<std::uint32_t>(size));
  // The buffer is empty here, so the device is asked for just what is lacking. A read of 10 with 4
  // pending asks for 6; if 20 arrive, 6 are taken and 14 stay pending. The deadline still counts
  // all 10 bytes: 50 ms constant and 2 ms per byte give 70 ms.
  device->fill(input, size - total, size, timeout, deadline);
  return total + input.take(buffer + total, size - total);
}

std::size_t Serial::SerialImpl::take_through(std::uint8_t* out, std::size_t size, std::uint8_t terminator,
                                             bool& ended) {
  const auto pending = input.peek();
  std::size_t count = std::min(size, pending.size());
  // Looks only within `size`: for "ab\ncd" and a size of 2, no terminator is found, "ab" is taken
  // and `ended` is false.
  const void* feed = count == 0 ? nullptr : std::memchr(pending.data(), terminator, count);
  ended = feed != nullptr;
  if (ended) count = static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - pending.data()) + 1;
  return input.take(out, count);
}

std::size_t Serial::SerialImpl::readSome(std::uint8_t* buffer, std::size_t size, std::uint32_t wait_ms,
                                         int wake_fd) {
  check_open("Serial::read");
  if (size == 0) return 0;
  if (input.pending() == 0) device->receive(input, wait_ms, wake_fd);
  return input.take(buffer, size);
}

std::size_t Serial::SerialImpl::drain(std::size_t most, std::uint32_t wait_ms, int wake_fd,
                                      const DrainSink& sink) {
  check_open("Serial::read");
  // The first receive does not wait, so the sink learns that the port was empty before the waiting
  // one starts.
  if (input.pending() == 0 && device->receive(input, 0, -1) == 0) {
    sink({});
    if (wait_ms == 0 || device->receive(input, wait_ms, wake_fd) == 0) return 0;
  }
  std::size_t total = 0;
  for (;;) {
    const auto piece = input.peek();
    total += piece.size();
    sink(piece);
    // Comes after the sink: the piece points into the buffer, and if the sink throws, it stays
    // pending for the next read.
    input.consume(piece.size());
    // `most` is a threshold, not a cap, as pieces are handed over whole: with 100, pieces of 60
    // and 70 return 130. No empty piece follows, as the port was not seen empty.
    if (total >= most) return total;
    if (device->receive(input, 0, -1) == 0) {
      sink({});
      return total;
    }
  }
}

std::size_t Serial::SerialImpl::write(const std::uint8_t* data, std::size_t length) {
  check_open("Serial::write");
  return device->write(data, length, timeout);
}

// ---------------------------------------------------------------- settings

void Serial::SerialImpl::apply_settings() {
  if (!is_open) return;
  check_line_settings(line);
  device->configure(line);
}

void Serial::SerialImpl::setBaudrate(std::uint64_t value) {
  line.baudrate = value;
  apply_settings();
}

void Serial::SerialImpl::setBytesize(bytesize_t value) {
  line.bytesize = value;
  apply_settings();
}

void Serial::SerialImpl::setParity(parity_t value) {
  line.parity = value;
  apply_settings();
}

void Serial::SerialImpl::setStopbits(stopbits_t value) {
  line.stopbits = value;
  apply_settings();
}

void Serial::SerialImpl::setFlowcontrol(flowcontrol_t value) {
  line.flowcontrol = value;
  if (!is_open) return;
  check_line_settings(line);
  device->configure_flow_control(line);
}

// ---------------------------------------------------------------- flushing

void Serial::SerialImpl::flush() {
  check_open("Serial::flush");
  if (device->flush()) input.clear();
}

void Serial::SerialImpl::flushInput() {
  check_open("Serial::flushInput");
  // Both places are emptied, or bytes already received would still reach the next read.
  input.clear();
  device->discard_input();
}

void Serial::SerialImpl::flushOutput() {
  check_open("Serial::flushOutput");
  device->discard_output();
}

// ---------------------------------------------------------------- locks

void Serial::SerialImpl::readLock() {
  // pthread calls return the error number and do not set errno, so `r` itself goes into the
  // exception.
  if (const int r = pthread_mutex_lock(&read_mutex); r != 0) SERIAL_THROW_IO(r);
}
void Serial::SerialImpl::readUnlock() {
  if (const int r = pthread_mutex_unlock(&read_mutex); r != 0) SERIAL_THROW_IO(r);
}
void Serial::SerialImpl::writeLock() {
  if (const int r = pthread_mutex_lock(&write_mutex); r != 0) SERIAL_THROW_IO(r);
}
void Serial::SerialImpl::writeUnlock() {
  if (const int r = pthread_mutex_unlock(&write_mutex); r != 0) SERIAL_THROW_IO(r);
}

// ---------------------------------------------------------------- modem lines

void Serial::SerialImpl::sendBreak(int duration) {
  check_open("Serial::sendBreak");
  device->send_break(duration);
}

void Serial::SerialImpl::setBreak(bool level) {
  check_open("Serial::setBreak");
  device->set_break(level);
}

void Serial::SerialImpl::setRTS(bool level) {
  check_open("Serial::setRTS");
  device->set_rts(level);
}

void Serial::SerialImpl::setDTR(bool level) {
  check_open("Serial::setDTR");
  device->set_dtr(level);
}

bool Serial::SerialImpl::getCTS() {
  check_open("Serial::getCTS");
  // The four input-line getters differ only in the bit they ask for and in the texts they pass for
  // errors.
  return device->modem_status("getCTS failed on a call to ioctl(TIOCMGET): ", TIOCM_CTS);
}

bool Serial::SerialImpl::getDSR() {
  check_open("Serial::getDSR");
  return device->modem_status("getDSR failed on a call to ioctl(TIOCMGET): ", TIOCM_DSR);
}

bool Serial::SerialImpl::getRI() {
  check_open("Serial::getRI");
  return device->modem_status("getRI failed on a call to ioctl(TIOCMGET): ", TIOCM_RI);
}

bool Serial::SerialImpl::getCD() {
  check_open("Serial::getCD");
  return device->modem_status("getCD failed on a call to ioctl(TIOCMGET): ", TIOCM_CD);
}

}  // namespace serial
