// Version 1: binary frames FF FF, count N (1..1023), N little-endian u16 values.
#pragma once

#include "protocols/protocol.h"

namespace sorvanta_comm {

class ProtocolBinary : public Protocol {
 public:
  static constexpr std::uint16_t kSyncWord = 0xFFFF;
  static constexpr std::uint16_t kMaxSampleCount = 1023;

  bool read(std::vector<double>& data, SerialHolder& serial) override;
  // Decodes the rest of a frame after its sync word.
  virtual bool parse_stream(std::vector<double>& data, SerialHolder& serial);

 protected:
  // Clears `buffer` and reads `count` bytes into it; returns the count read.
  std::size_t read_into_buffer(SerialHolder& serial, std::size_t count);

  std::vector<std::uint8_t> buffer;
  std::uint64_t last_read_size = 0;
  std::uint16_t header = 0;
  std::uint16_t sample_count = 0;
};

}  // namespace sorvanta_comm
