#include "protocols/protocol_string_configurable.h"

#include <new>
#include <string>
#include <string_view>

#include "protocols/register_request.h"
#include "protocols/text_fields.h"

namespace sorvanta_comm {
namespace {

// Decimal code from the fourth character of an error line; 0 when there is
// none or it is out of range, kept modulo 65536.
std::uint16_t error_line_code(const std::string& line) {
  if (line.size() < 4) return 0;
  const auto code = text_fields::to_int(std::string_view(line).substr(3));
  return static_cast<std::uint16_t>(code.value_or(0));
}

char upper_hex_digit(unsigned nibble) { return "0123456789ABCDEF"[nibble & 0xF]; }

}  // namespace

bool ProtocolStringConfigurable::read(std::vector<double>& data, SerialHolder& serial) {
  read_line(serial);
  if (current_line.size() < 2) return false;
  switch (current_line[0]) {
    case 'E':
      notify_error(error_line_code(current_line));
      return false;
    case 'O':
      notify_error(RegisterExchange::kSuccess);
      return false;
    case 'R':
    case 'r':
      decode_read_reply();
      return false;
    default:
      return parse_stream(data, current_line);
  }
}

void ProtocolStringConfigurable::notify_error(std::uint16_t code) { exchange.complete_both(code); }

void ProtocolStringConfigurable::decode_read_reply() {
  try {
    std::string_view fields[4];
    std::size_t field_count = 0;
    text_fields::for_each_field(std::string_view(current_line).substr(1), [&](std::string_view field) {
      if (field_count < 4) fields[field_count] = field;
      ++field_count;
      return field_count <= 4;
    });
    if (field_count != 4) {
      notify_error(kWrongFieldCount);
      return;
    }
    // Address and id must be numbers, though replies are not matched to requests.
    const auto address = text_fields::to_int(fields[0]);
    const auto id = text_fields::to_int(fields[1]);
    const auto count = text_fields::to_int(fields[2]);
    if (!address || !id || !count) {
      notify_error(kUnreadableField);
      return;
    }
    const auto byte_count = static_cast<std::uint16_t>(*count);
    // The data field holds two digits per byte and the line terminator.
    if (fields[3].size() != 2u * byte_count + 1) {
      // A wrong length is reported by the announced count; a count of 1 would
      // read as success, so it is reported as an unreadable field instead.
      notify_error(byte_count == RegisterExchange::kSuccess ? kUnreadableField : byte_count);
      return;
    }
    decoded_bytes.clear();
    const std::string_view digits = fields[3];
    std::size_t pos = 0;
    for (;;) {
      while (pos < digits.size() && text_fields::is_space(digits[pos])) ++pos;
      if (pos == digits.size()) break;
      std::size_t end = pos;
      while (end < digits.size() && end - pos < 2 && !text_fields::is_space(digits[end])) ++end;
      decoded_bytes.push_back(
          static_cast<std::uint8_t>(text_fields::hex_word_value(digits.substr(pos, end - pos)) & 0xFF));
      pos = end;
    }
    exchange.deliver_read_reply(decoded_bytes);
  } catch (const std::bad_alloc&) {
    notify_error(kUnreadableField);
  }
}

void ProtocolStringConfigurable::read_register(std::uint16_t address, std::uint16_t id,
                                               std::vector<std::uint8_t>& data, SerialHolder& serial,
                                               std::int64_t timeout) {
  check_register_call(serial, timeout);
  std::string request = "r";
  request += std::to_string(address);
  request += ',';
  request += std::to_string(id);
  request += ",0\n";
  exchange.send_read(*serial, request, data, timeout, interrupt);
}

void ProtocolStringConfigurable::write_register(std::uint16_t address, std::uint16_t id,
                                                const std::vector<std::uint8_t>& data,
                                                SerialHolder& serial, std::int64_t timeout) {
  check_register_call(serial, timeout);
  std::string request = "w";
  request.reserve(24 + 2 * data.size());
  request += std::to_string(address);
  request += ',';
  request += std::to_string(id);
  request += ',';
  request += std::to_string(data.size());
  request += ',';
  for (const std::uint8_t byte : data) {
    request += upper_hex_digit(byte >> 4);
    request += upper_hex_digit(byte);
  }
  request += '\n';
  exchange.send_write(*serial, request, timeout, interrupt);
}

}  // namespace sorvanta_comm
