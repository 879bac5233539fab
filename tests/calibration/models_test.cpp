/*
 * Checks how calibration models turn raw channel readings into output values. Tests fill a
 * parameter record, pass it to a model's init, then call translate, which reads one raw sample and
 * writes into an output vector owned by the test. The taxel models add to their output channel
 * while the triaxial model assigns, so the order of translate calls on a shared channel matters.
 * Taxel models keep using the record they were given, so the effect of zero is read back from that
 * record. Failures are compared by the text that error_of returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "calibration/not_plugged_in_warning.h"
#include "calibration/calibration_math.h"
#include "calibration/taxel_lookup_model.h"
#include "calibration/taxel_polyfit_model.h"
#include "calibration/triaxial_polyfit_model.h"
#include "parameter_bytes.h"

namespace {

using namespace sorvanta_comm;
using calibration_test::error_of;
using Samples = std::vector<std::vector<double>>;

// The input map takes a raw channel to the model's slot 0, and the output map takes slot 0 to an
// output channel. The caller keeps a pointer to the same record that the model receives, so it can
// adjust fields before init and inspect them afterwards.
std::shared_ptr<TaxelPolyfitParameters> poly_record(double lower, std::vector<double> coefs,
                                                    int input = 0, int output = 0) {
  auto p = std::make_shared<TaxelPolyfitParameters>();
  p->input_map = {{input, 0}};
  p->output_map = {{0, output}};
  p->lower = lower;
  p->coefs = std::move(coefs);
  return p;
}

// Table entries are spread evenly from lower to upper: three entries over 0 to 10 stand at 0, 5
// and 10. Init refuses fewer than two entries or a lower bound not below the upper one.
std::shared_ptr<TaxelLookupParameters> lookup_record(double lower, double upper,
                                                     std::vector<double> lut, int input = 0) {
  auto p = std::make_shared<TaxelLookupParameters>();
  p->input_map = {{input, 0}};
  p->output_map = {{0, 0}};
  p->lower = lower;
  p->upper = upper;
  p->lut = std::move(lut);
  return p;
}

// The four input slots map one to one, as do the three axes. The coefficient lists stay empty, so
// an axis yields 0 until a test fills its list.
std::shared_ptr<TriaxialPolyfitParameters> triaxial_record() {
  auto p = std::make_shared<TriaxialPolyfitParameters>();
  p->input_map = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  p->output_map = {{0, 0}, {1, 1}, {2, 2}};
  p->offset = {0, 0, 0, 0};
  p->lower = {0, 0, 0, 0};
  return p;
}

// Runs one model over a one-channel sample and returns what it added to 0.
template <typename Model, typename Record>
double taxel_value(const std::shared_ptr<Record>& record, double raw) {
  Model model;
  model.init(record);
  // Taxel models add to what is already there, so the start value of 0 makes the result the
  // model's own contribution. The record has to map to output channel 0, the sole one here.
  std::vector<double> out(1, 0.0);
  model.translate(out, {raw});
  return out[0];
}

// Covers both regimes of the polynomial model: from the lower bound up it evaluates the
// polynomial, and under a positive bound it follows the straight line from the origin to the
// polynomial's value at that bound.
TEST(TaxelPolyfit, DeadZoneLineAndPolynomial) {
  struct Case {
    double lower, offset;
    std::vector<double> coefs;
    double raw, expected;
  };
  // With bound 2 and x squared, the value at the bound is 4, so the line has slope 2: raw 1 gives
  // 2 and raw -2 gives -4, while raw 3 is past the bound and gives 9. Offset 10 turns raw 13 into
  // 3, hence 6. A bound of 5e-7 counts as no bound, so 1e-7 gives 0 and not the 1.4 that a line to
  // 7 would give.
  const Case cases[] = {
      {0, 0, {0, 2}, 3, 6},          {0, 0, {0, 2}, -1, 0},       // dead zone, no bound
      {2, 0, {0, 0, 1}, 1, 2},       {2, 0, {0, 0, 1}, 3, 9},     // line, polynomial
      {2, 0, {0, 0, 1}, 2, 4},       {2, 0, {0, 0, 1}, -2, -4},   // at the bound, below 0
      {-5, 0, {1, 1}, 0, 0},         {-5, 0, {1, 1}, 0.5, 1.5},   // negative bound as 0
      {0, 10, {0, 2}, 13, 6},        {5e-7, 0, {7}, 1e-7, 0},     // offset; tiny bound
      {0, 0, {}, 5, 0},                                          // no coefficients
  };
  for (const auto& c : cases) {
    auto record = poly_record(c.lower, c.coefs);
    record->offset = c.offset;
    EXPECT_EQ(taxel_value<TaxelPolyfitModel>(record, c.raw), c.expected)
        << "lower " << c.lower << " raw " << c.raw;
  }
}

// Pins evaluate_polynomial to the last bit. Horner's scheme, plain multiply and add, or another
// summation order rounds differently and would fail the exact comparison below.
TEST(TaxelPolyfit, EvaluatesWithPowAndFusedMultiplyAddInAscendingOrder) {
  std::mt19937_64 rng(7);
  // pow(x, 2) differs from x * x for about one x in a thousand here.
  std::uniform_real_distribution<double> value(-1e3, 1e3), coef(-10, 10);
  // The first ten trials use these values, covering signed zeros, subnormals, overflow and
  // infinities. Opposite infinite terms can cancel to NaN, which is why the comparison has a
  // separate branch for it.
  const double specials[] = {0.0, -0.0, 1.0, -1.0, 1e-310, -1e-310, 1e300, -1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
  for (int trial = 0; trial < 20000; ++trial) {
    // Lengths cycle from 0 to 5, so the empty polynomial, which must give 0, is included.
    std::vector<double> coefs(static_cast<std::size_t>(trial % 6));
    for (auto& c : coefs) c = coef(rng);
    const double x = trial < 10 ? specials[trial] : value(rng);
    double expected = 0.0;
    for (std::size_t k = 0; k < coefs.size(); ++k) {
      volatile double exponent = static_cast<double>(k);  // no rewriting of pow(x, 2.0)
      expected = std::fma(coefs[k], std::pow(x, exponent), expected);
    }
    const double y = evaluate_polynomial(coefs, x);
    if (std::isnan(expected)) {
      // NaN compares unequal to itself, so EXPECT_EQ could not accept a matching NaN.
      EXPECT_TRUE(std::isnan(y)) << x;
    } else {
      // 0.0 and -0.0 compare equal, so the sign needs its own check.
      EXPECT_EQ(std::signbit(y), std::signbit(expected)) << x;
      EXPECT_EQ(y, expected) << x;
    }
  }
}

TEST(TaxelPolyfit, ModelsAddIntoSharedOutputChannel) {
  TaxelPolyfitModel a, b;
  // Both models write to output channel 1. The first adds 3 * 1 and the second 4 * 10, giving 43,
  // while channel 0 stays untouched.
  a.init(poly_record(0, {0, 1}, 0, 1));
  b.init(poly_record(0, {0, 10}, 1, 1));
  std::vector<double> out(2, 0.0);
  a.translate(out, {3, 4});
  b.translate(out, {3, 4});
  EXPECT_EQ(out, (std::vector<double>{0, 43}));
}

TEST(TaxelLookup, InterpolatesAndExtendsEndSegments) {
  // The nodes are (0, 0), (5, 100) and (10, 400). At 7.5 the result is halfway between 100 and
  // 400, so 250. Outside the table the end segments continue: -5 uses slope 20 for -100, and 15
  // uses slope 60 for 700. The huge reading shows that the segment index is limited while the
  // value is not.
  const std::pair<double, double> cases[] = {
      {7.5, 250}, {-5, -100}, {15, 700}, {10, 400}, {0, 0}, {5, 100}, {2.5, 50}, {1e30, 6e31},
  };
  for (const auto& [x, expected] : cases) {
    EXPECT_DOUBLE_EQ(taxel_value<TaxelLookupModel>(lookup_record(0, 10, {0, 100, 400}), x),
                     expected)
        << x;
  }
  // Offset first, then the table; NaN readings stay NaN instead of indexing anywhere.
  auto record = lookup_record(-1, 1, {10, 20});
  record->offset = 1;
  // Raw 1 minus offset 1 is 0, the middle of -1 to 1, so the result lies midway between 10 and 20.
  EXPECT_DOUBLE_EQ(taxel_value<TaxelLookupModel>(record, 1), 15);
  EXPECT_TRUE(std::isnan(taxel_value<TaxelLookupModel>(record, std::nan(""))));
}

TEST(TaxelLookup, InitChecksInOrder) {
  struct Case {
    double lower, upper;
    std::vector<double> lut;
    std::string message;
  };
  // The second row breaks two rules at once and must report the table size, which fixes that check
  // as the first. The NaN bound has to fail the ordering check, which works if the test is "not
  // less than" and would slip through a "greater or equal" comparison.
  const Case cases[] = {
      {0, 1, {1}, "LUT must contain at least two entries, please check the configuration."},
      {3, 1, {}, "LUT must contain at least two entries, please check the configuration."},
      {1, 1, {1, 2}, "Lower bound must be less than upper bound."},
      {std::nan(""), 1, {1, 2}, "Lower bound must be less than upper bound."},
      {0, 2e100, {1, 2}, "Upper bound is too large, please check the configuration."},
      {-2e100, 0, {1, 2}, "Lower bound is too small, please check the configuration."},
  };
  for (const auto& c : cases) {
    TaxelLookupModel model;
    EXPECT_EQ(error_of([&] { model.init(lookup_record(c.lower, c.upper, c.lut)); }), c.message);
  }
}

TEST(TaxelModels, InitRefusesWrongRecordsAndMaps) {
  // Applies one change to a valid record of each taxel type and expects the same message from both
  // models. The change goes through the base type, so it can touch only what the two records
  // share.
  const auto check_both = [](auto&& make, const std::string& message) {
    auto poly = poly_record(0, {1});
    auto lookup = lookup_record(0, 1, {0, 1});
    make(*poly);
    make(*lookup);
    TaxelPolyfitModel p;
    TaxelLookupModel l;
    EXPECT_EQ(error_of([&] { p.init(poly); }), message);
    EXPECT_EQ(error_of([&] { l.init(lookup); }), message);
  };
  check_both([](SensorParameters& r) { r.output_map = {{0, 1}, {1, 2}}; },
             "Invalid output map for the sensor type");
  check_both([](SensorParameters& r) { r.output_map.clear(); },
             "Invalid output map for the sensor type");
  check_both([](SensorParameters& r) { r.input_map.clear(); },
             "Invalid input map for the sensor type");
  check_both([](SensorParameters& r) { r.sensor_type = TriaxialPolyfit; }, "Invalid sensor type");

  TaxelPolyfitModel poly;
  TaxelLookupModel lookup;
  TriaxialPolyfitModel tri;
  // These records are valid in themselves but belong to another model. A null record gets the same
  // message instead of being dereferenced.
  EXPECT_EQ(error_of([&] { poly.init(lookup_record(0, 1, {0, 1})); }), "Invalid sensor type");
  EXPECT_EQ(error_of([&] { lookup.init(poly_record(0, {1})); }), "Invalid sensor type");
  EXPECT_EQ(error_of([&] { tri.init(poly_record(0, {1})); }), "Invalid sensor type");
  EXPECT_EQ(error_of([&] { poly.init(nullptr); }), "Invalid sensor type");
}

TEST(TaxelModels, ZeroSetsOffsetToChannelMean) {
  auto poly = poly_record(0, {0, 1}, 1);
  auto lookup = lookup_record(0, 10, {0, 10}, 1);
  TaxelPolyfitModel p;
  TaxelLookupModel l;
  p.init(poly);
  l.init(lookup);
  // Channel 1 holds 5 and 7, so the mean is 6. Channel 0 has a different mean, which exposes a
  // model that averages the wrong channel.
  const Samples samples{{1, 5}, {1, 7}};
  p.zero(samples);
  l.zero(samples);
  EXPECT_EQ(poly->offset, 6);  // written into the shared record
  EXPECT_EQ(lookup->offset, 6);
  std::vector<double> out(1, 0.0);
  p.translate(out, {0, 6});
  EXPECT_EQ(out[0], 0);

  // In the first two rows a good sample comes before the bad one. The offset must still be 6
  // afterwards, so no partial mean may be stored before all samples have been checked.
  const std::pair<Samples, std::string> failures[] = {
      {{{1, 5}, {}}, "Sensor not reading, data size is 0."},
      {{{1, 5}, {3}}, "Sensor requested zeroing is not plugged in."},
      {{}, "No samples to zero the sensor with."},
  };
  for (const auto& failure : failures) {
    // Plain references are used because a lambda cannot capture a structured binding before C++20.
    const Samples& bad = failure.first;
    const std::string& message = failure.second;
    EXPECT_EQ(error_of([&] { p.zero(bad); }), message);
    EXPECT_EQ(error_of([&] { l.zero(bad); }), message);
    EXPECT_EQ(poly->offset, 6);
    EXPECT_EQ(lookup->offset, 6);
  }
  auto negative = poly_record(0, {1}, -1);
  TaxelPolyfitModel n;
  n.init(negative);
  EXPECT_EQ(error_of([&] { n.zero({{1, 2}}); }), "Sensor requested zeroing is not plugged in.");
}

// The only place in this program where taxel models meet short samples: the
// warning is printed once per class and process.
TEST(TaxelModels, MissingChannelAddsNothingAndWarnsOncePerClass) {
  TaxelPolyfitModel p1, p2;
  TaxelLookupModel l1;
  // The samples below have two channels, so channel 2 is past the end and -1 is before the start.
  // Both count as not plugged in.
  p1.init(poly_record(0, {5}, 2));
  p2.init(poly_record(0, {5}, -1));
  l1.init(lookup_record(0, 1, {5, 5}, 2));
  std::vector<double> out(1, 0.0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();  // a file, not a terminal: no colours
  for (int i = 0; i < 3; ++i) {
    p1.translate(out, {1, 2});
    p2.translate(out, {1, 2});
    l1.translate(out, {1, 2});
    l1.translate(out, {});
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out[0], 0);
  const std::string line(kNotPluggedInWarningPlain);
  EXPECT_EQ(line, "[Sorvanta]: [Sensor] configured but not plugged in\n");
  // One line comes from the polynomial class, although two of its objects met missing channels,
  // and one from the lookup class. The repeated rounds add nothing.
  EXPECT_EQ(errors, line + line);
  EXPECT_EQ(std::string(kNotPluggedInWarning),
            "\x1b[1;32m[Sorvanta]:\x1b[0m \x1b[35m[Sensor]\x1b[0m \x1b[33m"
            "configured but not plugged in\x1b[0m\n");
}

// Output channel 3 does not exist in a two-element output, so the value 5 must be dropped without
// a write past the end or an error.
TEST(TaxelModels, OutputChannelOutsideOutputIsSkipped) {
  TaxelPolyfitModel model;
  model.init(poly_record(0, {5}, 0, 3));
  std::vector<double> out(2, 0.0);
  model.translate(out, {1});
  EXPECT_EQ(out, (std::vector<double>{0, 0}));
}

// With corrected readings c, X is c2 + c3 - c0 - c1, Y is c1 + c3 - c0 - c2 and Z is the sum of
// all four, each then passed through its own polynomial. For 1, 2, 3, 4 that gives X = 4 and Y =
// 2, which 1 + y * y turns into 5. Z has no coefficients yet and stays 0.
TEST(Triaxial, SumsDifferencesAndPolynomials) {
  auto record = triaxial_record();
  record->coefs_x = {0, 1};
  record->coefs_y = {1, 0, 1};
  TriaxialPolyfitModel model;
  model.init(record);
  std::vector<double> out(3, 0.0);
  model.translate(out, {1, 2, 3, 4});
  EXPECT_EQ(out, (std::vector<double>{4, 5, 0}));

  record->coefs_z = {0, 1};
  record->coefs_y = {0, 1};
  record->offset = {0, 0, 0, 10};
  record->lower = {0, 1, 0, 0};  // channel 3 below its bound, channel 1 reduced
  // The record has changed since the first init, so the model is initialised again before use. The
  // old output values need no reset because the triaxial model assigns.
  model.init(record);
  model.translate(out, {1, 2, 3, 4});
  // c = {1, 1, 3, 0}: X = 3 - 1 - 1, Y = 1 - 3 - 1, Z = 5
  EXPECT_EQ(out, (std::vector<double>{1, -3, 5}));
}

TEST(Triaxial, AssignsOverEarlierModelsAndMapsSlots) {
  auto record = triaxial_record();
  record->input_map = {{4, 0}, {5, 3}};  // raw channels 4 and 5 into slots 0 and 3
  record->output_map = {{2, 1}};         // only Z, into channel 1
  record->coefs_z = {0, 1};
  TaxelPolyfitModel before, after;
  // The 100 added here is lost when the triaxial model assigns 2 + 3 = 5 to the same channel. The
  // 1000 added after it survives as 1005, so a taxel model sharing a channel with a triaxial one
  // has to run later.
  before.init(poly_record(0, {100}, 0, 1));
  after.init(poly_record(0, {1000}, 0, 1));
  TriaxialPolyfitModel tri;
  tri.init(record);
  std::vector<double> out(2, 0.0);
  const std::vector<double> raw{1, 0, 0, 0, 2, 3};
  before.translate(out, raw);
  tri.translate(out, raw);
  EXPECT_EQ(out, (std::vector<double>{0, 5}));
  after.translate(out, raw);
  EXPECT_EQ(out, (std::vector<double>{0, 1005}));
  tri.zero({{1, 2, 3, 4, 5, 6}});  // no effect
  tri.translate(out, raw);
  EXPECT_EQ(out[1], 5);
}

TEST(Triaxial, UnfilledSlotsKeepTheirReadingWithoutDrifting) {
  auto record = triaxial_record();
  record->input_map = {{0, 0}, {9, 1}};  // channel 9 is absent from the samples
  record->offset = {0, -1, 0, 0};        // slot 1 corrected by +1 each time
  record->coefs_z = {0, 1};
  TriaxialPolyfitModel model;
  model.init(record);
  std::vector<double> out(3, 0.0);
  // Slot 1 gets no reading and must give 0 + 1 = 1 each time. If the corrected value were stored
  // back as the reading, the sum would grow from 3 to 4 and then 5.
  for (int i = 0; i < 3; ++i) {
    model.translate(out, {2});
    EXPECT_EQ(out[2], 3) << i;  // c = {2, 1, 0, 0}
  }
}

TEST(Triaxial, InitRefusesRecordsThatWouldIndexOutOfBounds) {
  // Input slots run from 0 to 3 and axes from 0 to 2, and offset and lower need an entry for each
  // slot. Captureless lambdas convert to the plain function pointer type used here.
  const std::pair<void (*)(TriaxialPolyfitParameters&), std::string> cases[] = {
      {[](TriaxialPolyfitParameters& r) { r.input_map = {{0, 4}}; },
       "Invalid input map for the sensor type"},
      {[](TriaxialPolyfitParameters& r) { r.input_map = {{0, -1}}; },
       "Invalid input map for the sensor type"},
      {[](TriaxialPolyfitParameters& r) { r.input_map = {{-1, 0}}; },
       "Invalid input map for the sensor type"},
      {[](TriaxialPolyfitParameters& r) { r.output_map = {{3, 0}}; },
       "Invalid output map for the sensor type"},
      {[](TriaxialPolyfitParameters& r) { r.output_map = {{-1, 0}}; },
       "Invalid output map for the sensor type"},
      {[](TriaxialPolyfitParameters& r) { r.offset = {0, 0, 0}; },
       "Invalid offset for the sensor type"},
      {[](TriaxialPolyfitParameters& r) { r.lower.clear(); },
       "Invalid lower bound for the sensor type"},
      {[](TriaxialPolyfitParameters& r) { r.sensor_type = TaxelPolyfit; }, "Invalid sensor type"},
  };
  for (const auto& [change, message] : cases) {
    auto record = triaxial_record();
    change(*record);
    TriaxialPolyfitModel model;
    EXPECT_EQ(error_of([&] { model.init(record); }), message);
  }
  // Empty maps and output channels past the output are harmless.
  auto record = triaxial_record();
  record->input_map.clear();
  record->output_map = {{0, 5}, {1, -3}};
  record->coefs_x = {7};
  TriaxialPolyfitModel model;
  model.init(record);
  std::vector<double> out(2, 0.0);
  model.translate(out, {});
  EXPECT_EQ(out, (std::vector<double>{0, 0}));
}

}  // namespace
