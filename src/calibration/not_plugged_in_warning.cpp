#include "calibration/not_plugged_in_warning.h"

#include <unistd.h>

#include <iostream>

namespace sorvanta_comm {

static_assert(kNotPluggedInWarning.size() == 80);

void warn_not_plugged_in(std::atomic<bool>& printed) {
  // Cheap test first: translate reaches here for every short sample.
  if (printed.load(std::memory_order_relaxed) || printed.exchange(true)) return;
  const std::string_view line =
      isatty(STDERR_FILENO) == 1 ? kNotPluggedInWarning : kNotPluggedInWarningPlain;
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

}  // namespace sorvanta_comm
