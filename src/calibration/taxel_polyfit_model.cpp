// Placeholder until the calibration models land.
#include "calibration/taxel_polyfit_model.h"

#include <stdexcept>

namespace sorvanta_comm {

void TaxelPolyfitModel::translate(std::vector<double>&, const std::vector<double>&) {}
void TaxelPolyfitModel::init(std::shared_ptr<SensorParameters>) {
  throw std::runtime_error("Calibration models are not supported yet");
}
void TaxelPolyfitModel::zero(const std::vector<std::vector<double>>&) {}

}  // namespace sorvanta_comm
