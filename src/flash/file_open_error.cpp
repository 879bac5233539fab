/*
 * Builds the system's text for the failed open once, so what() only returns a pointer.
 */
#include <system_error>

#include "flash/file_error.h"

FileOpenError::FileOpenError(int error_number)
    : error_number(error_number), message(std::generic_category().message(error_number)) {}

const char* FileOpenError::what() const noexcept { return message.c_str(); }
