#include "calibration/not_plugged_in_warning.h"

#include <iostream>

namespace sorvanta_comm {

static_assert(kNotPluggedInWarning.size() == 80);

void warn_not_plugged_in(std::atomic<bool>& printed) {
  // Cheap test first: translate reaches here for every short sample.
  if (printed.load(std::memory_order_relaxed) || printed.exchange(true)) return;
  std::cout.write(kNotPluggedInWarning.data(),
                  static_cast<std::streamsize>(kNotPluggedInWarning.size()));
  std::cout.flush();
}

}  // namespace sorvanta_comm
