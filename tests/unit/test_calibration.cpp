// The constants the arithmetic uses, derived from the nominal calibration:
// at the built-in calibrations each is the double the programs have always
// used, to the bit; in full precision each is the nominal value. A
// calibration written as TOML reads back to the same bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "driver/calibration_file.hpp"
#include "model/setup/setup.hpp"
#include "model/state/calibration.hpp"

namespace {

using lsm::Constants;

// Comparing the 64-bit patterns is stricter than == on doubles: 0.0 and -0.0 differ, and a NaN
// matches an identical NaN.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// One row of the expected-value table. The member pointer lets a single loop read each constant as
// c.*l.field, and name only labels a failure.
struct Literal {
  const char* name;
  double Constants::*field;
  double value;
};

// The values the programs were written with.
const Literal literals[] = {
    {"beta", &Constants::beta, 0.9959999918937683},
    {"delta", &Constants::delta, 0.004},
    {"gross_return", &Constants::gross_return, 0.996},
    {"alpha", &Constants::alpha, 0.4},
    {"labor_share", &Constants::labor_share, 0.6},
    {"rent_exp", &Constants::rent_exp, -0.6},
    {"srate", &Constants::srate, 0.034},
    {"survival", &Constants::survival, 0.966},
    {"amatch", &Constants::amatch, 0.44999998807907104},
    {"eta", &Constants::eta, 0.72},
    {"one_minus_eta", &Constants::one_minus_eta, 0.28},
    {"eta_exp", &Constants::eta_exp, 0.7200000286102295},
    {"find_exp", &Constants::find_exp, 0.2799999713897705},
    {"fill_exp", &Constants::fill_exp, -0.7200000286102295},
    {"inv_fill_exp", &Constants::inv_fill_exp, 1.3888888336994052},
    {"barg_find_weight", &Constants::barg_find_weight, 0.32399999141693114},
    {"barg_fill_weight", &Constants::barg_fill_weight, 0.1259999966621399},
    {"brate", &Constants::brate, 0.4},
    {"rhoz", &Constants::rhoz, 0.9490000009536743},
    {"sigmae", &Constants::sigmae, 0.006500000134110451},
    {"tauchen_width", &Constants::tauchen_width, 3.0},
    {"kgrid_halfwidth", &Constants::kgrid_halfwidth, 50.0},
    {"tol_Q", &Constants::tol_Q, 1e-5},
    {"tol_teta", &Constants::tol_teta, 1e-5},
    {"tol_V", &Constants::tol_V, 1e-4},
    {"golden_tol", &Constants::golden_tol, 1e-6},
};

// Both wage variants run against the same table, so a row belongs there only if its value does not
// depend on the variant. The unemployment grid's half-width does depend on it, and is checked
// apart from the loop.
TEST(Constants, BuiltInCalibrationsGiveTheProgramsDoubles) {
  for (const lsm::Variant wage : {lsm::Variant::rigid, lsm::Variant::bargained}) {
    const Constants c = lsm::derive_constants(lsm::builtin_calibration(wage));
    for (const Literal& l : literals) {
      EXPECT_EQ(bits(c.*l.field), bits(l.value)) << l.name;
    }
    // With the 7 productivity states of the built-in calibrations the middle one is (7 + 1) / 2 =
    // 4, counting from 1.
    EXPECT_EQ(c.z_middle, 4);
    EXPECT_EQ(c.max_outer, 500);
    EXPECT_EQ(c.max_teta, 100000);
    EXPECT_EQ(c.max_V, 10000);
    EXPECT_EQ(c.periods, 2000);
    // Months count from 1, so 500 are dropped and months 501 to 2000, 1500 of them, remain.
    EXPECT_EQ(c.first_written, 501);
    EXPECT_EQ(c.seed[0], 3u);
    EXPECT_EQ(c.seed[1], 0u);
  }
  // The half-width of the unemployment grid, 0.07 or 0.03 in single precision.
  EXPECT_EQ(
      bits(
          lsm::derive_constants(lsm::builtin_calibration(lsm::Variant::rigid)).urategrid_halfwidth),
      bits(0.07000000029802322));
  EXPECT_EQ(bits(lsm::derive_constants(lsm::builtin_calibration(lsm::Variant::bargained))
                     .urategrid_halfwidth),
            bits(0.029999999329447746));
}

// The expected values are plain double literals compared exactly, so a parameter that still went
// through single precision would fail: beta would come out as 0.9959999918937683 instead of 0.996.
TEST(Constants, FullPrecisionTakesEveryValueAsGiven) {
  lsm::Calibration cal = lsm::builtin_calibration(lsm::Variant::bargained);
  cal.precision = lsm::Precision::full;
  const Constants c = lsm::derive_constants(cal);
  EXPECT_EQ(c.beta, 0.996);
  EXPECT_EQ(c.amatch, 0.45);
  EXPECT_EQ(c.eta_exp, 0.72);
  // The expected value is the double subtraction itself, since its rounded result need not be the
  // same double as the literal 0.28.
  EXPECT_EQ(c.find_exp, 1.0 - 0.72);
  EXPECT_EQ(c.inv_fill_exp, 1.0 / 0.72);
  EXPECT_EQ(c.barg_find_weight, 0.72 * 0.45);
  EXPECT_EQ(c.rhoz, 0.949);
  EXPECT_EQ(c.sigmae, 0.0065);
  EXPECT_EQ(c.urategrid_halfwidth, 0.03);
}

TEST(Constants, DerivedFormsFollowTheirParameter) {
  // A change of one parameter moves every constant made from it, in mixed
  // precision through its single-precision form.
  lsm::Calibration cal = lsm::builtin_calibration(lsm::Variant::rigid);
  // 0.5 is exact in single precision, so the exponents made from it can be compared with exact
  // literals: -0.5 and 1 / 0.5 = 2.
  cal.eta = 0.5;
  // 0.6 has no exact binary form, so its single-precision value differs from the double 0.6 and
  // shows whether the conversion took place.
  cal.amatch = 0.6;
  cal.delta = 0.01;
  // An odd count with a new middle state: (9 + 1) / 2 = 5.
  cal.nz = 9;
  const Constants c = lsm::derive_constants(cal);
  EXPECT_EQ(c.eta, 0.5);
  EXPECT_EQ(c.eta_exp, 0.5);
  EXPECT_EQ(c.fill_exp, -0.5);
  EXPECT_EQ(c.inv_fill_exp, 2.0);
  EXPECT_EQ(c.amatch, static_cast<double>(0.6f));
  // The weight is (1 - eta) times amatch, here 0.5 times the single-precision 0.6.
  EXPECT_EQ(c.barg_fill_weight, 0.5 * static_cast<double>(0.6f));
  EXPECT_EQ(c.gross_return, 0.99);
  EXPECT_EQ(c.z_middle, 5);
  // A matching elasticity of its own takes over the exponents (through its
  // single-precision form); eta keeps the bargaining weights.
  cal.match_elasticity = 0.3;
  // The calibration still has eta = 0.5, so a difference between e and c can come only from the
  // matching elasticity. That is why c is kept for the comparisons of the weights below.
  const Constants e = lsm::derive_constants(cal);
  EXPECT_EQ(e.eta_exp, static_cast<double>(0.3f));
  EXPECT_EQ(e.find_exp, 1.0 - static_cast<double>(0.3f));
  EXPECT_EQ(e.inv_fill_exp, 1.0 / static_cast<double>(0.3f));
  EXPECT_EQ(e.eta, 0.5);
  EXPECT_EQ(e.barg_find_weight, c.barg_find_weight);
  EXPECT_EQ(e.barg_fill_weight, c.barg_fill_weight);
}

}  // namespace

