// A terminal device opened by path (a CDC-ACM tty node, a pseudo-terminal):
// non-blocking, raw, VMIN and VTIME 0, so a read returns at once with what
// the line discipline holds.
#pragma once

#include <sys/types.h>

#include <string>

#include "serial/device.h"

namespace serial {

class TerminalDevice final : public Device {
 public:
  // `port` is read at every open (the port may be renamed while closed).
  explicit TerminalDevice(const std::string& port) : port_(port) {}
  ~TerminalDevice() override;

  void open(const LineSettings& line) override;
  void close() override;
  void configure(const LineSettings& line) override;
  void configure_flow_control(const LineSettings& line) override { configure(line); }

  void fill(InputBuffer& input, std::size_t wanted, std::size_t request_size, const Timeout& timeout,
            const MillisecondTimer& deadline) override;
  std::size_t receive(InputBuffer& input, std::uint32_t wait_ms, int wake_fd) override;
  bool wait_readable(InputBuffer& input, std::uint32_t ms) override;
  std::size_t available(const InputBuffer& input) override { return input.pending() + queued(); }

  std::size_t write(const std::uint8_t* data, std::size_t length, const Timeout& timeout) override;

  // Waits until the output went out; input stays.
  bool flush() override;
  void discard_input() override;
  void discard_output() override;

  std::uint32_t byte_time_ns() const override { return byte_time_ns_; }

  void set_rts(bool level) override;
  void set_dtr(bool level) override;

 private:
  // Bytes in the line discipline's queue (FIONREAD).
  std::size_t queued();
  // One read() into `input`'s room; its result.
  ssize_t read_into(InputBuffer& input);
  // One read into `input`'s room without waiting; 0 when nothing is there.
  std::size_t read_now(InputBuffer& input);
  // One read after the device reported input: nothing read means it is
  // gone (for a block read, as the line's own error when it gives one).
  std::size_t read_ready(InputBuffer& input, bool block_read);
  void set_line(const char* set_prefix, const char* clear_prefix, int bit, bool level);

  const std::string& port_;
  std::uint32_t byte_time_ns_ = 0;
  bool drained_ = false;  // the last read emptied the line's queue
};

}  // namespace serial
