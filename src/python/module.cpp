/*
 * Builds the sorvanta_comm_py module on import: the version string, then both classes.
 */
#include "python/bindings.h"
#include "version.h"

PYBIND11_MODULE(sorvanta_comm_py, m) {
  m.attr("__version__") = sorvanta_comm::kPackageVersion;
  sorvanta_comm::python::bind_sorvanta_comms(m);
  sorvanta_comm::python::bind_flash_tool(m);
}
