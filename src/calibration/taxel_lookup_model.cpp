/*
 * Calibrates one taxel through a lookup table. The init step validates the record and derives the
 * spacing of the table points, translate subtracts the offset and adds the interpolated value to
 * the output, and zero rewrites the offset in the shared record, so the next translate uses it.
 */
#include "calibration/taxel_lookup_model.h"

#include <atomic>
#include <stdexcept>

#include "calibration/calibration_math.h"
#include "calibration/not_plugged_in_warning.h"

namespace sorvanta_comm {
namespace {

std::atomic<bool> warned{false};

constexpr double kLargestBound = 1e100;

}  // namespace

void TaxelLookupModel::init(std::shared_ptr<SensorParameters> parameters) {
  auto record = std::dynamic_pointer_cast<TaxelLookupParameters>(parameters);
  if (!record || record->sensor_type != TaxelLookup) throw std::runtime_error("Invalid sensor type");
  parameters_ = std::move(record);
  // Cleared first so that a throw on the next line leaves -1 in both channels and not those of an
  // earlier record.
  channels_ = TaxelChannels{};
  channels_ = taxel_channels(*parameters_);
  const TaxelLookupParameters& p = *parameters_;
  const std::size_t n = p.lut.size();
  if (n < 2) {
    throw std::runtime_error(
        "LUT must contain at least two entries, please check the configuration.");
  }
  // Written as a negation so that a NaN bound is refused too.
  if (!(p.lower < p.upper)) throw std::runtime_error("Lower bound must be less than upper bound.");
  if (p.upper > kLargestBound) {
    throw std::runtime_error("Upper bound is too large, please check the configuration.");
  }
  if (p.lower < -kLargestBound) {
    throw std::runtime_error("Lower bound is too small, please check the configuration.");
  }
  // A table of n points has n - 1 gaps: bounds 0 and 10 with 5 entries give a step of 2.5.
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
  const double y = interpolate(lut, p.lower, step_, x);
  if (holds_index(output, channels_.output)) output[static_cast<std::size_t>(channels_.output)] += y;
}

void TaxelLookupModel::zero(const std::vector<std::vector<double>>& samples) {
  if (!parameters_) return;
  parameters_->offset = channel_mean(samples, channels_.input);
}

}  // namespace sorvanta_comm
