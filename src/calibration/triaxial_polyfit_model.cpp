// Placeholder until the calibration models land.
#include "calibration/triaxial_polyfit_model.h"

#include <stdexcept>

namespace sorvanta_comm {

void TriaxialPolyfitModel::translate(std::vector<double>&, const std::vector<double>&) {}
void TriaxialPolyfitModel::init(std::shared_ptr<SensorParameters>) {
  throw std::runtime_error("Calibration models are not supported yet");
}
void TriaxialPolyfitModel::zero(const std::vector<std::vector<double>>&) {}

}  // namespace sorvanta_comm
