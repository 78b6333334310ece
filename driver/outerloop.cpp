#include <algorithm>
#include <memory>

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

SolveSummary outerloop(ModelState& m, const WageRule& rule, RunLog& log, const StateCheck& check,
                       bool prices_given) {
  const Constants& c = m.c;
  const SteadyState& ss = m;
  const Grids& g = m;
  const Productivity& prod = m;
  Market& mkt = m;
  // The work arrays of the two inner loops, for the whole solve.
  const auto arrays = std::make_unique<HouseholdWork>();
  const auto teta_work = std::make_unique<TetaWork>();
  if (!prices_given) initial_prices(c, prod, mkt.Q);
  ProgressClock clock;
  SolveSummary summary;
  LoopResult& result = summary.outer;
  for (int iter = 1;; ++iter) {
    const LoopResult teta_result = tetaloop(c, ss, g, rule, m.KLOM, mkt, *teta_work, teta_progress);
    if (teta_result.converged) teta_done(teta_result.iterations);
    summary.teta.add(teta_result);
    write_teta(mkt.teta);
    if (check) check("tightness", m);
    rule.update_wage(c, ss, mkt.Yv, mkt.teta, mkt.wage);
    dividends(ss, g, mkt);
    const HouseholdResult household =
        solvehousehold(household_inputs(m), m, *arrays, household_progress);
    if (household.loop.converged) household_done(household.loop.iterations);
    summary.household.add(household.loop);
    if (check) check("household", m);
    result.iterations = iter;
    result.change = new_prices(c, g, prod, m, mkt.uratep, mkt.Q);
    if (check) check("prices", m);
    refresh_flows(c, g, mkt);
    log_iteration(log, iter, result.change);
    report_iteration(result, household.loop.iterations, teta_result.iterations, clock);
    if (below_tolerance(result.change, c.tol_Q)) {
      result.converged = true;
      break;
    }
    if (iter >= c.max_outer) break;
  }
  report_end(result, clock);
  return summary;
}

}  // namespace lsm
