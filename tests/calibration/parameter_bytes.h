// Parameter files for the calibration tests, packed with msgpack-cxx's packer
// (independent of the decoder under test), and temporary files holding them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <msgpack.hpp>
#include "support/error_text.h"

namespace calibration_test {

using test_support::error_of;

using Packer = msgpack::packer<msgpack::sbuffer>;
using IntMap = std::map<int, int>;

// Copies by length, so zero bytes inside the data are kept and the result outlives the buffer.
inline std::string bytes_of(const msgpack::sbuffer& buffer) {
  return std::string(buffer.data(), buffer.size());
}

// Floats as floats: the packer writes integral doubles as integers.
inline void pack_float64(Packer& pk, double value) {
  // Copying the object representation avoids aliasing trouble. MessagePack wants the most
  // significant byte first, so the shifts run from 56 down to 0 whatever the host's byte order:
  // 1.0 becomes cb 3f f0 followed by six zero bytes.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char bytes[9] = {static_cast<char>(0xcb)};
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  pk.pack_bin_body(bytes, sizeof bytes);  // appends the bytes as they are
}

inline void pack_float32(Packer& pk, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char bytes[5] = {static_cast<char>(0xca)};
  // The same scheme with four bytes: 0.25 becomes ca 3e 80 00 00.
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<char>(bits >> (24 - 8 * i));
  pk.pack_bin_body(bytes, sizeof bytes);
}

// The common map: {"sensor_type": t, "input_map": {...}, "output_map": {...}}.
inline void pack_common(Packer& pk, int type, const IntMap& input, const IntMap& output) {
  pk.pack_map(3);
  pk.pack(std::string("sensor_type"));
  pk.pack(type);
  pk.pack(std::string("input_map"));
  pk.pack(input);
  pk.pack(std::string("output_map"));
  pk.pack(output);
}

// The defaults form a record that decodes without error. Tests fill it by position, so the order
// of the members matters.
struct Taxel {
  int type = 1;  // 1 polynomial ("coefs"), 2 lookup ("lut")
  IntMap input{{0, 0}};
  IntMap output{{0, 0}};
  double lower = 0.0, upper = 0.0, offset = 0.0;
  std::vector<double> values;  // coefs or lut
};

inline void pack_taxel(Packer& pk, const Taxel& t) {
  // The count has to match the pairs written below, or the reader would take the following bytes
  // as part of this map.
  pk.pack_map(5);
  pk.pack(std::string("SensorParameters"));
  pack_common(pk, t.type, t.input, t.output);
  pk.pack(std::string("lower"));
  pk.pack(t.lower);
  pk.pack(std::string("upper"));
  pk.pack(t.upper);
  pk.pack(std::string("offset"));
  pk.pack(t.offset);
  // Any type other than 2 gets "coefs", so an unknown type such as 3 can still be packed to
  // provoke an error.
  pk.pack(std::string(t.type == 2 ? "lut" : "coefs"));
  pk.pack(t.values);
}

struct Triaxial {
  IntMap input{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  IntMap output{{0, 0}, {1, 1}, {2, 2}};
  std::vector<double> lower{0, 0, 0, 0}, upper{1, 1, 1, 1}, offset{0, 0, 0, 0};
  std::vector<double> x{0, 1}, y{0, 1}, z{0, 1};
};

inline void pack_triaxial(Packer& pk, const Triaxial& t) {
  pk.pack_map(7);
  pk.pack(std::string("SensorParameters"));
  pack_common(pk, 0, t.input, t.output);
  // The first element fixes the pair type, so the rest can be plain braces. Together with the
  // common map these six pairs make up the seven announced above.
  for (const auto& [key, value] :
       {std::pair{"lower", &t.lower}, {"upper", &t.upper}, {"offset", &t.offset},
        {"coefs_x", &t.x}, {"coefs_y", &t.y}, {"coefs_z", &t.z}}) {
    pk.pack(std::string(key));
    pk.pack(*value);
  }
}

// [version, [records...]] with one group.
template <typename PackRecords>
std::string document(unsigned version, std::size_t records, PackRecords&& pack_records) {
  // The callback has to write exactly as many objects as the records argument says, because the
  // array header is written before it runs.
  msgpack::sbuffer buffer;
  Packer pk(buffer);
  pk.pack_array(2);
  pk.pack(version);
  pk.pack_array(static_cast<std::uint32_t>(records));
  pack_records(pk);
  return bytes_of(buffer);
}

// Owns one file on disk for its lifetime. Copying is disabled because two owners would both remove
// the same path.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp replaces the X characters in place, so the name has to be a writable array.
    char name[] = "/tmp/sorvanta_params_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::terminate();
    ::close(fd);
    path_ = name;
    // The temporary stream is destroyed at the end of this statement, so the content is on file
    // before the constructor returns.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace calibration_test
