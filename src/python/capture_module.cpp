// The native module of sorvanta_comm_capture: the lossless capture, its
// readers and their batches of frames as NumPy arrays. Every wait runs
// without the interpreter lock and wakes for Ctrl-C.
#include <poll.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/protocol_constants.h"
#include "capture/capture.h"
#include "python/arguments.h"
#include "python/released_gil.h"
#include "python/signal_check.h"
#include "python/typed_arguments.h"
#include "timing/deadline.h"

namespace py = pybind11;

namespace sorvanta_comm::python {

// Python objects taken as they come and converted here, so that every bad
// argument gets the exception and text of this module; each renders in the
// signatures as the types it accepts.
SORVANTA_PYTHON_ARGUMENT(PortArg)
SORVANTA_PYTHON_ARGUMENT(ParamsArg)
SORVANTA_PYTHON_ARGUMENT(IndexArg)
SORVANTA_PYTHON_ARGUMENT(OptionalIndexArg)
SORVANTA_PYTHON_ARGUMENT(IdListArg)
SORVANTA_PYTHON_ARGUMENT(ReaderListArg)
SORVANTA_PYTHON_ARGUMENT(OptionalFloatArg)
SORVANTA_PYTHON_ARGUMENT(OptionalArray)
SORVANTA_PYTHON_ARGUMENT(OptionalBytes)
SORVANTA_PYTHON_ARGUMENT(PortResult)
SORVANTA_PYTHON_ARGUMENT(StatsResult)
SORVANTA_PYTHON_ARGUMENT(ReaderList)
SORVANTA_PYTHON_ARGUMENT(EventList)

}  // namespace sorvanta_comm::python

namespace pybind11::detail {
SORVANTA_PYTHON_TYPE_NAME(PortArg, "str | os.PathLike[str] | typing.SupportsIndex")
SORVANTA_PYTHON_TYPE_NAME(ParamsArg, "str | os.PathLike[str] | typing.SupportsIndex")
SORVANTA_PYTHON_TYPE_NAME(IndexArg, "typing.SupportsIndex")
SORVANTA_PYTHON_TYPE_NAME(OptionalIndexArg, "typing.SupportsIndex")  // default None
SORVANTA_PYTHON_TYPE_NAME(IdListArg, "collections.abc.Iterable[typing.SupportsIndex]")
SORVANTA_PYTHON_TYPE_NAME(ReaderListArg,
                          "collections.abc.Iterable[sorvanta_comm_capture.Capture | sorvanta_comm_capture.Reader]")
SORVANTA_PYTHON_TYPE_NAME(OptionalFloatArg, "typing.SupportsFloat")  // default None
SORVANTA_PYTHON_TYPE_NAME(OptionalArray, "numpy.ndarray | None")
SORVANTA_PYTHON_TYPE_NAME(OptionalBytes, "bytes | None")
SORVANTA_PYTHON_TYPE_NAME(PortResult, "str | int")
SORVANTA_PYTHON_TYPE_NAME(StatsResult, "dict[str, int]")
SORVANTA_PYTHON_TYPE_NAME(ReaderList, "list[sorvanta_comm_capture.Capture | sorvanta_comm_capture.Reader]")
SORVANTA_PYTHON_TYPE_NAME(EventList, "list[dict[str, typing.Any]]")
}  // namespace pybind11::detail

