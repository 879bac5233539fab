// Errors of the file and stream side of flashing: a firmware or read-back
// file that cannot be opened or sized, an image that does not fit the flash,
// an output stream that refuses data.
#pragma once

#include <exception>
#include <string>

class FileError : public std::exception {
 public:
  const char* what() const noexcept override;
};

// Keeps the system error number of the failed open; what() is the system's text.
class FileOpenError : public FileError {
 public:
  explicit FileOpenError(int error_number);
  const char* what() const noexcept override;
  int errorNumber() const noexcept { return error_number; }

 private:
  int error_number;
  std::string message;
};

// A failed seek or position query on an opened file.
class FileIoError : public FileError {
 public:
  explicit FileIoError(int error_number);
  const char* what() const noexcept override;
  int errorNumber() const noexcept { return error_number; }

 private:
  int error_number;
  std::string message;
};

class FileSizeError : public FileError {
 public:
  const char* what() const noexcept override;
};

class FileShortError : public FileError {
 public:
  const char* what() const noexcept override;
};
