// Conversions of arguments shared by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanta_comm::python {

// ValueError "<parameter> must not contain a NUL character" for a name with one.
inline void refuse_nul(std::string_view value, const char* parameter) {
  if (value.find('\0') != std::string_view::npos) {
    throw pybind11::value_error(std::string(parameter) + " must not contain a NUL character");
  }
}

// A str that names a file or a port, as UTF-8. A NUL inside it would end the
// name early for the system (connect("a\0b") would open "a"), so it is
// refused with ValueError "<parameter> must not contain a NUL character".
// Taking pybind11::str, not std::string, also refuses bytes with TypeError.
inline std::string name_argument(const pybind11::str& text, const char* parameter) {
  std::string value = text.cast<std::string>();
  refuse_nul(value, parameter);
  return value;
}

// A path from str or os.PathLike (str or bytes), in the file system's
// encoding, NUL refused as above; nothing for any other type.
inline std::optional<std::string> path_argument(const pybind11::handle& value, const char* parameter) {
  if (!PyUnicode_Check(value.ptr()) && !PyObject_HasAttrString(value.ptr(), "__fspath__")) return std::nullopt;
  const auto path = pybind11::reinterpret_steal<pybind11::object>(PyOS_FSPath(value.ptr()));
  if (!path) throw pybind11::error_already_set();
  std::string text;
  if (PyUnicode_Check(path.ptr())) {
    const auto encoded = pybind11::reinterpret_steal<pybind11::bytes>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) throw pybind11::error_already_set();
    text = encoded.cast<std::string>();
  } else {
    text = path.cast<std::string>();  // a bytes path
  }
  refuse_nul(text, parameter);
  return text;
}

// Seconds that must not be negative: ValueError "<parameter> must be 0 or
// more seconds" for NaN or a negative number.
inline double non_negative_seconds(double value, const char* parameter) {
  if (std::isnan(value) || value < 0) {
    throw pybind11::value_error(std::string(parameter) + " must be 0 or more seconds");
  }
  return value;
}

// A wait in seconds (None: no limit), 0 or more; 1e9 s and more (some 30
// years) is no limit in practice.
inline std::optional<std::chrono::nanoseconds> wait_argument(std::optional<double> seconds,
                                                             const char* parameter) {
  if (!seconds) return std::nullopt;
  const double value = non_negative_seconds(*seconds, parameter);
  if (value >= 1e9) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(value * 1e9)));
}

// A timeout in seconds that must be positive, as whole milliseconds rounded
// up (saturating): ValueError "<parameter> must be greater than 0 seconds".
inline std::int64_t timeout_ms_argument(double seconds, const char* parameter) {
  if (std::isnan(seconds) || seconds <= 0) {
    throw pybind11::value_error(std::string(parameter) + " must be greater than 0 seconds");
  }
  const double ms = std::ceil(seconds * 1000.0);
  if (ms >= 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(ms);
}

}  // namespace sorvanta_comm::python
