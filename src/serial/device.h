// The device kinds behind a serial port: one class per kind (a terminal
// device opened by path, a USB CDC-ACM device driven through usbfs), each
// behind this one narrow interface. The port's common layer (serial_impl.h)
// keeps the settings, the deadlines, the locks and the read-ahead buffer, and
// checks every setting before a device sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "serial/input_buffer.h"
#include "serial/millisecond_timer.h"
#include "serial/serial.h"

namespace serial {

struct LineSettings {
  std::uint64_t baudrate = 0;
  bytesize_t bytesize = eightbits;
  parity_t parity = parity_none;
  stopbits_t stopbits = stopbits_one;
  flowcontrol_t flowcontrol = flowcontrol_none;
};

// Raises the invalid-argument error of the first bad setting: data bits
// ("invalid char len"), then stop bits ("invalid stop bit"), then parity
// ("invalid parity").
void check_line_settings(const LineSettings& line);

class Device {
 public:
  virtual ~Device() = default;

  // Opens (or claims) the device and applies `line`; on failure it is left
  // closed with nothing held.
  virtual void open(const LineSettings& line) = 0;
  virtual void close() = 0;
  // Applies new settings to the open device.
  virtual void configure(const LineSettings& line) = 0;
  // Applies a new flow control (only a terminal has one).
  virtual void configure_flow_control(const LineSettings& line) = 0;

  // Receives into `input` until at least `wanted` bytes are pending there or
  // `deadline` passes (a read of `request_size` bytes is under way). A
  // device may receive more than wanted; what it received stays pending.
  virtual void fill(InputBuffer& input, std::size_t wanted, std::size_t request_size,
                    const Timeout& timeout, const MillisecondTimer& deadline) = 0;
  // One receive into `input`'s room: what has arrived, waiting at most
  // `wait_ms` for the first byte (a terminal: 0 does not wait, and `wake_fd`,
  // if not -1, ends the wait when readable; USB: one transfer of at least
  // 1 ms). Returns the count received, 0 when nothing came.
  virtual std::size_t receive(InputBuffer& input, std::uint32_t wait_ms, int wake_fd) = 0;
  // Waits up to `ms` until a read would deliver bytes; a device that can
  // only tell by receiving keeps what it received in `input`.
  virtual bool wait_readable(InputBuffer& input, std::uint32_t ms) = 0;
  // Bytes a read could take at once: those pending in `input` and those
  // waiting in the device.
  virtual std::size_t available(const InputBuffer& input) = 0;

  // Writes within the deadline of `timeout`; returns the count written.
  virtual std::size_t write(const std::uint8_t* data, std::size_t length, const Timeout& timeout) = 0;

  // flush(), flushInput(), flushOutput() of the port (the input buffer is
  // the common layer's). flush() returns true when it drops input, so that
  // what is pending goes too.
  virtual bool flush() = 0;
  virtual void discard_input() = 0;
  virtual void discard_output() = 0;

  // One character on the line, in nanoseconds.
  virtual std::uint32_t byte_time_ns() const = 0;

  // Output lines. A terminal sets each line on its own; CDC-ACM sends both.
  virtual void set_rts(bool level) = 0;
  virtual void set_dtr(bool level) = 0;

  // Terminal requests on the device's descriptor (which a USB descriptor
  // refuses): break, a wait for an input line to change, the input lines.
  void send_break(int duration);
  void set_break(bool level);
  bool wait_for_change();
  bool modem_status(const char* prefix, int bit);

 protected:
  int fd_ = -1;
};

// Waits up to `ms` for `fd` to be readable (select, or poll for descriptors
// beyond FD_SETSIZE). EINTR counts as no input.
bool wait_readable_fd(int fd, std::uint32_t ms);
// Readiness of `fd` for writing within `ms`; false on a timeout, true when
// ready; EINTR sets `interrupted`.
bool wait_writable_fd(int fd, std::uint32_t ms, bool& interrupted);

}  // namespace serial
