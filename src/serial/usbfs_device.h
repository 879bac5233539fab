// A USB CDC-ACM device behind a usbfs descriptor that stays the caller's:
// its data and communications interfaces are found from the descriptors,
// claimed (taken from the kernel's driver if it holds them), and driven with
// CDC class requests and bulk transfers.
#pragma once

#include <cstdint>

#include "serial/device.h"

namespace serial {

class UsbfsDevice final : public Device {
 public:
  explicit UsbfsDevice(int fd) { fd_ = fd; }
  ~UsbfsDevice() override;

  void open(const LineSettings& line) override;
  // Releases the interfaces and gives them back to the kernel's driver; the
  // descriptor stays open.
  void close() override;
  // Sends the line coding (CDC-ACM has no flow control).
  void configure(const LineSettings& line) override;
  void configure_flow_control(const LineSettings&) override {}

  void fill(InputBuffer& input, std::size_t wanted, std::size_t request_size, const Timeout& timeout,
            const MillisecondTimer& deadline) override;
  std::size_t receive(InputBuffer& input, std::uint32_t wait_ms, int wake_fd) override;
  // A usbfs descriptor never polls readable for bulk data: "readable" means
  // that a read would deliver bytes now, those of a transfer made within
  // `ms` included.
  bool wait_readable(InputBuffer& input, std::uint32_t ms) override;
  // Always 0: what waits in the device is unknown until a transfer.
  std::size_t available(const InputBuffer&) override { return 0; }

  std::size_t write(const std::uint8_t* data, std::size_t length, const Timeout& timeout) override;

  // flush() and flushInput() both drop what the device holds for us.
  bool flush() override {
    discard_input();
    return true;
  }
  void discard_input() override;
  void discard_output() override {}

  std::uint32_t byte_time_ns() const override { return 0; }

  // What open() found in the descriptors.
  struct Endpoints {
    int data_interface = -1;     // CDC data interface (or the one with the bulk pair)
    int control_interface = -1;  // CDC communications interface (else the data one)
    std::uint8_t bulk_in_endpoint = 0;
    std::uint8_t bulk_out_endpoint = 0;
    int bulk_in_packet_size = 64;
  };
  const Endpoints& endpoints() const { return endpoints_; }

  void set_rts(bool level) override;
  void set_dtr(bool level) override;

 private:
  bool find_cdc_endpoints();
  void claim_interface(int interface_number, bool& claimed, bool& detached);
  void set_control_line_state(bool dtr, bool rts);
  std::size_t transfer_size() const;
  int request_interface() const;
  // One bulk IN transfer into `input`'s room; 0 when nothing came or it was
  // interrupted or timed out; other failures raise.
  std::size_t transfer_in(InputBuffer& input, std::uint32_t timeout_ms);

  Endpoints endpoints_;
  bool data_claimed = false;
  bool control_claimed = false;
  bool data_driver_detached = false;
  bool control_driver_detached = false;
  bool dtr_level = true;
  bool rts_level = true;
};

}  // namespace serial
