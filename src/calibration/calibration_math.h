// The arithmetic of the calibration models, shared by all three.
#pragma once

#include <cstddef>
#include <vector>

namespace sorvanta_comm {

// Sum of coefs[k] * x^k, powers from std::pow, accumulated in ascending k with
// one fused multiply-add per term: y = fma(coefs[k], pow(x, k), y).
double evaluate_polynomial(const std::vector<double>& coefs, double x);

// Linear interpolation in `lut` (at least two entries, at lower + j * step),
// extending the first and last segments beyond the table.
double interpolate(const std::vector<double>& lut, double lower, double step, double x);

}  // namespace sorvanta_comm
