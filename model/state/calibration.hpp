#pragma once
// A calibration of the model: every structural parameter at its nominal value,
// the grid sizes and widths, the tolerances and caps of the loops, the length
// of the simulation and the seed of its productivity path. The arithmetic
// never reads these numbers directly: it reads the Constants derived from them
// in one place (derive_constants), which is where single-precision widening,
// one-minus forms, exponents and weights are made.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lsm {

// The wage rule: rigid (fixed at set-up, solver_a) or bargained (solver_b).
enum class Variant : int { rigid = 0, bargained = 1 };

// mixed: the values the built-in programs take in single precision are
// rounded to it where those programs use that form; double: every value as
// given, everywhere.
enum class Precision : int { mixed = 0, full = 1 };

// plain: the loops' plain fixed-point iterations, nothing else; automatic:
// plain first, each loop's safeguard engaged where plain iteration stops
// making progress.
enum class Method : int { plain = 0, automatic = 1 };

// Whether free entry bounds the job-filling rate by the unemployed (a vacancy
// filled at the rate u / v = 1 / teta beyond the tightness at which every
// unemployed worker is matched): automatic, for the rigid wage under method
// "auto", only once the solve with the rates as they are fails, and then from
// its start; never; always, from the start, under either wage rule.
enum class MatchingBound : int { automatic = 0, never = 1, always = 2 };

// A calibration's values; builtin_calibration fills every one from the key
// table (calibration_keys) below, the seed aside (its words are written here).
struct Calibration {
  Variant wage = Variant::rigid;
  double beta = 0.0;
  double delta = 0.0;
  double alpha = 0.0;
  double srate = 0.0;
  double amatch = 0.0;
  double eta = 0.0;
  // Elasticity of job filling in tightness; unset, it equals eta (the Hosios
  // condition, as in both built-in calibrations).
  std::optional<double> match_elasticity;
  double brate = 0.0;
  double rhoz = 0.0;
  double sigmae = 0.0;
  double kgrid_halfwidth = 0.0;
  double urategrid_halfwidth = 0.0;
  double tauchen_width = 0.0;
  int nk = 0;
  int nu = 0;
  int nz = 0;
  double tol_Q = 0.0;
  int max_outer = 0;
  double tol_teta = 0.0;
  int max_teta = 0;
  double tol_V = 0.0;
  int max_V = 0;
  double golden_tol = 0.0;
  int periods = 0;
  int burn_in = 0;
  std::array<std::uint32_t, 2> seed{3, 0};
  Precision precision = Precision::mixed;
  Method method = Method::automatic;
  MatchingBound matching_bound = MatchingBound::automatic;
};

// What a key's value is: a number, a whole number, one of its words, the
// two seed words, or the elasticity (a number that may be left unset).
enum class KeyKind : int { real, integer, word, seed, elasticity };

// What a key describes: the economy itself (two runs that agree on every
// structural key describe the same household and technology), the wage
// rule, the grids,
// the solver's loops (how closely a calibration is solved, not what it is),
// or the simulation.
enum class KeyRole : int { structural, wage, grid, control, simulation };

// The values a key allows, least and most (NaN: no bound), each included or
// not, and the text a refusal gives: allowed (nullptr for a whole number:
// "it must lie in LEAST .. MOST"), or above for a value beyond the most
// when it has a text of its own. A key with no limit has an empty text.
struct KeyLimit {
  double least;
  bool least_included;
  double most;
  bool most_included;
  const char* allowed;
  const char* above;
};

// One key of a calibration file.
struct CalibrationKey {
  const char* name;
  KeyKind kind;
  KeyRole role;
  // Where the value lives (one of the two, or neither for the word, seed and
  // elasticity keys).
  double Calibration::*real;
  int Calibration::*integer;
  // The built-in value of each wage rule: the number, or for a word key the
  // index of its word in words (NaN: the elasticity, which follows eta).
  double rigid;
  double bargained;
  // A word key's words (two or three; nullptr after the last): in the
  // enum's order for the wage, the precision and the matching bound; "auto"
  // (Method::automatic) then "plain" for the method.
  std::array<const char*, 3> words;
  KeyLimit limit;
  // Taken in single precision, widened back, in mixed precision.
  bool single;
  const char* unit;
  const char* meaning;  // the template's comment
  const char* label;    // a short name for pages and axes
};

