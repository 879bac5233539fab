/*
 * Calibrates a three-axis sensor from four raw channels. The init step checks the record and
 * copies its maps, offsets and thresholds into fixed-size members; translate then gathers the
 * readings, corrects them, mixes them into three components and runs each through its polynomial.
 * The polynomial coefficients are still read from the shared record on each call.
 */
#include "calibration/triaxial_polyfit_model.h"

#include <stdexcept>

#include "calibration/calibration_math.h"

namespace sorvanta_comm {
namespace {

std::array<double, TriaxialPolyfitModel::kInputs> first_four(const std::vector<double>& values,
                                                              const char* error) {
  if (values.size() < TriaxialPolyfitModel::kInputs) throw std::runtime_error(error);
  return {values[0], values[1], values[2], values[3]};
}

}  // namespace

void TriaxialPolyfitModel::init(std::shared_ptr<SensorParameters> parameters) {
  auto record = std::dynamic_pointer_cast<TriaxialPolyfitParameters>(parameters);
  if (!record || record->sensor_type != TriaxialPolyfit) {
    throw std::runtime_error("Invalid sensor type");
  }
  parameters_ = std::move(record);
  const TriaxialPolyfitParameters& p = *parameters_;

  // Both slot lists are collected in locals and moved into the members at the end, so a record
  // refused on the way leaves the earlier lists in place.
  std::vector<std::pair<std::size_t, std::size_t>> input_slots;
  for (const auto& [channel, slot] : p.input_map) {
    if (channel < 0 || slot < 0 || static_cast<std::size_t>(slot) >= kInputs) {
      throw std::runtime_error("Invalid input map for the sensor type");
    }
    input_slots.emplace_back(static_cast<std::size_t>(channel), static_cast<std::size_t>(slot));
  }
  std::vector<std::pair<std::size_t, std::int32_t>> output_slots;
  for (const auto& [slot, channel] : p.output_map) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= kOutputs) {
      throw std::runtime_error("Invalid output map for the sensor type");
    }
    output_slots.emplace_back(static_cast<std::size_t>(slot), channel);
  }
  offset_ = first_four(p.offset, "Invalid offset for the sensor type");
  lower_ = first_four(p.lower, "Invalid lower bound for the sensor type");
  input_slots_ = std::move(input_slots);
  output_slots_ = std::move(output_slots);
}

void TriaxialPolyfitModel::translate(std::vector<double>& output, const std::vector<double>& raw) {
  if (!parameters_) return;
  for (const auto& [channel, slot] : input_slots_) {
    // A channel beyond the end of the sample is skipped, and its slot keeps the last reading it
    // received.
    if (channel < raw.size()) inputs_[slot] = raw[channel];
  }
  // Corrected apart from the stored readings, so a slot the sample does not
  // refill is not corrected twice.
  std::array<double, kInputs> c{};
  for (std::size_t s = 0; s < kInputs; ++s) {
    const double a = inputs_[s] - offset_[s];
    // With offset 2 and lower 3, a reading of 12 gives 10 and then 7, while a reading of 4 gives
    // 2, which is under the threshold and becomes 0.
    c[s] = a < lower_[s] ? 0.0 : a - lower_[s];
  }
  // Corrected readings {1, 2, 3, 4} give 4 + 3 - 2 - 1 = 4 here, 2 + 4 - 3 - 1 = 2 for the second
  // component and 10 for the third.
  components_[0] = ((c[3] + c[2]) - c[1]) - c[0];
  components_[1] = ((c[1] + c[3]) - c[2]) - c[0];
  components_[2] = ((c[0] + c[1]) + c[2]) + c[3];

  const TriaxialPolyfitParameters& p = *parameters_;
  outputs_[0] = evaluate_polynomial(p.coefs_x, components_[0]);
  outputs_[1] = evaluate_polynomial(p.coefs_y, components_[1]);
  outputs_[2] = evaluate_polynomial(p.coefs_z, components_[2]);

  for (const auto& [slot, channel] : output_slots_) {
    // Init does not check output channels, so a negative one or one past the end is skipped here.
    if (channel >= 0 && static_cast<std::size_t>(channel) < output.size()) {
      output[static_cast<std::size_t>(channel)] = outputs_[slot];
    }
  }
}

}  // namespace sorvanta_comm
