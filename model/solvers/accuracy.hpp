#pragma once
// How accurate a computed equilibrium is: Euler-equation errors of the
// household's policy (on a fine own-capital grid at every aggregate state,
// and along the simulated months), den Haan's test of the aggregate laws
// (each law iterated on its own predictions along long simulations, against
// the aggregate that the household's policy implies), and the equilibrium's
// residuals (free entry against the final prices, errQ, months clamped to the
// grids).
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/solvers/wagerule.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

// The records of a solved model that the measures read.
struct Solution {
  const Constants& c;
  const SteadyState& ss;
  const Grids& g;
  const Productivity& prod;
  const Prices& prices;
  const Wages& wages;
  const Tightness& tightness;
  const Dividends& dividends;
  const Flows& flows;
  const StatePrices& state_prices;
  const HouseholdSolution& hh;
};

inline Solution solution_of(const ModelState& m) {
  return {m.c,         m.ss,        m.grids, m.prod,         m.prices, m.wages,
          m.tightness, m.dividends, m.flows, m.state_prices, m.hh};
}

// Why an Euler error was left out, if it was.
enum class LeftOut : int { none, consumption_floor, policy_bound };

// The Euler equation of log utility at own capital k in state (iz, K, u):
// c from the budget with the capital policy interpolated in (k, K, u), and
// expectation = beta * sum over izp of trZ(iz, izp) R' / c' at the next
// aggregate state (KLOM, uratep); error = 1 - 1 / (expectation * c).
struct EulerPoint {
  double c;
  double kp;  // the policy's next-period capital
  double expectation;
  double error;
  LeftOut left;
};

EulerPoint euler_at(const Solution& s, double k, int iz, double K, double u);

// log10 |error|, with an error of exactly 0 taken as 1e-17.
double log10_error(double error);

// Where the largest |error| of the points used lies: the productivity state,
// the aggregate state and own capital k, which lies in [kgrid(ik),
// kgrid(ik + 1)] (ik from 1 to nk - 1). On the fine grid the aggregate state
// is the grid point (iK, iu); along the simulated months it is the month's
// (K, u), month from burn_in + 1, with own capital k = K.
struct EulerWorst {
  int iz = 0;  // 0 when no point was used
  int iK = 0, iu = 0;
  int month = 0;
  double K = 0.0, u = 0.0;
  double k = 0.0;
  int ik = 0;
};

struct EulerSummary {
  long points = 0;  // points evaluated
  long left_floor = 0;
  long left_bound = 0;
  double max_log10 = -17.0;
  double mean_log10 = 0.0;
  double p99_log10 = -17.0;
  EulerWorst worst;
};

// The fine grid's errors over all its points, over its interior (own capital
// in [kgrid(2), kgrid(nk - 1)]) and over its edges (the first and the last
// interval, where next month's capital comes near the ends of the grid and
// the interpolation leaves its range).
struct EulerGrid {
  EulerSummary all, interior, edges;
};

// Every own-capital node and `between` points inside each interval, at
// every aggregate state; on that many threads (the same tables for any).
EulerGrid euler_grid(const Solution& s, int between, int threads = 1);
// At the simulated months burn_in + 1 .. periods, own capital at aggregate.
EulerSummary euler_path(const Solution& s, const Series& sim);
// log10 |error| along the fine own-capital grid at state (iz, iK, iu), one
// entry per point (NaN where left out); the points in k.
void euler_line(const Solution& s, int iz, int iK, int iu, int between, std::vector<double>& k,
                std::vector<double>& log10_err);

struct DenHaan {
  int months = 0;
  std::vector<std::array<std::uint32_t, 2>> seeds;
  // 100 * |log law - log policy|, max and mean over the months of every seed.
  double capital_max = 0.0, capital_mean = 0.0;
  double consumption_max = 0.0, consumption_mean = 0.0;
  // The same one month ahead from the policy's own state.
  double one_step_capital_max = 0.0, one_step_capital_mean = 0.0;
  double one_step_consumption_max = 0.0, one_step_consumption_mean = 0.0;
  // Share of months (of the laws' paths) whose capital or unemployment, as
  // the law or the flow equation gave it, lay outside its grid: counted
  // before the month clamps it. Capital stays on its grid while KLOM holds
  // the household's policy (its search keeps within the grid); unemployment
  // leaves it where the flows push the rate past the grid's ends.
  double clamped_capital = 0.0, clamped_unemployment = 0.0;
};

DenHaan den_haan(const Solution& s, int months,
                 const std::vector<std::array<std::uint32_t, 2>>& seeds);

// Free entry at the final tightness under the final prices, every state in
// one pass.
struct FreeEntry {
  // The largest relative change of tightness in one update (absolute at
  // the corner).
  double relative = 0.0;
  // Free entry in values: the largest gap between the value of a filled job
  // (where positive; 0 at and below the corner) and the expected cost of
  // filling a vacancy at the state's tightness, in units of that cost at
  // tightness 1 (kappa over the job-filling weight). Unlike the relative
  // change of tightness it stays small near the corner, where tightness is a
  // high power of a small value.
  double value = 0.0;
  // The states (iz, iK, iu) where no firm posts a vacancy, and their largest
  // value of a filled job, not positive where free entry keeps them there
  // (-infinity for none).
  std::vector<std::array<int, 3>> corner;
  double corner_value = -std::numeric_limits<double>::infinity();
  // The states whose tightness lies beyond the bound of matching (every
  // unemployed worker matched; see Constants::full_find_teta).
  int full_find_states = 0;
  double full_find_teta = std::numeric_limits<double>::infinity();
};
FreeEntry free_entry(const Solution& s, const WageRule& rule);

}  // namespace lsm
