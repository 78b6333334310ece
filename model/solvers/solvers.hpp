#pragma once
// The model's blocks after set-up: the firm block, the tightness loop, the
// outer loop's prices and dividends, the household problem and the
// simulation. Each takes what it reads as const and what it writes as its
// own; loops return what they did.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "engine/team.hpp"
#include "model/solvers/wagerule.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

// What an iterative loop did.
struct LoopResult {
  int iterations = 0;   // sweeps or iterations done (the cap when it was hit)
  double change = 0.0;  // the largest change of the last one
  bool converged = false;
  int safeguard_from = 0;  // the sweep or iteration its safeguard engaged at; 0: never
  double damping = 1.0;    // the weight of the last damped step (1: no damping)
  bool diverged = false;   // ended early, running away without bound (tightness loop)
};

// The weight of a damped iteration's steps: halved when the distance to the
// fixed point grows (the iteration overshoots), raised by half, up to 1,
// after three steps in a row that shortened it.
class DampingWeight {
 public:
  DampingWeight(double first, double least) : current(first), least(least) {}
  double next(double distance) {
    if (!(distance <= last_distance)) {
      current = std::max(least, 0.5 * current);
      shorter = 0;
    } else if (++shorter >= 3) {
      current = std::min(1.0, 1.5 * current);
      shorter = 0;
    }
    last_distance = distance;
    return current;
  }
  double weight() const { return current; }

 private:
  double current, least;
  double last_distance = std::numeric_limits<double>::infinity();
  int shorter = 0;
};

// Tells a plain iteration that stops making progress: one whose change has
// not halved within window iterations, or is not a finite number.
class StallWatch {
 public:
  explicit StallWatch(int window) : window(window) {}
  bool stalled(double change, int n) {
    if (!std::isfinite(change)) return true;
    if (change < 0.5 * mark_value) {
      mark_value = change;
      mark = n;
      return false;
    }
    return n - mark >= window;
  }

 private:
  int window;
  int mark = 0;
  double mark_value = std::numeric_limits<double>::infinity();
};

// The stopping rule of every loop: strictly below the tolerance (a change
// that is not a number never is).
inline bool below_tolerance(double change, double tol) { return change < tol; }
// The household's test is on the sum of its three measures, left to right.
inline bool value_converged(double errV, double errC, double errK, double tol) {
  return errV + errC + errK < tol;
}

// The firm block at set-up: the firm-side prices (rental rate and output
// per worker net of rent), the wage at set-up, starting tightness (1),
// dividends (0) and the flows that tightness gives.
void firmblock(const Constants& c, const SteadyState& ss, const Grids& g, const WageRule& rule,
               Prices& prices, Wages& wages, Tightness& tightness, Dividends& dividends,
               Flows& flows);

// Every set-up step in its order (model/setup/setup.hpp), computed into the
// records (no file is written): the steady state, the grids, the firm
// block's prices and starting market, the household's starting values
// (initial_household, from the firm block's rental rate), the productivity
// chain and path.
void set_up_model(const Constants& c, const WageRule& rule, SteadyState& ss, Grids& g,
                  Productivity& prod, Prices& prices, Wages& wages, Tightness& tightness,
                  Dividends& dividends, Flows& flows, HouseholdSolution& hh);

// Called every progress_period sweeps that did not converge.
using TetaProgress = std::function<void(int sweep, double errteta)>;

// Free-entry fixed point for teta under the current Q, KLOM and uratep,
// from the tightness in teta, which it rewrites. may_end_running_away
// (method auto): a safeguarded solve that runs away geometrically, beyond
// any tightness teta.txt can hold, ends there, failed and diverged, with
// teta left as it stood; for a caller to whom that failure is the same as
// the one the loop would come to later (values that are not numbers, or
// the cap, at a tightness beyond any bound).
LoopResult tetaloop(const Constants& c, const SteadyState& ss, const Grids& g, const WageRule& rule,
                    const StateArr& KLOM, const Prices& prices, const Wages& wages,
                    const Flows& flows, const StatePrices& state_prices, StateArr& teta,
                    TetaWork& teta_work, const TetaProgress& progress,
                    bool may_end_running_away = false);

// Q = beta * trZ(iz, izp) in every (iK, iu) block.
void initial_prices(const Constants& c, const Productivity& prod, PriceArr& Q);
// Dividends from Yv, wage and teta at each state's own unemployment rate.
void dividends(const SteadyState& ss, const Grids& g, const Prices& prices, const Wages& wages,
               const Tightness& tightness, StateArr& div);
// The prices CLOM implies at (KLOM, uratep), into Qnew.
void next_prices(const Constants& c, const Grids& g, const Productivity& prod,
                 const HouseholdSolution& hh, const StateArr& uratep, PriceArr& Qnew);

// What the household problem reads: the constants, the steady state's
// benefit, the grids, the productivity chain, the per-state prices, wage and
// dividends, and next period's unemployment rate among the flows.
struct HouseholdInputs {
  const Constants* c;
  const SteadyState* ss;
  const Grids* g;
  const Productivity* prod;
  const Prices* prices;
  const Wages* wages;
  const Dividends* dividends;
  const Flows* flows;
};
inline HouseholdInputs household_inputs(const ModelState& m) {
  return {&m.c, &m.ss, &m.grids, &m.prod, &m.prices, &m.wages, &m.dividends, &m.flows};
}

// What the household's value iteration did: its sweeps, the sum of the
// last one's change measures (V, C and K, also given one by one), whether
// it converged.
struct HouseholdResult {
  LoopResult loop;
  double errV = 0.0, errC = 0.0, errK = 0.0;
  double level_shift = 0.0;  // the value function's move after the first sweep
  bool stalled = false;      // ended unconverged at its stall (stall_fails)
};

// Called every progress_period sweeps that did not converge.
using HouseholdProgress = std::function<void(int sweep, double errV, double errC, double errK)>;

// Value-function iteration of the household from sol's Val, KLOM and CLOM;
// leaves Val, Kdec, Cdec, KLOM and CLOM in sol, its sweep arrays in arrays.
// shift_level: after a first sweep that did not converge, the value
// function moves by the midpoint of the MacQueen-Porteus bounds,
// beta / (1 - beta) times the mean of the sweep's least and largest change
// (for a start from another calibration's solution, whose level the new
// benefit or prices have moved; the policies do not depend on the level).
// may_damp: a solve whose change has not halved in household_stall_window
// sweeps damps its laws of motion from then on: each sweep moves KLOM and
// CLOM part of the way to its choices (from 1/2, the weight adapted as the
// other loops' safeguards adapt theirs); result.loop.safeguard_from is the
// sweep it began at.
// stall_fails (without may_damp): a solve whose change has not halved in
// household_stall_window sweeps ends there, not converged (result.stalled),
// instead of sweeping on to the cap: for a solve whose failure its caller
// takes as the sign to give the calibration's path up.
HouseholdResult solvehousehold(const HouseholdInputs& in, HouseholdSolution& sol,
                               HouseholdWork& arrays, const HouseholdProgress& progress = nullptr,
                               bool shift_level = false, bool may_damp = false,
                               bool stall_fails = false);

// The economy along the productivity path.
void simulate(const Constants& c, const SteadyState& ss, const Grids& g, const Productivity& prod,
              const Prices& prices, const Wages& wages, const Tightness& tightness,
              const Dividends& dividends, const Flows& flows, const StatePrices& state_prices,
              const HouseholdSolution& hh, Series& sim);

// Number of threads the solver sweeps use (set_solver_threads, solver_threads):
// see engine/team.hpp.

}  // namespace lsm
