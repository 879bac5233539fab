// One taxel calibrated by linear interpolation in a table of values at equally
// spaced points from the lower to the upper bound; outside the bounds the
// first and last segments are extended.
#pragma once

#include <memory>

#include "calibration/sensor_model.h"
#include "calibration/taxel_channels.h"

namespace sorvanta_comm {

class TaxelLookupModel : public SensorModel {
 public:
  void translate(std::vector<double>& output, const std::vector<double>& raw) override;
  void init(std::shared_ptr<SensorParameters> parameters) override;
  // Sets the record's offset to the mean raw reading of the taxel's channel.
  void zero(const std::vector<std::vector<double>>& samples) override;

 private:
  std::shared_ptr<TaxelLookupParameters> parameters_;
  TaxelChannels channels_;
  double step_ = 0.0;
};

}  // namespace sorvanta_comm
