// Version 0: one sample per text line, decimal values separated by commas,
// the line ended by a line feed.
#pragma once

#include <string>

#include "protocols/protocol.h"

namespace sorvanta_comm {

class ProtocolString : public Protocol {
 public:
  static constexpr std::size_t kMaxLineBytes = 65536;

  bool read(std::vector<double>& data, SerialHolder& serial) override;
  // Decodes one line into `data`; false (data emptied) when a field is not a
  // number. An empty field ends the line's values.
  virtual bool parse_stream(std::vector<double>& data, const std::string& line);

 protected:
  // Reads the next line (terminator kept; cut by the port's read timeout or
  // at kMaxLineBytes) into current_line.
  void read_line(SerialHolder& serial);

  std::string current_line;
};

}  // namespace sorvanta_comm