namespace sorvanta_comm::python {
namespace {

constexpr const char* kModuleName = "sorvanta_comm_capture";

// Ctrl-C while a call waits without the interpreter lock.
const InterruptCheck check_interrupt = released_gil_signal_check();

// ---- arguments ----------------------------------------------------------------

[[noreturn]] void type_error(const std::string& text) { throw py::type_error(text); }
[[noreturn]] void value_error(const std::string& text) { throw py::value_error(text); }

// Gives the capture one text for both kinds of setup. Paths are tried first, so the string "3"
// passes through unchanged and the integer 3 becomes the same "3"; an empty string also passes
// through. An object that is neither a path nor an integer ends in the TypeError.
std::string params_text(const py::handle& params) {
  if (auto path = path_argument(params, "params")) return *path;
  if (is_integer(params)) return std::to_string(integer_argument(params, "protocol", 0, 4));
  type_error("params must be a parameter file (str or os.PathLike) or a protocol number 0-4");
}

// None becomes the largest size_t, which stands for no limit. The lower bound of 1 refuses 0 and
// negative counts before the cast, where -1 would otherwise wrap to that same largest value.
std::size_t to_max_frames(const py::handle& max_frames) {
  if (max_frames.is_none()) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(
      integer_argument(max_frames, "max_frames", 1, std::numeric_limits<long long>::max()));
}

// ---- batches ------------------------------------------------------------------

// A batch as Python holds it: its frames, owned by one capsule that every
// array of the batch shares (the arrays view the frames' own buffers, no
// copy), and each array made the first time it is asked for.
class Batch {
 public:
  // Takes the frames over: they move into the heap object that owner_ deletes, and frames_ is then
  // read back out of owner_. The members must therefore stay declared with owner_ before frames_,
  // because members are initialised in declaration order.
  Batch(FrameBatch&& frames, bool text, bool calibrated, std::size_t outputs)
      : owner_(owner_of(std::move(frames))),
        frames_(static_cast<FrameBatch*>(owner_.get_pointer())),
        text_(text),
        calibrated_(calibrated),
        outputs_(outputs) {}

  std::size_t size() const { return frames_->frames; }
  // A read can end without frames; the batch then reports 0 channels instead of relying on a width
  // that no frame has set.
  std::size_t channels() const { return frames_->frames ? frames_->width : 0; }

  // The element type follows the protocol: float64 from raw_text for text, uint16 from raw16 for
  // binary. With no frames the shape is (0, 0), so it still has two dimensions.
  py::array raw() {
    return made(raw_, [this] {
      const std::vector<py::ssize_t> shape{rows(), static_cast<py::ssize_t>(channels())};
      return text_ ? array_of(frames_->raw_text, shape) : array_of(frames_->raw16, shape);
    });
  }
  // Returns None when there is no calibration. Otherwise the column count comes from outputs_ and
  // not from the frames, so an empty batch still has the shape (0, outputs).
  OptionalArray calibrated() {
    if (!calibrated_) return py::reinterpret_borrow<OptionalArray>(py::none());
    return py::reinterpret_borrow<OptionalArray>(made(values_, [this] {
      return array_of(frames_->values, {rows(), static_cast<py::ssize_t>(outputs_)});
    }));
  }
  py::array host_time() { return column(host_time_, frames_->host_time); }
  py::array mono_time() { return column(mono_time_, frames_->mono_time); }
  py::array sample_time() { return column(sample_time_, frames_->sample_time); }
  py::array seq() { return column(seq_, frames_->seq); }

 private:
  // The unique_ptr keeps the frames until the capsule exists, so they are freed if making the
  // capsule throws. Only then is the pointer released; releasing it earlier could leak them, and
  // not releasing it would delete them twice.
  static py::capsule owner_of(FrameBatch&& frames) {
    auto held = std::make_unique<FrameBatch>(std::move(frames));
    py::capsule owner(held.get(), [](void* p) { delete static_cast<FrameBatch*>(p); });
    held.release();  // the capsule's now
    return owner;
  }
  py::ssize_t rows() const { return static_cast<py::ssize_t>(frames_->frames); }
  template <typename T>
  py::array array_of(Rows<T>& values, std::vector<py::ssize_t> shape) const {
    // Passing owner_ as the base makes NumPy view the buffer instead of copying it, and makes each
    // array hold a reference to the capsule. An array may thus outlive its Batch. The data is read
    // row by row: with 4 channels, frame 2 starts at element 8.
    return py::array_t<T>(std::move(shape), values.data(), owner_);
  }
  template <typename Make>
  static py::array made(py::object& slot, Make make) {
    // A default-constructed py::object is a null handle, not None, so the test is true only until
    // the first call has filled the slot. Later calls return the same array object, so a change
    // written into it shows up on every later access.
    if (!slot) slot = make();
    return py::reinterpret_borrow<py::array>(slot);
  }
  template <typename T>
  py::array column(py::object& slot, Rows<T>& values) {
    // One value per frame: the shape is one-dimensional, and its length is the frame count, as for
    // the rows of raw() and calibrated(). Index i therefore means the same frame in all of them.
    return made(slot, [&] { return array_of(values, {rows()}); });
  }

