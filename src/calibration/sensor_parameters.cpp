// Text form of the parameter records, for logs and diagnostics.
#include "calibration/sensor_parameters.h"

namespace sorvanta_comm {
namespace {

// The title follows the code stored in the record, not the record's C++ type. A code outside the
// three gives an empty title, so the printer writes a blank first line and goes on.
const char* title_of(SensorType type) {
  switch (type) {
    case TriaxialPolyfit: return "Triaxial sensor parameters";
    case TaxelPolyfit: return "Taxel sensor parameters";
    case TaxelLookup: return "Taxel lookup sensor parameters";
  }
  return "";
}

void print_map(std::ostream& os, const std::map<std::int32_t, std::int32_t>& map) {
  for (const auto& [key, value] : map) os << "  " << key << " -> " << value << "\n";
}

void print_list(std::ostream& os, const std::vector<double>& values) {
  // The separator is empty until the first value has been written, so {1, 2.5} prints as "1, 2.5"
  // and an empty list prints nothing.
  const char* separator = "";
  for (const double v : values) {
    os << separator << v;
    separator = ", ";
  }
}

}  // namespace

// The overload is picked at compile time: a taxel or triaxial record streamed through a base
// reference prints its title and maps but none of its own fields.
std::ostream& operator<<(std::ostream& os, const SensorParameters& p) {
  os << title_of(p.sensor_type) << "\n";
  os << " Input map:\n";
  print_map(os, p.input_map);
  os << " Output map:\n";
  print_map(os, p.output_map);
  return os;
}

std::ostream& operator<<(std::ostream& os, const TaxelPolyfitParameters& p) {
  // The cast selects the base overload; without it this line would call the function it stands in
  // and recurse without end.
  os << static_cast<const SensorParameters&>(p);
  os << "  Bounds: " << p.lower << " - " << p.upper << "\n";
  os << "  Offset: " << p.offset << "\n";
  os << "  Coefficients: ";
  print_list(os, p.coefs);
  return os << "\n";
}

std::ostream& operator<<(std::ostream& os, const TaxelLookupParameters& p) {
  os << static_cast<const SensorParameters&>(p);
  os << "  Bounds: " << p.lower << " - " << p.upper << "\n";
  os << "  Offset: " << p.offset << "\n";
  os << "  LuT: ";
  print_list(os, p.lut);
  return os << "\n";
}

std::ostream& operator<<(std::ostream& os, const TriaxialPolyfitParameters& p) {
  os << static_cast<const SensorParameters&>(p);
  // The six lists share one line of the log, each after its label.
  os << "  Lower: ";
  print_list(os, p.lower);
  os << "  Upper: ";
  print_list(os, p.upper);
  os << "  Offset: ";
  print_list(os, p.offset);
  os << "  Coefficients X: ";
  print_list(os, p.coefs_x);
  os << "  Coefficients Y: ";
  print_list(os, p.coefs_y);
  os << "  Coefficients Z: ";
  print_list(os, p.coefs_z);
  return os << "\n";
}

}  // namespace sorvanta_comm
