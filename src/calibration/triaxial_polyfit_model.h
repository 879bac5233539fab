// A three-axis sensor made of four raw channels: each channel is offset- and
// threshold-corrected, the four are combined into X, Y and Z by fixed sums
// and differences, and each component goes through its own polynomial.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "calibration/sensor_model.h"

namespace sorvanta_comm {

class TriaxialPolyfitModel : public SensorModel {
 public:
  // Writes X, Y, Z into the output channels the output map names,
  // replacing what earlier models put there.
  void translate(std::vector<double>& output, const std::vector<double>& raw) override;
  // Refuses records whose maps name input slots other than 0..3, output slots
  // other than 0..2, negative raw channels, or whose offset or lower hold
  // fewer than four values.
  void init(std::shared_ptr<SensorParameters> parameters) override;
  // Zeroing does not apply to this sensor: the default does nothing.

  static constexpr std::size_t kInputs = 4;
  static constexpr std::size_t kOutputs = 3;

 private:
  std::shared_ptr<TriaxialPolyfitParameters> parameters_;
  // Raw readings per input slot; a slot the sample does not fill keeps the
  // reading of an earlier call (0.0 at first).
  std::array<double, kInputs> inputs_{};
  std::array<double, kOutputs> components_{};
  std::array<double, kOutputs> outputs_{};
  std::array<double, kInputs> offset_{};
  std::array<double, kInputs> lower_{};
  std::vector<std::pair<std::size_t, std::size_t>> input_slots_;   // raw channel -> slot
  std::vector<std::pair<std::size_t, std::int32_t>> output_slots_;  // slot -> output channel
};

}  // namespace sorvanta_comm
