// Waits of the flashing code that a caller can cut short: the check is
// called before the wait and then at least every kInterruptInterval during
// it, and whatever it throws (for instance the exception of a Ctrl-C) ends
// the wait. The check is the library's interrupt check (timing/interrupt.h).
#pragma once

#include <chrono>

#include "timing/interrupt.h"

namespace sorvanta_comm {

// Called between steps of long work; throws to stop it. May be empty.
using InterruptionCheck = InterruptCheck;

void pause_for(std::chrono::milliseconds duration, const InterruptionCheck& check);

}  // namespace sorvanta_comm
