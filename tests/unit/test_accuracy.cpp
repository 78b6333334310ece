// The accuracy measures on hand-made solutions whose errors are known: an
// Euler equation that holds exactly, one whose consumption is 1 % off, one
// off at a single node (where the worst error lies, and on which side of the
// interior/edge split), and aggregate laws that are exactly the household's
// policy at k = K.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/run_files.hpp"
#include "model/solvers/accuracy.hpp"
#include "model/solvers/flows.hpp"
#include "workdir.hpp"

namespace {

using namespace lsm;

// The grid sizes of the built-in calibrations, those of every model here.
constexpr int nk = 11;
constexpr int nK = 11;
constexpr int nu = 5;
constexpr int nz = 7;

// A model whose household keeps its capital (Kdec = k), with the gross
// return 1, no discounting, prices that do not depend on capital, the
// aggregate state kept (KLOM = K, uratep = u) and productivity moving up
// one state a month (the top state stays). Consumption is then the income
// of the state, so the Euler error at z is 1 - c(z + 1) / c(z).
std::unique_ptr<test_util::SolverState> handmade(double wage_fall) {
  auto m = test_util::setup_state(Variant::rigid);
  m->c.beta = 1.0;
  m->ss.bval = 0.0;
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz) {
        m->prices.irate(iz, iK, iu) = 1.0 - m->c.gross_return;
        m->wages.wage(iz, iK, iu) = 5.0 / std::pow(wage_fall, iz - 1);
        m->dividends.div(iz, iK, iu) = 0.0;
        m->hh.KLOM(iz, iK, iu) = m->grids.kgrid(iK);
        m->flows.uratep(iz, iK, iu) = m->grids.urategrid(iu);
        for (int ik = 1; ik <= nk; ++ik) m->hh.Kdec(ik, iz, iK, iu) = m->grids.kgrid(ik);
      }
  for (int iz = 1; iz <= nz; ++iz)
    for (int izp = 1; izp <= nz; ++izp)
      m->prod.trZ(iz, izp) = izp == std::min(iz + 1, nz) ? 1.0 : 0.0;
  return m;
}

TEST(EulerErrors, AnExactSolutionGivesRoundingErrors) {
  const auto m = handmade(1.0);
  const Solution s = solution_of(*m);
  const double k = 0.5 * (m->grids.kgrid(3) + m->grids.kgrid(4));
  for (int iz = 1; iz <= nz; ++iz) {
    const EulerPoint e = euler_at(s, k, iz, m->grids.kgrid(5), m->grids.urategrid(2));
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
    const EulerPoint e =
        euler_at(s, m->grids.kgrid(6), iz, m->grids.kgrid(2), m->grids.urategrid(4));
    EXPECT_NEAR(log10_error(e.error), want, 1e-9) << iz;
  }
  EXPECT_LT(log10_error(
                euler_at(s, m->grids.kgrid(6), nz, m->grids.kgrid(2), m->grids.urategrid(4)).error),
            -13.0);
  EXPECT_NEAR(euler_grid(s, 10).all.max_log10, want, 1e-9);
}

TEST(EulerErrors, ConsumptionAtTheFloorIsLeftOut) {
  auto m = handmade(1.0);
  m->wages.wage.fill(-1e6);  // no income: consumption below the floor everywhere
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

std::unique_ptr<test_util::SolverState> bumped(int ik, State at = bump) {
  auto m = handmade(1.0);
  m->hh.Kdec(ik, at.iz, at.iK, at.iu) -= bump_d;
  return m;
}

// The error where the bump weighs `share` in the interpolated policy.
double bump_log10(const test_util::SolverState& m, double share, State at = bump) {
  const double y = (1.0 - m.grids.urategrid(at.iu)) * 5.0;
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
  expect_at(g.all.worst, m->grids.kgrid(2), 2);
  expect_at(g.interior.worst, m->grids.kgrid(2), 2);
  const double step = (m->grids.kgrid(2) - m->grids.kgrid(1)) / 11.0;
  expect_at(g.edges.worst, m->grids.kgrid(1) + step * 10.0, 1);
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
    m->sim.Kdata(t) = m->grids.kgrid(at ? bump.iK : bump.iK + 2);
    m->sim.Udata(t) = m->grids.urategrid(bump.iu);
    m->prod.iZdata(t) = at ? bump.iz : 4;
  }
  const EulerSummary path = euler_path(solution_of(*m), m->sim);
  EXPECT_NEAR(path.max_log10, bump_log10(*m, 1.0), 1e-9);
  EXPECT_EQ(path.worst.month, worst);
  EXPECT_EQ(path.worst.iz, bump.iz);
  EXPECT_EQ(path.worst.K, m->grids.kgrid(bump.iK));
  EXPECT_EQ(path.worst.u, m->grids.urategrid(bump.iu));
  EXPECT_EQ(path.worst.k, m->grids.kgrid(bump.iK));
  EXPECT_EQ(path.worst.ik, bump.iK);
}

