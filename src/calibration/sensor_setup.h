// What a sensor description sets up, for the session and the capture alike:
// the wire protocol version, the parameter records, one calibration model per
// record and the size of the calibrated output, and the two operations on
// them (calibrating a raw sample, taring selected models).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calibration/parameter_file.h"
#include "calibration/sensor_model.h"

namespace sorvanta_comm {

struct SensorSetup {
  std::int32_t protocol_version = 1;  // protocol::kDefaultVersion
  bool from_file = false;       // a parameter file was read
  std::string parameter_file;   // its bytes (empty when none was read)
  ParameterList parameters;
  std::vector<std::shared_ptr<SensorModel>> models;  // entry i built from record i
  std::size_t outputs = 0;      // largest output-map value + 1
};

// The model for a record's sensor type; "Invalid sensor type in parameters"
// for any other code.
std::shared_ptr<SensorModel> make_model(SensorType type);

// Interprets `text` as the session's init does: empty selects protocol 1; a
// leading integer 0..4 (as std::stoi reads it) selects that protocol and reads
// no file, keeping `kept` as the records; anything else is a parameter file.
// Then checks the version ("Invalid protocol version in sensor parameters"),
// builds and initialises one model per record and sizes the output ("Output
// map index out of range in sensor parameter file"). Throws the parameter
// file's and the models' errors unchanged.
SensorSetup load_sensor_setup(const std::string& text, const ParameterList& kept = {});

// out := `outputs` zeros, then every model adds its values in order.
void calibrate(const std::vector<std::shared_ptr<SensorModel>>& models, std::size_t outputs,
               const std::vector<double>& raw, std::vector<double>& out);

// Tares with `samples` every model (taxel_ids empty), or model i once for
// every entry of record i's output map that sends a value to a listed index.
void zero_models(const ParameterList& parameters,
                 const std::vector<std::shared_ptr<SensorModel>>& models,
                 const std::vector<std::vector<double>>& samples,
                 const std::vector<std::int32_t>& taxel_ids);

}  // namespace sorvanta_comm
