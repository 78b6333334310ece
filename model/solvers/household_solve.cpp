// The value iteration of the household problem: the sweeps over the
// aggregate states (each state's nodes searched on the kernel in use, then
// committed with its change measures and its log memo), and solvehousehold.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "engine/reduction.hpp"
#include "model/numerics/maxchange.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/household_objective.hpp"
#include "model/solvers/household_search.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/team.hpp"
#include "model/state/params.hpp"

namespace lsm {

namespace {

using namespace household;

// What one aggregate state's work leaves for its commit.
struct StateChoices {
  double kp[max_nk];     // next-period capital at each own-capital node
  double value[max_nk];  //   the value there
  double cons[max_nk];   //   consumption
  double change[3];      //   the state's change of V, C and K over the sweep
  long long evals;       // objective evaluations made
};

// The nodes of one aggregate state: each node's choice, value and
// consumption into r. Returns the objective evaluations made.
long long solve_state(const HouseholdInputs& in, int iz, int iK, int iu, const double* EVnext,
                      StateChoices& r, const LogMemo* seen = nullptr, LogMemo* kept = nullptr) {
  const Grids& g = *in.g;
  const Market& mkt = *in.mkt;
  const double K = g.kgrid(iK);
  const double u = g.urategrid(iu);
  const double w = mkt.wage(iz, iK, iu);
  const double d = mkt.div(iz, iK, iu);
  const double R = in.c->gross_return + mkt.irate(iz, iK, iu);
  const double bval = in.ss->bval;
  const int nk = g.shape.nk;
  double wealth[max_nk];
  double top[max_nk];
  for (int ik = 1; ik <= nk; ++ik) {
    const HouseholdNode node = node_of(in, ik, iz, iK, iu, EVnext);
    wealth[ik - 1] = node.wealth;
    top[ik - 1] = node.top;
  }
  Choice ch[max_nk];
  const SearchRule rule = search_rule(*in.c);
  long long evals = 0;
  switch (state_kernel(nk)) {
    case SearchKernel::wide:
      evals = golden_wide(rule, wealth, top, g.kgrid.data(), nk, EVnext, ch, seen, kept);
      break;
    case SearchKernel::avx2:
      evals = golden_avx2(rule, wealth, top, g.kgrid.data(), nk, EVnext, ch, seen, kept);
      break;
    case SearchKernel::portable:
      evals = golden_portable(rule, wealth, top, g.kgrid.data(), nk, EVnext, ch, seen, kept);
      break;
  }
  for (int ik = 0; ik < nk; ++ik) {
    r.kp[ik] = ch[ik].kp;
    r.value[ik] = ch[ik].value;
    r.cons[ik] = R * K + (1.0 - u) * w + u * bval + d - ch[ik].kp;
  }
  return evals;
}

// The choices of one aggregate state into Val, Kdec and Cdec.
void store_state(NodeArr& Val, NodeArr& Kdec, NodeArr& Cdec, int iz, int iK, int iu,
                 const StateChoices& r) {
  const int nk = Val.extent(0);
  for (int ik = 1; ik <= nk; ++ik) {
    Kdec(ik, iz, iK, iu) = r.kp[ik - 1];
    shared_store(Val(ik, iz, iK, iu), r.value[ik - 1]);
    Cdec(ik, iz, iK, iu) = r.cons[ik - 1];
  }
}

}  // namespace

void optimize_state(const HouseholdInputs& in, int iz, int iK, int iu, const double* EVnext,
                    NodeArr& Val, NodeArr& Kdec, NodeArr& Cdec) {
  StateChoices r;
  count_evaluations(solve_state(in, iz, iK, iu, EVnext, r));
  store_state(Val, Kdec, Cdec, iz, iK, iu, r);
}

namespace {

// The change measures and evaluations of a sweep, reduced as its states are
// committed (see engine::ThreadParts): each committing thread keeps the
// largest changes and the sum of the evaluations of the states it
// committed, and the sweep's measures are the largest and the sum over the
// threads (each state is committed once, and the largest of the parts'
// largest is the whole's, in any order). The parts are the solve's team's.
struct SweepPart {
  double change[3] = {0.0, 0.0, 0.0};
  long long evals = 0;

  // No state yet: the changes from minus infinity.
  void clear() {
    for (double& c : change) c = -std::numeric_limits<double>::infinity();
    evals = 0;
  }
  // The measures of a state added.
  void add(const double* changes, long long n) {
    for (int i = 0; i < 3; ++i) change[i] = changes[i] > change[i] ? changes[i] : change[i];
    evals += n;
  }
  // Another part's measures added.
  void merge(const SweepPart& p) { add(p.change, p.evals); }
};

using SweepParts = engine::ThreadParts<SweepPart>;

// One sweep from the value function from (the previous sweep's) into to and
// the sweep arrays. Its log memo, one per aggregate state, is the engine's
// per-state scratch, kept where the memos of all states fit memo_budget.
struct HouseholdSweep {
  using Result = StateChoices;
  using Scratch = LogMemo;
  static void clear(LogMemo& memo) { clear_memo(memo); }

