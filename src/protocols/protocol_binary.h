// Version 1: binary frames FF FF, count N (1..1023), N little-endian u16 values.
#pragma once

#include "protocols/binary_decoder.h"
#include "protocols/port_reading.h"
#include "protocols/protocol.h"

namespace sorvanta_comm {

class ProtocolBinary : public Protocol {
 public:
  static constexpr std::uint16_t kSyncWord = binary_format::kSampleHeader;
  static constexpr std::uint16_t kMaxSampleCount = binary_format::kMaxSampleCount;

  ProtocolBinary();

  // After a header that is not one of the protocol's, returns false and
  // searches on byte by byte, one miss per call.
  bool read(std::vector<double>& data, SerialHolder& serial) override;
  void restart() override { decoder.reset(); }
  // Decodes the rest of a unit after its header (or, with none under way,
  // the next unit).
  virtual bool parse_stream(std::vector<double>& data, SerialHolder& serial);

 protected:
  explicit ProtocolBinary(int version);
  // A register reply decoded by read (version 4); version 1 has none.
  virtual void take_reply(StreamDecoder::Event) {}

  std::vector<std::uint8_t> buffer;
  std::uint64_t last_read_size = 0;
  std::uint16_t header = 0;
  std::uint16_t sample_count = 0;
  BinaryStreamDecoder decoder;

 private:
  bool take(PortEvent unit, std::vector<double>& data);
};

}  // namespace sorvanta_comm
