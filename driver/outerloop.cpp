#include <algorithm>

#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "model/output/files.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

void InnerLoops::add(const LoopResult& r) {
  ++solves;
  most = std::max(most, r.iterations);
  sweeps += r.iterations;
  if (!r.converged) ++capped;
}

SolveSummary outerloop(ModelState& m, const WageRule& rule, RunLog& log, const StateCheck& check) {
  const Constants& c = m.c;
  const SteadyState& ss = m;
  const Grids& g = m;
  const Productivity& prod = m;
  Market& mkt = m;
  initialprices(c, prod, mkt.Q);
  ProgressClock clock;
  SolveSummary summary;
  LoopResult& result = summary.outer;
  for (int iter = 1;; ++iter) {
    const LoopResult tightness =
        tetaloop(c, ss, g, rule, m.KLOM, mkt, m.tetawork, tightnessprogress);
    if (tightness.converged) tightnessdone(tightness.iterations);
    summary.tightness.add(tightness);
    writeteta(mkt.teta);
    if (check) check("tightness", m);
    rule.updatewage(c, ss, mkt.Yv, mkt.teta, mkt.wage);
    dividends(ss, g, mkt);
    const HouseholdResult household = solvehousehold(householdinputs(m), m, m, householdprogress);
    if (household.loop.converged) householddone(household.loop.iterations);
    summary.household.add(household.loop);
    if (check) check("household", m);
    result.iterations = iter;
    result.change = newprices(c, g, prod, m, mkt.uratep, mkt.Q);
    if (check) check("prices", m);
    refreshflows(c, g, mkt);
    logiteration(log, iter, result.change);
    reportiteration(result, household.loop.iterations, tightness.iterations, clock);
    if (belowtolerance(result.change, c.tol_Q)) {
      result.converged = true;
      break;
    }
    if (iter >= c.max_outer) break;
  }
  reportend(result, clock);
  return summary;
}

}  // namespace lsm
