#include "protocols/protocol_binary_encrypt.h"

#include <algorithm>

#include "protocols/aes_key.h"  // generated from the build setting SORVANTA_COMM_AES_KEY

namespace sorvanta_comm {

ProtocolBinaryEncrypt::ProtocolBinaryEncrypt() : ProtocolBinaryEncrypt(kBuiltInAesKey) {}

ProtocolBinaryEncrypt::ProtocolBinaryEncrypt(const Cipher::Key& key) {
  buffer.reserve(200);
  plaintext.reserve(200);
  cipher.KeyExpansion(key.data(), round_keys);
}

std::size_t ProtocolBinaryEncrypt::read_into_buffer(SerialHolder& serial, std::size_t count) {
  buffer.clear();
  last_read_size = serial->read(buffer, count);
  return last_read_size;
}

bool ProtocolBinaryEncrypt::read(std::vector<double>& data, SerialHolder& serial) {
  if (read_into_buffer(serial, 2) < 2) return false;
  header = byte_to_uint(buffer);
  if (header != kSyncWord) return false;
  if (read_into_buffer(serial, 2) < 2) return false;
  sample_count = byte_to_uint(buffer);

  const std::size_t length = ciphertext_length(sample_count);
  plaintext.assign(length, 0);
  data.clear();
  if (sample_count == 0 || sample_count > kMaxSampleCount) return true;
  if (read_into_buffer(serial, length) < length) return false;

  for (std::size_t offset = 0; offset < length; offset += Cipher::kBlockBytes) {
    cipher.DecryptBlock(buffer.data() + offset, plaintext.data() + offset, round_keys);
  }
  // Never read past the deciphered bytes.
  const std::size_t values = std::min<std::size_t>(sample_count, length / 2);
  data.reserve(values);
  for (std::size_t i = 0; i < values; ++i) {
    data.push_back(static_cast<double>(plaintext[2 * i] | (plaintext[2 * i + 1] << 8)));
  }
  return true;
}

}  // namespace sorvanta_comm
