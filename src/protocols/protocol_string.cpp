#include "protocols/protocol_string.h"

#include <new>

#include "protocols/text_fields.h"

namespace sorvanta_comm {

void ProtocolString::read_line(SerialHolder& serial) {
  current_line.clear();
  serial->readline(current_line, kMaxLineBytes, "\n");
}

bool ProtocolString::read(std::vector<double>& data, SerialHolder& serial) {
  read_line(serial);
  if (current_line.empty()) return false;
  return parse_stream(data, current_line);
}

bool ProtocolString::parse_stream(std::vector<double>& data, const std::string& line) {
  data.clear();
  try {
    const bool parsed = text_fields::for_each_field(line, [&data](std::string_view field) {
      const auto value = text_fields::to_double(field);
      if (!value) return false;
      data.push_back(*value);
      return true;
    });
    if (parsed) return true;
  } catch (const std::bad_alloc&) {
  }
  data.clear();
  return false;
}

}  // namespace sorvanta_comm
