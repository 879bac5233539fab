/*
 * Checks the reading, decoding and printing of sensor parameter files. Tests pack MessagePack
 * bytes by hand or with the shared helpers, run them through decode_parameters, and inspect the
 * version and the typed records, or the error raised. A document is an array holding the version
 * followed by groups, and each group is an array of record maps whose nested "SensorParameters"
 * map carries the sensor type. That type selects the record class, so type lookup comes before the
 * other fields are read. Malformed input must fail with a fixed message and without large
 * allocations.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <typeinfo>

#include "calibration/parameter_file.h"
#include "parameter_bytes.h"

namespace {

using namespace calibration_test;
using sorvanta_comm::decode_parameters;
using sorvanta_comm::ParameterList;
using sorvanta_comm::TaxelLookupParameters;
using sorvanta_comm::TaxelPolyfitParameters;
using sorvanta_comm::TriaxialPolyfitParameters;

// The same text covers declared sizes that are too large and nesting that is too deep.
constexpr const char* kTooLarge = "Sensor parameter file is too large or corrupt";

// The start version of -100 is a value that no test expects, so a decoder that never wrote the
// version would be noticed.
struct Decoded {
  std::int32_t version = -100;
  ParameterList records;
};

// Starts from an empty list on each call. Exceptions pass through to the caller, where error_of or
// a catch block picks them up.
Decoded decode(const std::string& bytes) {
  Decoded d;
  decode_parameters(bytes, d.version, d.records);
  return d;
}

std::string pack_with(const std::function<void(Packer&)>& f) {
  msgpack::sbuffer buffer;
  Packer pk(buffer);
  f(pk);
  return bytes_of(buffer);
}

// One record map given as its raw pairs, inside [1, [record]].
std::string one_record(std::uint32_t pairs, const std::function<void(Packer&)>& f) {
  // The callback has to write a key and a value for each announced pair. Tests that want a
  // well-formed document with a faulty record build on this.
  return pack_with([&](Packer& pk) {
    pk.pack_array(2);
    pk.pack(1);
    pk.pack_array(1);
    pk.pack_map(pairs);
    f(pk);
  });
}

TEST(ReadFile, MissingEmptyAndWholeContent) {
  // A directory is reported like a missing file. The /proc entry can be opened and has text in it,
  // but reports size 0, so it gets the same message as an empty file.
  EXPECT_EQ(error_of([] { sorvanta_comm::read_file("/nonexistent/params.bin"); }),
            "Cannot find sensor parameter file");
  EXPECT_EQ(error_of([] { sorvanta_comm::read_file("/tmp"); }), "Cannot find sensor parameter file");
  EXPECT_EQ(error_of([] { sorvanta_comm::read_file("/proc/self/status"); }),
            "Cannot determine size of sensor parameter file");
  TempFile empty("");
  EXPECT_EQ(error_of([&] { sorvanta_comm::read_file(empty.path()); }),
            "Cannot determine size of sensor parameter file");
  // The explicit length is needed because the content holds a zero byte, at which a plain C string
  // would end.
  const std::string content("\x92\x01\x90\x00\xff tail", 9);
  TempFile file(content);
  EXPECT_EQ(sorvanta_comm::read_file(file.path()), content);
}

TEST(DecodeParameters, VersionOnlyDocuments) {
  // The version is read as unsigned 32-bit and stored as signed, so 0xFFFFFFFF arrives as -1
  // instead of being refused.
  for (const unsigned version : {0u, 3u, 7u, 0xFFFFFFFFu}) {
    const auto d = decode(pack_with([&](Packer& pk) {
      pk.pack_array(1);
      pk.pack(version);
    }));
    EXPECT_EQ(d.version, static_cast<std::int32_t>(version));
    EXPECT_TRUE(d.records.empty());
  }
}

TEST(DecodeParameters, GroupsOfRecordsInFileOrder) {
  Taxel poly{1, {{5, 0}}, {{0, 12}}, 0.5, 10.0, 1e-05, {1, 2, 3}};
  Taxel lookup{2, {{6, 9}, {7, 1}}, {{0, 3}}, -1.0, 4.0, 2.0, {0, 100, 400}};
  Triaxial tri;
  tri.offset = {1, 2, 3, 4};
  const std::string bytes = pack_with([&](Packer& pk) {
    // Four elements: the version and three groups of 2, 0 and 2 records. The decoder flattens the
    // groups into one list of four, so the group borders do not show in the result.
    pk.pack_array(4);
    pk.pack(4);
    pk.pack_array(2);
    pack_taxel(pk, poly);
    pack_taxel(pk, lookup);
    pk.pack_array(0);  // an empty group adds nothing
    pk.pack_array(2);
    pack_triaxial(pk, tri);
    pack_taxel(pk, poly);
  });
  const auto d = decode(bytes + "trailing bytes are ignored");
  EXPECT_EQ(d.version, 4);
  ASSERT_EQ(d.records.size(), 4u);

  // The dynamic type is the point here: sensor type 1 must yield a polynomial record, 2 a lookup
  // record and 0 a triaxial one. A failed pointer cast gives null and stops the test before it is
  // used.
  const auto* p = dynamic_cast<const TaxelPolyfitParameters*>(d.records[0].get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->sensor_type, sorvanta_comm::TaxelPolyfit);
  EXPECT_EQ(p->input_map, (IntMap{{5, 0}}));
  EXPECT_EQ(p->output_map, (IntMap{{0, 12}}));
  EXPECT_EQ(p->lower, 0.5);
  EXPECT_EQ(p->upper, 10.0);
  EXPECT_EQ(p->offset, 1e-05);
  EXPECT_EQ(p->coefs, (std::vector<double>{1, 2, 3}));

  const auto* l = dynamic_cast<const TaxelLookupParameters*>(d.records[1].get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->input_map, (IntMap{{6, 9}, {7, 1}}));
  EXPECT_EQ(l->lut, (std::vector<double>{0, 100, 400}));
  EXPECT_EQ(l->lower, -1.0);

  const auto* t = dynamic_cast<const TriaxialPolyfitParameters*>(d.records[2].get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->sensor_type, sorvanta_comm::TriaxialPolyfit);
  EXPECT_EQ(t->offset, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(t->coefs_z, (std::vector<double>{0, 1}));
  EXPECT_NE(dynamic_cast<const TaxelPolyfitParameters*>(d.records[3].get()), nullptr);
  EXPECT_NE(d.records[3], d.records[0]);  // every record its own object
}

TEST(DecodeParameters, KeyRules) {
  // Integers and floats as numbers, duplicate map keys (later wins),
  // duplicate record keys (first wins), extra keys ignored.
  const auto d = decode(one_record(8, [](Packer& pk) {
    // The record fields begin before the common map, so the decoder has to find the sensor type
    // first and cannot rely on the order of keys.
    pk.pack(std::string("lower"));
    pk.pack(-3);  // a negative integer as a double
    pk.pack(std::string("lower"));
    pk.pack(99.0);
    pk.pack(std::string("SensorParameters"));
    pk.pack_map(4);
    pk.pack(std::string("input_map"));
    pk.pack_map(2);
    pk.pack(2);
    pk.pack(7);
    // Key 2 again, now with 8. The map must end up with 8, while the second "lower" above must not
    // replace -3 with 99.
    pk.pack(2);
    pk.pack(8);
    pk.pack(std::string("sensor_type"));
    pk.pack(1);
    pk.pack(std::string("output_map"));
    pk.pack(IntMap{{0, std::numeric_limits<std::int32_t>::min()}});
    pk.pack(std::string("unknown"));
    pk.pack_nil();
    pk.pack(std::string("coefs"));
    pk.pack(std::vector<int>{0, 2});
    pk.pack(std::string("lut"));  // not read by this record type
    // A string would be a type error for a key that the record reads. It passes here because a
    // polynomial record never looks at "lut", and the same holds for "Offset" below.
    pk.pack(std::string("not a list"));
    pk.pack(std::string("Offset"));  // keys are case-sensitive
    pk.pack(std::string("ignored"));
    pk.pack(std::string("upper"));
    // 0.25 is exact in 32-bit floating point, so widening it to double loses nothing and the exact
    // comparison holds.
    pack_float32(pk, 0.25f);
    pk.pack(std::string("offset"));
    pack_float64(pk, -0.5);
  }));
  ASSERT_EQ(d.records.size(), 1u);
  const auto& p = dynamic_cast<const TaxelPolyfitParameters&>(*d.records[0]);
  EXPECT_EQ(p.lower, -3.0);
  EXPECT_EQ(p.upper, 0.25);
  EXPECT_EQ(p.offset, -0.5);
  EXPECT_EQ(p.input_map, (IntMap{{2, 8}}));
  EXPECT_EQ(p.output_map.begin()->second, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(p.coefs, (std::vector<double>{0, 2}));
}

// The decoder accepts records that hold a sensor type and nothing else. Whether such a record is
// usable is decided later: the taxel models' init, for one, refuses empty maps.
TEST(DecodeParameters, MissingKeysKeepDefaults) {
  const auto d = decode(document(1, 3, [](Packer& pk) {
    for (const int type : {1, 2, 0}) {
      pk.pack_map(1);
      pk.pack(std::string("SensorParameters"));
      pk.pack_map(1);
      pk.pack(std::string("sensor_type"));
      pk.pack(type);
    }
  }));
  ASSERT_EQ(d.records.size(), 3u);
  // A reference cast throws on the wrong class, which fails the test at this point.
  const auto& poly = dynamic_cast<const TaxelPolyfitParameters&>(*d.records[0]);
  const auto& lookup = dynamic_cast<const TaxelLookupParameters&>(*d.records[1]);
  const auto& tri = dynamic_cast<const TriaxialPolyfitParameters&>(*d.records[2]);
  for (const double v : {poly.lower, poly.upper, poly.offset, lookup.lower, lookup.upper,
                         lookup.offset}) {
    EXPECT_EQ(v, 0.0);
  }
  EXPECT_TRUE(poly.coefs.empty() && lookup.lut.empty() && poly.input_map.empty());
  EXPECT_TRUE(tri.offset.empty() && tri.coefs_x.empty() && tri.output_map.empty());
}

// The numbers in the messages tell the stages apart: 1 for a top level that is no array, 2 for an
// empty one, 3 for a record without a usable sensor type and 4 for a type without a record class.
// Message 4 ends in a space, which is part of the compared text.
TEST(DecodeParameters, FormatErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // Builds a record whose only pair is the common map, so the error can come from nowhere else.
  // The inner lambda copies the callback it needs.
  const auto common_only = [](std::function<void(Packer&)> common) {
    return one_record(1, [=](Packer& pk) {
      pk.pack(std::string("SensorParameters"));
      common(pk);
    });
  };
  // Truncated and undecodable bytes are reported by the parser with its own wording, before any
  // check of the document's structure.
  const Case cases[] = {
      {"top level a map", pack_with([](Packer& pk) { pk.pack_map(0); }),
       "Invalid sensor parameter data format (1)"},
      {"top level a number", pack_with([](Packer& pk) { pk.pack(3); }),
       "Invalid sensor parameter data format (1)"},
      {"empty top level", pack_with([](Packer& pk) { pk.pack_array(0); }),
       "Invalid sensor parameter data format (2)"},
      {"record without pairs", one_record(0, [](Packer&) {}),
       "Invalid sensor parameter data format (3)"},
      {"no common map", one_record(1, [](Packer& pk) {
         pk.pack(std::string("lower"));
         pk.pack(1.0);
       }),
       "Invalid sensor parameter data format (3)"},
      {"common map without sensor_type", common_only([](Packer& pk) {
         pk.pack_map(1);
         pk.pack(std::string("input_map"));
         pk.pack(IntMap{});
       }),
       "Invalid sensor parameter data format (3)"},
      {"negative sensor type", common_only([](Packer& pk) {
         pk.pack_map(1);
         pk.pack(std::string("sensor_type"));
         pk.pack(-1);
       }),
       "Invalid sensor parameter data format (3)"},
      {"sensor type 3", common_only([](Packer& pk) { pack_common(pk, 3, {}, {}); }),
       "Invalid sensor parameter data format (4) "},
      {"truncated", pack_with([](Packer& pk) { pk.pack_array(2); pk.pack(1); }),
       "insufficient bytes"},
      {"reserved byte", std::string("\x92\x01\xc1", 3), "parse error"},
      {"no bytes", std::string(), "insufficient bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { decode(c.bytes); }), c.message) << c.name;
  }
}

// Wrong types raise msgpack::type_error, and the message names the place with group and record
// counted from 1. The builders below wrap a single faulty value in an otherwise valid document.
TEST(DecodeParameters, TypeErrorsSayWhatIsWrongAndWhere) {
  // Float versions have to be written with pack_float64. The ordinary packer would turn 1.0 into
  // the integer 1, which is a valid version.
  const auto with_version = [](std::function<void(Packer&)> version) {
    return pack_with([=](Packer& pk) {
      pk.pack_array(1);
      version(pk);
    });
  };
  // The common map is valid and comes first, so the error must come from the key under test. The
  // type parameter matters because "lower" is a number in taxel records and an array in triaxial
  // ones.
  const auto with_key = [](const std::string& key, std::function<void(Packer&)> value,
                           int type = 1) {
    return one_record(2, [=](Packer& pk) {
      pk.pack(std::string("SensorParameters"));
      pack_common(pk, type, {{0, 0}}, {{0, 0}});
      pk.pack(key);
      value(pk);
    });
  };
  // The sensor type is written here, so n counts only the further pairs that the callback adds.
  const auto with_common = [](std::function<void(Packer&)> pairs, std::uint32_t n) {
    return one_record(1, [=](Packer& pk) {
      pk.pack(std::string("SensorParameters"));
      pk.pack_map(n + 1);
      pk.pack(std::string("sensor_type"));
      pk.pack(2);
      pairs(pk);
    });
  };
  const std::string at = "Sensor parameter file: group 1 record 1";
  const std::string version = "Sensor parameter file: the protocol version (the first element) "
                              "must be an integer from 0 to 4294967295";
  const std::string index_map = " must be a map of 32-bit integers";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"version -1", with_version([](Packer& pk) { pk.pack(-1); }), version},
      {"version 1.0", with_version([](Packer& pk) { pack_float64(pk, 1.0); }), version},
      {"version 2^32", with_version([](Packer& pk) { pk.pack(std::uint64_t{1} << 32); }), version},
      {"version a string", with_version([](Packer& pk) { pk.pack(std::string("4")); }), version},
      {"group not an array", pack_with([](Packer& pk) {
         pk.pack_array(2);
         pk.pack(1);
         pk.pack_map(0);
       }),
       "Sensor parameter file: group 1 must be an array of sensor records"},
      {"record not a map", pack_with([](Packer& pk) {
         pk.pack_array(2);
         pk.pack(1);
         pk.pack_array(1);
         pk.pack_array(0);
       }),
       at + " must be a map"},
      {"third record of the second group", pack_with([](Packer& pk) {
         pk.pack_array(3);
         pk.pack(1);
         // One whole group and two good records precede the faulty one, which shows that the
         // record number starts again at 1 in each group.
         pk.pack_array(1);
         pack_taxel(pk, Taxel());
         pk.pack_array(3);
         pack_taxel(pk, Taxel());
         pack_taxel(pk, Taxel());
         pk.pack_map(2);
         pk.pack(std::string("SensorParameters"));
         pack_common(pk, 1, {{0, 0}}, {{0, 0}});
         pk.pack(std::string("coefs"));
         pk.pack(std::string("1, 2"));
       }),
       "Sensor parameter file: group 2 record 3: \"coefs\" must be an array of numbers"},
      {"coefs a number", with_key("coefs", [](Packer& pk) { pk.pack(1.0); }),
       at + ": \"coefs\" must be an array of numbers"},
      {"coefs holding a string", with_key("coefs", [](Packer& pk) {
         pk.pack_array(1);
         pk.pack(std::string("1"));
       }),
       at + ": \"coefs\" must be an array of numbers"},
      {"lut a map", with_key("lut", [](Packer& pk) { pk.pack_map(0); }, 2),
       at + ": \"lut\" must be an array of numbers"},
      {"triaxial lower a number", with_key("lower", [](Packer& pk) { pk.pack(1.0); }, 0),
       at + ": \"lower\" must be an array of numbers"},
      {"triaxial coefs_z holding nil", with_key("coefs_z", [](Packer& pk) {
         pk.pack_array(2);
         pk.pack(1.0);
         pk.pack_nil();
       }, 0),
       at + ": \"coefs_z\" must be an array of numbers"},
      {"lower a bool", with_key("lower", [](Packer& pk) { pk.pack(true); }),
       at + ": \"lower\" must be a number"},
      {"offset nil", with_key("offset", [](Packer& pk) { pk.pack_nil(); }),
       at + ": \"offset\" must be a number"},
      {"upper an array", with_key("upper", [](Packer& pk) { pk.pack_array(0); }),
       at + ": \"upper\" must be a number"},
      {"record key binary", one_record(2, [](Packer& pk) {
         pk.pack(std::string("SensorParameters"));
         pack_common(pk, 1, {{0, 0}}, {{0, 0}});
         // The bytes spell "lower", but as binary data and not as a string, so the content alone
         // does not make it a valid key.
         pk.pack_bin(5);
         pk.pack_bin_body("lower", 5);
         pk.pack(1.0);
       }),
       at + ": keys must be strings"},
      {"record key an integer", one_record(2, [](Packer& pk) {
         pk.pack(std::string("SensorParameters"));
         pack_common(pk, 1, {{0, 0}}, {{0, 0}});
         pk.pack(1);
         pk.pack(1.0);
       }),
       at + ": keys must be strings"},
      {"record key an integer before the common map", one_record(2, [](Packer& pk) {
         // The scan for the sensor type meets this key before it reaches the common map. The error
         // still has to name the group and record.
         pk.pack(1);
         pk.pack(1.0);
         pk.pack(std::string("SensorParameters"));
         pack_common(pk, 1, {{0, 0}}, {{0, 0}});
       }),
       at + ": keys must be strings"},
      {"common key an integer", with_common([](Packer& pk) {
         pk.pack(7);
         pk.pack(0);
       }, 1),
       at + ": keys of \"SensorParameters\" must be strings"},
      {"map key past 32 bits", with_common([](Packer& pk) {
         pk.pack(std::string("input_map"));
         pk.pack_map(1);
         // 2147483648 is one past the largest 32-bit signed integer, so the value must be
         // range-checked before it is narrowed.
         pk.pack(std::int64_t{1} << 31);
         pk.pack(0);
       }, 1),
       at + ": \"input_map\"" + index_map},
      {"map value a float", with_common([](Packer& pk) {
         pk.pack(std::string("output_map"));
         pk.pack_map(1);
         pk.pack(0);
         // 1.5 has a fractional part, so the packer keeps it as a float and no special helper is
         // needed.
         pk.pack(1.5);
       }, 1),
       at + ": \"output_map\"" + index_map},
      {"input_map an array", with_common([](Packer& pk) {
         pk.pack(std::string("input_map"));
         pk.pack_array(0);
       }, 1),
       at + ": \"input_map\"" + index_map},
      {"common map not a map", one_record(1, [](Packer& pk) {
         pk.pack(std::string("SensorParameters"));
         pk.pack(1);
       }),
       at + ": \"SensorParameters\" must be a map"},
      {"sensor type past 32 bits", one_record(1, [](Packer& pk) {
         pk.pack(std::string("SensorParameters"));
         pk.pack_map(1);
         pk.pack(std::string("sensor_type"));
         // Cut down to 32 bits this would become 0, the valid triaxial type. The range check has
         // to see the full value.
         pk.pack(std::uint64_t{1} << 32);
       }),
       at + ": \"sensor_type\" must be an integer from 0 to 2"},
      {"sensor type a float", one_record(1, [](Packer& pk) {
         pk.pack(std::string("SensorParameters"));
         pk.pack_map(1);
         pk.pack(std::string("sensor_type"));
         // Written through the helper because the packer would store 1.0 as the integer 1 and the
         // record would be accepted.
         pack_float32(pk, 1.0f);
       }),
       at + ": \"sensor_type\" must be an integer from 0 to 2"},
      {"sensor type a string", one_record(1, [](Packer& pk) {
         pk.pack(std::string("SensorParameters"));
         pk.pack_map(1);
         pk.pack(std::string("sensor_type"));
         pk.pack(std::string("1"));
       }),
       at + ": \"sensor_type\" must be an integer from 0 to 2"},
      // The type is found past the negative one, but the record keeps the
      // first occurrence of a key, and that is no sensor type.
      {"negative sensor type first", one_record(1, [](Packer& pk) {
         pk.pack(std::string("SensorParameters"));
         pk.pack_map(2);
         pk.pack(std::string("sensor_type"));
         pk.pack(-5);
         pk.pack(std::string("sensor_type"));
         pk.pack(1);
       }),
       at + ": \"sensor_type\" must be an integer from 0 to 2"},
  };
  for (const auto& c : cases) {
    // Caught by hand because both the exception type and its text are checked. An exception of
    // another type leaves the loop and fails the test.
    const std::string& message = c.message;
    try {
      decode(c.bytes);
      ADD_FAILURE() << c.name << ": nothing raised";
    } catch (const msgpack::type_error& e) {  // the kind every wrong type has
      EXPECT_EQ(std::string(e.what()), message) << c.name;
    }
  }
}

// Decoding appends to the caller's list and does not roll back. A caller that wants all or nothing
// has to decode into a fresh list and swap it in on success.
TEST(DecodeParameters, FailureKeepsVersionAndEarlierRecords) {
  const std::string bytes = document(3, 2, [](Packer& pk) {
    pack_taxel(pk, Taxel());
    Taxel bad;
    bad.type = 3;
    pack_taxel(pk, bad);
  });
  std::int32_t version = -1;
  // One record is already in the list, so a decoder that cleared it first would end with 1 and not
  // 2.
  ParameterList records{std::make_shared<TaxelPolyfitParameters>()};
  EXPECT_EQ(error_of([&] { decode_parameters(bytes, version, records); }),
            "Invalid sensor parameter data format (4) ");
  EXPECT_EQ(version, 3);
  EXPECT_EQ(records.size(), 2u);  // the one held before, and the good record
}

TEST(DecodeParameters, HostileSizesFailWithoutExhaustingMemory) {
  // Under the sanitizers' allocation limits, each of these would abort or
  // exhaust memory if the decoder reserved what the bytes declare.
  std::string nested;  // 200000 nested arrays declaring 100000 elements each
  // Each declared count of 100000 is smaller than the 1000000 bytes supplied, so comparing a
  // single count with the input size would not stop it. Taken together the arrays declare 20
  // billion elements.
  for (int i = 0; i < 200000; ++i) nested += std::string("\xdd\x00\x01\x86\xa0", 5);
  // Here the sizes are harmless and only the depth is extreme, which would exhaust the stack of a
  // recursive reader or destructor.
  std::string deep(100000, '\x91');  // arrays of one element, nested
  const std::pair<const char*, std::string> too_large[] = {
      {"array32 of 2^32-1", std::string("\xdd\xff\xff\xff\xff", 5)},
      {"map32 of 2^32-1", std::string("\xdf\xff\xff\xff\xff", 5)},
      {"array inside a record", std::string("\x92\x01\xdd\x7f\xff\xff\xff", 7)},
  };
  for (const auto& [name, bytes] : too_large) {
    // A plain reference, since a structured binding cannot be captured by a lambda before C++20.
    const std::string& data = bytes;
    EXPECT_EQ(error_of([&] { decode(data); }), kTooLarge) << name;
  }
  EXPECT_EQ(error_of([&] { decode(nested); }), kTooLarge);
  EXPECT_EQ(error_of([&] { decode(deep); }), kTooLarge);
  // A long string is a different case from a large container: its missing bytes are reported as
  // truncation.
  EXPECT_EQ(error_of([&] { decode(std::string("\xdb\xff\xff\xff\xff", 5)); }),
            "insufficient bytes");  // str32 declared, absent
  // Now the input is no longer truncated, so the refusal can come only from the depth.
  deep += '\x01';                   // complete: 100000 nested arrays around 1
  EXPECT_EQ(error_of([&] { decode(deep); }), kTooLarge);
}

TEST(DecodeParameters, NestingIsBoundedAt32Levels) {
  // n nested one-element arrays around the integer 1.
  const auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '\x91') + '\x01'; };
  // One level is the document's own array, so this is a version-only file with version 1.
  EXPECT_EQ(decode(nested(1)).version, 1);
  for (const int n : {2, 31, 32}) {
    // Decoded in full; the version is then an array, not an integer.
    EXPECT_THROW(decode(nested(n)), sorvanta_comm::ParameterTypeError) << n;
  }
  for (const int n : {33, 34, 1000}) {
    EXPECT_EQ(error_of([&] { decode(nested(n)); }), kTooLarge) << n;
  }
}

TEST(DecodeParameters, EveryTruncationOfAValidFileIsReported) {
  const std::string bytes = document(1, 2, [](Packer& pk) {
    pack_taxel(pk, Taxel{2, {{1, 0}}, {{0, 4}}, 0, 1, 0, {0, 1}});
    pack_triaxial(pk, Triaxial{});
  });
  // Confirms that the whole file decodes, since otherwise the truncation errors below would prove
  // nothing.
  ASSERT_EQ(decode(bytes).records.size(), 2u);
  // A prefix shorter than a container it declares counts as corrupt.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::string error = error_of([&] { decode(bytes.substr(0, n)); });
    // Either message is accepted for these very short prefixes. From eight bytes on, only the
    // truncation message passes, so a size limit that is too strict would show up here.
    if (n < 8 && error == kTooLarge) continue;
    EXPECT_EQ(error, "insufficient bytes") << n;
  }
}

// Tests the scan on its own, without the record checks that decode adds. It looks through the
// pairs in order and returns the first non-negative sensor type found in a common map.
TEST(GetSensorType, ScansCommonMapsInOrder) {
  const auto type_of = [](std::uint32_t pairs, const std::function<void(Packer&)>& f) {
    const std::string bytes = pack_with([&](Packer& pk) {
      pk.pack_map(pairs);
      f(pk);
    });
    // The handle owns the unpacked objects, so it has to stay alive while the scan reads them.
    const auto handle = msgpack::unpack(bytes.data(), bytes.size());
    return sorvanta_comm::get_sensor_type(handle.get());
  };
  // A binary key is accepted here; the first non-negative type wins.
  EXPECT_EQ(type_of(3, [](Packer& pk) {
              pk.pack(std::string("lower"));
              pk.pack(1);
              pk.pack_bin(16);
              pk.pack_bin_body("SensorParameters", 16);
              pk.pack_map(2);
              pk.pack(std::string("sensor_type"));
              // The negative type is skipped and the scan goes on to 2. The second common map with
              // type 0 is never reached.
              pk.pack(-5);
              pk.pack(std::string("sensor_type"));
              pk.pack(2);
              pk.pack(std::string("SensorParameters"));
              pack_common(pk, 0, {}, {});
            }),
            2);
  // Scanning stops at the result: later pairs are not examined.
  EXPECT_EQ(type_of(2, [](Packer& pk) {
              pk.pack(std::string("SensorParameters"));
              // Type 7 has no record class, yet the scan returns it as it is. Refusing unknown
              // types is left to the decoder.
              pack_common(pk, 7, {}, {});
              pk.pack(1);
              pk.pack(1);
            }),
            7);
  EXPECT_THROW(type_of(1, [](Packer& pk) {
                 // With no type found yet, an integer key is an error. In the case above the same
                 // pair did no harm because it came after the result.
                 pk.pack(1);
                 pk.pack(1);
               }),
               msgpack::type_error);
}

TEST(Printers, ExactText) {
  TaxelPolyfitParameters poly;
  // Given with 5 first but printed with -1 first, because std::map iterates in key order.
  poly.input_map = {{5, 0}, {-1, 2}};
  poly.output_map = {{0, 12}};
  poly.lower = 0.5;
  poly.upper = 100000;
  poly.offset = 1e-05;
  std::ostringstream empty_coefs;
  empty_coefs << poly;
  EXPECT_EQ(empty_coefs.str(),
            "Taxel sensor parameters\n Input map:\n  -1 -> 2\n  5 -> 0\n Output map:\n"
            "  0 -> 12\n  Bounds: 0.5 - 100000\n  Offset: 1e-05\n  Coefficients: \n");
  // Numbers use the stream's default precision of six significant digits, so the printed text is
  // for reading and cannot restore the exact values.
  poly.coefs = {1.0 / 3.0, -2, 1234567};
  std::ostringstream with_coefs;
  with_coefs << poly;
  EXPECT_NE(with_coefs.str().find("  Coefficients: 0.333333, -2, 1.23457e+06\n"),
            std::string::npos);

  TaxelLookupParameters lookup;
  lookup.lower = -1;
  lookup.upper = 4;
  lookup.lut = {0, 100};
  std::ostringstream lookup_text;
  lookup_text << lookup;
  EXPECT_EQ(lookup_text.str(),
            "Taxel lookup sensor parameters\n Input map:\n Output map:\n  Bounds: -1 - 4\n"
            "  Offset: 0\n  LuT: 0, 100\n");

  TriaxialPolyfitParameters tri;
  // Triaxial records print all their lists on one line, unlike taxel records. An empty list leaves
  // only its label and the spaces around it, and lists of unequal length are printed as they are.
  tri.output_map = {{2, 7}};
  tri.lower = {1, 2};
  tri.offset = {0.25};
  tri.coefs_y = {3};
  std::ostringstream tri_text;
  tri_text << tri;
  EXPECT_EQ(tri_text.str(),
            "Triaxial sensor parameters\n Input map:\n Output map:\n  2 -> 7\n"
            "  Lower: 1, 2  Upper:   Offset: 0.25  Coefficients X:   Coefficients Y: 3"
            "  Coefficients Z: \n");

  sorvanta_comm::SensorParameters unknown;
  // No heading belongs to this value, so the first line is empty. Printing must not fail on a
  // record that a model would refuse.
  unknown.sensor_type = static_cast<sorvanta_comm::SensorType>(9);
  std::ostringstream base_text;
  base_text << unknown;
  EXPECT_EQ(base_text.str(), "\n Input map:\n Output map:\n");
  // Through a base reference only the base text is written.
  std::ostringstream sliced;
  // The output operator is chosen by the static type, so the bounds and the table are left out.
  // The heading still names the lookup sensor because it follows the stored sensor type.
  sliced << static_cast<const sorvanta_comm::SensorParameters&>(lookup);
  EXPECT_EQ(sliced.str(), "Taxel lookup sensor parameters\n Input map:\n Output map:\n");
}

}  // namespace