  py::capsule owner_;
  FrameBatch* frames_;  // owner_'s
  bool text_;
  bool calibrated_;
  std::size_t outputs_;
  py::object raw_, values_, host_time_, mono_time_, sample_time_, seq_;
};

// ---- readers ------------------------------------------------------------------

// A reader as Python holds it, with what its batches need to know.
struct PyReader {
  std::unique_ptr<CaptureReader> owned;  // empty for a capture's own reader
  // What every call goes through, and never an owner: it points either to `owned` or to the
  // capture's own reader. In both cases the Capture must outlive it.
  CaptureReader* reader = nullptr;
  bool text = false;
  bool calibrated = false;
  std::size_t outputs = 0;
};

struct PyCapture {
  // Shared, so that close_all() can hold a capture while closing it even if its Python object goes
  // away meanwhile. own.reader points into this object.
  std::shared_ptr<Capture> capture;
  PyReader own;
};

// The captures alive, for the module's exit handler: it closes them, so that
// their threads stop and their ports are released before the interpreter ends.
class OpenCaptures {
 public:
  void add(const std::shared_ptr<Capture>& capture) {
    std::lock_guard lock(mutex_);
    // Entries of captures already destroyed are removed on each addition, so the list does not
    // grow with every capture a long-running program has opened. The pointers are weak so that
    // being listed here keeps no capture alive.
    std::erase_if(captures_, [](const std::weak_ptr<Capture>& c) { return c.expired(); });
    captures_.push_back(capture);
  }
  // Must be called with the interpreter lock held, as it gives that lock up itself. It works on
  // strong references collected first, so a capture cannot be destroyed between being found and
  // being closed.
  void close_all() {
    std::vector<std::shared_ptr<Capture>> alive;
    {
      // This lock covers only the copying. It is dropped before the interpreter lock is released
      // and before close() is called, so nobody waits for one of these locks while holding the
      // other.
      std::lock_guard lock(mutex_);
      for (const auto& weak : captures_) {
        if (auto capture = weak.lock()) alive.push_back(std::move(capture));
      }
      captures_.clear();
    }
    ReleasedGil release;
    for (const auto& capture : alive) capture->close();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Capture>> captures_;
};

OpenCaptures& open_captures() {
  static OpenCaptures* const captures = new OpenCaptures();  // reached until the process ends
  return *captures;
}

// Arguments are converted first, while the interpreter lock is held, because that touches Python
// objects. When the timeout passes without frames the result is a Batch of length 0, not an error;
// CaptureClosed and port errors go on to the caller.
Batch read_batch(PyReader& r, std::optional<double> timeout, const py::handle& max_frames) {
  const auto wait = wait_argument(timeout, "timeout");
  const std::size_t most = to_max_frames(max_frames);
  FrameBatch frames;
  {
    // The inner block ends before the Batch is built: making its capsule needs the interpreter
    // lock back.
    ReleasedGil release;
    r.reader->read(wait, most, frames, check_interrupt);
  }
  return Batch(std::move(frames), r.text, r.calibrated, r.outputs);
}

// Waits with no time limit and no frame limit. A read may return without frames, for instance when
// a device event is new; the loop then reads again, so iteration only yields batches with at least
// one frame.
Batch next_batch(PyReader& r) {
  for (;;) {
    FrameBatch frames;
    try {
      ReleasedGil release;
      r.reader->read(std::nullopt, std::numeric_limits<std::size_t>::max(), frames, check_interrupt);
    } catch (const CaptureClosed&) {
      // Only the closed state becomes the normal end of a for loop; other errors, such as a port
      // failure, reach the loop's caller. Unwinding has already destroyed `release` here, so the
      // interpreter lock is held again when Python's exception is raised.
      throw py::stop_iteration();
    }
    if (frames.frames != 0) return Batch(std::move(frames), r.text, r.calibrated, r.outputs);
  }
}

StatsResult stats_dict(const PyReader& r) {
  // A single call supplies all the counters, so the dict is not put together from values fetched
  // at different moments.
  const CaptureStats s = r.reader->stats();
  py::dict d;
  d["frames"] = s.frames;
  d["dropped"] = s.dropped;
  d["malformed"] = s.malformed;
  d["empty"] = s.empty;
  d["bytes"] = s.bytes;
  return py::reinterpret_borrow<StatsResult>(d);
}

// Maps a Python object to the reader that wait() polls; a capture stands for its own reader. The
// pointer holds no reference, so the caller has to keep the object alive while using it.
CaptureReader* reader_of(const py::handle& item) {
  if (py::isinstance<PyCapture>(item)) return item.cast<PyCapture&>().own.reader;
  if (py::isinstance<PyReader>(item)) return item.cast<PyReader&>().reader;
  type_error("wait() takes captures and readers, not " +
             py::str(py::type::of(item).attr("__name__")).cast<std::string>());
}

// The two overloads give `with` its meaning for each class: leaving a reader's block ends that
// reader alone, while leaving a capture's block closes the whole capture. __exit__ picks one by
// the static type of self.
void self_close(PyReader& r) { r.reader->close(); }
void self_close(PyCapture& c) { c.capture->close(); }

// The methods a capture and a reader share.
template <typename Class, typename Get>
void bind_reading(Class& cls, Get get) {
  // `get` turns the bound object into its PyReader: the object itself for a Reader, and `own` for
  // a Capture. Reading from a capture therefore moves the position of its own reader and of no
  // other.
  cls.def(
         "read",
         [get](typename Class::type& self, std::optional<double> timeout, const OptionalIndexArg& max_frames) {
           Batch b = read_batch(get(self), timeout, max_frames);
           return b;
         },
         "Every frame waiting since the previous read (at most max_frames, all of one width); "
         "waits up to timeout seconds (None: no limit) for the first when none is waiting.",
         py::arg("timeout") = 0.5, py::arg("max_frames") = py::none())
      .def(
          "__iter__", [](typename Class::type& self) -> typename Class::type& { return self; },
          "Iterates over non-empty batches until closed.", py::return_value_policy::reference)
      .def(
          "__next__", [get](typename Class::type& self) { return next_batch(get(self)); },
          "The next non-empty batch; ends when closed.")
      .def_property_readonly(
          "stats", [get](typename Class::type& self) { return stats_dict(get(self)); },
          "frames, dropped, malformed, empty and bytes so far")
      .def(
          "fileno", [get](typename Class::type& self) { return get(self).reader->fileno(); },
          "A descriptor that polls readable while frames are waiting (or the capture has ended).")
      .def_property_readonly(
          "closed", [get](typename Class::type& self) { return get(self).reader->closed(); },
          "True once closed (or ended by a port failure that was reported)")
      .def(
          "__enter__", [](typename Class::type& self) -> typename Class::type& { return self; }, "Returns self.",
          py::return_value_policy::reference)
      .def(
          "__exit__",
          [](typename Class::type& self, const py::object&, const py::object&, const py::object&) {
            ReleasedGil release;
            // Nothing is returned, which Python sees as None, so an exception raised inside the
            // with block is not suppressed.
            self_close(self);
          },
          "Closes.", py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
}

std::vector<std::int32_t> taxel_id_list(const py::handle& ids) {
  // Both types are iterable and would get past the check below. The bytes b"\x05" would even yield
  // the integer 5 and be taken as taxel id 5, so they are refused by type.
  if (PyUnicode_Check(ids.ptr()) || PyBytes_Check(ids.ptr())) type_error("taxel_ids must be integers");
  std::vector<std::int32_t> out;
  py::iterator it;
  // Only the request for an iterator is inside the try. An exception raised later, while the items
  // are being produced, keeps its own type and text.
  try {
    it = py::iter(ids);
  } catch (const py::error_already_set&) {
    type_error("taxel_ids must be an iterable of integers");
  }
  for (const py::handle item : it) {
    // The range is checked before narrowing to 32 bits, so a value that is too large raises
    // instead of turning into a different taxel id. Order and duplicates are kept, and an empty
    // iterable gives an empty list.
    out.push_back(static_cast<std::int32_t>(
        integer_argument(item, "taxel id", std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max())));
  }
  return out;
}

// Alternates between asking each reader whether it is ready and sleeping in poll() on the
// descriptors of those that are not. Returns the caller's own objects in the order given, an
// object listed twice appearing twice, or an empty list once the timeout has passed.
ReaderList wait_for(const ReaderListArg& items, const OptionalFloatArg& timeout_arg) {
  std::optional<double> timeout;
  if (!timeout_arg.is_none()) {
    if (!PyFloat_Check(timeout_arg.ptr()) && !is_integer(timeout_arg)) type_error("timeout must be a number of seconds or None");
    timeout = timeout_arg.cast<double>();
  }
  // A str is iterable, so without this check the error would complain about its single characters,
  // and an empty string would pass as an empty list of readers.
  if (PyUnicode_Check(items.ptr())) type_error("wait() takes captures and readers");
  std::vector<std::pair<py::object, CaptureReader*>> entries;
  for (const py::handle item : py::iter(items)) {
    // The py::object holds a reference for the whole wait. Without it, an item that only a
    // generator had produced could be destroyed while the raw reader pointer beside it is still in
    // use.
    entries.emplace_back(py::reinterpret_borrow<py::object>(item), reader_of(item));
  }
  const auto wait = wait_argument(timeout, "timeout");
  // Fixed once, before the loop, so that the repeated short sleeps together stay within one
  // timeout. No timeout, or one of 1e9 seconds or more, gives a deadline that never passes.
  const Deadline deadline = wait ? Deadline::after(*wait) : Deadline::never();
  for (;;) {
    py::list ready;
    std::vector<pollfd> fds;
    {
      ReleasedGil release;
      for (const auto& [object, reader] : entries) {
        // A reader that is ready needs no descriptor in the poll set, since the pass below finds
        // it and the function returns without sleeping.
        if (reader->ready()) continue;
        fds.push_back(pollfd{reader->fileno(), POLLIN, 0});
      }
    }
    // Asks again with the interpreter lock held, because the list takes Python objects. This also
    // catches readers that became ready since the first pass.
    for (const auto& [object, reader] : entries) {
      if (reader->ready()) ready.append(object);
    }
    if (!ready.empty()) return py::reinterpret_borrow<ReaderList>(ready);
    auto slice = std::chrono::milliseconds(kInterruptInterval);
    // Tested after the readers, so a timeout of 0 still reports what is ready now, and frames that
    // arrive just at the deadline are not missed.
    if (deadline.passed()) return py::reinterpret_borrow<ReaderList>(ready);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining());
    // Sleeps at most kInterruptInterval, so that signals are looked at regularly. The remaining
    // time was cut to whole milliseconds, hence the added one: 2.7 ms left gives a 3 ms sleep, and
    // 0.4 ms gives 1 ms instead of a poll of 0 that would spin until the deadline.
    slice = std::min(slice, left + std::chrono::milliseconds(1));
    {
      ReleasedGil release;
      ::poll(fds.data(), fds.size(), static_cast<int>(slice.count()));
    }
    // Runs pending Python signal handlers; Ctrl-C normally leaves here as KeyboardInterrupt. The
    // result of poll() is not needed, because the next round asks every reader again, whether
    // poll() saw data, timed out or was interrupted.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

}  // namespace


}  // namespace sorvanta_comm::python

PYBIND11_MODULE(_capture, m) {
  using namespace sorvanta_comm;
  using namespace sorvanta_comm::python;

  add_protocol_constants(m);

  // Classes show under the package's name, which is where users find them.
  py::class_<Batch> batch(m, "Batch", "Frames of one width from a capture, as NumPy arrays.");
  batch.attr("__module__") = kModuleName;
  batch.def_property_readonly("raw", &Batch::raw,
                              "raw values (frames, channels): uint16, or float64 for the text protocols")
      .def_property_readonly("calibrated", &Batch::calibrated,
                             "calibrated values (frames, outputs) as float64, or None without a parameter file")
      .def_property_readonly("host_time", &Batch::host_time, "Unix time of decoding, seconds (float64)")
      .def_property_readonly("mono_time", &Batch::mono_time, "CLOCK_MONOTONIC time of decoding, seconds (float64)")
      .def_property_readonly("sample_time", &Batch::sample_time,
                             "CLOCK_MONOTONIC time at which each frame arrived, estimated from the "
                             "steady rate of the reads, seconds (float64)")
      .def_property_readonly("seq", &Batch::seq, "frame numbers since the capture started (uint64)")
      .def("__len__", &Batch::size, "The number of frames.")
      .def(
          "__repr__",
          [](const Batch& b) {
            return "<Batch of " + std::to_string(b.size()) + " frames x " + std::to_string(b.channels()) +
                   " channels>";
          },
          "Shows the batch's size.");

  // Batch is registered before the methods that return it, and Reader before Capture: pybind11
  // writes a signature when the method is defined, and a type not registered by then would show
  // under its C++ name.
  py::class_<PyReader> reader(m, "Reader", "Another reader of a capture's frames, with its own position and drop count.");
  reader.attr("__module__") = kModuleName;
  bind_reading(reader, [](PyReader& r) -> PyReader& { return r; });
  reader.def(
      "close",
      [](PyReader& r) {
        ReleasedGil release;
        r.reader->close();
      },
      "Stops this reader; the capture goes on.");

  py::class_<PyCapture> capture(m, "Capture", "Every frame of a sensor, time stamped, in a bounded ring.");
  capture.attr("__module__") = kModuleName;
  capture.def(
      py::init([](const PortArg& port, const ParamsArg& params, const IndexArg& capacity, double latency,
                  std::optional<double> clock_offset, bool reconnect, std::optional<double> reconnect_timeout) {
        CaptureOptions options;
        // All options are checked before a Capture is constructed, so a bad argument raises
        // without the port having been opened.
        if (clock_offset && !std::isfinite(*clock_offset)) value_error("clock_offset must be a finite number of seconds");
        options.clock_offset = clock_offset;
        options.capacity = static_cast<std::size_t>(
            integer_argument(capacity, "capacity", 1, std::numeric_limits<std::int32_t>::max()));
        const double seconds = non_negative_seconds(latency, "latency");
        // Checked before the conversion to nanoseconds. It also catches infinity, which the check
        // for negative values lets through; 10 seconds is 1e10 ns, which fits a 64-bit integer
        // easily.
        if (seconds > 10.0) value_error("latency must be at most 10 seconds");
        options.latency = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
        options.reconnect = reconnect;
        options.reconnect_timeout = wait_argument(reconnect_timeout, "reconnect_timeout");
        const std::string setup = params_text(params);
        auto result = std::make_unique<PyCapture>();
        if (auto path = path_argument(port, "port")) {
          // Path, setup and options are plain C++ values by now, so the port can be opened without
          // the interpreter lock. The lock is back when this block ends, before the capture is
          // registered.
          ReleasedGil release;
          result->capture = std::make_shared<Capture>(*path, setup, options);
        } else if (is_integer(port)) {
          const int fd = static_cast<int>(integer_argument(port, "fd", 0, std::numeric_limits<std::int32_t>::max()));
          // Refused before construction, because reconnecting means opening the device again by
          // its path.
          if (reconnect) value_error("reconnect needs a device path: a USB file descriptor cannot be opened again");
          ReleasedGil release;
          result->capture = std::make_shared<Capture>(fd, setup, options);
        } else {
          type_error("port must be a device path (str or os.PathLike) or a USB file descriptor (int)");
        }
        // Reached only when construction succeeded; a Capture whose constructor threw is never
        // listed for closing at exit.
        open_captures().add(result->capture);
        Capture& c = *result->capture;
        // `owned` stays empty because the capture itself owns this reader. The format, the
        // calibration flag and the output count are copied once here, and every later batch is
        // built from these copies.
        result->own = PyReader{nullptr, &c.own_reader(), c.text(), c.calibrated(), c.outputs()};
        return result;
      }),
      "Opens the port and starts capturing. params: a parameter file, a protocol number 0-4 "
      "(also as text), or \"\" for protocol 1. capacity counts frames; latency is in seconds. "
      "clock_offset: Unix time minus CLOCK_MONOTONIC for host_time (None: measured now), so that "
      "captures can share one. "
      "reconnect: after an unplug, wait for the device to come back (the same USB serial number "
      "on any path, else the same path) and go on, up to reconnect_timeout seconds (None: until "
      "closed); see events.",
      py::arg("port"), py::arg("params") = "", py::kw_only(),
      py::arg("capacity") = static_cast<int>(CaptureOptions::kDefaultCapacity), py::arg("latency") = 0.002,
      py::arg("clock_offset") = py::none(), py::arg("reconnect") = false,
      py::arg("reconnect_timeout") = py::none());
  bind_reading(capture, [](PyCapture& c) -> PyReader& { return c.own; });
  capture
      .def(
          "close",
          [](PyCapture& c) {
            ReleasedGil release;
            c.capture->close();
          },
          "Stops capturing and releases the port; every reader ends.")
      .def(
          "reader",
          [](PyCapture& c) {
            // The new PyReader owns its CaptureReader, but takes the batch format from the
            // capture's own reader, since both see the same frames. The keep_alive policy makes
            // the Python Reader hold the Capture, so a reader stays usable after the caller drops
            // the capture variable.
            auto r = std::make_unique<PyReader>();
            r->owned = c.capture->reader();
            r->reader = r->owned.get();
            r->text = c.own.text;
            r->calibrated = c.own.calibrated;
            r->outputs = c.own.outputs;
            return r;
          },
          "Another reader of the same frames; it starts where this capture's own reader stands.",
          py::keep_alive<0, 1>())
      .def_property_readonly(
          "port",
          [](PyCapture& c) -> PortResult {
            // A descriptor of 0 or more means that the capture was opened from one; otherwise the
            // name is returned. release() hands the new reference over to the result, so it is
            // counted exactly once.
            if (c.capture->port_fd() >= 0) return py::reinterpret_steal<PortResult>(py::int_(c.capture->port_fd()).release());
            return py::reinterpret_steal<PortResult>(py::str(c.capture->port_name()).release());
          },
          "the device path, or the USB file descriptor")
      .def_property_readonly(
          "events",
          [](PyCapture& c) {
            py::list list;
            for (const CaptureEvent& e : c.capture->events()) {
              py::dict event;
              event["event"] = e.kind == CaptureEvent::Kind::kUnplugged ? "unplugged" : "reconnected";
              event["text"] = e.text;
              event["reason"] = e.reason;
              event["port"] = e.port;
              event["host_time"] = e.host_time;
              event["mono_time"] = e.mono_time;
              event["seq"] = e.seq;
              list.append(std::move(event));
            }
            return py::reinterpret_steal<EventList>(list.release());
          },
          "what happened to the device so far, in order: dicts of event (\"unplugged\" or "
          "\"reconnected\"), text (a line for a person), reason (of an unplug: the port's error), "
          "port, host_time, mono_time and seq (the next frame's number); a read returns at once "
          "when one is new")
      .def_property_readonly("protocol", [](PyCapture& c) { return c.capture->protocol(); },
                             "the wire protocol version, 0-4")
      .def_property_readonly("channels", [](PyCapture& c) { return c.capture->channels(); },
                             "raw values in the latest frame (0 before the first)")
      .def_property_readonly("outputs", [](PyCapture& c) { return c.capture->outputs(); },
                             "calibrated values per frame (0 without a parameter file)")
      .def_property_readonly("clock_offset", [](PyCapture& c) { return c.capture->clock_offset(); },
                             "Unix time minus CLOCK_MONOTONIC, seconds: host_time = mono_time + clock_offset")
      .def_property_readonly(
          "parameter_file",
          [](PyCapture& c) -> OptionalBytes {
            const auto& file = c.capture->parameter_file();
            if (!file) return py::reinterpret_borrow<OptionalBytes>(py::none());
            return py::reinterpret_steal<OptionalBytes>(py::bytes(*file).release());
          },
          "the parameter file's bytes, or None")
      .def(
          "read_register",
          [](PyCapture& c, const IndexArg& address, const IndexArg& id, double timeout) {
            // The bounds are checked before the cast to 16 bits: 65536 raises an error, where the
            // bare cast would address register 0.
            const auto a = static_cast<std::uint16_t>(integer_argument(address, "address", 0, 65535));
            const auto i = static_cast<std::uint16_t>(integer_argument(id, "id", 0, 65535));
            // Rounded up to whole milliseconds, so a tiny positive timeout never becomes 0: 0.5 s
            // gives 500 ms, and 0.0001 s gives 1 ms.
            const std::int64_t ms = timeout_ms_argument(timeout, "timeout");
            std::vector<std::uint8_t> data;
            {
              ReleasedGil release;
              // Fills a plain vector without the interpreter lock. The bytes object is made after
              // the block, when the lock is held again.
              c.capture->read_register(a, i, data, ms, check_interrupt);
            }
            return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
          },
          "Reads register data (protocols 3 and 4); timeout in seconds.", py::arg("address"), py::arg("id"),
          py::arg("timeout") = 0.5)
      .def(
          "write_register",
          [](PyCapture& c, const IndexArg& address, const IndexArg& id, const py::bytes& data, double timeout) {
            const auto a = static_cast<std::uint16_t>(integer_argument(address, "address", 0, 65535));
            const auto i = static_cast<std::uint16_t>(integer_argument(id, "id", 0, 65535));
            const std::int64_t ms = timeout_ms_argument(timeout, "timeout");
            const std::string_view view(data);
            // Copies the payload out of the Python object while the interpreter lock is still
            // held, so the call below works on memory of its own.
            const std::vector<std::uint8_t> bytes(view.begin(), view.end());
            // Held to the end of the function, as nothing after it touches Python; the lock comes
            // back on return or when an error passes through.
            ReleasedGil release;
            c.capture->write_register(a, i, bytes, ms, check_interrupt);
          },
          "Writes register data (protocols 3 and 4); timeout in seconds.", py::arg("address"), py::arg("id"),
          py::arg("data"), py::arg("timeout") = 0.5)
      .def(
          "zero",
          [](PyCapture& c, const IdListArg& taxel_ids) {
            // The ids become C++ integers before the interpreter lock is released, because
            // iterating can run Python code. The default empty tuple gives an empty list, which
            // selects every sensor.
            const auto ids = taxel_id_list(taxel_ids);
            ReleasedGil release;
            c.capture->zero(ids, check_interrupt);
          },
          "Tares from the mean of the next 20 captured frames (every sensor, or those sending to taxel_ids).",
          py::arg("taxel_ids") = py::tuple());

  install_exit_gate([] { open_captures().close_all(); });

  // Without a timeout this waits with no limit, unlike read(), whose default is half a second. The
  // `captures` argument accepts readers as well, mixed in any order.
  m.def("wait", &wait_for,
        "Waits up to timeout seconds (None: no limit) until some of the captures and readers have "
        "frames waiting; returns those.",
        py::arg("captures"), py::arg("timeout") = py::none());
}
