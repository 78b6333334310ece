#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "model/output/files.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

LoopResult outerloop(ModelState& m, const WageRule& rule, RunLog& log) {
  const Constants& c = m.c;
  const SteadyState& ss = m;
  const Grids& g = m;
  const Productivity& prod = m;
  Market& mkt = m;
  initialprices(c, prod, mkt.Q);
  ProgressClock clock;
  LoopResult result;
  for (int iter = 1;; ++iter) {
    const LoopResult tightness =
        tetaloop(c, ss, g, rule, m.KLOM, mkt, m.tetawork, tightnessprogress);
    if (tightness.converged) tightnessdone(tightness.iterations);
    writeteta(mkt.teta);
    rule.updatewage(c, ss, mkt.Yv, mkt.teta, mkt.wage);
    dividends(ss, g, mkt);
    solvehousehold(m);
    result.iterations = iter;
    result.change = newprices(c, g, prod, m, mkt.uratep, mkt.Q);
    refreshflows(c, g, mkt);
    logiteration(log, iter, result.change);
    reportiteration(result, m.lastsweepsV, tightness.iterations, clock);
    if (belowtolerance(result.change, c.tol_Q)) {
      result.converged = true;
      break;
    }
    if (iter >= c.max_outer) break;
  }
  reportend(result, clock);
  return result;
}

}  // namespace lsm
