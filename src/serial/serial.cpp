/*
 * Forwards the public port calls to the backend in `pimpl_` and adds what the backend leaves to
 * its caller: the locks around reads, writes and flushes, growing the caller's containers, and
 * cutting input into lines. The read and write locks are separate, so a blocked read does not hold
 * up a write. They do not nest, so a method that holds one works on the backend and not through
 * another locking method. Settings, modem lines and the underscore calls pass through with no lock
 * taken here.
 */
#include "serial/serial.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "serial/serial_impl.h"

namespace serial {
namespace {

// Holds the backend's read or write lock for one facade operation. Releasing
// cannot report from a destructor; a default mutex does not fail to unlock.
class ScopedReadLock {
 public:
  // When readLock() throws, the object was never built, so the destructor does not run and no
  // unlock follows a failed lock.
  explicit ScopedReadLock(Serial::SerialImpl& impl) : impl_(impl) { impl_.readLock(); }
  ~ScopedReadLock() {
    try {
      impl_.readUnlock();
    } catch (...) {
    }
  }
  ScopedReadLock(const ScopedReadLock&) = delete;
  ScopedReadLock& operator=(const ScopedReadLock&) = delete;

 private:
  Serial::SerialImpl& impl_;
};

class ScopedWriteLock {
 public:
  explicit ScopedWriteLock(Serial::SerialImpl& impl) : impl_(impl) { impl_.writeLock(); }
  ~ScopedWriteLock() {
    try {
      impl_.writeUnlock();
    } catch (...) {
    }
  }
  ScopedWriteLock(const ScopedWriteLock&) = delete;
  ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

