// Calibration model interface: raw sample in, calibrated values added to output.
#pragma once

#include <memory>
#include <vector>

#include "calibration/sensor_parameters.h"

namespace sorvanta_comm {

class SensorModel {
 public:
  virtual ~SensorModel() = default;
  // Adds this model's calibrated values into `output` (sized by the session).
  virtual void translate(std::vector<double>& output, const std::vector<double>& raw) = 0;
  virtual void init(std::shared_ptr<SensorParameters> parameters) = 0;
  // Tares the model with a set of raw samples; the default ignores them.
  virtual void zero(const std::vector<std::vector<double>>& samples) { (void)samples; }
};

}  // namespace sorvanta_comm