// Every key of a calibration, in the order files are written and checked.
std::span<const CalibrationKey> calibration_keys();

// The key of name, or nullptr.
const CalibrationKey* find_calibration_key(std::string_view name);

// The elasticity of job filling the calibration sets, or eta.
inline double match_elasticity_of(const Calibration& cal) {
  return cal.match_elasticity.value_or(cal.eta);
}

// The calibration each program has built in.
Calibration builtin_calibration(Variant wage);

// x rounded to single precision and widened back to double.
double single_precision(double x);

// The doubles the model's arithmetic uses, each derived from the calibration.
struct Constants {
  // Discounting and capital.
  double beta;  // single in mixed precision
  double delta;
  double gross_return;  // 1 - delta
  double alpha;
  double labor_share;  // 1 - alpha
  double rent_exp;     // alpha - 1, the exponent of capital per worker in the rental rate
  // Labour market.
  double srate;
  double survival;       // 1 - srate
  double amatch;         // single in mixed precision
  double eta;            // bargaining weight of the steady state and the wage rule
  double one_minus_eta;  // 1 - eta
  double eta_exp;   // the matching elasticity, exponent of tightness (single in mixed precision)
  double find_exp;  // 1 - eta_exp
  double fill_exp;  // -eta_exp
  double inv_fill_exp;      // 1 / eta_exp, the tightness update's exponent
  double barg_find_weight;  // eta * amatch
  double barg_fill_weight;  // (1 - eta) * amatch
  // The tightness at which the job-finding rate amatch * teta^(1 - e)
  // reaches 1: beyond it every unemployed worker is matched and a vacancy is
  // filled at the rate u / v = 1 / teta. matching_bound is that tightness
  // where the bound may be taken up (the rigid wage under method "auto" with
  // matching_bound "auto", or matching_bound "always"; infinite otherwise),
  // full_find_teta the bound in force: under "auto" infinite (the matching
  // rates as they are) until the outer loop takes the bound up, under
  // "always" the bound from the start.
  double matching_bound;
  double full_find_teta;
  double brate;
  // Productivity.
  double rhoz;    // single in mixed precision
  double sigmae;  // single in mixed precision
  double tauchen_width;
  int z_middle;  // the middle productivity state, (nz + 1) / 2
  // Grids.
  double kgrid_halfwidth;
  double urategrid_halfwidth;  // single in mixed precision
  // Loops.
  double tol_Q, tol_teta, tol_V, golden_tol;
  int max_outer, max_teta, max_V;
  Method method;
  // Simulation.
  int periods;
  int first_written;  // burn_in + 1, the first period written to the series files
  std::array<std::uint32_t, 2> seed;
};

Constants derive_constants(const Calibration& cal);

// The exponents of tightness that follow from the matching elasticity e
// (eta_exp, find_exp, fill_exp, inv_fill_exp); e as the arithmetic takes it.
void set_match_exponents(Constants& c, double e);
// The tightness at which every unemployed worker is matched,
// amatch^(-1 / (1 - e)), from the constants' amatch and exponents.
double full_find_tightness(const Constants& c);

// Algorithm constants, the same for every calibration.
inline constexpr double gold_long = 0.6180340051651001;   // 0.618034 in single precision
inline constexpr double gold_short = 0.3819659948348999;  // 0.381966 in single precision
inline constexpr double c_floor = 1e-10;                  // least consumption
inline constexpr double top_margin =
    1e-10;  // the capital search stays this far below the grid's top
inline constexpr int progress_period = 200;  // sweeps between progress blocks on the console

}  // namespace lsm
