#pragma once
// The sweeps of the household problem over the aggregate states: one state's
// nodes searched on the kernel in use, its choices stored, and a sweep of a
// task derived from HouseholdSweep (which says where a state's next-period
// aggregate capital and consumption go) run on the calling thread's team
// with its change measures reduced. The solve's own sweeps are in
// household_solve.cpp.
#include <limits>

#include "engine/reduction.hpp"
#include "engine/team.hpp"
#include "model/numerics/maxchange.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/household_objective.hpp"
#include "model/solvers/household_search.hpp"
#include "model/solvers/team.hpp"
#include "model/state/params.hpp"

namespace lsm::household {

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
inline long long solve_state(const HouseholdInputs& in, int iz, int iK, int iu,
                             const double* EVnext, StateChoices& r, const LogMemo* seen = nullptr,
                             LogMemo* kept = nullptr) {
  const Grids& g = *in.g;
  const double K = g.kgrid(iK);
  const double u = g.urategrid(iu);
  const double w = in.wages->wage(iz, iK, iu);
  const double d = in.dividends->div(iz, iK, iu);
  const double R = in.c->gross_return + in.prices->irate(iz, iK, iu);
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
  switch (search_kernel()) {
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
    r.cons[ik] = budget(R, K, u, w, bval, d) - ch[ik].kp;
  }
  return evals;
}

// The choices of one aggregate state into Val, Kdec and Cdec.
inline void store_state(NodeArr& Val, NodeArr& Kdec, NodeArr& Cdec, int iz, int iK, int iu,
                        const StateChoices& r) {
  const int nk = Val.extent(0);
  for (int ik = 1; ik <= nk; ++ik) {
    Kdec(ik, iz, iK, iu) = r.kp[ik - 1];
    shared_store(Val(ik, iz, iK, iu), r.value[ik - 1]);
    Cdec(ik, iz, iK, iu) = r.cons[ik - 1];
  }
}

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
// per-state scratch, kept under the vector kernels where the memos of all
// states fit memo_budget.
struct HouseholdSweep {
  using Result = StateChoices;
  using Scratch = LogMemo;
  static void clear(LogMemo& memo) { clear_memo(memo); }

  const HouseholdInputs* in;  // the caller's (a task is small)
  const NodeArr* from;
  NodeArr* to;
  HouseholdSolution* sol;
  HouseholdWork* arrays;
  SweepParts* parts;

  int grain() const { return 1; }
  // The portable kernel keeps no memo: its logs, one call each, cost about
  // what reading and keeping the memo does (no gain at nk = 11, a fifth more
  // per node at nk = 101, where the memos no longer stay in the caches). The
  // vector kernels take their logs lane by lane, and the memo saves them a
  // third of their time.
  bool uses_scratch() const {
    const Shape& s = in->g->shape;
    return search_kernel() != SearchKernel::portable &&
           memo_fits(s.nk, static_cast<long long>(s.nz) * s.nK * s.nu);
  }

  void compute(const AggregateState& at, StateChoices& r, const LogMemo* seen,
               LogMemo* kept) const {
    const int iz = at.iz, iK = at.iK, iu = at.iu;
    double EVnext[max_nk];
    expectnext(*in, sol->KLOM, *from, iz, iK, iu, EVnext);
    r.evals = solve_state(*in, iz, iK, iu, EVnext, r, seen, kept);
    // The last sweep's values, which a late copy may read while the next
    // sweep's commits write them.
    double before[max_nk];
    const double* last = &(*from)(1, iz, iK, iu);
    const int nk = in->g->shape.nk;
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

// Runs one sweep of task (its fields of HouseholdSweep filled in here);
// returns its measures.
template <typename Sweep>
SweepPart run_household_sweep(const HouseholdInputs& in, HouseholdSolution& sol,
                              HouseholdWork& arrays, const NodeArr& from, NodeArr& to,
                              Sweep task = {}) {
  engine::Team& team = engine::current();
  auto& parts = team.local<SweepParts>();
  parts.begin_sweep(team.size());
  task.in = &in;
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

}  // namespace lsm::household
