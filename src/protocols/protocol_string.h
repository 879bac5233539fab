// Version 0: one sample per text line, decimal values separated by commas,
// the line ended by a line feed.
#pragma once

#include <string>

#include "protocols/protocol.h"
#include "protocols/text_decoder.h"

namespace sorvanta_comm {

class ProtocolString : public Protocol {
 public:
  static constexpr std::size_t kMaxLineBytes = StreamDecoder::kMaxLineBytes;

  ProtocolString();

  // True for a complete line that holds a sample (possibly empty). A line
  // cut by the port's read timeout is kept and completed by the next call.
  bool read(std::vector<double>& data, SerialHolder& serial) override;
  void restart() override { decoder.reset(); }
  // Decodes one line into `data`; false (data emptied) when a field is not a
  // number. An empty field ends the line's values.
  virtual bool parse_stream(std::vector<double>& data, const std::string& line);

 protected:
  explicit ProtocolString(int version);
  // Reads up to the next line feed (or what arrives within the port's read
  // timeout) into current_line and feeds it; returns the line's event, kNone
  // while the line is incomplete.
  StreamDecoder::Event read_line(SerialHolder& serial);

  std::string current_line;
  TextStreamDecoder decoder;
};

}  // namespace sorvanta_comm
