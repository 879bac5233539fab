/*
 * Polls the check first, so even a zero-length pause can be interrupted.
 */
#include "flash/pause.h"

#include "timing/deadline.h"

namespace sorvanta_comm {

void pause_for(std::chrono::milliseconds duration, const InterruptCheck& check) {
  poll_interrupt(check);
  sleep_interruptibly(duration, check);
}

}  // namespace sorvanta_comm
