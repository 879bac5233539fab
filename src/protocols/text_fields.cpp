#include "protocols/text_fields.h"

#include <locale.h>
#include <stdlib.h>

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

}  // namespace

std::optional<double> to_double(std::string_view field) {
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
