/*
 * Loads a parameter file into memory and turns its MessagePack document into typed records. The
 * document is an array: the protocol version first, then groups, each an array of record maps.
 * decode_parameters runs decode_document, which unpacks the bytes within limits and visits the
 * records in file order; for each one sensor_type_of finds the type code, and decode_record then
 * builds the matching record through Fields. A place string travels along so that a type error can
 * say where it happened. Lookups point into the decoded tree, so they are valid only while its
 * handle lives.
 */
#include "calibration/parameter_file.h"

#include <filesystem>
#include <map>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "calibration/bounded_unpack.h"

namespace sorvanta_comm {
namespace {

// Objects inside a decoded tree are of the library's first object type;
// naming it avoids silent conversions into temporaries of the newer one.
using Object = msgpack::v1::object;

constexpr std::string_view kCommonKey = "SensorParameters";
constexpr std::string_view kTypeKey = "sensor_type";
constexpr const char* kFile = "Sensor parameter file: ";

// Must stay noreturn: key_equals ends in this call without returning a value, and other callers go
// on to read the object as the type they have just tested for.
[[noreturn]] void wrong(const std::string& place, const std::string& what) {
  std::string message(kFile);
  message.append(place).append(what);
  throw ParameterTypeError(std::move(message));
}

std::string quoted(std::string_view key) {
  std::string text(1, '"');
  text.append(key).push_back('"');
  return text;
}

// Keys compared here may be strings or binaries; both carry size and bytes.
bool key_equals(const Object& key, std::string_view name, const std::string& place,
                const char* keys_of) {
  if (key.type == msgpack::type::STR) {
    return std::string_view(key.via.str.ptr, key.via.str.size) == name;
  }
  // The union member must match the type tag, so binaries are read through via.bin and strings
  // through via.str.
  if (key.type == msgpack::type::BIN) {
    return std::string_view(key.via.bin.ptr, key.via.bin.size) == name;
  }
  // A key of another type, such as an integer or nil, is an error and is not skipped as a
  // mismatch.
  wrong(place, std::string(": keys") + keys_of + " must be strings");
}

std::string record_place(std::uint32_t group, std::uint32_t record) {
  return "group " + std::to_string(group) + " record " + std::to_string(record);
}

// The library tags integers by sign, with non-negative ones in u64 and negative ones in i64, so
// each half of the range has its own test. 2147483647 and -2147483648 pass, 2147483648 does not.
// On false, value is left untouched.
bool to_int32(const Object& o, std::int32_t& value) {
  if (o.type == msgpack::type::POSITIVE_INTEGER && o.via.u64 <= 0x7FFFFFFFu) {
    value = static_cast<std::int32_t>(o.via.u64);
    return true;
  }
  if (o.type == msgpack::type::NEGATIVE_INTEGER && o.via.i64 >= -0x80000000LL) {
    value = static_cast<std::int32_t>(o.via.i64);
    return true;
  }
  return false;
}

// A negative integer fails on its tag alone, before u64 is read.
bool to_uint32(const Object& o, std::uint32_t& value) {
  if (o.type != msgpack::type::POSITIVE_INTEGER || o.via.u64 > 0xFFFFFFFFu) return false;
  value = static_cast<std::uint32_t>(o.via.u64);
  return true;
}

// Any integer (to the nearest double) or float.
bool to_double(const Object& o, double& value) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER: value = static_cast<double>(o.via.u64); return true;
    case msgpack::type::NEGATIVE_INTEGER: value = static_cast<double>(o.via.i64); return true;
    case msgpack::type::FLOAT32:
    // The library widens a 32-bit float on decoding, so both float types are read from f64.
    case msgpack::type::FLOAT64: value = o.via.f64; return true;
    default: return false;
  }
}

