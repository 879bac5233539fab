// The board tool's native side, the module sorvanta_comm_board._board.
// Unlike the flash tool of sorvanta_comm_py, every call that talks to the
// board runs without the interpreter lock: it takes the lock only to call
// the progress callable and, at least every 100 ms, to run Python's pending
// signal handlers, so that other threads run and Ctrl-C stops the work.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "flash/chip_table.h"
#include "python/arguments.h"
#include "python/signal_check.h"

namespace py = pybind11;

namespace sorvanta_comm::python {

namespace {

// The signal check of calls without the interpreter lock, taken at most
// every 20 ms: the board work calls it once per page, and taking the lock
// back for every page would make the work wait on other Python threads.
InterruptCheck signal_check_without_lock() {
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  return [last, check = released_gil_signal_check()] {
    const auto now = std::chrono::steady_clock::now();
    if (now - *last < std::chrono::milliseconds(20)) return;
    *last = now;
    check();
  };
}

std::vector<std::uint8_t> bytes_of(const py::bytes& data) {
  const std::string_view view(data);
  return {view.begin(), view.end()};
}

// One call at a time per board: the link carries one exchange at a time,
// and without the interpreter lock nothing else would keep two threads out.
class NativeBoard {
 public:
  template <typename Target>
  explicit NativeBoard(const Target& target) {
    py::gil_scoped_release released;
    board_ = std::make_unique<Board>(target, signal_check_without_lock());
  }

  template <typename Call>
  auto run(Call&& call) {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) throw std::runtime_error("The board is busy with a call from another thread");
    if (!board_) throw std::runtime_error("Not connected to device");
    py::gil_scoped_release released;
    return call(*board_);
  }

  void close() {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) throw std::runtime_error("The board is busy with a call from another thread");
    board_.reset();
  }

  bool is_open() {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    return !lock.owns_lock() || (board_ && board_->is_open());
  }

 private:
  std::mutex busy_;
  std::unique_ptr<Board> board_;
};

py::object optional_bool(const std::optional<bool>& value) {
  return value ? py::object(py::bool_(*value)) : py::object(py::none());
}

py::dict info_dict(const BoardInfo& info) {
  py::dict d;
  d["chip"] = info.chip;
  d["chip_id"] = info.chip_id;
  d["flash_base"] = info.flash_base;
  d["flash_size"] = info.flash_size;
  d["page_size"] = info.page_size;
  d["pages"] = info.pages;
  d["app_start"] = info.app_start;
  d["lock_regions"] = info.lock_regions;
  d["locked"] = info.locked;
  d["security"] = info.security;
  d["bod"] = optional_bool(info.bod);
  d["bor"] = optional_bool(info.bor);
  d["boot_flash"] = optional_bool(info.boot_flash);
  d["lost_on_reset"] = info.lost_on_reset;
  return d;
}

using Progress = Board::Progress;
using Regions = std::optional<std::vector<std::uint32_t>>;

}  // namespace

void bind_board(py::module_& m) {
  py::class_<NativeBoard>(m, "Board", "A board held in its boot monitor (native side)")
      .def(py::init([](const py::str& port) {
             return std::make_unique<NativeBoard>(name_argument(port, "port"));
           }),
           py::arg("port"))
      .def(py::init<std::int32_t>(), py::arg("fd"))
      .def("info", [](NativeBoard& self) {
        const BoardInfo info = self.run([](Board& b) { return b.info(); });
        return info_dict(info);
      })
      .def(
          "read",
          [](NativeBoard& self, std::optional<std::uint64_t> size, const Progress& progress) {
            const auto data = self.run([&](Board& b) { return b.read(size, progress); });
            return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
          },
          py::arg("size") = py::none(), py::arg("progress") = py::none())
      .def(
          "verify",
          [](NativeBoard& self, const py::bytes& image, const Progress& progress) {
            const auto data = bytes_of(image);
            return self.run([&](Board& b) { return b.verify(data, progress); });
          },
          py::arg("image"), py::arg("progress") = py::none())
      .def(
          "write",
          [](NativeBoard& self, const py::bytes& image, const Progress& progress) {
            const auto data = bytes_of(image);
            self.run([&](Board& b) { b.write(data, progress); });
          },
          py::arg("image"), py::arg("progress") = py::none())
      .def("erase", [](NativeBoard& self) { self.run([](Board& b) { b.erase(); }); })
      .def(
          "lock", [](NativeBoard& self, const Regions& regions) {
            self.run([&](Board& b) { b.lock(regions); });
          },
          py::arg("regions") = py::none())
      .def(
          "unlock", [](NativeBoard& self, const Regions& regions) {
            self.run([&](Board& b) { b.unlock(regions); });
          },
          py::arg("regions") = py::none())
      .def("set_security", [](NativeBoard& self) { self.run([](Board& b) { b.set_security(); }); })
      .def("set_bod", [](NativeBoard& self, bool enable) {
        self.run([&](Board& b) { b.set_bod(enable); });
      }, py::arg("enable"))
      .def("set_bor", [](NativeBoard& self, bool enable) {
        self.run([&](Board& b) { b.set_bor(enable); });
      }, py::arg("enable"))
      .def("set_boot_flash", [](NativeBoard& self, bool enable) {
        self.run([&](Board& b) { b.set_boot_flash(enable); });
      }, py::arg("enable"))
      .def("can_reset", [](NativeBoard& self) { return self.run([](Board& b) { return b.can_reset(); }); })
      .def("erased", [](NativeBoard& self) { return self.run([](Board& b) { return b.erased(); }); })
      .def("reset", [](NativeBoard& self) { self.run([](Board& b) { b.reset(); }); })
      .def("close", &NativeBoard::close)
      .def_property_readonly("is_open", &NativeBoard::is_open);

  // The chip table, for callers that list what is supported.
  m.def("chips", [] {
    py::list rows;
    for (const ChipRow& row : chipRows()) {
      py::list ids;
      for (const std::uint32_t id : row.ids)
        if (id != 0) ids.append(id);
      static constexpr const char* kControllers[] = {"efc", "eefc", "nvm"};
      py::dict d;
      d["name"] = row.name;
      d["ids"] = py::tuple(ids);
      d["controller"] = kControllers[static_cast<int>(row.controller)];
      d["flash_address"] = row.flashAddress;
      d["pages"] = row.pages;
      d["page_size"] = row.pageSize;
      d["planes"] = row.planes;
      d["lock_regions"] = row.lockRegions;
      d["applet_address"] = row.appletAddress;
      d["stack_address"] = row.stackAddress;
      d["registers"] = row.registers;
      d["flag"] = row.flag;
      rows.append(d);
    }
    return rows;
  });
}

}  // namespace sorvanta_comm::python

PYBIND11_MODULE(_board, m) {
  m.doc() = "Native side of sorvanta_comm_board";
  sorvanta_comm::python::bind_board(m);
}
