// Conversion of decoded sensor record maps into parameter records: one
// key-to-field table per record type. Keys are read in table order; a key
// the table lacks is ignored, a missing key leaves the field as constructed.
#pragma once

#include <msgpack.hpp>

#include "calibration/sensor_parameters.h"

// Lets the MessagePack library convert a decoded map straight into calibration parameter records,
// by specialising its convert adaptor for the common base record and the three model records built
// on it. Each model converter passes the nested map under "SensorParameters" to the base converter
// and reads its own values from the outer map. The enum is registered at global scope, ahead of
// the converters, because the base converter reads sensor_type through it.
MSGPACK_ADD_ENUM(sorvanta_comm::SensorType);

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
namespace adaptor {

template <>
struct convert<sorvanta_comm::SensorParameters> {
  const msgpack::object& operator()(const msgpack::object& o,
                                    sorvanta_comm::SensorParameters& v) const {
    // Throws the library's type_error if o is not a map or a value does not fit its field; fields
    // filled before the failure keep their new values.
    msgpack::type::make_define_map("sensor_type", v.sensor_type, "input_map", v.input_map,
                                   "output_map", v.output_map)
        .msgpack_unpack(o);
    return o;
  }
};

template <>
struct convert<sorvanta_comm::TaxelPolyfitParameters> {
  const msgpack::object& operator()(const msgpack::object& o,
                                    sorvanta_comm::TaxelPolyfitParameters& v) const {
    // The cast selects the base converter for the nested map. Passing v itself would select this
    // converter again, whose table has no sensor_type, input_map or output_map.
    msgpack::type::make_define_map("SensorParameters",
                                   static_cast<sorvanta_comm::SensorParameters&>(v), "lower",
                                   v.lower, "upper", v.upper, "offset", v.offset, "coefs", v.coefs)
        .msgpack_unpack(o);
    return o;
  }
};

template <>
struct convert<sorvanta_comm::TaxelLookupParameters> {
  const msgpack::object& operator()(const msgpack::object& o,
                                    sorvanta_comm::TaxelLookupParameters& v) const {
    msgpack::type::make_define_map("SensorParameters",
                                   static_cast<sorvanta_comm::SensorParameters&>(v), "lower",
                                   v.lower, "upper", v.upper, "offset", v.offset, "lut", v.lut)
        .msgpack_unpack(o);
    return o;
  }
};

template <>
struct convert<sorvanta_comm::TriaxialPolyfitParameters> {
  const msgpack::object& operator()(const msgpack::object& o,
                                    sorvanta_comm::TriaxialPolyfitParameters& v) const {
    // lower, upper and offset are arrays here, where the taxel records hold single numbers.
    msgpack::type::make_define_map("SensorParameters",
                                   static_cast<sorvanta_comm::SensorParameters&>(v), "lower",
                                   v.lower, "upper", v.upper, "offset", v.offset, "coefs_x",
                                   v.coefs_x, "coefs_y", v.coefs_y, "coefs_z", v.coefs_z)
        .msgpack_unpack(o);
    return o;
  }
};

}  // namespace adaptor
}  // MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS)
}  // namespace msgpack