// Which points are left out, at own capital k in the lowest productivity
// state (iK 5, iu 2) of the exact solution with its capital policy replaced
// by a constant, this month's (in the lowest state) or next month's (in the
// second): consumption at the floor this month or next, and, where
// consumption is above it, a policy within golden_tol of an end of the
// search's bracket [kgrid(1), kgrid(nk) - top_margin].
TEST(EulerErrors, PointsAtTheFloorOrAtTheBracketsEndsAreLeftOut) {
  const auto probe = handmade(1.0);
  const Grids& g = probe->grids;
  const double tol = probe->c.golden_tol;
  const double bottom = g.kgrid(1);
  const double top = g.kgrid(nk) - top_margin;
  const double y = (1.0 - g.urategrid(2)) * 5.0;  // this month's and next month's income
  const double keep = std::nan("");               // the policy that keeps capital
  struct Case {
    const char* what;
    double k, now, next;
    LeftOut want;
  };
  const Case cases[] = {
      {"exact", g.kgrid(4), keep, keep, LeftOut::none},
      {"half a tolerance above the bracket's low end", bottom, bottom + 0.5 * tol, keep,
       LeftOut::policy_bound},
      {"one and a half above it", bottom, bottom + 1.5 * tol, keep, LeftOut::none},
      {"half a tolerance below the high end", g.kgrid(nk), top - 0.5 * tol, keep,
       LeftOut::policy_bound},
      {"one and a half below it", g.kgrid(nk), top - 1.5 * tol, keep, LeftOut::none},
      {"this month's consumption -1", g.kgrid(3), g.kgrid(3) + y + 1.0, keep,
       LeftOut::consumption_floor},
      {"next month's consumption below 0", g.kgrid(3), keep, g.kgrid(nk) - 1.0,
       LeftOut::consumption_floor},
      {"at the floor and at the bound", bottom - y - 1.0, bottom + 0.5 * tol, keep,
       LeftOut::consumption_floor},
  };
  for (const Case& c : cases) {
    auto m = handmade(1.0);
    for (int iu = 1; iu <= nu; ++iu)
      for (int iK = 1; iK <= nK; ++iK)
        for (int ik = 1; ik <= nk; ++ik) {
          if (!std::isnan(c.now)) m->hh.Kdec(ik, 1, iK, iu) = c.now;
          if (!std::isnan(c.next)) m->hh.Kdec(ik, 2, iK, iu) = c.next;
        }
    const EulerPoint e = euler_at(solution_of(*m), c.k, 1, g.kgrid(5), g.urategrid(2));
    EXPECT_EQ(e.left, c.want) << c.what;
    if (std::isnan(c.now)) {
      EXPECT_NEAR(e.kp, c.k, 1e-9) << c.what;
    }
  }
}

TEST(EulerErrors, TheSimulatedMonthsFollowTheBurnInAndTheirPercentileIsByRank) {
  // A burn-in of 501 months leaves 1499 of the 2000: their 99th percentile is
  // the ceil(0.99 * 1499) = 1485th smallest error. The burn-in and the first
  // 14 months after it lie at the bumped node (the largest error), the next
  // month at the middle of the square it spans with kgrid(4) in own and
  // aggregate capital (the bump weighs 1/4 there: the 1485th error), the rest
  // away from it (exact).
  auto m = bumped(bump.iK);
  m->c.first_written = 502;
  const int first = m->c.first_written;
  ASSERT_EQ(m->c.periods, 2000);
  const double mid = 0.5 * (m->grids.kgrid(bump.iK - 1) + m->grids.kgrid(bump.iK));
  for (int t = 1; t <= m->c.periods + 1; ++t) {
    const bool worst = t < first + 14;
    const bool quarter = t == first + 14;
    m->sim.Kdata(t) = worst ? m->grids.kgrid(bump.iK) : quarter ? mid : m->grids.kgrid(bump.iK + 2);
    m->sim.Udata(t) = m->grids.urategrid(bump.iu);
    m->prod.iZdata(t) = worst || quarter ? bump.iz : 4;
  }
  const EulerSummary path = euler_path(solution_of(*m), m->sim);
  EXPECT_EQ(path.points, 1499L);
  EXPECT_EQ(path.left_floor + path.left_bound, 0L);
  EXPECT_NEAR(path.max_log10, bump_log10(*m, 1.0), 1e-9);
  EXPECT_EQ(path.worst.month, first);
  EXPECT_NEAR(path.p99_log10, bump_log10(*m, 0.25), 1e-9);
}

