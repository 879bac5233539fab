// Serial port facade: blocking reads and writes bounded by per-call deadlines,
// over a terminal device opened by path or a USB CDC-ACM device driven through
// an already-open usbfs descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "serial/serial_errors.h"

namespace serial {

enum bytesize_t : std::int32_t { fivebits = 5, sixbits = 6, sevenbits = 7, eightbits = 8 };
enum parity_t : std::int32_t {
  parity_none = 0, parity_odd = 1, parity_even = 2, parity_mark = 3, parity_space = 4
};
enum stopbits_t : std::int32_t {
  stopbits_one = 1, stopbits_two = 2, stopbits_one_point_five = 3
};
enum flowcontrol_t : std::int32_t {
  flowcontrol_none = 0, flowcontrol_software = 1, flowcontrol_hardware = 2
};

// All fields in milliseconds. A read of n bytes must finish within
// read_constant_ms + read_per_byte_ms * n (formed in 32 bits), likewise writes.
struct Timeout {
  static constexpr std::uint32_t max() { return 0xFFFFFFFFu; }

  std::uint32_t inter_byte_ms = 0;
  std::uint32_t read_constant_ms = 0;
  std::uint32_t read_per_byte_ms = 0;
  std::uint32_t write_constant_ms = 0;
  std::uint32_t write_per_byte_ms = 0;
};

// Receives the pieces of a drain, each straight from the port's input buffer
// and valid only during the call. The port's read lock is held meanwhile: the
// sink must not call the port's reads.
using DrainSink = std::function<void(std::span<const std::uint8_t>)>;

// Reads are served from the port's read-ahead buffer: one receive (a read()
// of a terminal, a bulk transfer on USB) takes everything that has arrived,
// and reads, lines and drains take their bytes from it. The deadlines are
// those of the calls, whatever the buffer holds.
class Serial {
 public:
  class SerialImpl;

  // Opens the port at once unless `port` is empty.
  Serial(const std::string& port, std::uint32_t baudrate, Timeout timeout,
         bytesize_t bytesize = eightbits, parity_t parity = parity_none,
         stopbits_t stopbits = stopbits_one, flowcontrol_t flowcontrol = flowcontrol_none);
  // USB mode: drives the CDC-ACM device behind an open usbfs descriptor, which
  // stays the caller's (never closed here).
  Serial(int fd, std::uint32_t baudrate, Timeout timeout);
  virtual ~Serial();

  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  void open();
  bool isOpen() const;
  void close();

  std::size_t available();
  bool waitReadable();
  void waitByteTimes(std::size_t count);

  std::size_t read(std::uint8_t* buffer, std::size_t size);
  std::size_t read(std::vector<std::uint8_t>& buffer, std::size_t size = 1);
  std::size_t read(std::string& buffer, std::size_t size = 1);
  std::string read(std::size_t size = 1);

  // Whatever has arrived, up to `size` bytes: never waits for more once any
  // byte came, and waits at most `wait_ms` for the first one (0: not at all;
  // in USB mode one bulk transfer of at least 1 ms is made when nothing is
  // pending). On a terminal device the wait also ends when `wake_fd` (if not
  // -1) becomes readable; it is not read here. 0 when nothing came. A device
  // that reports input but delivers none raises the disconnected error of
  // read().
  std::size_t readSome(std::uint8_t* buffer, std::size_t size, std::uint32_t wait_ms,
                       int wake_fd = -1);

  // Takes everything the port holds, the way a lossless reader empties it:
  // hands each piece to `sink` as it is received and receives again at once,
  // until a receive finds nothing or at least `most` bytes were handed over.
  // A receive that finds the port empty is marked by an empty piece (so the
  // sink can tell when the port was seen empty: just before that receive,
  // which starts as the previous piece's call returns, or as drain() is
  // called). When nothing is pending or arrived, it then waits up to
  // `wait_ms` for input (as readSome: `wake_fd` ends a terminal's wait; USB
  // makes one transfer of at least 1 ms). Returns the count handed over; 0
  // when nothing came. Bytes left pending by reads go first. Errors as
  // read(); the sink's propagate.
  std::size_t drain(std::size_t most, std::uint32_t wait_ms, const DrainSink& sink, int wake_fd = -1);

  std::size_t readline(std::string& buffer, std::size_t size = 65536, std::string eol = "\n");
  std::string readline(std::size_t size = 65536, std::string eol = "\n");
  std::vector<std::string> readlines(std::size_t size = 65536, std::string eol = "\n");

  std::size_t write(const std::uint8_t* data, std::size_t size);
  std::size_t write(const std::vector<std::uint8_t>& data);
  std::size_t write(const std::string& data);

  // Unlocked backend access, for callers that hold no facade operation.
  std::size_t read_(std::uint8_t* buffer, std::size_t size);
  std::size_t write_(const std::uint8_t* data, std::size_t length);

  void setPort(const std::string& port);
  std::string getPort() const;

  void setTimeout(const Timeout& timeout);
  void setTimeout(std::uint32_t inter_byte_ms, std::uint32_t read_constant_ms,
                  std::uint32_t read_per_byte_ms, std::uint32_t write_constant_ms,
                  std::uint32_t write_per_byte_ms);
  Timeout getTimeout() const;

  void setBaudrate(std::uint32_t baudrate);
  std::uint32_t getBaudrate() const;
  void setBytesize(bytesize_t bytesize);
  bytesize_t getBytesize() const;
  void setParity(parity_t parity);
  parity_t getParity() const;
  void setStopbits(stopbits_t stopbits);
  stopbits_t getStopbits() const;
  void setFlowcontrol(flowcontrol_t flowcontrol);
  flowcontrol_t getFlowcontrol() const;

  void flush();
  void flushInput();
  void flushOutput();

  // Modem control lines and break.
  void sendBreak(int duration);
  void setBreak(bool level = true);
  void setRTS(bool level = true);
  void setDTR(bool level = true);
  bool waitForChange();
  bool getCTS();
  bool getDSR();
  bool getRI();
  bool getCD();

 private:
  std::unique_ptr<SerialImpl> pimpl_;
};

}  // namespace serial
