// Version 2: binary frames FF FF, count N (1..1023), then the values as
// little-endian u16 enciphered with AES-128 in ECB mode, 16 * (N / 16 + 1)
// ciphertext bytes.
#pragma once

#include <array>

#include "protocols/aes.h"
#include "protocols/protocol.h"

namespace sorvanta_comm {

class ProtocolBinaryEncrypt : public Protocol {
 public:
  using Cipher = Aes<128>;
  static constexpr std::uint16_t kSyncWord = 0xFFFF;
  static constexpr std::uint16_t kMaxSampleCount = 1023;

  // Uses the key shared with the sensor firmware, fixed at build time.
  ProtocolBinaryEncrypt();
  explicit ProtocolBinaryEncrypt(const Cipher::Key& key);

  // A count whose values reach past the deciphered bytes yields only the
  // values those bytes hold: a sample of min(N, ciphertext bytes / 2) values.
  bool read(std::vector<double>& data, SerialHolder& serial) override;

  // Ciphertext bytes that follow a count of N.
  static constexpr std::size_t ciphertext_length(std::uint16_t count) {
    return Cipher::kBlockBytes * (count / Cipher::kBlockBytes + 1u);
  }

 private:
  std::size_t read_into_buffer(SerialHolder& serial, std::size_t count);

  std::vector<std::uint8_t> buffer;
  std::size_t last_read_size = 0;
  std::uint16_t header = 0;
  std::vector<std::uint8_t> plaintext;
  std::uint16_t sample_count = 0;
  Cipher cipher;
  Cipher::RoundKeys round_keys{};  // the key, expanded once
};

}  // namespace sorvanta_comm
