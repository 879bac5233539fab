// Backend of serial::Serial: a terminal device opened by path, or a USB
// CDC-ACM device driven through a caller's usbfs descriptor ("USB mode").
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "serial/serial.h"

namespace serial {

class Serial::SerialImpl {
 public:
  SerialImpl(const std::string& port, std::uint64_t baudrate, bytesize_t bytesize, parity_t parity,
             stopbits_t stopbits, flowcontrol_t flowcontrol);
  // USB mode on `fd`, 8 data bits, no parity, one stop bit; the descriptor
  // stays the caller's.
  SerialImpl(int fd, std::uint64_t baudrate);
  virtual ~SerialImpl();

  SerialImpl(const SerialImpl&) = delete;
  SerialImpl& operator=(const SerialImpl&) = delete;

  void open();
  void close();
  bool isOpen() const;
  std::size_t available();
  bool waitReadable(std::uint32_t ms);
  void waitByteTimes(std::size_t count);
  std::size_t read(std::uint8_t* buffer, std::size_t size);
  std::size_t readSome(std::uint8_t* buffer, std::size_t size, std::uint32_t wait_ms, int wake_fd);
  std::size_t write(const std::uint8_t* data, std::size_t length);

  void setPort(const std::string& port);
  std::string getPort() const;
  void setTimeout(const Timeout& timeout);
  Timeout getTimeout() const;
  void setBaudrate(std::uint64_t baudrate);
  std::uint64_t getBaudrate() const;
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

  void sendBreak(int duration);
  void setBreak(bool level);
  void setRTS(bool level);
  void setDTR(bool level);
  bool waitForChange();
  bool getCTS();
  bool getDSR();
  bool getRI();
  bool getCD();

  void readLock();
  void readUnlock();
  void writeLock();
  void writeUnlock();

  void reconfigurePort();

  // USB mode.
  bool find_cdc_endpoints_();
  void claim_usbfs_interface_(int interface_number, bool& claimed, bool& detached);
  void open_usbfs_();
  void set_line_coding_(std::uint64_t rate, stopbits_t stop, parity_t par, bytesize_t size);
  void set_control_line_state_(bool dtr, bool rts);
  std::size_t read_usbfs_(std::uint8_t* buffer, std::size_t size);
  std::size_t write_usbfs_(const std::uint8_t* data, std::size_t length);
  void flush_input_usbfs_();

  std::string port_name;
  int fd;
  bool usb_mode;
  int data_interface = -1;
  int control_interface = -1;
  std::uint8_t bulk_in_endpoint = 0;
  std::uint8_t bulk_out_endpoint = 0;
  int bulk_in_packet_size = 64;
  bool data_claimed = false;
  bool control_claimed = false;
  bool data_driver_detached = false;
  bool control_driver_detached = false;
  bool dtr_level = true;
  bool rts_level = true;
  std::vector<std::uint8_t> rx_buffer;
  std::uint64_t rx_position = 0;
  bool is_open = false;
  bool xon_xoff = false;
  bool rts_cts = false;
  Timeout timeout{};
  std::uint64_t baudrate;
  std::uint32_t byte_time_ns = 0;
  parity_t parity;
  bytesize_t bytesize;
  stopbits_t stopbits;
  flowcontrol_t flowcontrol;
  pthread_mutex_t read_mutex;
  pthread_mutex_t write_mutex;

 private:
  void init_mutexes();
  void destroy_mutexes();
  // Opens at construction; on failure undoes what the open did (descriptor,
  // claimed interfaces) since no destructor will run.
  void open_or_release();
  std::size_t read_terminal(std::uint8_t* buffer, std::size_t size);
  std::size_t read_some_terminal(std::uint8_t* buffer, std::size_t size, std::uint32_t wait_ms,
                                 int wake_fd);
  std::size_t read_some_usbfs(std::uint8_t* buffer, std::size_t size, std::uint32_t wait_ms);
  std::size_t take_pending(std::uint8_t* buffer, std::size_t size);
  std::size_t write_terminal(const std::uint8_t* data, std::size_t length);
  void close_usbfs_();
  bool wait_usb_readable(std::uint32_t ms);
  std::size_t usb_transfer_size() const;
  int usb_request_interface() const;
  // One bulk IN transfer into rx_buffer; false when nothing came or it was
  // interrupted or timed out; other failures raise.
  bool fill_rx_buffer(std::uint32_t timeout_ms);
  bool modem_status(const char* prefix, int bit);
  void check_open(const char* description) const;
};

}  // namespace serial
