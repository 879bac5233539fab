// Decodes arbitrary bytes as a parameter file, then builds and runs a model
// for every record it yields: no input may crash, read or write out of
// bounds, or exhaust memory.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "calibration/parameter_file.h"
#include "calibration/taxel_lookup_model.h"
#include "calibration/taxel_polyfit_model.h"
#include "calibration/triaxial_polyfit_model.h"

namespace {

std::unique_ptr<sorvanta_comm::SensorModel> make_model(sorvanta_comm::SensorType type) {
  switch (type) {
    case sorvanta_comm::TriaxialPolyfit:
      return std::make_unique<sorvanta_comm::TriaxialPolyfitModel>();
    case sorvanta_comm::TaxelPolyfit: return std::make_unique<sorvanta_comm::TaxelPolyfitModel>();
    case sorvanta_comm::TaxelLookup: return std::make_unique<sorvanta_comm::TaxelLookupModel>();
  }
  return nullptr;
}

void run_models(const sorvanta_comm::ParameterList& records) {
  // Output sized as the session sizes it; raw samples shorter and longer
  // than the channels the records name.
  std::vector<double> output(1025, 0.0);
  const std::vector<std::vector<double>> raws{{}, {1.5, -2.0, 3.0}, std::vector<double>(64, 7.0)};
  for (const auto& record : records) {
    auto model = make_model(record->sensor_type);
    if (!model) continue;
    try {
      model->init(record);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& raw : raws) model->translate(output, raw);
    try {
      model->zero(raws);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  std::int32_t version = 0;
  sorvanta_comm::ParameterList records;
  try {
    sorvanta_comm::decode_parameters(content, version, records);
  } catch (const std::exception&) {
    // Every rejection is an exception; records decoded before it stay.
  }
  run_models(records);
  return 0;
}
