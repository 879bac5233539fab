// The common layer of serial::Serial: the port's settings (checked here,
// once, before a device sees them), its deadlines, its two locks and its
// read-ahead buffer, over one Device (device.h) of the kind fixed at
// construction.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "serial/device.h"
#include "serial/input_buffer.h"
#include "serial/serial.h"

namespace serial {

class Serial::SerialImpl {
 public:
  // A terminal device by path (opened at once unless the path is empty).
  SerialImpl(const std::string& port, std::uint64_t baudrate, bytesize_t bytesize, parity_t parity,
             stopbits_t stopbits, flowcontrol_t flowcontrol);
  // A USB CDC-ACM device behind `fd` (opened at once; the descriptor stays
  // the caller's), 8 data bits, no parity, one stop bit.
  SerialImpl(int fd, std::uint64_t baudrate);
  virtual ~SerialImpl();

  SerialImpl(const SerialImpl&) = delete;
  SerialImpl& operator=(const SerialImpl&) = delete;

  void open();
  void close();
  bool isOpen() const { return is_open; }
  // Pending bytes plus those waiting in the device (a USB port: always 0).
  std::size_t available();
  bool waitReadable(std::uint32_t ms);
  void waitByteTimes(std::size_t count);
  // Callers hold the read lock from here on.
  std::size_t read(std::uint8_t* buffer, std::size_t size);
  std::size_t readSome(std::uint8_t* buffer, std::size_t size, std::uint32_t wait_ms, int wake_fd);
  std::size_t drain(std::size_t most, std::uint32_t wait_ms, int wake_fd, const DrainSink& sink);
  // One byte with its own deadline; false when none came.
  bool read_byte(std::uint8_t& byte) {
    if (is_open && input.pending() != 0) return input.take(&byte, 1) == 1;
    return read(&byte, 1) == 1;
  }
  // Moves pending bytes to `out`, at most `size`, up to and including the
  // first `terminator`; `ended` tells whether it came. Receives nothing.
  std::size_t take_through(std::uint8_t* out, std::size_t size, std::uint8_t terminator, bool& ended);
  std::size_t write(const std::uint8_t* data, std::size_t length);

  void setPort(const std::string& port) { port_name = port; }
  std::string getPort() const { return port_name; }
  void setTimeout(const Timeout& value) { timeout = value; }
  Timeout getTimeout() const { return timeout; }
  // The setters store the value and apply all settings to an open port.
  void setBaudrate(std::uint64_t baudrate);
  std::uint64_t getBaudrate() const { return line.baudrate; }
  void setBytesize(bytesize_t bytesize);
  bytesize_t getBytesize() const { return line.bytesize; }
  void setParity(parity_t parity);
  parity_t getParity() const { return line.parity; }
  void setStopbits(stopbits_t stopbits);
  stopbits_t getStopbits() const { return line.stopbits; }
  void setFlowcontrol(flowcontrol_t flowcontrol);
  flowcontrol_t getFlowcontrol() const { return line.flowcontrol; }

  void flush();
  void flushInput();
  void flushOutput();

  void sendBreak(int duration);
  void setBreak(bool level);
  void setRTS(bool level);
  void setDTR(bool level);
  bool waitForChange() { return device->wait_for_change(); }
  bool getCTS();
  bool getDSR();
  bool getRI();
  bool getCD();

  // The device behind the port, for inspection.
  const Device& backend() const { return *device; }

  void readLock();
  void readUnlock();
  void writeLock();
  void writeUnlock();

 private:
  void init_mutexes();
  void destroy_mutexes();
  // Opens at construction; on failure releases what the constructor made,
  // since no destructor will run.
  void open_or_release();
  void apply_settings();
  void check_open(const char* description) const;

  std::string port_name;
  std::unique_ptr<Device> device;
  LineSettings line;
  Timeout timeout{};
  bool is_open = false;
  InputBuffer input;
  pthread_mutex_t read_mutex;
  pthread_mutex_t write_mutex;
};

}  // namespace serial
