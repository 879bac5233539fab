/*
 * Declares two binding functions, each taking the module by reference.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace sorvanta_comm::python {

void bind_sorvanta_comms(pybind11::module_& m);
void bind_flash_tool(pybind11::module_& m);

}  // namespace sorvanta_comm::python