  HouseholdInputs in;
  const NodeArr* from;
  NodeArr* to;
  HouseholdSolution* sol;
  HouseholdWork* arrays;
  SweepParts* parts;

  int grain() const { return 1; }
  bool uses_scratch() const {
    const Shape& s = in.g->shape;
    return memo_fits(s.nk, static_cast<long long>(s.nz) * s.nK * s.nu);
  }

  void compute(const AggregateState& at, StateChoices& r, const LogMemo* seen,
               LogMemo* kept) const {
    const int iz = at.iz, iK = at.iK, iu = at.iu;
    double EVnext[max_nk];
    expectnext(in, sol->KLOM, *from, iz, iK, iu, EVnext);
    r.evals = solve_state(in, iz, iK, iu, EVnext, r, seen, kept);
    // The last sweep's values, which a late copy may read while the next
    // sweep's commits write them.
    double before[max_nk];
    const double* last = &(*from)(1, iz, iK, iu);
    const int nk = in.g->shape.nk;
    for (int ik = 0; ik < nk; ++ik) before[ik] = shared_load(last[ik]);
    r.change[0] = max_change(r.value, before, nk);
    // Next-period aggregate capital and consumption: the choice at own
    // capital K, against the state's own KLOM and CLOM, which the winning
    // copy's commit may be writing in the solve's own sweeps.
    const double clom = shared_load(sol->CLOM(iz, iK, iu));
    const double klom = shared_load(sol->KLOM(iz, iK, iu));
    r.change[1] = max_change(&r.cons[iK - 1], &clom, 1);
    r.change[2] = max_change(&r.kp[iK - 1], &klom, 1);
  }

  // The choices into to, Kdecnew and Cdecnew, and the state's measures to
  // the committing thread's part.
  void store(const AggregateState& at, const StateChoices& r) const {
    store_state(*to, arrays->Kdecnew, arrays->Cdecnew, at.iz, at.iK, at.iu, r);
    parts->mine().add(r.change, r.evals);
  }
};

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

// A single sweep on its own: into KLOMnew and CLOMnew, KLOM and CLOM kept.
struct StepSweep : HouseholdSweep {
  void commit(const AggregateState& at, StateChoices& r) const {
    store(at, r);
    arrays->KLOMnew(at.iz, at.iK, at.iu) = r.kp[at.iK - 1];
    arrays->CLOMnew(at.iz, at.iK, at.iu) = r.cons[at.iK - 1];
  }
};

// Runs one sweep of type Sweep; returns its measures.
template <typename Sweep>
SweepPart sweep(const HouseholdInputs& in, HouseholdSolution& sol, HouseholdWork& arrays,
                const NodeArr& from, NodeArr& to) {
  engine::Team& team = engine::current();
  auto& parts = team.local<SweepParts>();
  parts.begin_sweep(team.size());
  Sweep task;
  task.in = in;
  task.from = &from;
  task.to = &to;
  task.sol = &sol;
  task.arrays = &arrays;
  task.parts = &parts;
  team.run(task, model_grid(in.g->shape));
  const SweepPart measures = parts.total();
  count_evaluations(measures.evals);
  return measures;
}

}  // namespace

SweepChange household_step(const HouseholdInputs& in, HouseholdSolution& sol, HouseholdWork& arrays,
                           const NodeArr& from, NodeArr& to) {
  const SweepPart measures = sweep<StepSweep>(in, sol, arrays, from, to);
  settle();
  return {measures.change[0], measures.change[1], measures.change[2]};
}

namespace {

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
                               bool shift_level) {
  // The value function of a sweep is read from one array and written to the
  // other, which then serves the next sweep: the two take turns instead of
  // being copied. Kdec and Cdec are read by nothing during the iteration and
  // are taken from the last sweep on return.
  NodeArr* Val = &sol.Val;
  NodeArr* Valnew = &arrays.Valnew;
  HouseholdResult result;
  int iterV = 1;
  for (;;) {
    const SweepPart measures = sweep<SolveSweep>(in, sol, arrays, *Val, *Valnew);
    result.errV = measures.change[0];
    result.errC = measures.change[1];
    result.errK = measures.change[2];
    std::swap(Val, Valnew);
    if (value_converged(result.errV, result.errC, result.errK, in.c->tol_V)) {
      result.loop.converged = true;
      break;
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
