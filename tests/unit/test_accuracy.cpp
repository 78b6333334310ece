// The accuracy measures on hand-made solutions whose errors are known: an
// Euler equation that holds exactly, one whose consumption is 1 % off, one
// off at a single node (where the worst error lies, and on which side of the
// interior/edge split), and aggregate laws that are exactly the household's
// policy at k = K.
#include <gtest/gtest.h>

#include <cmath>

#include "model/solvers/accuracy.hpp"
#include "workdir.hpp"

namespace {

using namespace lsm;

// A model whose household keeps its capital (Kdec = k), with the gross
// return 1, no discounting, prices that do not depend on capital, the
// aggregate state kept (KLOM = K, uratep = u) and productivity moving up
// one state a month (the top state stays). Consumption is then the income
// of the state, so the Euler error at z is 1 - c(z + 1) / c(z).
std::unique_ptr<test_util::SolverState> handmade(double wage_fall) {
  auto m = test_util::setup_state(Variant::rigid);
  m->c.beta = 1.0;
  m->bval = 0.0;
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz) {
        m->irate(iz, iK, iu) = 1.0 - m->c.gross_return;
        m->wage(iz, iK, iu) = 5.0 / std::pow(wage_fall, iz - 1);
        m->div(iz, iK, iu) = 0.0;
        m->KLOM(iz, iK, iu) = m->kgrid(iK);
        m->uratep(iz, iK, iu) = m->urategrid(iu);
        for (int ik = 1; ik <= nk; ++ik) m->Kdec(ik, iz, iK, iu) = m->kgrid(ik);
      }
  for (int iz = 1; iz <= nz; ++iz)
    for (int izp = 1; izp <= nz; ++izp) m->trZ(iz, izp) = izp == std::min(iz + 1, nz) ? 1.0 : 0.0;
  return m;
}

TEST(EulerErrors, AnExactSolutionGivesRoundingErrors) {
  const auto m = handmade(1.0);
  const Solution s = solution_of(*m);
  const double k = 0.5 * (m->kgrid(3) + m->kgrid(4));
  for (int iz = 1; iz <= nz; ++iz) {
    const EulerPoint e = euler_at(s, k, iz, m->kgrid(5), m->urategrid(2));
    EXPECT_EQ(e.left, LeftOut::none);
    EXPECT_LT(log10_error(e.error), -13.0) << iz;
  }
  const EulerSummary grid = euler_grid(s, 10).all;
  EXPECT_EQ(grid.points, 385L * 111L);
  // The policy at the ends of the bracket is left out: the lowest point and
  // the top one at every state.
  EXPECT_EQ(grid.left_bound, 2L * 385L);
  EXPECT_EQ(grid.left_floor, 0L);
  EXPECT_LT(grid.max_log10, -13.0);
}

TEST(EulerErrors, ConsumptionOnePercentOffGivesMinusTwo) {
  // Income, and so consumption, falls by 1 % from each state to the next: the
  // error is 1 - 1 / 1.01 where the state moves, 0 in the top state.
  const auto m = handmade(1.01);
  const Solution s = solution_of(*m);
  const double want = std::log10(1.0 - 1.0 / 1.01);  // -2.0043
  for (int iz = 1; iz < nz; ++iz) {
    const EulerPoint e = euler_at(s, m->kgrid(6), iz, m->kgrid(2), m->urategrid(4));
    EXPECT_NEAR(log10_error(e.error), want, 1e-9) << iz;
  }
  EXPECT_LT(log10_error(euler_at(s, m->kgrid(6), nz, m->kgrid(2), m->urategrid(4)).error), -13.0);
  EXPECT_NEAR(euler_grid(s, 10).all.max_log10, want, 1e-9);
}

TEST(EulerErrors, ConsumptionAtTheFloorIsLeftOut) {
  auto m = handmade(1.0);
  m->wage.fill(-1e6);  // no income: consumption below the floor everywhere
  const EulerSummary grid = euler_grid(solution_of(*m), 2).all;
  EXPECT_EQ(grid.left_floor, grid.points);
  EXPECT_EQ(grid.worst.iz, 0);  // no point used, none located
}

// The exact solution with the capital policy lowered by d at one own-capital
// node of one state in the lowest productivity state, which no state moves
// into: there consumption is y + d against next month's income y = (1 - u) w,
// an error of 1 - y / (y + d), falling linearly to 0 at the neighbouring
// nodes; every other point is exact.
struct State {
  int iz, iK, iu;
};
constexpr State bump{1, 5, 2};
constexpr double bump_d = 0.05;  // against the wage 5: an error of about 1 %

std::unique_ptr<test_util::SolverState> bumped(int ik) {
  auto m = handmade(1.0);
  m->Kdec(ik, bump.iz, bump.iK, bump.iu) -= bump_d;
  return m;
}

// The error where the bump weighs `share` in the interpolated policy.
double bump_log10(const test_util::SolverState& m, double share) {
  const double y = (1.0 - m.urategrid(bump.iu)) * 5.0;
  return std::log10(1.0 - y / (y + share * bump_d));
}

