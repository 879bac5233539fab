// Preloaded (LD_PRELOAD) into a test process to step its wall clock, as NTP
// or a user setting the time does: CLOCK_REALTIME readings are offset by the
// seconds given to sorvanta_step_wall_clock(); the monotonic clock is left
// alone.
#include <dlfcn.h>
#include <time.h>

#include <atomic>

namespace {
std::atomic<long> offset_seconds{0};
}

extern "C" {

__attribute__((visibility("default"))) void sorvanta_step_wall_clock(long seconds) {
  offset_seconds += seconds;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* now) {
  using Function = int (*)(clockid_t, timespec*);
  static const Function real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    now->tv_sec += offset_seconds.load();
  }
  return result;
}

}  // extern "C"
