// One taxel calibrated by a polynomial above its lower bound and by the
// straight line from the origin to the polynomial's value at the bound below it.
#pragma once

#include <memory>

#include "calibration/sensor_model.h"
#include "calibration/taxel_channels.h"

namespace sorvanta_comm {

class TaxelPolyfitModel : public SensorModel {
 public:
  void translate(std::vector<double>& output, const std::vector<double>& raw) override;
  void init(std::shared_ptr<SensorParameters> parameters) override;
  // Sets the record's offset to the mean raw reading of the taxel's channel.
  void zero(const std::vector<std::vector<double>>& samples) override;

 private:
  std::shared_ptr<TaxelPolyfitParameters> parameters_;
  TaxelChannels channels_;
};

}  // namespace sorvanta_comm
