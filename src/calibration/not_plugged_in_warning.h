// The console line a taxel model prints, once per model class and process,
// when a raw sample has no value for its input channel. It goes to standard
// error (a library keeps out of its host's standard output, which may carry
// data), in colour only when standard error is a terminal.
#pragma once

#include <atomic>
#include <string_view>

namespace sorvanta_comm {

inline constexpr std::string_view kNotPluggedInWarning =
    "\x1b[1;32m[Sorvanta]:\x1b[0m \x1b[35m["
    "Sensor"
    "]\x1b[0m \x1b[33m"
    "configured but not plugged in"
    "\x1b[0m\n";

// The same text without its colour codes.
inline constexpr std::string_view kNotPluggedInWarningPlain =
    "[Sorvanta]: [Sensor] configured but not plugged in\n";

// Prints the line to standard error unless `printed` is already set, and sets it.
void warn_not_plugged_in(std::atomic<bool>& printed);

}  // namespace sorvanta_comm