void expect_at(const EulerWorst& w, double k, int ik) {
  EXPECT_EQ(w.iz, bump.iz);
  EXPECT_EQ(w.iK, bump.iK);
  EXPECT_EQ(w.iu, bump.iu);
  EXPECT_EQ(w.k, k);
  EXPECT_EQ(w.ik, ik);
}

TEST(EulerErrors, TheWorstPointIsLocatedAndTheGridSplitAtItsEdgeIntervals) {
  // Bumped at kgrid(2), the interior's first node: the worst interior point
  // is that node, the worst edge point the first interval's last fine point.
  const auto m = bumped(2);
  const EulerGrid g = euler_grid(solution_of(*m), 10);
  const long states = 385L;
  EXPECT_EQ(g.interior.points, states * (8 * 11 + 1));  // kgrid(2) .. kgrid(10)
  EXPECT_EQ(g.edges.points, states * 2 * 11);
  EXPECT_EQ(g.interior.points + g.edges.points, g.all.points);
  // The grid's lowest and top points, at the bracket's ends, are edge points.
  EXPECT_EQ(g.edges.left_bound, 2 * states);
  EXPECT_EQ(g.interior.left_bound, 0L);
  EXPECT_NEAR(g.interior.max_log10, bump_log10(*m, 1.0), 1e-9);
  EXPECT_NEAR(g.edges.max_log10, bump_log10(*m, 10.0 / 11.0), 1e-9);
  EXPECT_EQ(g.all.max_log10, g.interior.max_log10);
  expect_at(g.all.worst, m->kgrid(2), 2);
  expect_at(g.interior.worst, m->kgrid(2), 2);
  const double step = (m->kgrid(2) - m->kgrid(1)) / 11.0;
  expect_at(g.edges.worst, m->kgrid(1) + step * 10.0, 1);
  // The rest of the interior is exact.
  EXPECT_LT(g.interior.p99_log10, -13.0);
}

TEST(EulerErrors, TheWorstSimulatedMonthIsLocated) {
  // Own capital is aggregate capital along the path: the month whose state
  // is the bumped node's is the worst, the others exact.
  auto m = bumped(bump.iK);
  const int worst = m->c.first_written + 17;
  for (int t = 1; t <= m->c.periods + 1; ++t) {
    const bool at = t == worst;
    m->Kdata(t) = m->kgrid(at ? bump.iK : bump.iK + 2);
    m->Udata(t) = m->urategrid(bump.iu);
    m->iZdata(t) = at ? bump.iz : 4;
  }
  const EulerSummary path = euler_path(solution_of(*m), *m);
  EXPECT_NEAR(path.max_log10, bump_log10(*m, 1.0), 1e-9);
  EXPECT_EQ(path.worst.month, worst);
  EXPECT_EQ(path.worst.iz, bump.iz);
  EXPECT_EQ(path.worst.K, m->kgrid(bump.iK));
  EXPECT_EQ(path.worst.u, m->urategrid(bump.iu));
  EXPECT_EQ(path.worst.k, m->kgrid(bump.iK));
  EXPECT_EQ(path.worst.ik, bump.iK);
}

TEST(DenHaan, LawsThatAreThePolicyAtAggregateCapitalGiveZero) {
  // A policy linear in own and aggregate capital, interpolated exactly; KLOM
  // its diagonal and CLOM the budget's consumption there, with prices that
  // do not depend on the state.
  auto m = test_util::setup_state(Variant::rigid);
  const double a = 0.05 * m->kss;
  const auto rule = [&](double k, double K) { return a + 0.5 * k + 0.45 * K; };
  const double R = m->c.gross_return + 0.004;
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz) {
        const double K = m->kgrid(iK);
        const double u = m->urategrid(iu);
        m->irate(iz, iK, iu) = 0.004;
        m->wage(iz, iK, iu) = 7.0;
        m->div(iz, iK, iu) = 0.01;
        m->teta(iz, iK, iu) = 1.0;
        for (int ik = 1; ik <= nk; ++ik) m->Kdec(ik, iz, iK, iu) = rule(m->kgrid(ik), K);
        m->KLOM(iz, iK, iu) = rule(K, K);
        m->CLOM(iz, iK, iu) = R * K + (1.0 - u) * 7.0 + u * m->bval + 0.01 - rule(K, K);
      }
  const DenHaan d = den_haan(solution_of(*m), 2000, {{3, 0}, {9, 9}});
  EXPECT_EQ(d.months, 2000);
  EXPECT_LT(d.capital_max, 1e-9);
  EXPECT_LT(d.consumption_max, 1e-9);
  EXPECT_LT(d.one_step_capital_max, 1e-9);
  // A law that drifts away from the policy shows in the statistic, and more
  // when fed its own predictions than one month ahead.
  for (int s = 0; s < m->KLOM.size(); ++s) m->KLOM.flat(s) *= 1.001;
  const DenHaan off = den_haan(solution_of(*m), 2000, {{3, 0}});
  EXPECT_GT(off.one_step_capital_max, 0.09);
  EXPECT_GT(off.capital_max, off.one_step_capital_max);
}

}  // namespace
