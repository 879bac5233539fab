#include "calibration/taxel_polyfit_model.h"

#include <atomic>
#include <stdexcept>

#include "calibration/not_plugged_in_warning.h"
#include "calibration/calibration_math.h"

namespace sorvanta_comm {
namespace {

std::atomic<bool> warned{false};

// Bounds below this count as no bound: the dead zone then gives 0.
constexpr double kSmallestBound = 0.000001;

}  // namespace

void TaxelPolyfitModel::init(std::shared_ptr<SensorParameters> parameters) {
  auto record = std::dynamic_pointer_cast<TaxelPolyfitParameters>(parameters);
  if (!record || record->sensor_type != TaxelPolyfit) throw std::runtime_error("Invalid sensor type");
  parameters_ = std::move(record);
  channels_ = TaxelChannels{};
  channels_ = taxel_channels(*parameters_);
  const double lower = parameters_->lower;
  bound_ = lower >= 0.0 ? lower : 0.0;  // a negative bound counts as none
  at_bound_ = evaluate_polynomial(parameters_->coefs, bound_);
}

void TaxelPolyfitModel::translate(std::vector<double>& output, const std::vector<double>& raw) {
  if (!parameters_) return;
  if (!holds_index(raw, channels_.input)) {
    warn_not_plugged_in(warned);
    return;
  }
  const TaxelPolyfitParameters& p = *parameters_;
  const double x = raw[static_cast<std::size_t>(channels_.input)] - p.offset;
  double y = 0.0;
  if (x > bound_) {
    y = evaluate_polynomial(p.coefs, x);
  } else if (bound_ >= kSmallestBound) {
    y = (x / bound_) * at_bound_;  // the line from the origin to the curve at the bound
  }
  if (holds_index(output, channels_.output)) output[static_cast<std::size_t>(channels_.output)] += y;
}

void TaxelPolyfitModel::zero(const std::vector<std::vector<double>>& samples) {
  if (!parameters_) return;
  parameters_->offset = channel_mean(samples, channels_.input);
}

}  // namespace sorvanta_comm