TEST(EulerErrors, TheReportsRowsAreTheMiddleAggregatePointAndItsSeedsTheRunsAndTwoMore) {
  // Bumped at own-capital node 4 of the middle aggregate point in the lowest
  // productivity state: the first row has the bump's error at that node and
  // is exact away from its two intervals; every other row is exact. The
  // lowest and the top points, at the bracket's ends, are left out (NaN).
  const State middle{1, (nK + 1) / 2, (nu + 1) / 2};
  constexpr int node = 4;
  auto m = bumped(node, middle);
  m->c.seed = {40, 7};
  const AccuracyReport a = measure_accuracy(*m, wage_rule(Variant::rigid), 0.5);
  EXPECT_EQ(a.between, 10);
  EXPECT_EQ(a.errQ, 0.5);
  const std::size_t points = (nk - 1) * 11 + 1;
  ASSERT_EQ(a.line_k.size(), points);
  ASSERT_EQ(a.lines.size(), static_cast<std::size_t>(nz));
  const std::size_t at = (node - 1) * 11;
  EXPECT_EQ(a.line_k[at], m->grids.kgrid(node));
  EXPECT_NEAR(a.lines[0][at], bump_log10(*m, 1.0, middle), 1e-9);
  for (std::size_t iz = 0; iz < a.lines.size(); ++iz) {
    ASSERT_EQ(a.lines[iz].size(), points);
    for (std::size_t i = 0; i < points; ++i) {
      const double v = a.lines[iz][i];
      if (i == 0 || i == points - 1) {
        EXPECT_TRUE(std::isnan(v)) << iz << " " << i;
      } else if (iz > 0 || i + 11 <= at || i >= at + 11) {
        EXPECT_LT(v, -13.0) << iz << " " << i;
      }
    }
  }
  // den Haan's paths: 10 000 months on the run's seed and two more.
  EXPECT_EQ(a.den_haan.months, 10000);
  const std::vector<std::array<std::uint32_t, 2>> seeds{{40, 7}, {41, 14}, {42, 18}};
  EXPECT_EQ(a.den_haan.seeds, seeds);
}

TEST(DenHaan, LawsThatAreThePolicyAtAggregateCapitalGiveZero) {
  // A policy linear in own and aggregate capital, interpolated exactly; KLOM
  // its diagonal and CLOM the budget's consumption there, with prices that
  // do not depend on the state.
  auto m = test_util::setup_state(Variant::rigid);
  const double a = 0.05 * m->ss.kss;
  const auto rule = [&](double k, double K) { return a + 0.5 * k + 0.45 * K; };
  const double R = m->c.gross_return + 0.004;
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz) {
        const double K = m->grids.kgrid(iK);
        const double u = m->grids.urategrid(iu);
        m->prices.irate(iz, iK, iu) = 0.004;
        m->wages.wage(iz, iK, iu) = 7.0;
        m->dividends.div(iz, iK, iu) = 0.01;
        m->tightness.teta(iz, iK, iu) = 1.0;
        for (int ik = 1; ik <= nk; ++ik) m->hh.Kdec(ik, iz, iK, iu) = rule(m->grids.kgrid(ik), K);
        m->hh.KLOM(iz, iK, iu) = rule(K, K);
        m->hh.CLOM(iz, iK, iu) = R * K + (1.0 - u) * 7.0 + u * m->ss.bval + 0.01 - rule(K, K);
      }
  const DenHaan d = den_haan(solution_of(*m), 2000, {{3, 0}, {9, 9}});
  EXPECT_EQ(d.months, 2000);
  EXPECT_LT(d.capital_max, 1e-9);
  EXPECT_LT(d.consumption_max, 1e-9);
  EXPECT_LT(d.one_step_capital_max, 1e-9);
  // A law that drifts away from the policy shows in the statistic, and more
  // when fed its own predictions than one month ahead.
  for (int s = 0; s < m->hh.KLOM.size(); ++s) m->hh.KLOM.flat(s) *= 1.001;
  const DenHaan off = den_haan(solution_of(*m), 2000, {{3, 0}});
  EXPECT_GT(off.one_step_capital_max, 0.09);
  EXPECT_GT(off.capital_max, off.one_step_capital_max);
}

// den Haan's paths on a hand-made solution in closed form: state prices with
// the gross return 1, a capital policy a + k/2 + 0.45 K whose fixed point at
// k = K is kss (where both paths start), the capital law that policy at
// k = K times `drift`, the consumption law the budget's consumption there
// times exp(0.01 iz) (100 |log| = iz against the budget), a constant
// tightness and productivity that stays in its state.
struct Laws {
  std::unique_ptr<test_util::SolverState> m;
  double a, w = 7.0, d = 0.01;
  double policy(double K) const { return a + 0.95 * K; }
  double consumption(double K, double u) const {
    return K + (1.0 - u) * w + u * m->ss.bval + d - policy(K);
  }
};

