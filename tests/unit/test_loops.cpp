// The loops at their caps and the clamps on values that are not numbers:
// paths a run of the built-in calibrations never reaches.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "model/numerics/maxchange.hpp"
#include "model/output/console.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"
#include "workdir.hpp"

namespace {

using namespace lsm;

TEST(TightnessLoop, StopsAtItsCapWithTheLastIterate) {
  for (const Variant v : {Variant::rigid, Variant::bargained}) {
    auto m = test_util::setup_state(v);
    initial_prices(m->c, m->prod, m->state_prices.Q);
    const int cap = 3;
    m->c.max_teta = cap;
    // A sweep that is still moving at the cap: the result says so and the
    // progress callback (every 200 sweeps) is not reached.
    std::string console;
    int progress_calls = 0;
    LoopResult r;
    {
      ConsoleCapture capture(console);
      r = test_util::tetaloop(*m, wage_rule(v), [&](int, double) { ++progress_calls; });
    }
    EXPECT_EQ(r.iterations, cap);
    EXPECT_FALSE(r.converged);
    EXPECT_GE(r.change, m->c.tol_teta);
    EXPECT_EQ(progress_calls, 0);
    EXPECT_EQ(console, "");
    // The same three sweeps again from the same start reach the same teta:
    // the cap returned the third sweep's tightness.
    const StateArr third = m->tightness.teta;
    auto fresh = test_util::setup_state(v);
    initial_prices(fresh->c, fresh->prod, fresh->state_prices.Q);
    fresh->c.max_teta = 1;
    for (int i = 0; i < cap; ++i) {
      test_util::tetaloop(*fresh, wage_rule(v));
    }
    for (int s = 0; s < m->tightness.teta.size(); ++s)
      ASSERT_EQ(fresh->tightness.teta.flat(s), third.flat(s)) << s;
  }
}

TEST(TightnessLoop, ReportsProgressEveryTwoHundredSweepsAndConverges) {
  auto m = test_util::setup_state(Variant::rigid);
  initial_prices(m->c, m->prod, m->state_prices.Q);
  std::vector<int> calls;
  const LoopResult r = test_util::tetaloop(*m, wage_rule(Variant::rigid),
                                           [&](int sweep, double) { calls.push_back(sweep); });
  ASSERT_TRUE(r.converged);
  EXPECT_LT(r.change, m->c.tol_teta);
  ASSERT_EQ(static_cast<int>(calls.size()), (r.iterations - 1) / 200);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], 200 * static_cast<int>(i + 1));
}

// Prices that value a filled job beyond any finite level (the Q-weighted
// survival of a job above 1): the damped value runs away. Where the caller
// allows it, the solve ends once it runs away beyond any tightness teta.txt
// holds, failed; otherwise, and under method plain, it goes on until the
// values are not numbers or the cap, failed all the same, and later.
TEST(TightnessLoop, ARunawayEndsEarlyOnlyWhereAllowed) {
  const int cap = 12000;
  const auto run = [&](Method method, bool may_end) {
    auto m = test_util::setup_state(Variant::rigid);
    m->c.method = method;
    m->c.max_teta = cap;
    initial_prices(m->c, m->prod, m->state_prices.Q);
    for (int i = 0; i < m->state_prices.Q.size(); ++i) m->state_prices.Q.flat(i) *= 1.3;
    const LoopResult r = lsm::tetaloop(m->c, m->ss, m->grids, wage_rule(Variant::rigid), m->hh.KLOM,
                                       m->prices, m->wages, m->flows, m->state_prices,
                                       m->tightness.teta, m->teta_work, {}, may_end);
    const bool failed = !r.converged || !all_finite(m->tightness.teta);
    return std::make_pair(r, failed);
  };
  const auto [ended, ended_failed] = run(Method::automatic, true);
  EXPECT_TRUE(ended.diverged);
  EXPECT_TRUE(ended_failed);
  EXPECT_GT(ended.safeguard_from, 0);
  // At least one window of growth beyond the level teta.txt holds.
  EXPECT_GE(ended.iterations, 3000);
  EXPECT_LT(ended.iterations, cap);
  const auto [later, later_failed] = run(Method::automatic, false);
  EXPECT_FALSE(later.diverged);
  EXPECT_TRUE(later_failed);
  EXPECT_GT(later.iterations, ended.iterations);
  // Plain iteration has no safeguard to run away in: it ends as it does.
  for (const bool may_end : {true, false}) {
    const auto [r, failed] = run(Method::plain, may_end);
    EXPECT_FALSE(r.diverged) << may_end;
    EXPECT_TRUE(failed) << may_end;
  }
}

// A solve that converges converges alike, bit for bit, whether a runaway may
// end it or not.
TEST(TightnessLoop, AConvergingSolveIsTheSameWhereARunawayMayEnd) {
  for (const Variant v : {Variant::rigid, Variant::bargained}) {
    auto a = test_util::setup_state(v);
    auto b = test_util::setup_state(v);
    initial_prices(a->c, a->prod, a->state_prices.Q);
    initial_prices(b->c, b->prod, b->state_prices.Q);
    const LoopResult ra = test_util::tetaloop(*a, wage_rule(v));
    const LoopResult rb =
        lsm::tetaloop(b->c, b->ss, b->grids, wage_rule(v), b->hh.KLOM, b->prices, b->wages,
                      b->flows, b->state_prices, b->tightness.teta, b->teta_work, {}, true);
    ASSERT_TRUE(ra.converged);
    EXPECT_TRUE(rb.converged);
    EXPECT_FALSE(rb.diverged);
    EXPECT_EQ(ra.iterations, rb.iterations);
    for (int s = 0; s < a->tightness.teta.size(); ++s)
      ASSERT_EQ(a->tightness.teta.flat(s), b->tightness.teta.flat(s)) << s;
  }
}

// A tightness that is not a number gives vacancies that are not, but the
// clamps of both rates take it to 1 (the clamp's min keeps its bound when
// compared with a NaN), so the next unemployment rate is that of full job
// finding; in the simulation the clamps at the start of a month take a NaN
// to the bottom of each grid, so no interpolation there leaves the grids.
TEST(Clamps, NotANumberFallsToAGridEnd) {
  auto m = test_util::setup_state(Variant::rigid);
  m->tightness.teta.fill(std::nan(""));
  refresh_flows(m->c, m->grids, m->tightness, m->flows);
  for (int s = 0; s < m->tightness.teta.size(); ++s) {
    EXPECT_TRUE(std::isnan(m->flows.vac.flat(s)));
    EXPECT_EQ(m->flows.lambdaw.flat(s), 1.0);
    EXPECT_EQ(m->flows.lambdaf.flat(s), 1.0);
  }
  for (int iu = 1; iu <= m->shape.nu; ++iu) {
    const double u = m->grids.urategrid(iu);
    EXPECT_EQ(m->flows.uratep(1, 1, iu), std::max(m->grids.urategrid(1), next_urate(m->c, u, 1.0)));
  }
  // A KLOM of NaN in the state the path starts in: the next month's capital
  // enters at the bottom of the grid.
  auto sim = test_util::setup_state(Variant::rigid);
  sim->hh.KLOM.fill(std::nan(""));
  std::string console;
  {
    ConsoleCapture capture(console);
    test_util::simulate(*sim);
  }
  EXPECT_EQ(console, "");
  EXPECT_TRUE(std::isnan(sim->sim.Kdata(sim->c.periods + 1)));
  for (int t = 2; t <= sim->c.periods; ++t) ASSERT_EQ(sim->sim.Kdata(t), sim->grids.kgrid(1)) << t;
}

}  // namespace
