// Comma-separated fields and number conversions shared by the text
// protocols. Conversions always use the "C" locale, so an application that
// sets a locale with a decimal comma still reads "34.5" as 34.5.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvanta_comm::text_fields {

// Calls visit(field) for each comma-separated field from the start of
// `text`, stopping before the first empty field. The text after the last
// comma (line terminator included) is the last field. Returns false as soon
// as visit returns false, true otherwise.
template <typename Visit>
bool for_each_field(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view field =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (field.empty()) return true;
    if (!visit(field)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The value of a field that holds, after white space, a decimal or
// hexadecimal floating-point number, an infinity or a NaN, followed by
// nothing but white space (a CR or the line feed); empty for any other field
// and for a value outside the range of a double.
std::optional<double> to_double(std::string_view field);

// Decimal integer at the start (after white space), trailing text ignored;
// empty when there is none or it lies outside the range of an int.
std::optional<int> to_int(std::string_view field);

// Hexadecimal value at the start of a word of at most two characters; 0 when
// the word does not start with a hexadecimal number.
long hex_word_value(std::string_view word);

// White space of the "C" locale.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace sorvanta_comm::text_fields
