/*
 * Gives the fixed text for sizes that do not fit the flash.
 */
#include "flash/file_error.h"

const char* FileSizeError::what() const noexcept { return "file operation exceeds flash size"; }
