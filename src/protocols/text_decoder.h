// The text wire formats (versions 0 and 3) and their decoder.
//
// A sample is one line: values as numbers separated by commas, ended by a
// line feed. A value is a decimal or hexadecimal floating-point number, an
// infinity or a NaN, with white space before it and white space (a CR
// included) after it; anything else in a field rejects the line. An empty
// field ends the line's values ("1,,2" is the sample 1).
//
// Version 3 adds, between the sample lines:
//   host to sensor  "r" address "," id ",0\n"
//                   "w" address "," id "," count "," data "\n"  (data: two
//                   upper-case hexadecimal digits per byte)
//   sensor to host  "O..."  success
//                   "E..."  error, the decimal code from the fourth character
//                   "R"/"r" address "," id "," count "," data  read reply
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/stream_decoder.h"

namespace sorvanta_comm {
namespace text_format {

// Status of a malformed version 3 read reply (besides its own count, which
// reports a data field of the wrong length).
inline constexpr std::uint16_t kUnreadableField = 404;
inline constexpr std::uint16_t kWrongFieldCount = 406;
inline constexpr std::uint16_t kSuccess = 1;

// Decodes the values of one line (line feed included or not) into `values`;
// false, with `values` emptied, when a field does not convert.
bool parse_sample_line(std::string_view line, std::vector<double>& values);

}  // namespace text_format

class TextStreamDecoder final : public StreamDecoder {
 public:
  // Version 0 or 3 (std::invalid_argument otherwise).
  explicit TextStreamDecoder(int version);

  Event decode(std::span<const std::uint8_t> in, std::size_t& consumed) override;
  std::size_t wanted() const override { return 1; }
  void reset() override;
  Event cut_short() override { return Event::kNone; }
  bool in_unit() const override { return discarding_ || !line_.empty(); }
  int version() const override { return version_; }

 private:
  // A complete line, line feed included.
  Event finish_line(std::string_view line);
  Event finish_read_reply(std::string_view line);

  int version_;
  std::string line_;        // the line so far, when it came in pieces
  bool discarding_ = false;  // the line so far is too long: dropped at its line feed
};

// The bytes of a version 3 register request.
std::vector<std::uint8_t> text_read_request(std::uint16_t address, std::uint16_t id);
std::vector<std::uint8_t> text_write_request(std::uint16_t address, std::uint16_t id,
                                             std::span<const std::uint8_t> data);

}  // namespace sorvanta_comm