 private:
  Serial::SerialImpl& impl_;
};

// Reads straight into the end of `out`; any error becomes a runtime error
// with the same text, and `out` keeps what it held.
template <typename Out>
std::size_t read_appending(Serial::SerialImpl& impl, Out& out, std::size_t size) {
  const std::size_t before = out.size();
  out.resize(before + size);
  std::size_t count = 0;
  try {
    count = impl.read(reinterpret_cast<std::uint8_t*>(out.data()) + before, size);
  } catch (const std::exception& e) {
    out.resize(before);
    throw std::runtime_error(e.what());
  } catch (...) {
    out.resize(before);
    throw;
  }
  // Cuts off the part that was not filled: with 3 bytes held, a size of 10 and 4 received, `out`
  // grows to 13 and ends at 7.
  out.resize(before + count);
  return count;
}

// Needs `count` to be at least the length of `eol`, or the comparison would start before the
// bytes; the callers skip shorter counts. An empty `eol` matches at once, so each byte then ends a
// line.
bool ends_with(const std::uint8_t* bytes, std::size_t count, const std::string& eol) {
  return std::memcmp(bytes + count - eol.size(), eol.data(), eol.size()) == 0;
}

}  // namespace

Serial::Serial(const std::string& port, std::uint32_t baudrate, Timeout timeout, bytesize_t bytesize,
               parity_t parity, stopbits_t stopbits, flowcontrol_t flowcontrol)
    : pimpl_(std::make_unique<SerialImpl>(port, baudrate, bytesize, parity, stopbits, flowcontrol)) {
  pimpl_->setTimeout(timeout);
}

Serial::Serial(int fd, std::uint32_t baudrate, Timeout timeout)
    : pimpl_(std::make_unique<SerialImpl>(fd, baudrate)) {
  pimpl_->setTimeout(timeout);
}

// Defined here, where SerialImpl is a complete type, as unique_ptr needs that to delete it.
// Deleting it closes the port.
Serial::~Serial() = default;

void Serial::open() { pimpl_->open(); }
bool Serial::isOpen() const { return pimpl_->isOpen(); }
void Serial::close() { pimpl_->close(); }
std::size_t Serial::available() { return pimpl_->available(); }
// No byte count is known here, so only the constant part of the read timeout applies. The backend
// takes the read lock itself; taking it here too would deadlock.
bool Serial::waitReadable() { return pimpl_->waitReadable(pimpl_->getTimeout().read_constant_ms); }
void Serial::waitByteTimes(std::size_t count) { pimpl_->waitByteTimes(count); }

std::size_t Serial::read_(std::uint8_t* buffer, std::size_t size) { return pimpl_->read(buffer, size); }
std::size_t Serial::write_(const std::uint8_t* data, std::size_t length) {
  return pimpl_->write(data, length);
}

std::size_t Serial::read(std::uint8_t* buffer, std::size_t size) {
  ScopedReadLock lock(*pimpl_);
  return pimpl_->read(buffer, size);
}

std::size_t Serial::readSome(std::uint8_t* buffer, std::size_t size, std::uint32_t wait_ms,
                             int wake_fd) {
  ScopedReadLock lock(*pimpl_);
  return pimpl_->readSome(buffer, size, wait_ms, wake_fd);
}

std::size_t Serial::drain(std::size_t most, std::uint32_t wait_ms, const DrainSink& sink, int wake_fd) {
  ScopedReadLock lock(*pimpl_);
  return pimpl_->drain(most, wait_ms, wake_fd, sink);
}

std::size_t Serial::read(std::vector<std::uint8_t>& buffer, std::size_t size) {
  ScopedReadLock lock(*pimpl_);
  return read_appending(*pimpl_, buffer, size);
}

std::size_t Serial::read(std::string& buffer, std::size_t size) {
  ScopedReadLock lock(*pimpl_);
  return read_appending(*pimpl_, buffer, size);
}

std::string Serial::read(std::size_t size) {
  std::string buffer;
  // This overload takes the read lock; taking it here as well would block the thread on itself.
  read(buffer, size);
  return buffer;
}

// Collects the line in a scratch area and appends it once at the end, so `buffer` is unchanged
// when a read throws. Ends at `eol`, which is kept in the text, at `size` bytes, or when a byte
// does not come in time; what came by then is still returned.
std::size_t Serial::readline(std::string& buffer, std::size_t size, std::string eol) {
  ScopedReadLock lock(*pimpl_);
  // No room for even one byte: nothing to read into.
  if (size == 0) return 0;
  // Checked here because take_through() hands out pending bytes without asking whether the port is
  // open.
  if (!pimpl_->isOpen()) throw PortNotOpenedException("Serial::read");
  // Plain new leaves the area unset, which spares zeroing 65,536 bytes for each line at the
  // default size.
  std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[size]);
  const std::size_t e = eol.size();
  std::size_t count = 0;
  for (;;) {
    if (e == 1) {
      // What is pending, up to the end of the line, without a byte-by-byte loop.
      bool ended = false;
      // With "ab\ncd" pending and "\n" as `eol`, this takes "ab\n" and leaves "cd" for the next
      // read.
      count += pimpl_->take_through(area.get() + count, size - count, static_cast<std::uint8_t>(eol[0]), ended);
      if (ended || count == size) break;
    }
    // The next byte, with its own deadline.
    if (!pimpl_->read_byte(area[count])) break;
    ++count;
    // Fewer bytes than the terminator has cannot end with it: with "\r\n" the first byte alone is
    // not compared.
    if (count < e) {
      if (count >= size) break;
      continue;
    }
    if (ends_with(area.get(), count, eol)) break;
    if (count == size) break;
  }
  buffer.append(reinterpret_cast<const char*>(area.get()), count);
  return count;
}

std::string Serial::readline(std::size_t size, std::string eol) {
  std::string buffer;
  readline(buffer, size, std::move(eol));
  return buffer;
}

// `size` bounds all lines together, since they share one area. Input "a\nb\nc" followed by silence
// gives "a\n", "b\n" and "c".
std::vector<std::string> Serial::readlines(std::size_t size, std::string eol) {
  ScopedReadLock lock(*pimpl_);
  std::vector<std::string> lines;
  if (size == 0) return lines;
  std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[size]);
  const char* text = reinterpret_cast<const char*>(area.get());
  const std::size_t e = eol.size();
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    if (!pimpl_->read_byte(area[count])) {
      if (count > start) lines.emplace_back(text + start, count - start);
      break;
    }
    ++count;
    if (count < e) {
      if (count >= size) break;
      continue;
    }
    if (ends_with(area.get(), count, eol)) {
      lines.emplace_back(text + start, count - start);
      start = count;
    }
    if (count == size) {
      // Nothing is added when the last line ended exactly at `size`, since `start` then equals
      // `count`.
      if (count > start) lines.emplace_back(text + start, count - start);
      break;
    }
  }
  return lines;
}

