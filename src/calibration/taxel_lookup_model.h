#pragma once

#include "calibration/sensor_model.h"

namespace sorvanta_comm {

class TaxelLookupModel : public SensorModel {
 public:
  void translate(std::vector<double>& output, const std::vector<double>& raw) override;
  void init(std::shared_ptr<SensorParameters> parameters) override;
  void zero(const std::vector<std::vector<double>>& samples) override;
};

}  // namespace sorvanta_comm
