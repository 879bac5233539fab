// The flash tool class is bound here once the flashing workflow lands.
#include "python/bindings.h"

namespace sorvanta_comm::python {

void bind_flash_tool(pybind11::module_&) {}

}  // namespace sorvanta_comm::python
