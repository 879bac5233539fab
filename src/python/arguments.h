// Conversions of arguments shared by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace sorvanta_comm::python {

// A str that names a file or a port, as UTF-8. A NUL inside it would end the
// name early for the system (connect("a\0b") would open "a"), so it is
// refused with ValueError "<parameter> must not contain a NUL character".
// Taking pybind11::str, not std::string, also refuses bytes with TypeError.
inline std::string name_argument(const pybind11::str& text, const char* parameter) {
  std::string value = text.cast<std::string>();
  if (std::string_view(value).find('\0') != std::string_view::npos) {
    throw pybind11::value_error(std::string(parameter) + " must not contain a NUL character");
  }
  return value;
}

}  // namespace sorvanta_comm::python