Laws laws(double drift, double teta) {
  Laws l{test_util::setup_state(Variant::rigid), 0.0};
  auto& m = *l.m;
  l.a = 0.05 * m.ss.kss;
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz) {
        const double K = m.grids.kgrid(iK);
        const double u = m.grids.urategrid(iu);
        m.prices.irate(iz, iK, iu) = 1.0 - m.c.gross_return;
        m.wages.wage(iz, iK, iu) = l.w;
        m.dividends.div(iz, iK, iu) = l.d;
        m.tightness.teta(iz, iK, iu) = teta;
        for (int ik = 1; ik <= nk; ++ik)
          m.hh.Kdec(ik, iz, iK, iu) = l.a + 0.5 * m.grids.kgrid(ik) + 0.45 * K;
        m.hh.KLOM(iz, iK, iu) = drift * l.policy(K);
        m.hh.CLOM(iz, iK, iu) = l.consumption(K, u) * std::exp(0.01 * iz);
      }
  for (int iz = 1; iz <= nz; ++iz)
    for (int j = 1; j <= nz; ++j) m.prod.CtrZ(iz, j) = j >= iz ? 1.0 : 0.0;
  return l;
}

TEST(DenHaan, EachFigureOnTwoMonthsOfADriftingLaw) {
  // The capital law 1 % above the policy, two months from the top state. The
  // policy's path stays at kss; the law's capital is kss, then 1.01 kss.
  // Unemployment follows U' = (1 - f) U + (1 - U) s on both paths.
  const Laws l = laws(1.01, 1.0);
  const auto& m = *l.m;
  const DenHaan d = den_haan(solution_of(m), 2, {{5, 6}});
  const double u2 = (1.0 - find_rate(m.c, 1.0)) * m.ss.uratess + (1.0 - m.ss.uratess) * m.c.srate;
  const double off = 100.0 * std::log(1.01);
  const double top = 0.01 * 100.0 * nz;  // the consumption law's factor in the top state
  // Month 1: capital equal, consumption off by the law's factor; month 2 the
  // law's consumption at 1.01 kss against the policy's at kss.
  const double c2 =
      top + 100.0 * std::log(l.consumption(1.01 * m.ss.kss, u2) / l.consumption(m.ss.kss, u2));
  const struct {
    const char* what;
    double got, want;
  } figures[] = {
      {"capital max", d.capital_max, off},
      {"capital mean", d.capital_mean, off / 2.0},
      {"consumption max", d.consumption_max, c2},
      {"consumption mean", d.consumption_mean, (top + c2) / 2.0},
      // One month ahead from the policy's own state: the laws' factors alone.
      {"one-step capital max", d.one_step_capital_max, off},
      {"one-step capital mean", d.one_step_capital_mean, off},
      {"one-step consumption max", d.one_step_consumption_max, top},
      {"one-step consumption mean", d.one_step_consumption_mean, top},
      {"clamped capital", d.clamped_capital, 0.0},
      {"clamped unemployment", d.clamped_unemployment, 0.0},
  };
  for (const auto& f : figures) EXPECT_NEAR(f.got, f.want, 1e-9) << f.what;
  EXPECT_GT(c2 - top, 0.01);  // the second month tells the paths apart
}

TEST(DenHaan, MonthsThatLeaveTheGridsAreCountedBeforeTheyAreClamped) {
  // Ten months. A capital law twice the policy is above the grid's top from
  // the second month on, clamped there and doubled again. With no vacancies
  // unemployment rises as 1 - U_t = (1 - s)^(t - 1) (1 - U_1) and passes the
  // grid's top in month 4, clamped there and rising again.
  const struct {
    const char* what;
    double drift, teta, capital, unemployment;
  } cases[] = {
      {"inside the grids", 1.0, 1.0, 0.0, 0.0},
      {"capital above the grid from month 2", 2.0, 1.0, 0.9, 0.0},
      {"unemployment above the grid from month 4", 1.0, 0.0, 0.0, 0.7},
  };
  for (const auto& c : cases) {
    const Laws l = laws(c.drift, c.teta);
    const auto& m = *l.m;
    const double s = m.c.srate;
    const double top = m.grids.urategrid(nu);
    ASSERT_LE(1.0 - std::pow(1.0 - s, 2) * (1.0 - m.ss.uratess), top);
    ASSERT_GT(1.0 - std::pow(1.0 - s, 3) * (1.0 - m.ss.uratess), top);
    ASSERT_GT(2.0 * m.ss.kss, m.grids.kgrid(nK));
    const DenHaan d = den_haan(solution_of(m), 10, {{5, 6}});
    EXPECT_EQ(d.clamped_capital, c.capital) << c.what;
    EXPECT_EQ(d.clamped_unemployment, c.unemployment) << c.what;
  }
}

}  // namespace
