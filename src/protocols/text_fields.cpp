#include "protocols/text_fields.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cerrno>
#include <climits>
#include <string>

namespace sorvanta_comm::text_fields {
namespace {

locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The C conversions need a terminated string; short fields (all real ones)
// are copied to the stack.
template <typename Convert>
auto with_terminated(std::string_view field, Convert&& convert) {
  char small[64];
  if (field.size() < sizeof small) {
    field.copy(small, field.size());
    small[field.size()] = '\0';
    return convert(static_cast<const char*>(small));
  }
  const std::string copy(field);
  return convert(copy.c_str());
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The common form, [-]digits[.digits] between white space and short enough
// that no exponent can take it out of range, converts without the C library
// (both conversions round correctly, so the value is the same); empty for
// any other field.
std::optional<double> plain_decimal(std::string_view field) {
  constexpr std::size_t kLongest = 40;
  std::size_t i = 0;
  const std::size_t size = field.size();
  while (i < size && is_space(field[i])) ++i;
  const std::size_t start = i;
  if (i < size && field[i] == '-') ++i;
  const std::size_t first_digit = i;
  while (i < size && is_digit(field[i])) ++i;
  if (i == first_digit) return std::nullopt;  // ".5", "+1", "inf", hexadecimal: the general path
  if (i < size && field[i] == '.') {
    ++i;
    while (i < size && is_digit(field[i])) ++i;
  }
  const std::size_t end = i;
  while (i < size && is_space(field[i])) ++i;
  if (i != size || end - start > kLongest) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(field.data() + start, field.data() + end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != field.data() + end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> to_double(std::string_view field) {
  if (const auto value = plain_decimal(field)) return value;
  return with_terminated(field, [field](const char* text) -> std::optional<double> {
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(text, &end, c_locale());
    if (end == text || errno == ERANGE) return std::nullopt;
    // The field's own length, not the copy's terminator: a NUL byte in the
    // field is trailing text like any other.
    for (std::size_t i = static_cast<std::size_t>(end - text); i < field.size(); ++i) {
      if (!is_space(field[i])) return std::nullopt;
    }
    return value;
  });
}

std::optional<int> to_int(std::string_view field) {
  return with_terminated(field, [](const char* text) -> std::optional<int> {
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll_l(text, &end, 10, c_locale());
    if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
  });
}

long hex_word_value(std::string_view word) {
  return with_terminated(word.substr(0, 2), [](const char* text) {
    return strtol_l(text, nullptr, 16, c_locale());
  });
}

}  // namespace sorvanta_comm::text_fields
