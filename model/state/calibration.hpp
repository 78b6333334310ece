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

struct Calibration {
  Variant wage = Variant::rigid;
  double beta = 0.996;   // discount factor
  double delta = 0.004;  // depreciation rate of capital
  double alpha = 0.4;    // capital share
  double srate = 0.034;  // job separation rate
  double amatch = 0.45;  // matching efficiency
  double eta = 0.72;     // workers' bargaining weight
  // Elasticity of job filling in tightness; unset, it equals eta (the Hosios
  // condition, as in both built-in calibrations).
  std::optional<double> match_elasticity;
  double brate = 0.4;      // benefit as a share of steady-state output per worker
  double rhoz = 0.949;     // persistence of log productivity
  double sigmae = 0.0065;  // standard deviation of its innovation
  double kgrid_halfwidth = 50.0;
  double urategrid_halfwidth = 0.07;
  double tauchen_width = 3.0;  // half-width of the productivity grid in units of stdz
  int nk = 11;
  int nu = 5;
  int nz = 7;
  double tol_Q = 1e-5;
  int max_outer = 500;
  double tol_teta = 1e-5;
  int max_teta = 100000;
  double tol_V = 1e-4;
  int max_V = 10000;
  double golden_tol = 1e-6;
  int periods = 2000;
  int burn_in = 500;
  std::array<std::uint32_t, 2> seed{3, 0};
  Precision precision = Precision::mixed;
  Method method = Method::automatic;
};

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

// Algorithm constants, the same for every calibration.
inline constexpr double gold_long = 0.6180340051651001;   // 0.618034 in single precision
inline constexpr double gold_short = 0.3819659948348999;  // 0.381966 in single precision
inline constexpr double c_floor = 1e-10;                  // least consumption
inline constexpr double top_margin =
    1e-10;  // the capital search stays this far below the grid's top
inline constexpr int progress_period = 200;  // sweeps between progress blocks on the console

}  // namespace lsm
