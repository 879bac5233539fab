/*
 * Reads encrypted sample frames in a single stage: read_unit is not told to stop after the header,
 * since there are no register replies to sort out here.
 */
#include "protocols/protocol_binary_encrypt.h"

#include "protocols/aes_key.h"  // generated from the build setting SORVANTA_COMM_AES_KEY
#include "protocols/port_reading.h"

namespace sorvanta_comm {

ProtocolBinaryEncrypt::ProtocolBinaryEncrypt() : ProtocolBinaryEncrypt(kBuiltInAesKey) {}

ProtocolBinaryEncrypt::ProtocolBinaryEncrypt(const Cipher::Key& key) : decoder(key) {
  // Covers the ciphertext of counts up to 191: 16 * (191 / 16 + 1) = 192 bytes, while 192 values
  // need 208.
  buffer.reserve(200);
}

bool ProtocolBinaryEncrypt::read(std::vector<double>& data, SerialHolder& serial) {
  const PortEvent unit = read_unit(decoder, *serial, buffer, last_read_size, false);
  header = decoder.header();
  sample_count = decoder.count();
  return take_sample(decoder, unit, data);
}

}  // namespace sorvanta_comm
