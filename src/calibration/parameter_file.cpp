#include "calibration/parameter_file.h"

#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string_view>

#include "calibration/bounded_unpack.h"
#include "calibration/parameter_conversions.h"

namespace sorvanta_comm {
namespace {

// Objects inside a decoded tree are of the library's first object type;
// naming it avoids silent conversions into temporaries of the newer one.
using Object = msgpack::v1::object;

constexpr std::string_view kCommonKey = "SensorParameters";
constexpr std::string_view kTypeKey = "sensor_type";

// Keys compared here may be strings or binaries; both carry size and bytes.
bool key_equals(const Object& key, std::string_view name) {
  if (key.type == msgpack::type::STR) {
    return std::string_view(key.via.str.ptr, key.via.str.size) == name;
  }
  if (key.type == msgpack::type::BIN) {
    return std::string_view(key.via.bin.ptr, key.via.bin.size) == name;
  }
  throw msgpack::type_error();
}

const msgpack::object_map& as_map(const Object& o) {
  if (o.type != msgpack::type::MAP) throw msgpack::type_error();
  return o.via.map;
}

const msgpack::object_array& as_array(const Object& o) {
  if (o.type != msgpack::type::ARRAY) throw msgpack::type_error();
  return o.via.array;
}

template <typename Record>
std::shared_ptr<SensorParameters> make_record(const Object& o) {
  Record record;
  o.convert(record);
  return std::make_shared<Record>(std::move(record));
}

std::shared_ptr<SensorParameters> decode_record(const Object& o, int type) {
  switch (type) {
    case TriaxialPolyfit: return make_record<TriaxialPolyfitParameters>(o);
    case TaxelPolyfit: return make_record<TaxelPolyfitParameters>(o);
    case TaxelLookup: return make_record<TaxelLookupParameters>(o);
  }
  throw std::runtime_error("Invalid sensor parameter data format (4) ");
}

void decode_document(const std::string& content, std::int32_t& protocol_version,
                     ParameterList& parameters) {
  const msgpack::object_handle handle = bounded_unpack(content.data(), content.size());
  const Object& top = handle.get();
  if (top.type != msgpack::type::ARRAY) {
    throw std::runtime_error("Invalid sensor parameter data format (1)");
  }
  if (top.via.array.size == 0) throw std::runtime_error("Invalid sensor parameter data format (2)");

  // Stored at once: the version stays even if a record below fails.
  protocol_version = static_cast<std::int32_t>(top.via.array.ptr[0].as<std::uint32_t>());

  for (std::uint32_t g = 1; g < top.via.array.size; ++g) {
    const msgpack::object_array& group = as_array(top.via.array.ptr[g]);
    for (std::uint32_t r = 0; r < group.size; ++r) {
      const Object& record = group.ptr[r];
      parameters.push_back(decode_record(record, get_sensor_type(record)));
    }
  }
}

}  // namespace

std::string read_file(const std::string& path) {
  // A directory opens like a file here but holds no parameters.
  std::error_code ignored;
  std::ifstream file;
  if (!std::filesystem::is_directory(path, ignored)) file.open(path, std::ios::binary);
  if (!file.is_open()) throw std::runtime_error("Cannot find sensor parameter file");
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size <= 0) throw std::runtime_error("Cannot determine size of sensor parameter file");
  std::string content;
  try {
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

int get_sensor_type(const Object& record) {
  const msgpack::object_map& pairs = as_map(record);
  if (pairs.size == 0) throw std::runtime_error("Invalid sensor parameter data format (3)");
  int type = -1;
  for (std::uint32_t i = 0; i < pairs.size && type < 0; ++i) {
    if (!key_equals(pairs.ptr[i].key, kCommonKey)) continue;
    const msgpack::object_map& common = as_map(pairs.ptr[i].val);
    for (std::uint32_t j = 0; j < common.size && type < 0; ++j) {
      if (key_equals(common.ptr[j].key, kTypeKey)) type = common.ptr[j].val.as<std::int32_t>();
    }
  }
  if (type < 0) throw std::runtime_error("Invalid sensor parameter data format (3)");
  return type;
}

void decode_parameters(const std::string& content, std::int32_t& protocol_version,
                       ParameterList& parameters) {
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
