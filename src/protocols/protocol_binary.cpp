#include "protocols/protocol_binary.h"

namespace sorvanta_comm {

std::size_t ProtocolBinary::read_into_buffer(SerialHolder& serial, std::size_t count) {
  buffer.clear();
  last_read_size = serial->read(buffer, count);
  return last_read_size;
}

bool ProtocolBinary::read(std::vector<double>& data, SerialHolder& serial) {
  if (read_into_buffer(serial, 2) < 2) return false;
  header = byte_to_uint(buffer);
  if (header != kSyncWord) return false;
  return parse_stream(data, serial);
}

bool ProtocolBinary::parse_stream(std::vector<double>& data, SerialHolder& serial) {
  if (read_into_buffer(serial, 2) < 2) return false;
  sample_count = byte_to_uint(buffer);
  data.clear();
  if (sample_count == 0 || sample_count > kMaxSampleCount) return true;

  const std::size_t value_bytes = 2u * sample_count;
  if (read_into_buffer(serial, value_bytes) < value_bytes) return false;
  data.reserve(sample_count);
  for (std::size_t k = 0; k < value_bytes; k += 2) {
    data.push_back(static_cast<double>(buffer[k] | (buffer[k + 1] << 8)));
  }
  return true;
}

}  // namespace sorvanta_comm