// The pairs of a record map or a common map by key, first occurrence kept;
// every key must be a string.
class Fields {
 public:
  // Checks the whole map up front, so one key that is not a string fails the record even if no
  // field asks for it. The stored views and pointers borrow from the decoded tree; place is
  // copied.
  Fields(const Object& o, const std::string& place, const char* map_name, const char* keys_of)
      : place_(place) {
    if (o.type != msgpack::type::MAP) wrong(place, map_name);
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
      const Object& key = o.via.map.ptr[i].key;
      if (key.type != msgpack::type::STR) wrong(place, std::string(": keys") + keys_of + " must be strings");
      // emplace does nothing for a key already present, which is what keeps the first of repeated
      // keys.
      by_key_.emplace(std::string_view(key.via.str.ptr, key.via.str.size), &o.via.map.ptr[i].val);
    }
  }

  // Null means the key is absent; the readers below then leave their field as constructed.
  const Object* find(std::string_view key) const {
    const auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
  }

  void number(std::string_view key, double& field) const {
    if (const Object* o = find(key); o && !to_double(*o, field)) fail(key, " must be a number");
  }

  void numbers(std::string_view key, std::vector<double>& field) const {
    const Object* o = find(key);
    if (!o) return;
    if (o->type != msgpack::type::ARRAY) fail(key, " must be an array of numbers");
    // Filled aside and moved in at the end, so a bad element never leaves the field half written.
    // The count is already bounded by the size of the document, because bounded_unpack refuses
    // larger ones.
    std::vector<double> values(o->via.array.size);
    for (std::uint32_t i = 0; i < o->via.array.size; ++i) {
      if (!to_double(o->via.array.ptr[i], values[i])) fail(key, " must be an array of numbers");
    }
    field = std::move(values);
  }

  void index_map(std::string_view key, std::map<std::int32_t, std::int32_t>& field) const {
    const Object* o = find(key);
    if (!o) return;
    if (o->type != msgpack::type::MAP) fail(key, " must be a map of 32-bit integers");
    std::map<std::int32_t, std::int32_t> values;
    for (std::uint32_t i = 0; i < o->via.map.size; ++i) {
      std::int32_t k = 0;
      std::int32_t v = 0;
      // Both sides must be integers in the 32-bit range: 3 -> 7 is accepted, "3" -> 7 or 3 -> 7.0
      // is refused.
      if (!to_int32(o->via.map.ptr[i].key, k) || !to_int32(o->via.map.ptr[i].val, v)) {
        fail(key, " must be a map of 32-bit integers");
      }
      values[k] = v;  // a repeated key: the later value wins
    }
    field = std::move(values);
  }

  [[noreturn]] void fail(std::string_view key, const char* what) const {
    wrong(place_, ": " + quoted(key) + what);
  }

 private:
  std::string place_;
  std::map<std::string_view, const Object*> by_key_;
};

void fill_common(const Fields& record, SensorParameters& v, const std::string& place) {
  const Object* common = record.find(kCommonKey);
  if (!common) return;
  // Fields uses the map_name pointer only inside its constructor, so the temporary string behind
  // c_str() lives long enough.
  const Fields fields(*common, place, (": " + quoted(kCommonKey) + " must be a map").c_str(),
                      " of \"SensorParameters\"");
  if (const Object* type = fields.find(kTypeKey)) {
    std::uint32_t code = 0;
    if (!to_uint32(*type, code)) fields.fail(kTypeKey, " must be an integer from 0 to 2");
    v.sensor_type = static_cast<SensorType>(code);
  }
  fields.index_map("input_map", v.input_map);
  fields.index_map("output_map", v.output_map);
}

std::shared_ptr<SensorParameters> decode_record(const Object& o, int type, const std::string& place) {
  // Stricter than sensor_type_of: that accepts binary keys while searching, but here every key of
  // the record must be a string.
  const Fields fields(o, place, " must be a map", "");
  switch (type) {
    case TriaxialPolyfit: {
      auto v = std::make_shared<TriaxialPolyfitParameters>();
      fill_common(fields, *v, place);
      // The triaxial record takes arrays for its limits and offset; the two taxel records below
      // take single numbers.
      fields.numbers("lower", v->lower);
      fields.numbers("upper", v->upper);
      fields.numbers("offset", v->offset);
      fields.numbers("coefs_x", v->coefs_x);
      fields.numbers("coefs_y", v->coefs_y);
      fields.numbers("coefs_z", v->coefs_z);
      return v;
    }
    case TaxelPolyfit: {
      auto v = std::make_shared<TaxelPolyfitParameters>();
      fill_common(fields, *v, place);
      fields.number("lower", v->lower);
      fields.number("upper", v->upper);
      fields.number("offset", v->offset);
      fields.numbers("coefs", v->coefs);
      return v;
    }
    case TaxelLookup: {
      auto v = std::make_shared<TaxelLookupParameters>();
      fill_common(fields, *v, place);
      fields.number("lower", v->lower);
      fields.number("upper", v->upper);
      fields.number("offset", v->offset);
      fields.numbers("lut", v->lut);
      return v;
    }
  }
  // Reached for a type code that no case handles.
  throw std::runtime_error("Invalid sensor parameter data format (4) ");
}

