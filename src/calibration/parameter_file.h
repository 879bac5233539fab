// Reading and decoding the MessagePack parameter file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calibration/sensor_parameters.h"

namespace msgpack { namespace v1 { struct object; } }

namespace sorvanta_comm {

using ParameterList = std::vector<std::shared_ptr<SensorParameters>>;

// Whole file content as bytes.
std::string read_file(const std::string& path);

// Sensor type code of one decoded sensor record (a map): the first
// non-negative "sensor_type" found under a "SensorParameters" key.
int get_sensor_type(const msgpack::v1::object& record);

// Decodes `content`: stores the protocol version and appends one record per
// sensor to `parameters` (never clears it). Records decoded before a failure
// stay appended. Wrong MessagePack types raise msgpack::type_error.
void decode_parameters(const std::string& content, std::int32_t& protocol_version,
                       ParameterList& parameters);

}  // namespace sorvanta_comm
