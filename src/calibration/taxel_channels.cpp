/*
 * Finds the raw and calibrated channel of a single-channel sensor and averages its raw readings
 * for taring. Both functions throw on input they cannot use, so callers get no partial result.
 */
#include "calibration/taxel_channels.h"

#include <stdexcept>

namespace sorvanta_comm {

TaxelChannels taxel_channels(const SensorParameters& record) {
  if (record.output_map.size() != 1) {
    throw std::runtime_error("Invalid output map for the sensor type");
  }
  if (record.input_map.empty()) throw std::runtime_error("Invalid input map for the sensor type");
  // std::map is ordered by key, so with several inputs the lowest raw channel wins: keys 7 and 3
  // give input 3.
  return TaxelChannels{record.input_map.begin()->first, record.output_map.begin()->second};
}

double channel_mean(const std::vector<std::vector<double>>& samples, std::int32_t input) {
  // A mean of nothing would be NaN and silently disable the taxel.
  if (samples.empty()) throw std::runtime_error("No samples to zero the sensor with.");
  double sum = 0.0;
  for (const auto& sample : samples) {
    if (sample.empty()) throw std::runtime_error("Sensor not reading, data size is 0.");
    if (!holds_index(sample, input)) {
      throw std::runtime_error("Sensor requested zeroing is not plugged in.");
    }
    sum += sample[static_cast<std::size_t>(input)];
  }
  return sum / static_cast<double>(samples.size());
}

}  // namespace sorvanta_comm