namespace {

// The values are picked to be hard to print: a writer that used too few digits, or lost a large
// exponent, would read back as a neighbouring double and fail the comparison of bits.
TEST(CalibrationFile, WrittenAndReadBackGivesTheSameBits) {
  lsm::Calibration cal = lsm::builtin_calibration(lsm::Variant::bargained);
  cal.beta = 0.1 + 0.2;  // no short decimal
  // The next double above 0.4, which becomes 0.4 itself if it is rounded to 15 digits.
  cal.brate = std::nextafter(0.4, 1.0);
  cal.sigmae = 1.0 / 3.0;
  cal.tol_V = 3e-300;
  cal.max_teta = 7;
  cal.seed = {lsm::Uniform::most_seed[0], lsm::Uniform::most_seed[1]};  // the largest words
  cal.precision = lsm::Precision::full;
  const std::string path = ::testing::TempDir() + "/roundtrip.toml";
  {
    // The inner block closes the stream, which flushes the text to disk before apply_file opens
    // the same path.
    std::ofstream out(path);
    out << lsm::calibration_toml(cal, false);
  }
  lsm::CalibrationBuild b;
  // Starting from the other variant makes the checks tell: the wage rule, the precision and the
  // 0.03 half-width can match only if they were taken from the file.
  b.cal = lsm::builtin_calibration(lsm::Variant::rigid);
  lsm::apply_file(b, path);
  // The file is removed before the expectations, so a failed one leaves nothing behind.
  std::remove(path.c_str());
  EXPECT_EQ(b.cal.wage, lsm::Variant::bargained);
  EXPECT_EQ(b.cal.precision, lsm::Precision::full);
  EXPECT_EQ(b.cal.seed, cal.seed);
  EXPECT_EQ(b.cal.max_teta, 7);
  // Walks over member pointers, so that each field is compared by its bits. Those not changed
  // above, such as delta, keep their built-in value.
  for (double lsm::Calibration::*f :
       {&lsm::Calibration::beta, &lsm::Calibration::delta, &lsm::Calibration::brate,
        &lsm::Calibration::sigmae, &lsm::Calibration::tol_V, &lsm::Calibration::urategrid_halfwidth,
        &lsm::Calibration::kgrid_halfwidth}) {
    EXPECT_EQ(bits(b.cal.*f), bits(cal.*f));
  }
  // The template reads back as the built-in calibration.
  const std::string tpl = ::testing::TempDir() + "/template.toml";
  {
    std::ofstream out(tpl);
    out << lsm::calibration_toml(lsm::builtin_calibration(lsm::Variant::rigid), true);
  }
  lsm::CalibrationBuild t;
  // Starts from the altered calibration, so a value the template did not set would stay visible:
  // beta would still be 0.1 + 0.2 and the precision full.
  t.cal = cal;
  lsm::apply_file(t, tpl);
  std::remove(tpl.c_str());
  const lsm::Calibration want = lsm::builtin_calibration(lsm::Variant::rigid);
  EXPECT_EQ(t.cal.beta, want.beta);
  EXPECT_EQ(t.cal.urategrid_halfwidth, want.urategrid_halfwidth);
  EXPECT_EQ(t.cal.seed, want.seed);
  EXPECT_EQ(t.cal.precision, want.precision);
}

}  // namespace
