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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "flash/chip_table.h"
#include "flash/image_format.h"
#include "python/arguments.h"
#include "python/signal_check.h"
#include "python/typed_arguments.h"

namespace py = pybind11;

namespace sorvanta_comm::python {

// Separate types let each argument and result carry its own text in the signatures. The values are
// checked by hand in size_of, regions_of and progress_of, which also accept None as the default.
SORVANTA_PYTHON_ARGUMENT(IndexArg)
SORVANTA_PYTHON_ARGUMENT(RegionsArg)
SORVANTA_PYTHON_ARGUMENT(ProgressArg)
SORVANTA_PYTHON_ARGUMENT(InfoResult)
SORVANTA_PYTHON_ARGUMENT(ChipList)

}  // namespace sorvanta_comm::python

namespace pybind11::detail {
SORVANTA_PYTHON_TYPE_NAME(IndexArg, "typing.SupportsIndex")
SORVANTA_PYTHON_TYPE_NAME(RegionsArg, "collections.abc.Iterable[typing.SupportsIndex]")
SORVANTA_PYTHON_TYPE_NAME(ProgressArg, "collections.abc.Callable[[int, int], object]")
SORVANTA_PYTHON_TYPE_NAME(InfoResult, "dict[str, typing.Any]")
SORVANTA_PYTHON_TYPE_NAME(ChipList, "list[dict[str, typing.Any]]")
}  // namespace pybind11::detail

namespace sorvanta_comm::python {

namespace {


// The signal check of calls without the interpreter lock, taken at most
// every 20 ms: the board work calls it once per page, and taking the lock
// back for every page would make the work wait on other Python threads.
InterruptCheck signal_check_without_lock() {
  // Shared, because copies of the returned function must go by one time of the last check, and
  // because the lambda cannot change its own captures. It starts at the clock's epoch, so the
  // first call normally checks at once.
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  return [last, check = released_gil_signal_check()] {
    const auto now = std::chrono::steady_clock::now();
    // After a check at 100 ms, calls at 105 and 119 ms return here without touching the
    // interpreter lock; the next one at 120 ms or later checks again.
    if (now - *last < std::chrono::milliseconds(20)) return;
    *last = now;
    check();
  };
}

// None becomes nullopt, which asks the board for the whole usable flash. The bound passed on is
// the largest 32-bit value.
std::optional<std::uint64_t> size_of(const IndexArg& size) {
  if (size.is_none()) return std::nullopt;
  return index_argument(size, "size", 0xFFFFFFFFu);
}

// None becomes nullopt, meaning all regions; an empty iterable gives an empty list, which is a
// different request. Order and duplicates are kept as they come. This runs Python code, so it
// needs the interpreter lock.
std::optional<std::vector<std::uint32_t>> regions_of(const RegionsArg& regions) {
  if (regions.is_none()) return std::nullopt;
  // Both types are iterable and would get past py::iter: the bytes b"\x01\x02" would otherwise
  // name regions 1 and 2.
  if (PyUnicode_Check(regions.ptr()) || PyBytes_Check(regions.ptr()))
    throw py::type_error("regions must be an iterable of region numbers");
  std::vector<std::uint32_t> list;
  for (const py::handle region : py::iter(regions))
    list.push_back(static_cast<std::uint32_t>(index_argument(region, "region", 0xFFFFFFFFu)));
  return list;
}

// The callable is called with the interpreter lock taken, from the thread
// of the call; the last copy gives its reference back under the lock.
Board::Progress progress_of(const ProgressArg& progress) {
  // An empty function stands for no progress reports.
  if (progress.is_none()) return {};
  // Checked before the board is used, so that a wrong object fails at once and not in the middle
  // of a write.
  if (!PyCallable_Check(progress.ptr()))
    throw py::type_error("progress must be callable (done, total) or None");
  // Copies of the function only raise the C++ count, which needs no interpreter lock. Dropping the
  // Python reference does need it, and the last copy may go while the lock is released, so the
  // deleter takes it. Taking it again in a thread that already has it is allowed.
  std::shared_ptr<py::object> held(new py::object(progress), [](py::object* object) {
    py::gil_scoped_acquire locked;
    delete object;
  });
  // The callable's result is ignored. An exception it raises is thrown as py::error_already_set
  // into the board code that reported the progress.
  return [held](int done, int total) {
    py::gil_scoped_acquire locked;
    (*held)(done, total);
  };
}

// The view borrows the buffer of the Python object; the vector owns its bytes, so the board code
// can use them while the interpreter lock is released.
std::vector<std::uint8_t> bytes_of(const py::bytes& data) {
  const std::string_view view(data);
  return {view.begin(), view.end()};
}

// One call at a time per board: the link carries one exchange at a time,
// and without the interpreter lock nothing else would keep two threads out.
class NativeBoard {
 public:
  // Target is a port name or a descriptor and picks the matching Board constructor. If connecting
  // throws, no NativeBoard comes into being and the interpreter lock is taken back on the way out.
  template <typename Target>
  explicit NativeBoard(const Target& target) {
    py::gil_scoped_release released;
    board_ = std::make_unique<Board>(target, signal_check_without_lock());
  }

