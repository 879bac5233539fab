// Waits of the flashing code that a caller can cut short: the check is
// called before the wait and then at least every kInterruptInterval during
// it, and whatever it throws (for instance the exception of a Ctrl-C) ends
// the wait. The check is the library's interrupt check (timing/interrupt.h).
#pragma once

#include <chrono>

#include "timing/interrupt.h"

namespace sorvanta_comm {

void pause_for(std::chrono::milliseconds duration, const InterruptCheck& check);

}  // namespace sorvanta_comm
