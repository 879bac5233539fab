// The wire protocols' facts (protocols/protocol_facts.h) as constants of a
// Python module, so that the Python tools use the library's own values.
#pragma once

#include <pybind11/pybind11.h>

#include "protocols/protocol_facts.h"

namespace sorvanta_comm::python {

inline void add_protocol_constants(pybind11::module_& m) {
  namespace py = pybind11;
  using namespace sorvanta_comm::protocol;
  py::list versions, text, registers;
  for (int v = kFirstVersion; v <= kLastVersion; ++v) {
    versions.append(v);
    if (is_text(v)) text.append(v);
    if (has_registers(v)) registers.append(v);
  }
  m.attr("PROTOCOLS") = py::tuple(versions);
  m.attr("TEXT_PROTOCOLS") = py::tuple(text);
  m.attr("REGISTER_PROTOCOLS") = py::tuple(registers);
  m.attr("DEFAULT_PROTOCOL") = kDefaultVersion;
  m.attr("MAX_VALUES") = kMaxValues;
  m.attr("BAUDRATE") = kBaudrate;
  m.attr("PART_DEADLINE_MS") = kPartDeadlineMs;
  m.attr("ZERO_SAMPLES") = kZeroSamples;
  m.attr("ZERO_FIRST_WAIT_MS") = kZeroFirstWaitMs;
  m.attr("ZERO_NEXT_WAIT_MS") = kZeroNextWaitMs;
}

}  // namespace sorvanta_comm::python