  // The gate for the calls that use the board. The arguments must be converted before it and the
  // result turned into Python objects after it, because the callable runs without the interpreter
  // lock and may handle only C++ data.
  template <typename Call>
  auto run(Call&& call) {
    // Tried, not waited for: this thread still has the interpreter lock, and the call that holds
    // busy_ may need that lock for a progress report or a signal check, so waiting here could
    // block both for good.
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) throw std::runtime_error("The board is busy with a call from another thread");
    if (!board_) throw std::runtime_error("Not connected to device");
    // Declared after lock and so destroyed before it: the interpreter lock is back before busy_ is
    // free for the next call.
    py::gil_scoped_release released;
    return call(*board_);
  }

  // Refuses while a call is running, since that call is using the Board this would destroy. A
  // second close finds the pointer empty and changes nothing; later calls through run raise "Not
  // connected to device".
  void close() {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) throw std::runtime_error("The board is busy with a call from another thread");
    board_.reset();
  }

  // Answers true when another call holds busy_, without looking at board_, which may be read only
  // under that mutex. So the property neither waits nor raises for a busy board.
  bool is_open() {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    return !lock.owns_lock() || (board_ && board_->is_open());
  }

 private:
  std::mutex busy_;
  // Guarded by busy_ and empty after close(). A set pointer alone does not mean connected, so
  // is_open asks the Board too.
  std::unique_ptr<Board> board_;
};

// Three states: nullopt becomes None, which keeps a missing value apart from False.
py::object optional_bool(const std::optional<bool>& value) {
  return value ? py::object(py::bool_(*value)) : py::object(py::none());
}

// Builds Python objects, so it must run with the interpreter lock held, after run has returned.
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


}  // namespace

