// Stream decoders for the sensor's wire protocols, selected by version 0..4.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "serial/serial.h"
#include "timing/interrupt.h"

namespace sorvanta_comm {

using SerialHolder = std::unique_ptr<serial::Serial>;

class Protocol {
 public:
  virtual ~Protocol() = default;

  // Decodes at most one frame into `data`. True when a frame was decoded
  // (data then holds exactly its sample, possibly empty); false when nothing
  // usable arrived, in which case `data` means nothing.
  virtual bool read(std::vector<double>& data, SerialHolder& serial) = 0;

  virtual void read_register(std::uint16_t address, std::uint16_t id,
                             std::vector<std::uint8_t>& data, SerialHolder& serial,
                             std::int64_t timeout);
  virtual void write_register(std::uint16_t address, std::uint16_t id,
                              const std::vector<std::uint8_t>& data, SerialHolder& serial,
                              std::int64_t timeout);

  // Forgets a frame or line under way, so that the next read starts on the
  // port's next bytes; the session calls it whenever its reader starts.
  virtual void restart() {}

  // Run by register calls while they wait for a reply (timing/interrupt.h);
  // set by the owner of the protocol, empty by default.
  void set_interrupt_check(InterruptCheck check) { interrupt = std::move(check); }

 protected:
  InterruptCheck interrupt;
};

// Little-endian value of exactly two bytes; 0 for any other length.
std::uint16_t byte_to_uint(const std::vector<std::uint8_t>& bytes);

}  // namespace sorvanta_comm
