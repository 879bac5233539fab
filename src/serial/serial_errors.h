// The serial layer's three exception classes; each keeps its whole text.
#pragma once

#include <exception>
#include <string>

namespace serial {

class SerialException : public std::exception {
 public:
  explicit SerialException(const std::string& description)
      : message("SerialException " + description + " failed.") {}
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

class PortNotOpenedException : public std::exception {
 public:
  explicit PortNotOpenedException(const std::string& description)
      : message("PortNotOpenedException " + description + " failed.") {}
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

class IOException : public std::exception {
 public:
  // "IO Exception (errno): strerror(errno)"
  IOException(std::string file, int line, int error_number);
  // "IO Exception: description"
  IOException(std::string file, int line, const char* description);

  const char* what() const noexcept override { return message.c_str(); }
  int getErrorNumber() const noexcept { return error_number; }
  const std::string& getFile() const noexcept { return file; }
  int getLine() const noexcept { return line; }

 private:
  std::string file;
  int line;
  std::string message;
  int error_number;
};

}  // namespace serial
