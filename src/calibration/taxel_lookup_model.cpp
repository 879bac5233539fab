#include "calibration/taxel_lookup_model.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "calibration/not_plugged_in_warning.h"

namespace sorvanta_comm {
namespace {

std::atomic<bool> warned{false};

constexpr double kLargestBound = 1e100;

// floor(t) as a 32-bit index, saturating at the limits; NaN gives 0.
std::int64_t segment_of(double t) {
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

}  // namespace

void TaxelLookupModel::init(std::shared_ptr<SensorParameters> parameters) {
  auto record = std::dynamic_pointer_cast<TaxelLookupParameters>(parameters);
  if (!record || record->sensor_type != TaxelLookup) throw std::runtime_error("Invalid sensor type");
  parameters_ = std::move(record);
  channels_ = TaxelChannels{};
  channels_ = taxel_channels(*parameters_);
  const TaxelLookupParameters& p = *parameters_;
  const std::size_t n = p.lut.size();
  if (n < 2) {
    throw std::runtime_error(
        "LUT must contain at least two entries, please check the configuration.");
  }
  if (!(p.lower < p.upper)) throw std::runtime_error("Lower bound must be less than upper bound.");
  if (p.upper > kLargestBound) {
    throw std::runtime_error("Upper bound is too large, please check the configuration.");
  }
  if (p.lower < -kLargestBound) {
    throw std::runtime_error("Lower bound is too small, please check the configuration.");
  }
  step_ = (p.upper - p.lower) / static_cast<double>(n - 1);
}

void TaxelLookupModel::translate(std::vector<double>& output, const std::vector<double>& raw) {
  if (!parameters_) return;
  if (!holds_index(raw, channels_.input)) {
    warn_not_plugged_in(warned);
    return;
  }
  const TaxelLookupParameters& p = *parameters_;
  const std::vector<double>& lut = p.lut;
  if (lut.size() < 2) return;  // the table was emptied after init
  const double x = raw[static_cast<std::size_t>(channels_.input)] - p.offset;
  const std::int64_t last_segment = static_cast<std::int64_t>(lut.size()) - 2;
  std::int64_t j = segment_of((x - p.lower) / step_);
  if (j < 0) j = 0;
  if (j > last_segment) j = last_segment;  // only the segment is clamped, not x
  const double base = std::fma(step_, static_cast<double>(j), p.lower);
  const double f = (x - base) / step_;
  const auto k = static_cast<std::size_t>(j);
  const double y = std::fma(lut[k], 1.0 - f, lut[k + 1] * f);
  if (holds_index(output, channels_.output)) output[static_cast<std::size_t>(channels_.output)] += y;
}

void TaxelLookupModel::zero(const std::vector<std::vector<double>>& samples) {
  if (!parameters_) return;
  parameters_->offset = channel_mean(samples, channels_.input);
}

}  // namespace sorvanta_comm
