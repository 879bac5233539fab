// The session initialised from real parameter files: output size, calibrated
// values, and which models zeroing reaches.
#include <gtest/gtest.h>

#include "parameter_bytes.h"
#include "session/sorvanta_comms.h"

namespace {

using namespace calibration_test;
using sorvanta_comm::SorvantaComms;

// Output 12: 2x of raw channel 1 (minus offset); output 3: lookup of raw
// channel 2; outputs 5, 6, 7: X, Y, Z of raw channels 3..6 (identity polynomials).
std::string skin_file() {
  // The second argument equals the number of models the callback packs: three here, one in the
  // single-taxel documents below.
  return document(1, 3, [](Packer& pk) {
    pack_taxel(pk, Taxel{1, {{1, 0}}, {{0, 12}}, 0, 0, 0, {0, 2}});
    // The three table entries span inputs 0 to 10, so they sit 5 apart: 0 gives 0, 5 gives 100 and
    // 10 gives 400, with straight lines between them.
    pack_taxel(pk, Taxel{2, {{2, 0}}, {{0, 3}}, 0, 10, 0, {0, 100, 400}});
    Triaxial tri;
    tri.input = {{3, 0}, {4, 1}, {5, 2}, {6, 3}};
    tri.output = {{0, 5}, {1, 6}, {2, 7}};
    pack_triaxial(pk, tri);
  });
}

// The leftover 42 shows that translate replaces what the vector held: the callers expect neither
// the value nor the length of one to survive.
std::vector<double> translated(SorvantaComms& session, const std::vector<double>& raw) {
  std::vector<double> out{42.0};
  session.translate(raw, out);
  return out;
}

TEST(SessionCalibration, FileGivesOutputSizeAndValues) {
  TempFile file(skin_file());
  SorvantaComms session;
  session.init(file.path());
  // The size is the highest mapped output plus one, 12 + 1 = 13. Outputs that no model writes stay
  // 0.
  std::vector<double> expected(13, 0.0);
  EXPECT_EQ(translated(session, {}), expected);  // every model lacks its channels
  expected[12] = 6;
  // 7.5 lies halfway between the entries at 5 and 10, so the result is (100 + 400) / 2.
  expected[3] = 250;
  expected[5] = 4;  // X = (4 + 3) - 2 - 1
  expected[6] = 2;  // Y = (2 + 4) - 3 - 1
  // Z is the plain sum 1 + 2 + 3 + 4.
  expected[7] = 10;
  EXPECT_EQ(translated(session, {0, 3, 7.5, 1, 2, 3, 4}), expected);
}

TEST(SessionCalibration, OutputIndexRange) {
  SorvantaComms session;
  TempFile largest(document(1, 1, [](Packer& pk) {
    pack_taxel(pk, Taxel{1, {{0, 0}}, {{0, 1024}}, 0, 0, 0, {1}});
  }));
  session.init(largest.path());
  EXPECT_EQ(translated(session, {1}).size(), 1025u);
  // One past the highest accepted index, and one below zero. The same session is used again, so a
  // failed init can be seen to change nothing.
  for (const int index : {1025, -1}) {
    TempFile file(document(1, 1, [&](Packer& pk) {
      pack_taxel(pk, Taxel{1, {{0, 0}}, {{0, index}}, 0, 0, 0, {1}});
    }));
    EXPECT_EQ(error_of([&] { session.init(file.path()); }),
              "Output map index out of range in sensor parameter file");
    EXPECT_EQ(translated(session, {1}).size(), 1025u);  // the earlier set-up holds
  }
}

TEST(SessionCalibration, BadFilesLeaveTheSessionUsable) {
  SorvantaComms session;
  TempFile good(skin_file());
  session.init(good.path());
  TempFile huge(std::string("\x92\x01\xdd\xff\xff\xff\xff", 7));
  TempFile truncated(skin_file().substr(0, 40));
  // A lookup with a single entry has no interval to interpolate in.
  TempFile bad_lut(document(1, 1, [](Packer& pk) {
    pack_taxel(pk, Taxel{2, {{0, 0}}, {{0, 0}}, 0, 1, 0, {1}});
  }));
  EXPECT_EQ(error_of([&] { session.init(huge.path()); }),
            "Sensor parameter file is too large or corrupt");
  EXPECT_EQ(error_of([&] { session.init(truncated.path()); }), "insufficient bytes");
  EXPECT_EQ(error_of([&] { session.init(bad_lut.path()); }),
            "LUT must contain at least two entries, please check the configuration.");
  // Raw channel 1 is enough for output 12 (2 x 3), while the other models lack their channels. The
  // at() call would throw if a failed init had shrunk the output.
  EXPECT_EQ(translated(session, {0, 3}).at(12), 6);
}

TEST(SessionCalibration, ZeroReachesTheModelsOfTheListedOutputs) {
  TempFile file(skin_file());
  SorvantaComms session;
  session.init(file.path());
  // The offsets asserted below are the means of these samples: (1 + 3) / 2 = 2 for channel 1 and 5
  // for channel 2.
  const std::vector<std::vector<double>> samples{{0, 1, 5, 1, 1, 1, 1}, {0, 3, 5, 1, 1, 1, 1}};
  const std::vector<double> raw{0, 3, 7.5, 1, 2, 3, 4};

  session.zero(samples, {99});  // matches nothing
  EXPECT_EQ(translated(session, raw)[12], 6);
  session.zero(samples, {3});  // only the lookup taxel: offset 5
  auto out = translated(session, raw);
  EXPECT_EQ(out[12], 6);
  // 7.5 - 5 = 2.5 is halfway through the first interval, between 0 and 100.
  EXPECT_EQ(out[3], 50);
  session.zero(samples, {});  // every model; the polynomial taxel gets offset 2
  out = translated(session, raw);
  // 2 x (3 - 2).
  EXPECT_EQ(out[12], 2);
  EXPECT_EQ(out[7], 10);  // the triaxial model ignores zeroing

  EXPECT_EQ(error_of([&] { session.zero({}, {12}); }), "No samples to zero the sensor with.");
  EXPECT_EQ(error_of([&] { session.zero({{0, 1}, {}}, {12}); }),
            "Sensor not reading, data size is 0.");
  EXPECT_EQ(error_of([&] { session.zero({{0}}, {12}); }),
            "Sensor requested zeroing is not plugged in.");
  // The three failed calls above leave the earlier offset of 2 in force.
  EXPECT_EQ(translated(session, raw)[12], 2);
}

}  // namespace
