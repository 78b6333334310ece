/*
 * Holds the table of calibration keys and turns it into numbers the solver can use.
 * builtin_calibration reads one of the table's two value columns into a Calibration;
 * derive_constants then turns a Calibration, built in or edited, into the Constants of the
 * arithmetic. The table also decides there which values are rounded to single precision, so
 * changing a row can change results as well as defaults. The table is constant and the functions
 * keep no state between calls; the one order that matters is inside derive_constants, where the
 * matching bound needs the matching efficiency and the exponents first.
 */
#include "model/state/calibration.hpp"

#include <cmath>
#include <limits>

#include "model/state/params.hpp"

namespace lsm {

namespace {

// Stands both for a missing bound and for a missing built-in value. Ordered comparisons with NaN
// are false and NaN does not equal itself, so test for it with std::isnan and not with ==.
constexpr double none = std::numeric_limits<double>::quiet_NaN();
// Typed null member pointers let a row say that its key has no plain double or int field;
// builtin_calibration tests for them before writing through.
constexpr double Calibration::*no_real = nullptr;
constexpr int Calibration::*no_int = nullptr;
constexpr std::array<const char*, 3> no_words{nullptr, nullptr, nullptr};

constexpr KeyLimit unlimited{none, false, none, false, "", nullptr};
// Both ends are excluded. For the matching elasticity e this is what keeps 1 / e and -1 / (1 - e)
// finite in the exponents derived below.
constexpr KeyLimit open_unit{0.0, false, 1.0, false, "it must lie in (0, 1)", nullptr};
constexpr KeyLimit positive{0.0, false, none, false, "it must be positive", nullptr};
constexpr KeyLimit tolerance{0.0, false, none, false, "a tolerance must be positive", nullptr};
constexpr KeyLimit cap{1.0, true, none, false, "a cap must be at least 1", nullptr};
// A size: a whole number from least to most, the refusal's text made from them.
constexpr KeyLimit size(int least, int most) {
  return {static_cast<double>(least), true, static_cast<double>(most), true, nullptr, nullptr};
}

using K = KeyKind;
using R = KeyRole;

// The key table: everything a calibration file, its checks, its template,
// the resolved output and the report know about each key.
const CalibrationKey keys[] = {
    {"wage",
     K::word,
     R::wage,
     no_real,
     no_int,
     0,
     1,
     {"rigid", "bargained"},
     unlimited,
     false,
     "",
     "wage rule: \"rigid\" (fixed at set-up) or \"bargained\"",
     "wage rule"},
    {"beta", K::real, R::structural, &Calibration::beta, no_int, 0.996, 0.996, no_words, open_unit,
     true, "per month", "discount factor per month", "discount factor per month"},
    {"delta",
     K::real,
     R::structural,
     &Calibration::delta,
     no_int,
     0.004,
     0.004,
     no_words,
     {0.0, true, 1.0, false, "it must lie in [0, 1)", nullptr},
     false,
     "per month",
     "depreciation rate of capital per month",
     "depreciation rate of capital per month"},
    {"alpha", K::real, R::structural, &Calibration::alpha, no_int, 0.4, 0.4, no_words, open_unit,
     false, "share", "capital share of output", "capital share of output"},
    {"srate", K::real, R::structural, &Calibration::srate, no_int, 0.034, 0.034, no_words,
     open_unit, false, "per month", "job separation rate per month",
     "job separation rate per month"},
    {"amatch",
     K::real,
     R::structural,
     &Calibration::amatch,
     no_int,
     0.45,
     0.45,
     no_words,
     {0.0, false, 1.0, true, "it must lie in (0, 1]", nullptr},
     true,
     "per month",
     "matching efficiency",
     "matching efficiency"},
    {"eta", K::real, R::structural, &Calibration::eta, no_int, 0.72, 0.72, no_words, open_unit,
     false, "weight", "workers' bargaining weight (in the wage and the steady state)",
     "workers' bargaining weight"},
    {"match_elasticity", K::elasticity, R::structural, no_real, no_int, none, none, no_words,
     open_unit, true, "elasticity",
     "elasticity of job filling in tightness, the exponent of tightness in the matching "
     "rates; left out, it equals eta. The built-in calibrations set the two equal (the Hosios "
     "condition: the bargained wage then gives the efficient number of vacancies)",
     "elasticity of job filling in tightness (eta if not set)"},
    {"brate",
     K::real,
     R::structural,
     &Calibration::brate,
     no_int,
     0.4,
     0.4,
     no_words,
     {0.0, true, 1.0, false, "it must not be negative",
      "the benefit would be at or above steady-state output per worker (no surplus from a "
      "match); it must be below 1"},
     false,
     "share of steady-state output per worker",
     "unemployment benefit as a share of steady-state output per worker",
     "benefit as a share of steady-state output per worker"},
    {"rhoz",
     K::real,
     R::structural,
     &Calibration::rhoz,
     no_int,
     0.949,
     0.949,
     no_words,
     {-1.0, false, 1.0, false, "its absolute value must be below 1", nullptr},
     true,
     "per month",
     "persistence of log productivity per month",
     "persistence of log productivity"},
    {"sigmae", K::real, R::structural, &Calibration::sigmae, no_int, 0.0065, 0.0065, no_words,
     positive, true, "log points", "standard deviation of the log-productivity innovation",
     "standard deviation of the log-productivity innovation"},
    {"kgrid_halfwidth", K::real, R::grid, &Calibration::kgrid_halfwidth, no_int, 50.0, 50.0,
     no_words, positive, false, "units of capital",
     "capital grid: steady-state capital plus and minus this (units of capital)",
     "capital grid: kss plus and minus this"},
    {"urategrid_halfwidth", K::real, R::grid, &Calibration::urategrid_halfwidth, no_int, 0.07, 0.03,
     no_words, positive, true, "rate",
     "unemployment grid: steady-state rate plus and minus this (a rate)",
     "unemployment grid: uratess plus and minus this"},
    {"tauchen_width", K::real, R::grid, &Calibration::tauchen_width, no_int, 3.0, 3.0, no_words,
     positive, false, "unconditional standard deviations",
     "productivity grid: plus and minus this many unconditional standard deviations",
     "productivity grid: plus and minus this many stdz"},
    {"nk", K::integer, R::grid, no_real, &Calibration::nk, 11, 11, no_words, size(3, max_nk), false,
     "points", "points of the capital grid (own and aggregate capital)",
     "capital points (own and aggregate)"},
    {"nu", K::integer, R::grid, no_real, &Calibration::nu, 5, 5, no_words, size(2, max_nu), false,
     "points", "points of the unemployment grid", "unemployment points"},
    {"nz", K::integer, R::grid, no_real, &Calibration::nz, 7, 7, no_words, size(2, max_nz), false,
     "states", "productivity states", "productivity states"},
    {"tol_Q", K::real, R::control, &Calibration::tol_Q, no_int, 1e-5, 1e-5, no_words, tolerance,
     false, "price", "outer loop: stop when no state price moves by this much",
     "outer loop tolerance on the state prices"},
    {"max_outer", K::integer, R::control, no_real, &Calibration::max_outer, 500, 500, no_words, cap,
     false, "iterations", "outer loop: most iterations", "outer loop: most iterations"},
    {"tol_teta", K::real, R::control, &Calibration::tol_teta, no_int, 1e-5, 1e-5, no_words,
     tolerance, false, "tightness", "tightness loop: stop when no tightness moves by this much",
     "tightness loop tolerance"},
    {"max_teta", K::integer, R::control, no_real, &Calibration::max_teta, 100000, 100000, no_words,
     cap, false, "sweeps", "tightness loop: most sweeps", "tightness loop: most sweeps"},
    {"tol_V", K::real, R::control, &Calibration::tol_V, no_int, 1e-4, 1e-4, no_words, tolerance,
     false, "value, consumption and capital",
     "household: stop when the changes of value, consumption and capital sum below this",
     "household tolerance"},
    {"max_V", K::integer, R::control, no_real, &Calibration::max_V, 10000, 10000, no_words, cap,
     false, "sweeps", "household: most sweeps", "household: most sweeps"},
    {"golden_tol", K::real, R::control, &Calibration::golden_tol, no_int, 1e-6, 1e-6, no_words,
     tolerance, false, "units of capital",
     "golden-section search: final bracket width (units of capital)",
     "golden-section search: final bracket width"},
    {"periods", K::integer, R::simulation, no_real, &Calibration::periods, 2000, 2000, no_words,
     size(1, 10000000), false, "months", "simulated months", "simulated months"},
    {"burn_in",
     K::integer,
     R::simulation,
     no_real,
     &Calibration::burn_in,
     500,
     500,
     no_words,
     {0.0, true, none, false, "it must not be negative", nullptr},
     false,
     "months",
     "first months of the simulation left out of the series files",
     "first months left out of the series files"},
    {"seed", K::seed, R::simulation, no_real, no_int, none, none, no_words, unlimited, false,
     "words",
     "two words seeding the productivity path's generator, the first from 0 to 2147483561, the "
     "second from 0 to 2147483397 (each pair its own path)",
     "seed words of the productivity path"},
    {"precision",
     K::word,
     R::structural,
     no_real,
     no_int,
     0,
     0,
     {"mixed", "double"},
     unlimited,
     false,
     "",
     "\"mixed\": the built-in programs' single-precision constants; \"double\": every value "
     "as given",
     "mixed: the programs' single-precision constants"},
    {"method",
     K::word,
     R::control,
     no_real,
     no_int,
     0,
     0,
     {"auto", "plain"},
     unlimited,
     false,
     "",
     "\"auto\": plain iteration, with each loop's safeguard engaged where it stops making "
     "progress; \"plain\": the plain iterations only",
     "auto: plain iteration with each loop's safeguard where needed"},
    {"matching_bound",
     K::word,
     R::control,
     no_real,
     no_int,
     0,
     0,
     {"auto", "never", "always"},
     unlimited,
     false,
     "",
     "job filling bounded by the unemployed (1 / teta beyond the tightness at which every "
     "unemployed worker is matched): \"auto\": under method \"auto\" the rigid wage's solve "
     "starts again bounded where the matching rates as they are fail; \"never\": the rates as "
     "they are; \"always\": bounded from the start, under either wage rule",
     "auto: matching bounded by the unemployed where the rates as they are fail"},
};

}  // namespace

// The span views the static table itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const CalibrationKey> calibration_keys() { return keys; }

// A linear search for an exact, case-sensitive match. The functions below dereference the result
// unchecked for names they spell out themselves, so renaming a key in the table means renaming it
// there too.
const CalibrationKey* find_calibration_key(std::string_view name) {
  for (const CalibrationKey& k : keys) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// Number keys are filled by one loop through the table's member pointers; word keys need their
// index turned into an enumerator and are done one by one after it. The seed keeps the words from
// its member initialiser, and match_elasticity stays unset so that it follows eta, even if eta is
// changed later.
Calibration builtin_calibration(Variant wage) {
  Calibration cal;
  cal.wage = wage;
  for (const CalibrationKey& k : keys) {
    // The two columns mostly agree; urategrid_halfwidth is one that differs, 0.07 for the rigid
    // wage and 0.03 for the bargained one.
    const double v = wage == Variant::rigid ? k.rigid : k.bargained;
    if (k.real != nullptr) cal.*k.real = v;
    // Whole numbers are stored as doubles in the table. Those listed are small enough to be exact,
    // so the cast, which truncates, loses nothing.
    if (k.integer != nullptr) cal.*k.integer = static_cast<int>(v);
  }
  const CalibrationKey* precision = find_calibration_key("precision");
  const CalibrationKey* method = find_calibration_key("method");
  // The cast works only while the words stand in the enumerators' order: "mixed" is index 0 and
  // Precision::mixed is 0, "double" is index 1 and Precision::full is 1.
  cal.precision =
      static_cast<Precision>(wage == Variant::rigid ? precision->rigid : precision->bargained);
  // Not a cast, because the orders are opposite: "auto" is word 0 while Method::automatic is 1.
  // Casting the index would swap the two methods.
  cal.method = (wage == Variant::rigid ? method->rigid : method->bargained) == 0 ? Method::automatic
                                                                                 : Method::plain;
  const CalibrationKey* bound = find_calibration_key("matching_bound");
  // Here word order and enumerator values agree again: "auto" 0, "never" 1, "always" 2.
  cal.matching_bound =
      static_cast<MatchingBound>(wage == Variant::rigid ? bound->rigid : bound->bargained);
  return cal;
}

// The round trip keeps the rounding error of the float: 0.996 comes back as about 0.9959999919,
// some 8e-9 lower.
double single_precision(double x) { return static_cast<double>(static_cast<float>(x)); }

// Sets the four exponents together so that they cannot drift apart; change the elasticity through
// here and not field by field. e must lie strictly between 0 and 1. For e = 0.72 they are 0.72,
// 0.28, -0.72 and about 1.389.
void set_match_exponents(Constants& c, double e) {
  c.eta_exp = e;
  c.find_exp = 1.0 - e;
  c.fill_exp = -e;
  c.inv_fill_exp = 1.0 / e;
}

// Solves amatch * teta^find_exp = 1 for teta. With amatch 0.45 and find_exp 0.28 the result is
// about 17.3; with amatch 1 it is 1. Both fields must already be set, and a find_exp of 0 would
// divide by zero.
double full_find_tightness(const Constants& c) { return std::pow(c.amatch, -1.0 / c.find_exp); }

// Each value passes through narrow first and the forms built on it come after, so that 1 - x and
// the weights carry the same rounding as x itself. The calibration is taken as already checked: no
// limit from the table is tested here.
Constants derive_constants(const Calibration& cal) {
  const bool mixed = cal.precision == Precision::mixed;
  // A key's value as the arithmetic takes it: in single precision where the
  // table says so and the calibration is mixed.
  const auto narrow = [mixed](const char* name, double x) {
    // The name must be a key of the table, as the lookup's result is not tested for nullptr. It is
    // looked up only in mixed precision, so a misspelt name would go unnoticed in runs with full
    // precision.
    return mixed && find_calibration_key(name)->single ? single_precision(x) : x;
  };
  // Starts every field at zero, so a field added to Constants but not assigned below reads as 0
  // without any warning.
  Constants c{};
  c.beta = narrow("beta", cal.beta);
  // delta is not marked single in the table, so it passes through unchanged. Calling narrow anyway
  // leaves the choice to the table's flag alone.
  c.delta = narrow("delta", cal.delta);
  c.gross_return = 1.0 - c.delta;
  c.alpha = narrow("alpha", cal.alpha);
  c.labor_share = 1.0 - c.alpha;
  c.rent_exp = c.alpha - 1.0;
  c.srate = narrow("srate", cal.srate);
  c.survival = 1.0 - c.srate;
  c.amatch = narrow("amatch", cal.amatch);
  c.eta = narrow("eta", cal.eta);
  c.one_minus_eta = 1.0 - c.eta;
  // The elasticity is marked single and eta is not. In mixed precision with both at 0.72, eta_exp
  // becomes about 0.7200000286 while eta stays 0.72, so the two must not be compared for equality
  // or used in each other's place.
  set_match_exponents(c, narrow("match_elasticity", match_elasticity_of(cal)));
  // The weights combine eta as given with amatch as narrowed. At 0.72 and 0.45 they are about
  // 0.324 for finding and 0.126 for filling, and together make up amatch.
  c.barg_find_weight = c.eta * c.amatch;
  c.barg_fill_weight = c.one_minus_eta * c.amatch;
  const double inf = std::numeric_limits<double>::infinity();
  // The bound is held in reserve only when all three conditions hold; the bargained wage or the
  // plain method under "auto" gets no bound at all.
  const bool fallback = cal.matching_bound == MatchingBound::automatic &&
                        cal.method == Method::automatic && cal.wage == Variant::rigid;
  const bool always = cal.matching_bound == MatchingBound::always;
  // Needs amatch and find_exp from above. Infinity means no bound, as no finite tightness exceeds
  // it.
  c.matching_bound = fallback || always ? full_find_tightness(c) : inf;
  // With the tightness 17.3 from the example above, "always" gives 17.3 in both fields, the
  // reserve case gives 17.3 here above and infinity in force, and "never" gives infinity in both.
  c.full_find_teta = always ? c.matching_bound : inf;
  c.brate = narrow("brate", cal.brate);
  c.rhoz = narrow("rhoz", cal.rhoz);
  c.sigmae = narrow("sigmae", cal.sigmae);
  c.tauchen_width = narrow("tauchen_width", cal.tauchen_width);
  // A 1-based index, as the arrays count from 1. Seven states give 4; with an even number the
  // integer division takes the lower of the two middle states, so six give 3.
  c.z_middle = (cal.nz + 1) / 2;
  c.kgrid_halfwidth = narrow("kgrid_halfwidth", cal.kgrid_halfwidth);
  c.urategrid_halfwidth = narrow("urategrid_halfwidth", cal.urategrid_halfwidth);
  // Tolerances, caps and the simulation's settings are copied as given in either precision; none
  // of their keys is marked single.
  c.tol_Q = cal.tol_Q;
  c.tol_teta = cal.tol_teta;
  c.tol_V = cal.tol_V;
  c.golden_tol = cal.golden_tol;
  c.max_outer = cal.max_outer;
  c.max_teta = cal.max_teta;
  c.max_V = cal.max_V;
  c.method = cal.method;
  c.periods = cal.periods;
  // Periods count from 1: a burn_in of 500 makes 501 the first one written, and 0 keeps them all.
  // A burn_in at or above periods puts this past the last period.
  c.first_written = cal.burn_in + 1;
  c.seed = cal.seed;
  return c;
}

}  // namespace lsm
