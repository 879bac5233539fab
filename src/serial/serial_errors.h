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

// Opening a terminal device that another program holds. Every open by path
// takes an advisory exclusive lock on the device (flock, as pyserial's
// exclusive mode does), so two programs never read one port at once.
class PortInUseException : public IOException {
 public:
  PortInUseException(std::string file, int line);
};

// What a caller reports when it cannot open a port by path:
// "Cannot open serial port: PORT", with " (in use by another program)"
// appended when `cause` is a PortInUseException.
std::string cannot_open_message(const std::string& port, const std::exception& cause);
std::string cannot_open_message(const std::string& port);

}  // namespace serial
