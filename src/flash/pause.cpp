#include "flash/pause.h"

#include <algorithm>
#include <thread>

namespace sorvanta_comm {

void pause_for(std::chrono::milliseconds duration, const InterruptionCheck& check) {
  constexpr std::chrono::milliseconds slice{50};
  if (!check) {
    std::this_thread::sleep_for(duration);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    check();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, slice));
  }
}

}  // namespace sorvanta_comm
