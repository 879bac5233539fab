/*
 * Maps a version number to the wire format that serves it, so callers need not know the concrete
 * decoder or request builder. Decoders exist for versions 0 to 4, register requests for 3 and 4;
 * other numbers throw instead of falling back to some format.
 */
#include "protocols/stream_decoder.h"

#include <stdexcept>

#include "protocols/aes_key.h"  // generated from the build setting SORVANTA_COMM_AES_KEY
#include "protocols/binary_decoder.h"
#include "protocols/text_decoder.h"

namespace sorvanta_comm {

std::unique_ptr<StreamDecoder> make_stream_decoder(int version) {
  switch (version) {
    case 0:
    case 3:
      // The number is passed on because one class serves both: an "O" line is a status on version
      // 3 but a malformed sample on version 0.
      return std::make_unique<TextStreamDecoder>(version);
    case 1:
    case 4:
      return std::make_unique<BinaryStreamDecoder>(version);
    case 2:
      // Version 2 is selected by the constructor that takes a key, not by its number.
      return std::make_unique<BinaryStreamDecoder>(kBuiltInAesKey);
    default:
      throw std::invalid_argument("Protocol version must be 0 to 4");
  }
}

std::vector<std::uint8_t> register_read_request(int version, std::uint16_t address, std::uint16_t id) {
  switch (version) {
    case 3:
      return text_read_request(address, id);
    case 4:
      return binary_read_request(address, id);
    default:
      throw std::invalid_argument("Register requests exist only for protocol versions 3 and 4");
  }
}

std::vector<std::uint8_t> register_write_request(int version, std::uint16_t address, std::uint16_t id,
                                                 std::span<const std::uint8_t> data) {
  switch (version) {
    case 3:
      return text_write_request(address, id, data);
    case 4:
      return binary_write_request(address, id, data);
    default:
      throw std::invalid_argument("Register requests exist only for protocol versions 3 and 4");
  }
}

}  // namespace sorvanta_comm
