// Placeholder until the parameter file decoder lands.
#include "calibration/parameter_file.h"

#include <stdexcept>

namespace sorvanta_comm {

std::string read_file(const std::string&) {
  throw std::runtime_error("Sensor parameter files are not supported yet");
}

int get_sensor_type(const msgpack::object&) {
  throw std::runtime_error("Sensor parameter files are not supported yet");
}

void decode_parameters(const std::string&, std::int32_t&, ParameterList&) {
  throw std::runtime_error("Sensor parameter files are not supported yet");
}

}  // namespace sorvanta_comm
