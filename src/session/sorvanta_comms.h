// A session with one tactile sensor skin: parameters, connection, a reader
// thread that keeps the latest raw and calibrated sample, zeroing and
// register access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timing/interrupt.h"

namespace sorvanta_comm {

class SorvantaComms {
 public:
  SorvantaComms();
  virtual ~SorvantaComms();

  SorvantaComms(const SorvantaComms&) = delete;
  SorvantaComms& operator=(const SorvantaComms&) = delete;

  static std::string get_version();

  // A parameter file path, or a protocol number 0..4, or "" for protocol 1.
  void init(const std::string& file_name);
  void connect(const std::string& port);
  // An open usbfs descriptor; it stays the caller's.
  void connect(std::int32_t fd);
  bool is_connected();

  void read_raw(std::vector<double>& data, std::int64_t timeout);
  void read(std::vector<double>& data, std::int64_t timeout);
  void translate(const std::vector<double>& raw, std::vector<double>& out);
  void zero(const std::vector<std::int32_t>& taxel_ids);
  void zero(const std::vector<std::vector<double>>& data_buf,
            const std::vector<std::int32_t>& taxel_ids);

  void read_register(std::uint16_t address, std::uint16_t id, std::vector<std::uint8_t>& data,
                     std::int64_t timeout);
  void write_register(std::uint16_t address, std::uint16_t id,
                      const std::vector<std::uint8_t>& data, std::int64_t timeout);

  // Run by every wait of the calls above that can last (read, read_raw,
  // zero, the register calls, connect) at least every kInterruptInterval,
  // on the caller's thread with no session or protocol lock held; what it
  // throws propagates out of the call (timing/interrupt.h). Empty by
  // default.
  void set_interrupt_check(InterruptCheck check);

  class Implementation;

 private:
  std::unique_ptr<Implementation> impl;
};

}  // namespace sorvanta_comm
