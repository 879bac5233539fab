// Parameter records, one per physical sensor of the skin.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

namespace sorvanta_comm {

// The fixed underlying type lets the enum hold any 32-bit code, so an unlisted one can be stored
// in a record and reach make_model, which throws for it.
enum SensorType : std::uint32_t {
  TriaxialPolyfit = 0,
  TaxelPolyfit = 1,
  TaxelLookup = 2,
};

struct SensorParameters {
  // Besides deletion through a base pointer, this makes the records polymorphic, which the
  // dynamic_pointer_cast in the models' init needs.
  virtual ~SensorParameters() = default;

  // A plain base record starts as 0, which equals TriaxialPolyfit; the derived constructors set
  // their own code. A model's init checks both this code and the C++ type, so the two must agree.
  SensorType sensor_type{};
  // raw channel index -> model input slot
  std::map<std::int32_t, std::int32_t> input_map;
  // model output slot -> calibrated output index
  std::map<std::int32_t, std::int32_t> output_map;
};

struct TaxelPolyfitParameters : SensorParameters {
  TaxelPolyfitParameters() { sensor_type = TaxelPolyfit; }
  double lower = 0.0;
  double upper = 0.0;
  double offset = 0.0;
  std::vector<double> coefs;
};

struct TaxelLookupParameters : SensorParameters {
  TaxelLookupParameters() { sensor_type = TaxelLookup; }
  double lower = 0.0;
  double upper = 0.0;
  double offset = 0.0;
  std::vector<double> lut;
};

struct TriaxialPolyfitParameters : SensorParameters {
  TriaxialPolyfitParameters() { sensor_type = TriaxialPolyfit; }
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> offset;
  std::vector<double> coefs_x;
  std::vector<double> coefs_y;
  std::vector<double> coefs_z;
};

std::ostream& operator<<(std::ostream& os, const SensorParameters& p);
std::ostream& operator<<(std::ostream& os, const TaxelPolyfitParameters& p);
std::ostream& operator<<(std::ostream& os, const TaxelLookupParameters& p);
std::ostream& operator<<(std::ostream& os, const TriaxialPolyfitParameters& p);

}  // namespace sorvanta_comm
