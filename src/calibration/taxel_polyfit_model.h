// One taxel calibrated by a polynomial above its lower bound and by the
// straight line from the origin to the polynomial's value at the bound below it.
#pragma once

#include <memory>

#include "calibration/sensor_model.h"
#include "calibration/taxel_channels.h"

namespace sorvanta_comm {

// The record's maps, `lower` and `coefs` are read by init; `offset` is read
// on every translate, as zeroing rewrites it.
class TaxelPolyfitModel : public SensorModel {
 public:
  void translate(std::vector<double>& output, const std::vector<double>& raw) override;
  void init(std::shared_ptr<SensorParameters> parameters) override;
  // Sets the record's offset to the mean raw reading of the taxel's channel.
  void zero(const std::vector<std::vector<double>>& samples) override;

 private:
  std::shared_ptr<TaxelPolyfitParameters> parameters_;
  TaxelChannels channels_;
  // Fixed by init from `lower` and `coefs`: the dead zone's bound and the
  // polynomial's value there. A taxel at rest stays in the dead zone, so this
  // spares it the power function on every sample.
  double bound_ = 0.0;
  double at_bound_ = 0.0;
};

}  // namespace sorvanta_comm
