// What the two single-channel (taxel) models share: their one raw input
// channel and one calibrated output channel, and the tare over samples.
#pragma once

#include <cstdint>
#include <vector>

#include "calibration/sensor_parameters.h"

namespace sorvanta_comm {

struct TaxelChannels {
  std::int32_t input = -1;   // raw channel: key of the first input_map entry
  std::int32_t output = -1;  // calibrated channel: value of the only output_map entry
};

// Reads the channels from the record's maps. A taxel sends exactly one value:
// an empty or longer output_map fails with "Invalid output map for the sensor
// type", an empty input_map with "Invalid input map for the sensor type".
TaxelChannels taxel_channels(const SensorParameters& record);

// Mean of raw channel `input` over `samples`, with the taxel models' errors
// for an empty sample, a sample without that channel, and no samples at all.
double channel_mean(const std::vector<std::vector<double>>& samples, std::int32_t input);

inline bool holds_index(const std::vector<double>& values, std::int32_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < values.size();
}

}  // namespace sorvanta_comm
