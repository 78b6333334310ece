// The value iteration of the household problem: the sweeps over the
// aggregate states (each state's nodes searched on the kernel in use, then
// committed with its change measures and its log memo), and solvehousehold.
#include <omp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "model/numerics/maxchange.hpp"
#include "model/output/files.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/household_objective.hpp"
#include "model/solvers/household_search.hpp"
#include "model/solvers/parallel.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/statescratch.hpp"
#include "model/state/params.hpp"

namespace lsm {

namespace {

using namespace household;

// The nodes of one aggregate state: each node's choice, value and
// consumption into r. Returns the objective evaluations made.
long long solvestate(const ModelState& m, int iz, int iK, int iu, const double* EVnext,
                     StateResult& r, const LogMemo* seen = nullptr, LogMemo* kept = nullptr) {
  const double K = m.kgrid(iK);
  const double u = m.urategrid(iu);
  const double w = m.wage(iz, iK, iu);
  const double d = m.div(iz, iK, iu);
  const double R = m.c.grossreturn + m.irate(iz, iK, iu);
  double wealth[maxnk];
  double top[maxnk];
  for (int ik = 1; ik <= nk; ++ik) {
    const HouseholdNode node = nodeof(m, ik, iz, iK, iu, EVnext);
    wealth[ik - 1] = node.wealth;
    top[ik - 1] = node.top;
  }
  Choice ch[maxnk];
  const SearchRule rule = searchrule(m.c);
  const long long evals =
      searchkernel() == SearchKernel::wide
          ? goldenwide(rule, wealth, top, m.kgrid.data(), EVnext, ch, seen, kept)
          : goldenportable(rule, wealth, top, m.kgrid.data(), EVnext, ch, seen, kept);
  for (int ik = 0; ik < nk; ++ik) {
    r.kp[ik] = ch[ik].kp;
    r.value[ik] = ch[ik].value;
    r.cons[ik] = R * K + (1.0 - u) * w + u * m.bval + d - ch[ik].kp;
  }
  return evals;
}

// The choices of one aggregate state into Kdecnew, Val and Cdecnew.
void storestate(ModelState& m, NodeArr& Val, int iz, int iK, int iu, const StateResult& r) {
  for (int ik = 1; ik <= nk; ++ik) {
    m.Kdecnew(ik, iz, iK, iu) = r.kp[ik - 1];
    sharedstore(Val(ik, iz, iK, iu), r.value[ik - 1]);
    m.Cdecnew(ik, iz, iK, iu) = r.cons[ik - 1];
  }
}

}  // namespace

void optimizestate(ModelState& m, int iz, int iK, int iu, const double* EVnext) {
  optimizestate(m, iz, iK, iu, EVnext, m.Valnew);
}

void optimizestate(ModelState& m, int iz, int iK, int iu, const double* EVnext, NodeArr& Val) {
  StateResult r;
  countevaluations(solvestate(m, iz, iK, iu, EVnext, r));
  storestate(m, Val, iz, iK, iu, r);
}

namespace {

// The change measures and evaluations of a sweep, reduced as its states are
// committed: each committing thread keeps the largest changes and the sum
// of the evaluations of the states it committed, and the sweep's measures
// are the largest and the sum over the threads (each state is committed
// once, and the largest of the parts' largest is the whole's, in any order).
// So the sweep's per-state measures never travel from the committing
// threads' caches to the solving thread's. The parts go by the thread's
// number in the team, and are sized for the team before each sweep. A part
// belongs to the sweep it was last reset for: a thread that committed
// nothing in a sweep has none in it.
struct alignas(64) SweepPart {
  std::uint64_t sweep = 0;
  double change[3] = {0.0, 0.0, 0.0};
  long long evals = 0;

