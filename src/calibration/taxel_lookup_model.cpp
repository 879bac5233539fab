// Placeholder until the calibration models land.
#include "calibration/taxel_lookup_model.h"

#include <stdexcept>

namespace sorvanta_comm {

void TaxelLookupModel::translate(std::vector<double>&, const std::vector<double>&) {}
void TaxelLookupModel::init(std::shared_ptr<SensorParameters>) {
  throw std::runtime_error("Calibration models are not supported yet");
}
void TaxelLookupModel::zero(const std::vector<std::vector<double>>&) {}

}  // namespace sorvanta_comm
