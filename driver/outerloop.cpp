#include <algorithm>
#include <limits>
#include <memory>

#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "model/numerics/maxchange.hpp"
#include "model/output/files.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

// Plain iteration whose errQ grows, or stops halving within this many
// iterations, hands over to damped prices.
constexpr int outer_stall_window = 25;
constexpr double first_price_damping = 0.5;
constexpr double least_price_damping = 1.0 / 32.0;

// a moved part of the way to target.
template <typename A>
void move_toward(const A& target, double weight, A& a) {
  for (int i = 0; i < a.size(); ++i) a.flat(i) += weight * (target.flat(i) - a.flat(i));
}

}  // namespace

void InnerLoops::add(const LoopResult& r, int outer_iteration) {
  ++solves;
  most = std::max(most, r.iterations);
  sweeps += r.iterations;
  if (!r.converged) ++capped;
  if (r.safeguard_from > 0) {
    if (safeguarded == 0) first_safeguarded = outer_iteration;
    ++safeguarded;
  }
}

SolveSummary outerloop(OutputSink& out, ModelState& m, const WageRule& rule, RunLog& log,
                       const StateCheck& check, LoopWork& work, bool prices_given) {
  const Constants& c = m.c;
  const SteadyState& ss = m;
  const Grids& g = m;
  const Productivity& prod = m;
  Market& mkt = m;
  // The new prices, and tightness before and after a damped step, for the
  // whole solve.
  const auto Qnew = std::make_unique<PriceArr>(m.shape);
  const auto teta_before = std::make_unique<StateArr>(m.shape);
  const auto teta_solved = std::make_unique<StateArr>(m.shape);
  if (!prices_given) initial_prices(c, prod, mkt.Q);
  ProgressClock clock;
  SolveSummary summary;
  LoopResult& result = summary.outer;
  StallWatch plain_watch(outer_stall_window);
  DampingWeight price_weight(first_price_damping, least_price_damping);
  double last_errQ = std::numeric_limits<double>::infinity();
  for (int iter = 1;; ++iter) {
    // Once the prices are damped, so is tightness, which with the
    // household's laws of motion can cycle whatever the prices do.
    const bool damped = result.safeguard_from > 0;
    if (damped) *teta_before = mkt.teta;
    const LoopResult teta_result = tetaloop(c, ss, g, rule, m.KLOM, mkt, work.teta, teta_progress);
    // The largest move of tightness the damped step makes.
    double teta_step = 0.0;
    if (damped) {
      teta_step =
          result.damping * max_change(mkt.teta.data(), teta_before->data(), mkt.teta.size());
      *teta_solved = mkt.teta;
      mkt.teta = *teta_before;
      move_toward(*teta_solved, result.damping, mkt.teta);
    }
    if (teta_result.converged) teta_done(teta_result.iterations);
    summary.teta.add(teta_result, iter);
    write_teta(out, mkt.teta);
    if (check) check("tightness", m);
    rule.update_wage(c, ss, mkt.Yv, mkt.teta, mkt.wage);
    dividends(ss, g, mkt);
    const HouseholdResult household =
        solvehousehold(household_inputs(m), m, work.household, household_progress,
                       prices_given && iter == 1 && c.method == Method::automatic);
    if (iter == 1) summary.level_shift = household.level_shift;
    if (household.loop.converged) household_done(household.loop.iterations);
    summary.household.add(household.loop, iter);
    if (check) check("household", m);
    result.iterations = iter;
    next_prices(c, g, prod, m, mkt.uratep, *Qnew);
    result.change = max_change(mkt.Q.data(), Qnew->data(), mkt.Q.size());
    const bool done = below_tolerance(result.change, c.tol_Q) &&
                      (!damped || below_tolerance(teta_step, c.tol_teta));
    const bool grew = result.change > last_errQ;
    last_errQ = result.change;
    if (!done && c.method == Method::automatic && result.safeguard_from == 0 &&
        (plain_watch.stalled(result.change, iter) || grew)) {
      // Damped from this iteration's step on.
      result.safeguard_from = iter;
    }
    if (done && damped) {
      // The last tightness solve is taken whole, as the last prices are
      // (it differs from the damped one by less than the tolerance), with
      // the wage and the dividends that follow from it.
      mkt.teta = *teta_solved;
      rule.update_wage(c, ss, mkt.Yv, mkt.teta, mkt.wage);
      dividends(ss, g, mkt);
    }
    if (done || result.safeguard_from == 0) {
      mkt.Q = *Qnew;
    } else {
      result.damping = price_weight.next(result.change);
      move_toward(*Qnew, result.damping, mkt.Q);
    }
    if (check) check("prices", m);
    refresh_flows(c, g, mkt);
    log_iteration(log, iter, result.change);
    report_iteration(result, household.loop.iterations, teta_result.iterations, clock);
    if (done) {
      result.converged = true;
      break;
    }
    if (iter >= c.max_outer) break;
  }
  report_end(result, clock);
  return summary;
}

}  // namespace lsm
