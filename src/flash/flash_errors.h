// Errors of the flash controllers, each with its fixed text.
#pragma once

#include <exception>

class FlashRegionError : public std::exception {
 public:
  const char* what() const noexcept override { return "Invalid lock region"; }
};

class FlashPageError : public std::exception {
 public:
  const char* what() const noexcept override { return "Invalid flash page"; }
};

class FlashLockError : public std::exception {
 public:
  const char* what() const noexcept override { return "Flash page is locked"; }
};

class FlashCmdError : public std::exception {
 public:
  const char* what() const noexcept override { return "Flash command failed"; }
};

// Carries a text chosen where it is thrown. Just the pointer is kept, which lets construction be
// noexcept, so the text must outlive the exception, as a string literal does.
class NvmFlashCmdError : public std::exception {
 public:
  // Explicit, so a plain C string never turns into this error by implicit conversion.
  explicit NvmFlashCmdError(const char* message) noexcept : message(message) {}
  const char* what() const noexcept override { return message; }

 private:
  const char* message;
};
