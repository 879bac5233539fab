#include "calibration/calibration_math.h"

#include <cmath>
#include <cstdint>
#include <limits>

// Where the processor has FMA (and so SSE4.1), use its instructions for fma and
// floor instead of library calls; both give the same bits either way. The
// clone resolver runs while the program is being relocated, before a
// sanitizer runtime is ready, so sanitized builds use the plain version.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define SORVANTA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SORVANTA_SANITIZED 1
#endif
#if defined(__x86_64__) && defined(__ELF__) && !defined(SORVANTA_SANITIZED)
#define SORVANTA_WITH_FMA_CLONE __attribute__((target_clones("fma", "default")))
#else
#define SORVANTA_WITH_FMA_CLONE
#endif

namespace sorvanta_comm {
namespace {

// floor(t) as a 32-bit segment index, saturating at the limits; NaN gives 0.
inline std::int64_t segment_of(double t) {
  if (std::isnan(t)) return 0;
  const double j = std::floor(t);
  if (j <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (j >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int64_t>(j);
}

// The library's power function, called as such: compilers may rewrite
// pow(x, 2.0) as x * x, which differs from it in the last bit for about one
// value in a thousand. The exponent passes through memory they cannot see into.
inline double power(double x, double exponent) {
  volatile double opaque = exponent;
  return std::pow(x, opaque);
}

}  // namespace

SORVANTA_WITH_FMA_CLONE
double evaluate_polynomial(const std::vector<double>& coefs, double x) {
  const std::size_t n = coefs.size();
  if (n == 0) return 0.0;
  // pow(x, 0) is 1 and pow(x, 1) is x for every x, so those two terms skip
  // the power function and give the same bits.
  double y = std::fma(coefs[0], 1.0, 0.0);
  if (n == 1) return y;
  y = std::fma(coefs[1], x, y);
  for (std::size_t k = 2; k < n; ++k) {
    y = std::fma(coefs[k], power(x, static_cast<double>(k)), y);
  }
  return y;
}

SORVANTA_WITH_FMA_CLONE
double interpolate(const std::vector<double>& lut, double lower, double step, double x) {
  const std::int64_t last_segment = static_cast<std::int64_t>(lut.size()) - 2;
  std::int64_t j = segment_of((x - lower) / step);
  if (j < 0) j = 0;
  if (j > last_segment) j = last_segment;  // only the segment is clamped, not x
  const double base = std::fma(step, static_cast<double>(j), lower);
  const double f = (x - base) / step;
  const auto k = static_cast<std::size_t>(j);
  return std::fma(lut[k], 1.0 - f, lut[k + 1] * f);
}

}  // namespace sorvanta_comm
