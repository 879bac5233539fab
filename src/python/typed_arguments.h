// Arguments that a binding takes as Python objects and converts itself, so
// that every bad argument gets the binding's own exception and text, and so
// that each shows in the rendered signatures as the types it accepts
// (integers as typing.SupportsIndex, callbacks as any callable).
//
//     SORVANTA_PYTHON_ARGUMENT(IndexArg)                        // in namespace sorvanta_comm::python
//     SORVANTA_PYTHON_TYPE_NAME(IndexArg, "typing.SupportsIndex")  // in namespace pybind11::detail
//     .def("f", [](const IndexArg& n) { integer_argument(n, "n", 0, 100); })
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

// A Python object of any type, named for the signatures by
// SORVANTA_PYTHON_TYPE_NAME.
#define SORVANTA_PYTHON_ARGUMENT(Name)                      \
  class Name : public pybind11::object {                    \
   public:                                                  \
    PYBIND11_OBJECT_DEFAULT(Name, object, PyObject_Type)    \
  };

#define SORVANTA_PYTHON_TYPE_NAME(Name, text)                  \
  template <>                                                  \
  struct handle_type_name<sorvanta_comm::python::Name> {       \
    static constexpr auto name = const_name(text);             \
  };

namespace sorvanta_comm::python {

// An int or any object with __index__; never a float or a bool.
inline bool is_integer(const pybind11::handle& value) {
  return !PyFloat_Check(value.ptr()) && !PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr());
}

// TypeError "<name> must be an integer, not <type>" for anything else, and
// ValueError "<name> must be <lowest> to <highest>" outside the range.
inline long long integer_argument(const pybind11::handle& value, const char* name,
                                  long long lowest, long long highest) {
  if (!is_integer(value)) {
    throw pybind11::type_error(
        std::string(name) + " must be an integer, not " +
        pybind11::str(pybind11::type::of(value).attr("__name__")).cast<std::string>());
  }
  const auto number = pybind11::reinterpret_steal<pybind11::int_>(PyNumber_Index(value.ptr()));
  if (!number) throw pybind11::error_already_set();
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0 || result < lowest || result > highest) {
    throw pybind11::value_error(std::string(name) + " must be " + std::to_string(lowest) + " to " +
                                std::to_string(highest));
  }
  return result;
}

// An integer from 0 to `highest` (errors as integer_argument).
inline std::uint64_t index_argument(const pybind11::handle& value, const char* name, long long highest) {
  return static_cast<std::uint64_t>(integer_argument(value, name, 0, highest));
}

}  // namespace sorvanta_comm::python