  // No state yet: the changes from minus infinity.
  void clear() {
    for (double& c : change) c = -std::numeric_limits<double>::infinity();
    evals = 0;
  }
  // The measures of a state, or of another part, added.
  void add(const double* changes, long long n) {
    for (int i = 0; i < 3; ++i) change[i] = changes[i] > change[i] ? changes[i] : change[i];
    evals += n;
  }
};

std::vector<SweepPart> parts(1);
std::uint64_t sweepnumber = 0;  // the sweep under way, from 1; set by the solving thread

void addtopart(const StateResult& r) {
  // Outside a team only the calling thread commits, whatever its number.
  const auto i = static_cast<std::size_t>(omp_get_thread_num());
  SweepPart& p = parts[i < parts.size() ? i : 0];
  if (p.sweep != sweepnumber) {
    p.sweep = sweepnumber;
    p.clear();
  }
  p.add(r.change, r.evals);
}

// The measures of the sweep just done, from the threads' parts.
SweepPart sweepmeasures() {
  SweepPart all;
  all.clear();
  for (const SweepPart& p : parts) {
    if (p.sweep == sweepnumber) all.add(p.change, p.evals);
  }
  return all;
}

// The log memos of the sweeps, one per aggregate state, double-buffered by
// the engine's per-state scratch.
// Made by the first sweep (a failure to allocate it is the sweep's), it
// never goes away, since threads give their spares back when they end,
// those of OpenMP's pool as late as the process's exit.
using Memos = StateScratch<LogMemo, clearmemo>;
Memos* memos = nullptr;

int stateof(int iz, int iK, int iu) { return (iz - 1) + nz * ((iK - 1) + nK * (iu - 1)); }

// One state of a sweep from the value function task.from (the previous
// sweep's), and its commit into task.to and the sweep arrays.
void sweepcompute(const SweepTask& task, int iz, int iK, int iu, StateResult& r) {
  const ModelState& m = *task.m;
  double EVnext[maxnk];
  expectnext(m, *task.from, iz, iK, iu, EVnext);
  if (memofits()) {
    const LogMemo* seen = memos->read(stateof(iz, iK, iu));
    r.evals =
        solvestate(m, iz, iK, iu, EVnext, r, seen, seen == nullptr ? nullptr : memos->begin());
    memos->done();
  } else {
    r.evals = solvestate(m, iz, iK, iu, EVnext, r);
  }
  // The last sweep's values, which a late copy may read while the next
  // sweep's commits write them.
  double before[maxnk];
  const double* last = &(*task.from)(1, iz, iK, iu);
  for (int ik = 0; ik < nk; ++ik) before[ik] = sharedload(last[ik]);
  r.change[0] = maxchange(r.value, before, nk);
  // Next-period aggregate capital and consumption: the choice at own capital
  // K, against the state's own KLOM and CLOM, which the winning copy's commit
  // may be writing in the solve's own sweeps.
  const double clom = sharedload(m.CLOM(iz, iK, iu));
  const double klom = sharedload(m.KLOM(iz, iK, iu));
  r.change[1] = maxchange(&r.cons[iK - 1], &clom, 1);
  r.change[2] = maxchange(&r.kp[iK - 1], &klom, 1);
}

// Its address, as a task's data, marks the solve's own sweeps.
char solvetag = 0;

// The new next-period capital and consumption go to KLOMnew and CLOMnew,
// or, in the solve's own sweeps, straight to KLOM and CLOM:
// a state's work reads only its own entries, before its commit, so the copy
// after each sweep is not needed.
void sweepcommit(const SweepTask& task, int iz, int iK, int iu, StateResult& r) {
  ModelState& m = *task.m;
  storestate(m, *task.to, iz, iK, iu, r);
  const bool solve = task.data == &solvetag;
  sharedstore((solve ? m.KLOM : m.KLOMnew)(iz, iK, iu), r.kp[iK - 1]);
  sharedstore((solve ? m.CLOM : m.CLOMnew)(iz, iK, iu), r.cons[iK - 1]);
  addtopart(r);
  if (memofits()) memos->commit(stateof(iz, iK, iu));
}

}  // namespace

SweepTask householdsweep(ModelState& m, const NodeArr& from, NodeArr& to) {
  // Sweeps are set up by the one thread that runs the solve.
  const int states = nz * nK * nu;
  if (memofits()) {
    if (memos == nullptr) memos = new Memos;
    memos->size(states);
  }
  ++sweepnumber;
  // No commit is under way between sweeps, and no late copy commits.
  const auto threads = static_cast<std::size_t>(teamsize());
  if (parts.size() < threads) parts.resize(threads);
  return {sweepcompute, sweepcommit, &m, &from, &to, nullptr, 1};
}

void solvehousehold(ModelState& m) {
  // The value function of a sweep is read from one array and written to the
  // other, which then serves the next sweep: the two take turns instead of
  // being copied. Kdec and Cdec are read by nothing during the iteration and
  // are taken from the last sweep on return.
  NodeArr* Val = &m.Val;
  NodeArr* Valnew = &m.Valnew;
  int iterV = 1;
  for (;;) {
    SweepTask sweep = householdsweep(m, *Val, *Valnew);
    sweep.data = &solvetag;
    runsweep(sweep);
    const SweepPart measures = sweepmeasures();
    countevaluations(measures.evals);
    m.errV = measures.change[0];
    m.errC = measures.change[1];
    m.errK = measures.change[2];
    std::swap(Val, Valnew);
    if (valueconverged(m.errV, m.errC, m.errK, m.c.tol_V)) {
      householddone(iterV);
      break;
    }
    if (iterV % progressperiod == 0) householdprogress(iterV, m.errV, m.errC, m.errK);
    ++iterV;
    if (iterV > m.c.max_V) {
      iterV = m.c.max_V;
      break;
    }
  }
  if (Val != &m.Val) m.Val = *Val;
  m.Valnew = m.Val;
  m.KLOMnew = m.KLOM;
  m.CLOMnew = m.CLOM;
  m.Cdec = m.Cdecnew;
  m.Kdec = m.Kdecnew;
  m.lastsweepsV = iterV;
}

}  // namespace lsm
