/*
 * Turns a sensor description into ready calibration models and runs them. The description is
 * either a protocol number or the name of a parameter file; the records that result each get a
 * model, and their output maps fix the length of the calibrated frame. Records and models stay
 * parallel by index, which taring relies on to find the models behind the requested outputs.
 */
#include "calibration/sensor_setup.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "calibration/taxel_lookup_model.h"
#include "calibration/taxel_polyfit_model.h"
#include "calibration/triaxial_polyfit_model.h"
#include "protocols/protocol_facts.h"

namespace sorvanta_comm {
namespace {

constexpr std::int32_t kMaxOutputIndex = 1024;

// Like std::stoi: leading blanks, a sign, digits; false when there is no
// number or it does not fit in 32 bits.
bool leading_int(const std::string& text, int& value) {
  try {
    value = std::stoi(text);
    return true;
  } catch (const std::logic_error&) {
    // std::stoi reports both a missing number and an overflow with types derived from
    // std::logic_error, so this one handler covers them.
    return false;
  }
}

}  // namespace

std::shared_ptr<SensorModel> make_model(SensorType type) {
  switch (type) {
    case TriaxialPolyfit: return std::make_shared<TriaxialPolyfitModel>();
    case TaxelPolyfit: return std::make_shared<TaxelPolyfitModel>();
    case TaxelLookup: return std::make_shared<TaxelLookupModel>();
  }
  throw std::runtime_error("Invalid sensor type in parameters");
}

SensorSetup load_sensor_setup(const std::string& text, const ParameterList& kept) {
  SensorSetup setup;
  setup.parameters = kept;
  int number = 0;
  if (!text.empty()) {
    // Trailing text is ignored, so "4abc" selects protocol 4, while "7" is a number but no valid
    // version and is therefore opened as a file named "7".
    if (leading_int(text, number) && protocol::valid_version(number)) {
      setup.protocol_version = number;
    } else {
      setup.parameter_file = read_file(text);
      setup.from_file = true;
      ParameterList decoded;
      decode_parameters(setup.parameter_file, setup.protocol_version, decoded);
      setup.parameters = std::move(decoded);
    }
  }
  if (!protocol::valid_version(setup.protocol_version)) {
    throw std::runtime_error(protocol::kInvalidVersion);
  }

  setup.models.reserve(setup.parameters.size());
  // Starting at -1 makes the size 0 when no record maps an output; a largest index of 5 gives 6
  // outputs.
  std::int32_t largest = -1;
  for (const auto& record : setup.parameters) {
    auto model = make_model(record->sensor_type);
    model->init(record);
    setup.models.push_back(std::move(model));
    for (const auto& [slot, index] : record->output_map) {
      if (index < 0 || index > kMaxOutputIndex) {
        throw std::runtime_error("Output map index out of range in sensor parameter file");
      }
      largest = std::max(largest, index);
    }
  }
  setup.outputs = static_cast<std::size_t>(largest + 1);
  return setup;
}

void calibrate(const std::vector<std::shared_ptr<SensorModel>>& models, std::size_t outputs,
               const std::vector<double>& raw, std::vector<double>& out) {
  // The taxel models add to their output channel, so values left from the previous frame would
  // pile up without this reset.
  out.assign(outputs, 0.0);
  for (const auto& model : models) model->translate(out, raw);
}

void zero_models(const ParameterList& parameters,
                 const std::vector<std::shared_ptr<SensorModel>>& models,
                 const std::vector<std::vector<double>>& samples,
                 const std::vector<std::int32_t>& taxel_ids) {
  if (taxel_ids.empty()) {
    for (const auto& model : models) model->zero(samples);
    return;
  }
  for (std::size_t i = 0; i < models.size(); ++i) {
    // Entry i of both lists must belong together, and there must be at least as many records as
    // models.
    for (const auto& [slot, index] : parameters[i]->output_map) {
      if (std::find(taxel_ids.begin(), taxel_ids.end(), index) != taxel_ids.end()) {
        models[i]->zero(samples);
      }
    }
  }
}

}  // namespace sorvanta_comm
