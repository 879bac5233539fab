// Polynomial evaluation shared by the calibration models.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace sorvanta_comm {

// Sum of coefs[k] * x^k, powers from std::pow, accumulated in ascending k with
// one fused multiply-add per term: y = fma(coefs[k], pow(x, k), y).
// pow(x, 0) is 1 and pow(x, 1) is x for every x, so those two terms skip the
// power function and give the same bits.
inline double evaluate_polynomial(const std::vector<double>& coefs, double x) {
  const std::size_t n = coefs.size();
  if (n == 0) return 0.0;
  double y = std::fma(coefs[0], 1.0, 0.0);
  if (n == 1) return y;
  y = std::fma(coefs[1], x, y);
  for (std::size_t k = 2; k < n; ++k) {
    y = std::fma(coefs[k], std::pow(x, static_cast<double>(k)), y);
  }
  return y;
}

}  // namespace sorvanta_comm
