/*
 * Cuts a byte stream into lines and turns each complete line into a sample, a status or a read
 * reply; it also builds the version 3 requests. decode() gathers pieces in line_ until a line feed
 * arrives, then finish_line() picks the kind of line by its first character on version 3, or
 * parses it as a sample. Results stay in the base class members until a later line overwrites
 * them, so the caller picks them up after each event.
 */
#include "protocols/text_decoder.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "protocols/text_fields.h"

namespace sorvanta_comm {
namespace text_format {

// An empty field stops the walk without failing it: ",1\n" returns true with no values, while
// "1,x\n" and a bare "\n" return false because a field does not convert.
bool parse_sample_line(std::string_view line, std::vector<double>& values) {
  values.clear();
  try {
    const bool parsed = text_fields::for_each_field(line, [&values](std::string_view field) {
      const auto value = text_fields::to_double(field);
      if (!value) return false;
      values.push_back(*value);
      return true;
    });
    // Running out of memory takes the same way out as a bad field: the line is lost, but the
    // exception does not reach the decoding loop.
    if (parsed) return true;
  } catch (const std::bad_alloc&) {
  }
  values.clear();
  return false;
}

}  // namespace text_format

namespace {

using namespace text_format;

// Decimal code from the fourth character of an error line; 0 when there is
// none or it is out of range, kept modulo 65536.
std::uint16_t error_line_code(std::string_view line) {
  // Keeps substr(3) within the line; it throws when the line has fewer than three characters.
  if (line.size() < 4) return 0;
  const auto code = text_fields::to_int(line.substr(3));
  return static_cast<std::uint16_t>(code.value_or(0));
}

// The mask lets a caller pass a whole byte for its low digit: 0xA7 gives '7', and 0xA7 >> 4 gives
// 'A'.
char upper_hex_digit(unsigned nibble) { return "0123456789ABCDEF"[nibble & 0xF]; }

void append_number(std::vector<std::uint8_t>& bytes, std::size_t number) {
  const std::string digits = std::to_string(number);
  bytes.insert(bytes.end(), digits.begin(), digits.end());
}

}  // namespace

TextStreamDecoder::TextStreamDecoder(int version) : version_(version) {
  if (version != 0 && version != 3) throw std::invalid_argument("text stream decoder: version 0 or 3");
}

// Also used by decode() to drop an overlong line; the malformed() count is kept.
void TextStreamDecoder::reset() {
  line_.clear();
  discarding_ = false;
}

// Handles at most one line per call, so the caller passes the bytes after `consumed` again to get
// the next one.
StreamDecoder::Event TextStreamDecoder::decode(std::span<const std::uint8_t> in, std::size_t& consumed) {
  const char* text = reinterpret_cast<const char*>(in.data());
  // An empty span may hold a null pointer, which memchr must not be given.
  const void* feed = in.empty() ? nullptr : std::memchr(text, '\n', in.size());
  if (feed == nullptr) {
    consumed = in.size();
    if (!discarding_) {
      // Without its line feed yet, a line this long will be too long with it.
      if (line_.size() + in.size() >= kMaxLineBytes) {
        discarding_ = true;
        // Frees the text from further growth: while discarding, pieces are consumed but not
        // stored, so line_ stays shorter than kMaxLineBytes.
        line_.clear();
      } else {
        line_.append(text, in.size());
      }
    }
    return Event::kNone;
  }
  // The line feed belongs to the line: for "12\n34" it is at offset 2 and 3 bytes are consumed.
  consumed = static_cast<std::size_t>(static_cast<const char*>(feed) - text) + 1;
  // A line of exactly kMaxLineBytes with its line feed still passes.
  if (discarding_ || line_.size() + consumed > kMaxLineBytes) {
    reset();
    ++malformed_;
    return Event::kMalformed;
  }
  // A line that arrives whole is parsed in place, without a copy.
  if (line_.empty()) return finish_line(std::string_view(text, consumed));
  line_.append(text, consumed);
  const Event event = finish_line(line_);
  // Cleared only after finish_line(), whose view points into line_.
  line_.clear();
  return event;
}

StreamDecoder::Event TextStreamDecoder::finish_line(std::string_view line) {
  if (version_ == 3) {
    if (line.size() < 2) {
      ++malformed_;
      return Event::kMalformed;
    }
    switch (line[0]) {
      case 'E':
        status_ = error_line_code(line);
        return Event::kStatus;
      case 'O':
        status_ = kSuccess;
        return Event::kStatus;
      case 'R':
      case 'r':
        return finish_read_reply(line);
      default:
        break;
    }
  }
  if (!parse_sample_line(line, values_text_)) {
    ++malformed_;
    return Event::kMalformed;
  }
  // No values here means that the first field was empty, as in ",1\n".
  return values_text_.empty() ? Event::kEmpty : Event::kSample;
}

// For "R10,2,2,0AFF\n" the fields are 10, 2, 2 and "0AFF\n"; the last has 2 * 2 + 1 = 5
// characters, so the reply is the bytes 0A FF. A count of 0 with only the line feed as data is a
// valid empty reply.
StreamDecoder::Event TextStreamDecoder::finish_read_reply(std::string_view line) {
  const auto fail = [this](std::uint16_t code) {
    status_ = code;
    return Event::kStatus;
  };
  try {
    std::string_view fields[4];
    std::size_t field_count = 0;
    text_fields::for_each_field(line.substr(1), [&](std::string_view field) {
      if (field_count < 4) fields[field_count] = field;
      ++field_count;
      // Stops at a fifth field, leaving a count of 5. An empty field ends the walk early, so
      // "R10,,2,00\n" counts 1; both fail the check below.
      return field_count <= 4;
    });
    if (field_count != 4) return fail(kWrongFieldCount);
    // Address and id must be numbers, though replies are not matched to requests.
    const auto address = text_fields::to_int(fields[0]);
    const auto id = text_fields::to_int(fields[1]);
    const auto count = text_fields::to_int(fields[2]);
    if (!address || !id || !count) return fail(kUnreadableField);
    const auto byte_count = static_cast<std::uint16_t>(*count);
    // The data field holds two digits per byte and the line feed.
    if (fields[3].size() != 2u * byte_count + 1) {
      // A wrong length is reported by the announced count; a count of 1 would
      // read as success, so it is reported as an unreadable field instead.
      return fail(byte_count == kSuccess ? kUnreadableField : byte_count);
    }
    reply_.clear();
    const std::string_view digits = fields[3];
    std::size_t pos = 0;
    // Takes up to two characters per byte and skips white space between groups, which also
    // swallows the final line feed and ends the loop.
    for (;;) {
      while (pos < digits.size() && text_fields::is_space(digits[pos])) ++pos;
      if (pos == digits.size()) break;
      std::size_t end = pos;
      while (end < digits.size() && end - pos < 2 && !text_fields::is_space(digits[end])) ++end;
      reply_.push_back(static_cast<std::uint8_t>(text_fields::hex_word_value(digits.substr(pos, end - pos)) & 0xFF));
      pos = end;
    }
    return Event::kReadReply;
  } catch (const std::bad_alloc&) {
    // Reported as a status so that the waiting call can end now rather than at its deadline.
    return fail(kUnreadableField);
  }
}

// Address 10 and id 2 give "r10,2,0\n".
std::vector<std::uint8_t> text_read_request(std::uint16_t address, std::uint16_t id) {
  std::vector<std::uint8_t> request{'r'};
  append_number(request, address);
  request.push_back(',');
  append_number(request, id);
  for (const char c : {',', '0', '\n'}) request.push_back(static_cast<std::uint8_t>(c));
  return request;
}

// Address 10, id 2 and the bytes 0A FF give "w10,2,2,0AFF\n"; the count is in bytes, not digits.
std::vector<std::uint8_t> text_write_request(std::uint16_t address, std::uint16_t id,
                                             std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> request{'w'};
  // The letter, three commas, line feed and three five-digit numbers take 20 characters, so 24
  // leaves room to spare.
  request.reserve(24 + 2 * data.size());
  append_number(request, address);
  request.push_back(',');
  append_number(request, id);
  request.push_back(',');
  append_number(request, data.size());
  request.push_back(',');
  for (const std::uint8_t byte : data) {
    request.push_back(static_cast<std::uint8_t>(upper_hex_digit(byte >> 4)));
    request.push_back(static_cast<std::uint8_t>(upper_hex_digit(byte)));
  }
  request.push_back('\n');
  return request;
}

}  // namespace sorvanta_comm
