// The firmware flasher as the Python class FlashTool.
#include <pybind11/functional.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flash/flash_tool.h"
#include "python/arguments.h"
#include "python/bindings.h"
#include "python/signal_check.h"
#include "session/sorvanta_comms.h"

namespace py = pybind11;

namespace sorvanta_comm::python {

namespace {

// The std::function caster already does what the progress callback needs:
// None becomes an empty callable (no progress), a Python callable is called
// with the interpreter lock taken and its result dropped, its reference is
// released under the lock, and an exception it raises travels through the
// flashing code as error_already_set and comes back out as the very same
// Python exception, traceback included.
using Progress = FlashTool::ProgressCallback;


std::vector<std::uint8_t> image_of(const py::bytes& data) {
  const std::string_view view(data);
  return {view.begin(), view.end()};
}

// The flash tool keeps the interpreter lock for its whole call, so it runs
// Python's pending signal handlers itself between pages and during its
// pauses; what a handler raises (KeyboardInterrupt for Ctrl-C) ends the
// flashing with the board in its boot monitor.
FlashTool& interruptible(FlashTool& tool) {
  tool.set_interrupt_check(holding_gil_signal_check());
  return tool;
}

constexpr const char* kFdNote =
    " The caller retains ownership of the fd. Note: the 1200-baud reset re-enumerates an "
    "application-mode board, so the first attempt FAILS and the fd dies; re-select the "
    "now-bootloader device (fresh fd) and flash again to succeed.";

}  // namespace

void bind_flash_tool(py::module_& m) {
  static const std::string file_fd_doc =
      std::string("Flashes firmware from file to device using an already-open USB file "
                  "descriptor (Android UsbManager).") + kFdNote;
  static const std::string memory_fd_doc =
      std::string("Flashes firmware from memory to device using an already-open USB file "
                  "descriptor (Android UsbManager).") + kFdNote;

  py::class_<FlashTool>(m, "FlashTool", "FlashTool wrapper")
      .def(py::init<>(), "Constructs FlashTool object")
      .def_property_readonly_static(
          "version", [](const py::object&) { return SorvantaComms::get_version(); },
          "Returns the version string")
      .def(
          "flash_firmware",
          [](FlashTool& self, const py::str& port, const py::str& firmware_path,
             const Progress& progress) {
            interruptible(self).flash_firmware(name_argument(port, "port"),
                                name_argument(firmware_path, "firmware_path"), progress);
          },
          "Flashes firmware from file to device via a serial port name", py::arg("port"),
          py::arg("firmware_path"), py::arg("progress_callback") = py::none())
      .def(
          "flash_firmware",
          [](FlashTool& self, std::int32_t fd, const py::str& firmware_path,
             const Progress& progress) {
            interruptible(self).flash_firmware(fd, name_argument(firmware_path, "firmware_path"), progress);
          },
          file_fd_doc.c_str(), py::arg("fd"), py::arg("firmware_path"),
          py::arg("progress_callback") = py::none())
      .def(
          "flash_firmware_memory",
          [](FlashTool& self, const py::str& port, const py::bytes& binary_data,
             const Progress& progress) {
            interruptible(self).flash_firmware_memory(name_argument(port, "port"), image_of(binary_data),
                                       progress);
          },
          "Flashes firmware from memory to device via a serial port name", py::arg("port"),
          py::arg("binary_data"), py::arg("progress_callback") = py::none())
      .def(
          "flash_firmware_memory",
          [](FlashTool& self, std::int32_t fd, const py::bytes& binary_data,
             const Progress& progress) {
            interruptible(self).flash_firmware_memory(fd, image_of(binary_data), progress);
          },
          memory_fd_doc.c_str(), py::arg("fd"), py::arg("binary_data"),
          py::arg("progress_callback") = py::none());
}

}  // namespace sorvanta_comm::python