std::size_t Serial::write(const std::uint8_t* data, std::size_t size) {
  ScopedWriteLock lock(*pimpl_);
  return pimpl_->write(data, size);
}

std::size_t Serial::write(const std::vector<std::uint8_t>& data) {
  ScopedWriteLock lock(*pimpl_);
  return pimpl_->write(data.data(), data.size());
}

std::size_t Serial::write(const std::string& data) {
  ScopedWriteLock lock(*pimpl_);
  return pimpl_->write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// Both locks keep locked reads and writes away while the port changes. The order, read before
// write, is that of flush(); the reverse in one of them could deadlock two threads.
void Serial::setPort(const std::string& port) {
  ScopedReadLock read_lock(*pimpl_);
  ScopedWriteLock write_lock(*pimpl_);
  const bool was_open = pimpl_->isOpen();
  if (was_open) pimpl_->close();
  pimpl_->setPort(port);
  if (was_open) pimpl_->open();
}

std::string Serial::getPort() const { return pimpl_->getPort(); }

void Serial::setTimeout(const Timeout& timeout) { pimpl_->setTimeout(timeout); }
void Serial::setTimeout(std::uint32_t inter_byte_ms, std::uint32_t read_constant_ms,
                        std::uint32_t read_per_byte_ms, std::uint32_t write_constant_ms,
                        std::uint32_t write_per_byte_ms) {
  pimpl_->setTimeout(
      Timeout{inter_byte_ms, read_constant_ms, read_per_byte_ms, write_constant_ms, write_per_byte_ms});
}
Timeout Serial::getTimeout() const { return pimpl_->getTimeout(); }

void Serial::setBaudrate(std::uint32_t baudrate) { pimpl_->setBaudrate(baudrate); }
std::uint32_t Serial::getBaudrate() const { return static_cast<std::uint32_t>(pimpl_->getBaudrate()); }
void Serial::setBytesize(bytesize_t bytesize) { pimpl_->setBytesize(bytesize); }
bytesize_t Serial::getBytesize() const { return pimpl_->getBytesize(); }
void Serial::setParity(parity_t parity) { pimpl_->setParity(parity); }
parity_t Serial::getParity() const { return pimpl_->getParity(); }
void Serial::setStopbits(stopbits_t stopbits) { pimpl_->setStopbits(stopbits); }
stopbits_t Serial::getStopbits() const { return pimpl_->getStopbits(); }
void Serial::setFlowcontrol(flowcontrol_t flowcontrol) { pimpl_->setFlowcontrol(flowcontrol); }
flowcontrol_t Serial::getFlowcontrol() const { return pimpl_->getFlowcontrol(); }

void Serial::flush() {
  ScopedReadLock read_lock(*pimpl_);
  ScopedWriteLock write_lock(*pimpl_);
  pimpl_->flush();
}

void Serial::flushInput() {
  ScopedReadLock lock(*pimpl_);
  pimpl_->flushInput();
}

void Serial::flushOutput() {
  ScopedWriteLock lock(*pimpl_);
  pimpl_->flushOutput();
}

// From here on neither lock is taken, so a break can be sent or a line set while another thread
// waits in a read.
void Serial::sendBreak(int duration) { pimpl_->sendBreak(duration); }
void Serial::setBreak(bool level) { pimpl_->setBreak(level); }
void Serial::setRTS(bool level) { pimpl_->setRTS(level); }
void Serial::setDTR(bool level) { pimpl_->setDTR(level); }
bool Serial::waitForChange() { return pimpl_->waitForChange(); }
bool Serial::getCTS() { return pimpl_->getCTS(); }
bool Serial::getDSR() { return pimpl_->getDSR(); }
bool Serial::getRI() { return pimpl_->getRI(); }
bool Serial::getCD() { return pimpl_->getCD(); }

}  // namespace serial
