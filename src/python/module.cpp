#include "python/bindings.h"

PYBIND11_MODULE(sorvanta_comm_py, m) {
  m.attr("__version__") = "0.2.9";
  sorvanta_comm::python::bind_sorvanta_comms(m);
  sorvanta_comm::python::bind_flash_tool(m);
}
