// Raised for every failed exchange with the boot monitor: a command not fully
// written, a short or wrong reply, a failed block transfer.
#pragma once

#include <exception>

class SambaError : public std::exception {
 public:
  const char* what() const noexcept override { return "SAM-BA operation failed"; }
};
