// The loops at their caps and the clamps on values that are not numbers:
// paths a run of the built-in calibrations never reaches.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model/output/console.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"
#include "workdir.hpp"

namespace {

using namespace lsm;

TEST(TightnessLoop, StopsAtItsCapWithTheLastIterate) {
  for (const Variant v : {Variant::rigid, Variant::bargained}) {
    auto m = test_util::setup_state(v);
    initial_prices(m->c, *m, m->Q);
    const int cap = 3;
    m->c.max_teta = cap;
    // A sweep that is still moving at the cap: the result says so and the
    // progress callback (every 200 sweeps) is not reached.
    std::string console;
    int progress_calls = 0;
    LoopResult r;
    {
      ConsoleCapture capture(console);
      r = tetaloop(m->c, *m, *m, wage_rule(v), m->KLOM, *m, m->teta_work,
                   [&](int, double) { ++progress_calls; });
    }
    EXPECT_EQ(r.iterations, cap);
    EXPECT_FALSE(r.converged);
    EXPECT_GE(r.change, m->c.tol_teta);
    EXPECT_EQ(progress_calls, 0);
    EXPECT_EQ(console, "");
    // The same three sweeps again from the same start reach the same teta:
    // the cap returned the third sweep's tightness.
    const StateArr third = m->teta;
    auto fresh = test_util::setup_state(v);
    initial_prices(fresh->c, *fresh, fresh->Q);
    fresh->c.max_teta = 1;
    for (int i = 0; i < cap; ++i) {
      tetaloop(fresh->c, *fresh, *fresh, wage_rule(v), fresh->KLOM, *fresh, fresh->teta_work, {});
    }
    for (int s = 0; s < m->teta.size(); ++s) ASSERT_EQ(fresh->teta.flat(s), third.flat(s)) << s;
  }
}

TEST(TightnessLoop, ReportsProgressEveryTwoHundredSweepsAndConverges) {
  auto m = test_util::setup_state(Variant::rigid);
  initial_prices(m->c, *m, m->Q);
  std::vector<int> calls;
  const LoopResult r = tetaloop(m->c, *m, *m, wage_rule(Variant::rigid), m->KLOM, *m, m->teta_work,
                                [&](int sweep, double) { calls.push_back(sweep); });
  ASSERT_TRUE(r.converged);
  EXPECT_LT(r.change, m->c.tol_teta);
  ASSERT_EQ(static_cast<int>(calls.size()), (r.iterations - 1) / 200);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], 200 * static_cast<int>(i + 1));
}

// A tightness that is not a number gives vacancies that are not, but the
// clamps of both rates take it to 1 (the clamp's min keeps its bound when
// compared with a NaN), so the next unemployment rate is that of full job
// finding; in the simulation the clamps at the start of a month take a NaN
// to the bottom of each grid, so no interpolation there leaves the grids.
TEST(Clamps, NotANumberFallsToAGridEnd) {
  auto m = test_util::setup_state(Variant::rigid);
  m->teta.fill(std::nan(""));
  refresh_flows(m->c, *m, *m);
  for (int s = 0; s < m->teta.size(); ++s) {
    EXPECT_TRUE(std::isnan(m->vac.flat(s)));
    EXPECT_EQ(m->lambdaw.flat(s), 1.0);
    EXPECT_EQ(m->lambdaf.flat(s), 1.0);
  }
  for (int iu = 1; iu <= m->shape.nu; ++iu) {
    const double u = m->urategrid(iu);
    EXPECT_EQ(m->uratep(1, 1, iu), std::max(m->urategrid(1), next_urate(m->c, u, 1.0)));
  }
  // A KLOM of NaN in the state the path starts in: the next month's capital
  // enters at the bottom of the grid.
  auto sim = test_util::setup_state(Variant::rigid);
  sim->KLOM.fill(std::nan(""));
  std::string console;
  {
    ConsoleCapture capture(console);
    simulate(sim->c, *sim, *sim, *sim, *sim, *sim, *sim);
  }
  EXPECT_EQ(console, "");
  EXPECT_TRUE(std::isnan(sim->Kdata(sim->c.periods + 1)));
  for (int t = 2; t <= sim->c.periods; ++t) ASSERT_EQ(sim->Kdata(t), sim->kgrid(1)) << t;
}

}  // namespace
