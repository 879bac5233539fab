/*
 * Gives the fixed text for output that a stream did not fully accept.
 */
#include "flash/file_error.h"

const char* FileShortError::what() const noexcept { return "short write"; }
