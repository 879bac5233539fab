// Reading and decoding the MessagePack parameter file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calibration/sensor_parameters.h"

#include <msgpack.hpp>

namespace sorvanta_comm {

using ParameterList = std::vector<std::shared_ptr<SensorParameters>>;

// A value of the wrong type in a parameter file, said with where it is:
// "Sensor parameter file: group 1 record 3: \"coefs\" must be an array of
// numbers" (groups and records counted from 1). Of the library's type-error
// kind, as every wrong type of the file is.
class ParameterTypeError : public msgpack::type_error {
 public:
  explicit ParameterTypeError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Whole file content as bytes.
std::string read_file(const std::string& path);

// Sensor type code of one decoded sensor record (a map): the first
// non-negative "sensor_type" found under a "SensorParameters" key.
int get_sensor_type(const msgpack::v1::object& record);

// Decodes `content`: stores the protocol version and appends one record per
// sensor to `parameters` (never clears it). Records decoded before a failure
// stay appended. Wrong MessagePack types raise ParameterTypeError.
void decode_parameters(const std::string& content, std::int32_t& protocol_version,
                       ParameterList& parameters);

}  // namespace sorvanta_comm
