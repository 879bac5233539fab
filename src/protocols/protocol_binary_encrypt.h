// Version 2: binary frames FF FF, count N (1..1023), then the values as
// little-endian u16 enciphered with AES-128 in ECB mode, 16 * (N / 16 + 1)
// ciphertext bytes.
#pragma once

#include "protocols/aes.h"
#include "protocols/binary_decoder.h"
#include "protocols/protocol.h"

namespace sorvanta_comm {

class ProtocolBinaryEncrypt : public Protocol {
 public:
  using Cipher = Aes<128>;
  static constexpr std::uint16_t kSyncWord = binary_format::kSampleHeader;
  static constexpr std::uint16_t kMaxSampleCount = binary_format::kMaxSampleCount;

  // Uses the key shared with the sensor firmware, fixed at build time.
  ProtocolBinaryEncrypt();
  explicit ProtocolBinaryEncrypt(const Cipher::Key& key);

  // A count whose values reach past the deciphered bytes yields only the
  // values those bytes hold: a sample of min(N, ciphertext bytes / 2) values.
  bool read(std::vector<double>& data, SerialHolder& serial) override;
  void restart() override { decoder.reset(); }

  // Ciphertext bytes that follow a count of N.
  static constexpr std::size_t ciphertext_length(std::uint16_t count) {
    return binary_format::ciphertext_length(count);
  }

 private:
  std::vector<std::uint8_t> buffer;
  std::uint64_t last_read_size = 0;
  std::uint16_t header = 0;
  std::uint16_t sample_count = 0;
  BinaryStreamDecoder decoder;  // holds the cipher and the expanded key
};

}  // namespace sorvanta_comm
