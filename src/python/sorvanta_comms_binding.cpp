/*
 * Exposes SorvantaComms to Python as a class whose methods are thin adapters: each converts its
 * Python arguments, calls the C++ session once and converts the result back. Calls that yield data
 * hand the session an empty local vector to fill, then return it as a list, or as bytes for
 * registers. Overloaded names are told apart by argument type or count. The constructor installs
 * the signal check on the session, and later calls on that object depend on it.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/arguments.h"
#include "python/bindings.h"
#include "python/signal_check.h"
#include "session/sorvanta_comms.h"

namespace py = pybind11;

namespace sorvanta_comm::python {

void bind_sorvanta_comms(py::module_& m) {
  py::class_<SorvantaComms>(m, "SorvantaComms", "SorvantaComms wrapper")
      .def(py::init([] {
             // Every call holds the interpreter lock; its long waits still
             // run Python's signal handlers, so Ctrl-C ends them.
             auto session = std::make_unique<SorvantaComms>();
             // Installed before Python receives the object, so no method can start waiting without
             // the check.
             session->set_interrupt_check(holding_gil_signal_check());
             // unique_ptr is the default holder of py::class_, so ownership passes to the Python
             // object.
             return session;
           }),
           "Constructs SorvantaComms object")
      .def(
          "init",
          [](SorvantaComms& self, const py::str& file_name) {
            self.init(name_argument(file_name, "file_name"));
          },
          "Initialise sensor comms", py::arg("file_name") = "")
      .def(
          "connect",
          [](SorvantaComms& self, const py::str& port) {
            // Overloads are tried in order of registration: an int is not a str, so it fails here
            // and goes on to the fd overload below.
            self.connect(name_argument(port, "port"));
          },
          "Connects to the sensor via a serial port name", py::arg("port"))
      .def("connect", py::overload_cast<std::int32_t>(&SorvantaComms::connect),
           "Connects to the sensor using an already-open USB file descriptor (Android "
           "UsbManager). The caller retains ownership of the fd and must keep the "
           "UsbDeviceConnection alive for the duration of the connection.",
           py::arg("fd"))
      .def(
          "read",
          [](SorvantaComms& self, std::int64_t timeout) {
            std::vector<double> data;
            // Only capacity is set aside; the size stays 0, so the list returned holds just what
            // the session puts in.
            data.reserve(100);
            self.read(data, timeout);
            return data;
          },
          "Reads and returns data", py::arg("timeout") = 500)
      .def(
          "read_raw",
          [](SorvantaComms& self, std::int64_t timeout) {
            std::vector<double> data;
            data.reserve(100);
            self.read_raw(data, timeout);
            return data;
          },
          "Reads and returns raw data", py::arg("timeout") = 500)
      .def(
          "read_register",
          [](SorvantaComms& self, std::uint16_t address, std::uint16_t id, std::int64_t timeout) {
            std::vector<std::uint8_t> data;
            data.reserve(256);
            self.read_register(address, id, data, timeout);
            // The explicit size keeps zero bytes inside the register data, which a C string
            // conversion would cut off at the first one.
            return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
          },
          "Reads register data", py::arg("address"), py::arg("id"), py::arg("timeout") = 500)
      .def(
          "write_register",
          [](SorvantaComms& self, std::uint16_t address, std::uint16_t id, const py::bytes& data,
             std::int64_t timeout) {
            // The view borrows the memory of the bytes object, which the argument keeps alive for
            // the whole call.
            const std::string_view view(data);
            // Each char becomes an unsigned byte with its bits unchanged, so b"\xff" arrives as
            // 255 even where char is signed.
            const std::vector<std::uint8_t> buffer(view.begin(), view.end());
            self.write_register(address, id, buffer, timeout);
          },
          "Writes register data", py::arg("address"), py::arg("id"), py::arg("data"),
          py::arg("timeout") = 500)
      .def("is_connected", &SorvantaComms::is_connected, "Is sensor connected?")
      .def("zero", py::overload_cast<const std::vector<std::int32_t>&>(&SorvantaComms::zero),
           "Zeroes the sensor", py::arg("taxel_ids"))
      .def("zero",
           py::overload_cast<const std::vector<std::vector<double>>&,
                             const std::vector<std::int32_t>&>(&SorvantaComms::zero),
           "Zeroes the sensor with data from a buffer", py::arg("data_buf"), py::arg("taxel_ids"))
      .def(
          "translate",
          [](SorvantaComms& self, const std::vector<double>& raw) {
            // The Python sequence was already copied into raw, so the caller's list is never
            // changed; the result goes into a separate vector.
            std::vector<double> out;
            out.reserve(100);
            self.translate(raw, out);
            return out;
          },
          "Translate raw data sample into calibrated values", py::arg("raw"))
      .def_property_readonly_static(
          "version", [](const py::object&) { return SorvantaComms::get_version(); },
          "Returns the version string");
}

}  // namespace sorvanta_comm::python
