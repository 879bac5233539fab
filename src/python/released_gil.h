// Native waits without the interpreter lock that stay safe at interpreter exit.
//
// A thread that takes the interpreter lock back once the interpreter is
// finalising is ended by the interpreter on the spot (the thread is unwound
// from inside the lock request); inside C++ that unwinding runs through
// destructors and the process aborts ("terminate called without an active
// exception"). So a module whose calls release the lock keeps an exit gate:
// at exit (an atexit handler, which runs before finalisation starts) the gate
// closes, waits for every thread already on its way back to the lock, and from
// then on a thread that would take the lock back is parked for good instead;
// the process ends around it. Use ReleasedGil in place of
// pybind11::gil_scoped_release and AcquiredGil in place of
// pybind11::gil_scoped_acquire, and call install_exit_gate(on_exit)
// once from the module's initialisation.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace sorvanta_comm::python {

class ExitGate {
 public:
  // The gate of this module (one per extension module).
  static ExitGate& instance() {
    // Never destroyed: threads still waiting when the process ends may reach it.
    static ExitGate* const gate = new ExitGate();
    return *gate;
  }

  // Before taking the lock back: parks the calling thread for good once the
  // gate is closed, unless it is the thread that closed it (the one that
  // finalises the interpreter, which keeps running).
  void enter() {
    std::unique_lock lock(mutex_);
    if (closed_ && std::this_thread::get_id() != closer_) {
      lock.unlock();
      park();
    }
    ++on_the_way_;
  }
  // Once the lock is held again.
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --on_the_way_;
    }
    idle_.notify_all();
  }

  // Closes the gate (the interpreter lock released meanwhile, so that the
  // threads on their way get through), waiting at most `patience`.
  void close(std::chrono::milliseconds patience) {
    pybind11::gil_scoped_release released;
    std::unique_lock lock(mutex_);
    closed_ = true;
    closer_ = std::this_thread::get_id();
    idle_.wait_for(lock, patience, [this] { return on_the_way_ == 0; });
  }

 private:
  [[noreturn]] static void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::thread::id closer_;
  int on_the_way_ = 0;
};

// pybind11::gil_scoped_release, except that taking the lock back at exit parks
// the thread (see above).
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ~ReleasedGil() {
    ExitGate::instance().enter();
    PyEval_RestoreThread(state_);
    ExitGate::instance().leave();
  }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

// pybind11::gil_scoped_acquire for a thread that released the lock.
class AcquiredGil {
 public:
  AcquiredGil() {
    ExitGate::instance().enter();
    state_ = PyGILState_Ensure();
    ExitGate::instance().leave();
  }
  ~AcquiredGil() { PyGILState_Release(state_); }
  AcquiredGil(const AcquiredGil&) = delete;
  AcquiredGil& operator=(const AcquiredGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Registers the module's exit handler: `on_exit` runs first (with the lock
// held; it may end the module's waits, e.g. close what is open), then the
// gate closes.
inline void install_exit_gate(std::function<void()> on_exit) {
  auto handler = pybind11::cpp_function([on_exit = std::move(on_exit)] {
    ExitGate::instance().close(std::chrono::milliseconds(0));
    if (on_exit) on_exit();
    ExitGate::instance().close(std::chrono::seconds(2));
  });
  pybind11::module_::import("atexit").attr("register")(handler);
}

}  // namespace sorvanta_comm::python