// Returns a code of zero or more, or throws; it does not check that the code names a known type.
// decode_record does that in its switch.
int sensor_type_of(const Object& record, const std::string& place) {
  if (record.type != msgpack::type::MAP) wrong(place, " must be a map");
  const msgpack::object_map& pairs = record.via.map;
  if (pairs.size == 0) throw std::runtime_error("Invalid sensor parameter data format (3)");
  // -1 stands for "not found yet" and both loops run while type is negative. A stored sensor_type
  // of -1 therefore counts as absent: the search goes on, and ends in format error (3) if nothing
  // else turns up.
  int type = -1;
  for (std::uint32_t i = 0; i < pairs.size && type < 0; ++i) {
    if (!key_equals(pairs.ptr[i].key, kCommonKey, place, "")) continue;
    const Object& value = pairs.ptr[i].val;
    if (value.type != msgpack::type::MAP) wrong(place, ": " + quoted(kCommonKey) + " must be a map");
    const msgpack::object_map& common = value.via.map;
    for (std::uint32_t j = 0; j < common.size && type < 0; ++j) {
      if (!key_equals(common.ptr[j].key, kTypeKey, place, " of \"SensorParameters\"")) continue;
      std::int32_t code = 0;
      if (!to_int32(common.ptr[j].val, code)) {
        wrong(place, ": " + quoted(kTypeKey) + " must be an integer from 0 to 2");
      }
      type = code;
    }
  }
  if (type < 0) throw std::runtime_error("Invalid sensor parameter data format (3)");
  return type;
}

void decode_document(const std::string& content, std::int32_t& protocol_version,
                     ParameterList& parameters) {
  // The handle owns the memory of the whole tree and must outlive every reference taken below. The
  // finished records hold copies, so they remain valid after it is gone.
  const msgpack::object_handle handle = bounded_unpack(content.data(), content.size());
  const Object& top = handle.get();
  if (top.type != msgpack::type::ARRAY) {
    throw std::runtime_error("Invalid sensor parameter data format (1)");
  }
  if (top.via.array.size == 0) throw std::runtime_error("Invalid sensor parameter data format (2)");

  // Stored at once: the version stays even if a record below fails.
  std::uint32_t version = 0;
  if (!to_uint32(top.via.array.ptr[0], version)) {
    wrong("", "the protocol version (the first element) must be an integer from 0 to 4294967295");
  }
  // Versions above 2147483647 wrap to negative numbers: 4294967295 is stored as -1.
  protocol_version = static_cast<std::int32_t>(version);

  // Element 0 is the version, so g already counts groups from 1, while r starts at 0 and needs the
  // + 1 in the place. A document holding only a version is valid and adds no records.
  for (std::uint32_t g = 1; g < top.via.array.size; ++g) {
    const Object& group = top.via.array.ptr[g];
    if (group.type != msgpack::type::ARRAY) {
      wrong("group " + std::to_string(g), " must be an array of sensor records");
    }
    for (std::uint32_t r = 0; r < group.via.array.size; ++r) {
      const Object& record = group.via.array.ptr[r];
      const std::string place = record_place(g, r + 1);
      // The type is found and the record fully built before push_back, so a failing record adds
      // nothing itself.
      parameters.push_back(decode_record(record, sensor_type_of(record, place), place));
    }
  }
}

}  // namespace

std::string read_file(const std::string& path) {
  // A directory opens like a file here but holds no parameters.
  std::error_code ignored;
  std::ifstream file;
  // With an error code, is_directory returns false instead of throwing, so a missing path goes on
  // to open and ends in the "Cannot find" error.
  if (!std::filesystem::is_directory(path, ignored)) file.open(path, std::ios::binary);
  if (!file.is_open()) throw std::runtime_error("Cannot find sensor parameter file");
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // tellg returns -1 on failure, so this one test covers both an unknown size and an empty file.
  if (size <= 0) throw std::runtime_error("Cannot determine size of sensor parameter file");
  std::string content;
  try {
    // The reported size can be more than memory or a string can hold; bad_alloc and length_error
    // both become the same plain message.
    content.assign(static_cast<std::size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Sensor parameter file is too large or corrupt");
  } catch (const std::length_error&) {
    throw std::runtime_error("Sensor parameter file is too large or corrupt");
  }
  file.seekg(0);
  file.read(content.data(), size);  // a short read leaves zero bytes behind
  return content;
}

// A lone record has no group or record number, so errors name it simply "sensor record".
int get_sensor_type(const Object& record) { return sensor_type_of(record, "sensor record"); }

void decode_parameters(const std::string& content, std::int32_t& protocol_version,
                       ParameterList& parameters) {
  // Only size and memory failures are reworded here. Type errors, format errors and the library's
  // parse_error and insufficient_bytes reach the caller unchanged.
  try {
    decode_document(content, protocol_version, parameters);
  } catch (const msgpack::size_overflow&) {
    // A declared size larger than the file itself: the file lies about its
    // content, or it is too large to hold.
    throw std::runtime_error("Sensor parameter file is too large or corrupt");
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Sensor parameter file is too large or corrupt");
  }
}

}  // namespace sorvanta_comm
