/*
 * Gives FileError its fixed text, which the derived classes override.
 */
#include "flash/file_error.h"

const char* FileError::what() const noexcept { return "file error"; }