void bind_board(py::module_& m) {
  py::class_<NativeBoard>(m, "Board", "A board held in its boot monitor")
      .def(py::init([](const py::str& port) {
             // Overloads are tried in order: a str is taken here, and any other type goes on to
             // the descriptor form below.
             return std::make_unique<NativeBoard>(name_argument(port, "port"));
           }),
           "Resets the board on this serial port into its boot monitor and connects to it",
           py::arg("port"))
      .def(py::init([](const IndexArg& fd) {
             // The bound is the largest std::int32_t, so a value within it survives the cast.
             return std::make_unique<NativeBoard>(
                 static_cast<std::int32_t>(index_argument(fd, "fd", 0x7FFFFFFF)));
           }),
           "Resets the board behind this USB device descriptor into its boot monitor and "
           "connects to it",
           py::arg("fd"))
      .def(
          "info",
          [](NativeBoard& self) {
            const BoardInfo info = self.run([](Board& b) { return b.info(); });
            // The borrow takes a reference of its own, so the result outlives the temporary dict.
            return py::reinterpret_borrow<InfoResult>(info_dict(info));
          },
          "The chip, its flash, its lock regions and option bits")
      .def(
          "read",
          [](NativeBoard& self, const IndexArg& size, const ProgressArg& progress) {
            // Both conversions come before run, so a bad argument raises before the board is
            // touched.
            const auto bytes = size_of(size);
            const auto report = progress_of(progress);
            const auto data = self.run([&](Board& b) { return b.read(bytes, report); });
            // Copies the data into a Python object, which is possible here because run has given
            // the interpreter lock back.
            return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
          },
          "Reads the usable flash from app_start: all of it, or its first size bytes",
          py::arg("size") = py::none(), py::arg("progress") = py::none())
      .def(
          "verify",
          [](NativeBoard& self, const py::bytes& image, const ProgressArg& progress) {
            const auto data = bytes_of(image);
            const auto report = progress_of(progress);
            return self.run([&](Board& b) { return b.verify(data, report); });
          },
          "Whether the flash holds the raw image at app_start; writes nothing",
          py::arg("image"), py::arg("progress") = py::none())
      .def(
          "write",
          [](NativeBoard& self, const py::bytes& image, const ProgressArg& progress) {
            const auto data = bytes_of(image);
            const auto report = progress_of(progress);
            self.run([&](Board& b) { b.write(data, report); });
          },
          "Erases, writes and verifies the raw image at app_start",
          py::arg("image"), py::arg("progress") = py::none())
      .def(
          "erase", [](NativeBoard& self) { self.run([](Board& b) { b.erase(); }); },
          "Erases the usable flash")
      .def(
          "lock",
          [](NativeBoard& self, const RegionsArg& regions) {
            // Iterating can run Python code of the caller, so the list is complete before run
            // takes busy_.
            const auto list = regions_of(regions);
            self.run([&](Board& b) { b.lock(list); });
          },
          "Locks the given lock regions, or all of them", py::arg("regions") = py::none())
      .def(
          "unlock",
          [](NativeBoard& self, const RegionsArg& regions) {
            const auto list = regions_of(regions);
            self.run([&](Board& b) { b.unlock(list); });
          },
          "Unlocks the given lock regions, or all of them", py::arg("regions") = py::none())
      .def(
          "set_security", [](NativeBoard& self) { self.run([](Board& b) { b.set_security(); }); },
          "Sets the security bit")
      .def(
          "set_bod",
          [](NativeBoard& self, bool enable) { self.run([&](Board& b) { b.set_bod(enable); }); },
          "Switches brown-out detection", py::arg("enable"))
      .def(
          "set_bor",
          [](NativeBoard& self, bool enable) { self.run([&](Board& b) { b.set_bor(enable); }); },
          "Switches the reset on brown-out", py::arg("enable"))
      .def(
          "set_boot_flash",
          [](NativeBoard& self, bool enable) {
            self.run([&](Board& b) { b.set_boot_flash(enable); });
          },
          "Starts the chip from flash (True) or from its ROM monitor", py::arg("enable"))
      .def(
          "can_reset",
          [](NativeBoard& self) { return self.run([](Board& b) { return b.can_reset(); }); },
          "Whether reset can start this chip's firmware")
      .def(
          "erased",
          [](NativeBoard& self) { return self.run([](Board& b) { return b.erased(); }); },
          "Whether the flash was erased and not written since")
      .def(
          "reset", [](NativeBoard& self) { self.run([](Board& b) { b.reset(); }); },
          "Starts the firmware and closes the board")
      .def("close", &NativeBoard::close, "Releases the port")
      .def_property_readonly("is_open", &NativeBoard::is_open, "Whether the board is connected");

  // Needs no board: the rows come from the built-in chip table, and each call builds new dicts
  // from them.
  m.def(
      "chips",
      [] {
        py::list rows;
        for (const ChipRow& row : chipRows()) {
          py::list ids;
          // Zero entries are left out, so ids of {5, 0} give the tuple (5,).
          for (const std::uint32_t id : row.ids)
            if (id != 0) ids.append(id);
          // Indexed by the numeric value of the enums, so the order must match their declarations.
          // A new controller or core needs its name at the same position, or the index runs past
          // the end.
          static constexpr const char* kControllers[] = {"efc", "eefc", "nvm"};
          static constexpr const char* kCores[] = {"arm7tdmi", "arm926", "cortex-m0+",
                                                   "cortex-m3", "cortex-m4"};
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
          d["usable_size"] = row.usableBytes();
          d["core"] = kCores[static_cast<int>(row.core)];
          d["boot_flash"] = row.has(kBootFlashBit);
          d["brown_out"] = row.has(kBrownOut);
          d["brown_out_lost_on_reset"] = row.has(kBrownOutLostOnReset);
          // A family of 0 means there is none and shows as None.
          d["uf2_family"] = row.uf2Family == 0 ? py::object(py::none())
                                               : py::object(py::int_(row.uf2Family));
          rows.append(d);
        }
        return py::reinterpret_borrow<ChipList>(rows);
      },
      "The chips the flasher supports, one dict per chip");

  m.def(
      "image_format",
      [](const py::bytes& image) {
        // Borrows the buffer of the bytes object without a copy. That holds because the argument
        // lives through the call and the interpreter lock is not released here.
        const std::string_view view(image);
        return image_format_name(image_format(std::span(
            reinterpret_cast<const std::uint8_t*>(view.data()), view.size())));
      },
      "\"raw\", \"Intel HEX\", \"ELF\" or \"UF2\": the kind of firmware image, by content",
      py::arg("image"));
}

}  // namespace sorvanta_comm::python

// The name must match that of the extension file, since Python looks for the init function
// PyInit__board when it imports the module.
PYBIND11_MODULE(_board, m) {
  m.doc() = "Native side of sorvanta_comm_board";
  sorvanta_comm::python::bind_board(m);
}
