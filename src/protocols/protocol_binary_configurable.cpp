#include "protocols/protocol_binary_configurable.h"

#include <stdexcept>

#include "protocols/register_request.h"

namespace sorvanta_comm {
namespace {

void append_word(std::vector<std::uint8_t>& bytes, std::uint16_t word) {
  bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(word >> 8));
}

}  // namespace

bool ProtocolBinaryConfigurable::read_word(SerialHolder& serial, std::uint16_t& word) {
  if (read_into_buffer(serial, 2) < 2) return false;
  word = byte_to_uint(buffer);
  return true;
}

bool ProtocolBinaryConfigurable::read(std::vector<double>& data, SerialHolder& serial) {
  if (!read_word(serial, header)) return false;
  switch (header) {
    case kSyncWord:
      return parse_stream(data, serial);
    case kReadHeader:
      decode_read_reply(serial);
      return false;
    case kStatusHeader:
      decode_status_reply(serial);
      return false;
    default:
      return false;
  }
}

void ProtocolBinaryConfigurable::decode_read_reply(SerialHolder& serial) {
  std::uint16_t address = 0, id = 0, count = 0;
  if (!read_word(serial, address)) return notify_error(kNoAddress);
  if (!read_word(serial, id)) return notify_error(kNoId);
  if (!read_word(serial, count)) return notify_error(kNoCount);
  if (count == 0) {
    buffer.clear();
    last_read_size = 0;
  } else if (read_into_buffer(serial, count) < count) {
    return notify_error(kShortData);
  }
  exchange.deliver_read_reply(buffer);
}

void ProtocolBinaryConfigurable::decode_status_reply(SerialHolder& serial) {
  std::uint16_t code = 0;
  if (!read_word(serial, code)) return notify_error(kNoCode);
  notify_error(code);
}

void ProtocolBinaryConfigurable::notify_error(std::uint16_t code) { exchange.complete_both(code); }

void ProtocolBinaryConfigurable::read_register(std::uint16_t address, std::uint16_t id,
                                               std::vector<std::uint8_t>& data, SerialHolder& serial,
                                               std::int64_t timeout) {
  check_register_call(serial, timeout);
  std::vector<std::uint8_t> request;
  request.reserve(8);
  append_word(request, kReadHeader);
  append_word(request, address);
  append_word(request, id);
  append_word(request, 0);
  exchange.send_read(*serial, request, data, timeout, interrupt);
}

void ProtocolBinaryConfigurable::write_register(std::uint16_t address, std::uint16_t id,
                                                const std::vector<std::uint8_t>& data,
                                                SerialHolder& serial, std::int64_t timeout) {
  check_register_call(serial, timeout);
  if (data.size() > kMaxWriteBytes) {
    throw std::runtime_error("Register write data is longer than 65535 bytes");
  }
  std::vector<std::uint8_t> request;
  request.reserve(8 + data.size());
  append_word(request, kWriteHeader);
  append_word(request, address);
  append_word(request, id);
  append_word(request, static_cast<std::uint16_t>(data.size()));
  request.insert(request.end(), data.begin(), data.end());
  exchange.send_write(*serial, request, timeout, interrupt);
}

}  // namespace sorvanta_comm
