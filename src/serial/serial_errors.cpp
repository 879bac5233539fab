/*
 * Builds the texts of the I/O exceptions and of the report that a port could not be opened.
 */
#include "serial/serial_errors.h"

#include <string>
#include <system_error>
#include <utility>

namespace serial {

// error_number in the message is the parameter; the member of that name is declared last and not
// yet set at that point.
IOException::IOException(std::string file, int line, int error_number)
    : file(std::move(file)),
      line(line),
      message("IO Exception (" + std::to_string(error_number) +
              "): " + std::generic_category().message(error_number)),
      error_number(error_number) {}

// Error number 0 marks a failure described by text alone.
IOException::IOException(std::string file, int line, const char* description)
    : file(std::move(file)),
      line(line),
      message(std::string("IO Exception: ") + description),
      error_number(0) {}

PortInUseException::PortInUseException(std::string file, int line)
    : IOException(std::move(file), line, "the port is in use by another program") {}

std::string cannot_open_message(const std::string& port) { return "Cannot open serial port: " + port; }

std::string cannot_open_message(const std::string& port, const std::exception& cause) {
  std::string message = cannot_open_message(port);
  // Other causes add nothing, so their own text is not reported.
  if (dynamic_cast<const PortInUseException*>(&cause) != nullptr) {
    message += " (in use by another program)";
  }
  return message;
}

}  // namespace serial
