// The value iteration of the household problem: the solve's sweeps over the
// aggregate states (see household_sweep.hpp), and solvehousehold.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "model/solvers/household_sweep.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

using namespace household;

// The solve's own sweeps: next period's aggregate capital and consumption
// straight into KLOM and CLOM. A state's work reads only its own entries of
// them, before its commit, so no copy after each sweep is needed.
struct SolveSweep : HouseholdSweep {
  void commit(const AggregateState& at, StateChoices& r) const {
    store(at, r);
    shared_store(sol->KLOM(at.iz, at.iK, at.iu), r.kp[at.iK - 1]);
    shared_store(sol->CLOM(at.iz, at.iK, at.iu), r.cons[at.iK - 1]);
  }
};

// The same with the laws of motion damped: each moves by weight of the way
// to the sweep's choice (the safeguard).
struct DampedLawSweep : HouseholdSweep {
  double weight = 1.0;
  void commit(const AggregateState& at, StateChoices& r) const {
    store(at, r);
    double& K = sol->KLOM(at.iz, at.iK, at.iu);
    double& C = sol->CLOM(at.iz, at.iK, at.iu);
    const double k = shared_load(K);
    const double c = shared_load(C);
    shared_store(K, k + weight * (r.kp[at.iK - 1] - k));
    shared_store(C, c + weight * (r.cons[at.iK - 1] - c));
  }
};

// A household solve whose change has not halved in this many sweeps damps
// its laws of motion. Value iteration with the laws held contracts at beta,
// halving its change in about 170 sweeps; a solve whose laws move with it
// can be slower, but one whose change stays put for 3000 sweeps is the value
// function cycling with the laws of motion it sets (which plain iteration
// takes to the cap).
constexpr int household_stall_window = 3000;
// The weights of the damped laws: the first, and the least.
constexpr double household_first_damping = 0.5;
constexpr double household_least_damping = 1.0 / 64.0;

// Moves fresh by beta / (1 - beta) times the midpoint of its least and
// largest change from old; returns the move.
double level_shift(const Constants& c, const NodeArr& old, NodeArr& fresh) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (int i = 0; i < fresh.size(); ++i) {
    const double d = fresh.flat(i) - old.flat(i);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  const double shift = c.beta / (1.0 - c.beta) * (0.5 * (lo + hi));
  if (!std::isfinite(shift)) return 0.0;
  for (int i = 0; i < fresh.size(); ++i) fresh.flat(i) += shift;
  return shift;
}

}  // namespace

HouseholdResult solvehousehold(const HouseholdInputs& in, HouseholdSolution& sol,
                               HouseholdWork& arrays, const HouseholdProgress& progress,
                               bool shift_level, bool may_damp, bool stall_fails) {
  // The value function of a sweep is read from one array and written to the
  // other, which then serves the next sweep: the two take turns instead of
  // being copied. Kdec and Cdec are read by nothing during the iteration and
  // are taken from the last sweep on return.
  NodeArr* Val = &sol.Val;
  NodeArr* Valnew = &arrays.Valnew;
  HouseholdResult result;
  DampingWeight law_weight(household_first_damping, household_least_damping);
  DampedLawSweep damped;
  StallWatch watch(household_stall_window);
  int iterV = 1;
  for (;;) {
    const SweepPart measures =
        result.loop.safeguard_from > 0
            ? run_household_sweep<DampedLawSweep>(in, sol, arrays, *Val, *Valnew, damped)
            : run_household_sweep<SolveSweep>(in, sol, arrays, *Val, *Valnew);
    result.errV = measures.change[0];
    result.errC = measures.change[1];
    result.errK = measures.change[2];
    std::swap(Val, Valnew);
    if (value_converged(result.errV, result.errC, result.errK, in.c->tol_V)) {
      result.loop.converged = true;
      break;
    }
    const double change = result.errV + result.errC + result.errK;
    if (result.loop.safeguard_from > 0) {
      damped.weight = law_weight.next(change);
      result.loop.damping = damped.weight;
    } else if ((may_damp || stall_fails) && watch.stalled(change, iterV)) {
      if (!may_damp) {
        result.stalled = true;
        break;
      }
      result.loop.safeguard_from = iterV;
      damped.weight = law_weight.weight();
      result.loop.damping = damped.weight;
    }
    if (shift_level && iterV == 1) {
      // No late copy of the sweep may still read the old values.
      settle();
      result.level_shift = level_shift(*in.c, *Valnew, *Val);
    }
    if (iterV % progress_period == 0 && progress) {
      progress(iterV, result.errV, result.errC, result.errK);
    }
    ++iterV;
    if (iterV > in.c->max_V) {
      iterV = in.c->max_V;
      break;
    }
  }
  // A late copy of the last sweep may still read Val, KLOM and CLOM.
  settle();
  result.loop.iterations = iterV;
  result.loop.change = result.errV + result.errC + result.errK;
  if (Val != &sol.Val) sol.Val = *Val;
  sol.Cdec = arrays.Cdecnew;
  sol.Kdec = arrays.Kdecnew;
  return result;
}

}  // namespace lsm
