// The interrupt check (timing/interrupt.h) of Python callers: Ctrl-C and
// any other signal with a Python handler get to run while native code waits.
//
// Both forms run the interpreter's pending signal handlers and, when one
// raises (KeyboardInterrupt for Ctrl-C), throw pybind11::error_already_set,
// which the library lets through and pybind11 turns back into that very
// Python exception when the call returns. A handler that returns normally
// (one that only sets a flag) and signals without a Python handler (SIGWINCH)
// do not end the wait. Handlers run only on the main thread; elsewhere the
// check does nothing.
//
//  - holding_gil_signal_check(): for calls that keep the interpreter lock
//    for their whole duration (the sorvanta_comm_py module).
//  - released_gil_signal_check(): for calls that release the lock while they
//    wait (ReleasedGil, python/released_gil.h, as the newer modules do): it
//    takes the lock back for the check (through the module's exit gate) and
//    gives it up again.
//
//     sorvanta_comm::InterruptCheck check = python::released_gil_signal_check();
//     python::ReleasedGil unlocked;
//     capture.run_until_stopped(check);
#pragma once

#include <pybind11/pybind11.h>

#include "python/released_gil.h"
#include "timing/interrupt.h"

namespace sorvanta_comm::python {

inline InterruptCheck holding_gil_signal_check() {
  return [] {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  };
}

inline InterruptCheck released_gil_signal_check() {
  return [] {
    AcquiredGil locked;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  };
}

}  // namespace sorvanta_comm::python
