// The household's golden-section maximiser on small hand-made nodes, the
// first sweep from a zero value function, and the clamp of a candidate just
// below the capital grid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "model/numerics/interp.hpp"
#include "model/output/console.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/interp_notice.hpp"
#include "workdir.hpp"

namespace {

constexpr double beta = 0.9959999918937683;
constexpr double log_floor = -23.025850929940457;  // log(1e-10)

// Own capital 0, 1, ..., 10 and a chosen continuation value at each point.
struct Fixture {
  std::array<double, 11> kgrid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::array<double, 11> EVnext{};
  lsm::HouseholdNode node(double wealth, double top) const {
    return {wealth, top, kgrid.data(), 11, EVnext.data(), {beta, 1e-6}};
  }
};

TEST(GoldenMax, ObjectiveLowestInTheMiddleReturnsAnEnd) {
  // No wealth: every choice is valued at the consumption floor, so only the
  // continuation values count. They dip in the middle of the bracket.
  struct Case {
    double first, last;  // EVnext(1), EVnext(11)
    double wealth;
    double expect;  // chosen end
  };
  const Case cases[] = {
      {10.0, 10.0, 0.0, 0.0},  // tie: the lower end
      {10.0, 9.0, 0.0, 0.0},   // higher value at the lower end
      {9.0, 10.0, 0.0, 10.0},  // higher value at the upper end
      {9.0, 9.5, 1e6, 10.0},   // with wealth: utility favours a, continuation b
      {9.5, 9.5, 1e6, 0.0},    // with wealth and equal continuation: utility picks a
  };
  for (const Case& c : cases) {
    Fixture f;
    f.EVnext = {c.first, 8, 6, 4, 2, 0, 2, 4, 6, 8, c.last};
    std::string console;
    lsm::Choice ch{};
    {
      lsm::ConsoleCapture capture(console);
      ch = lsm::goldenmax(f.node(c.wealth, 10.0));
    }
    EXPECT_EQ(ch.kp, c.expect) << c.first << " " << c.last << " " << c.wealth;
    const double utility = std::log(std::max(c.wealth - c.expect, 1e-10));
    const double ev = c.expect == 0.0 ? c.first : c.last;
    EXPECT_DOUBLE_EQ(ch.value, utility + beta * ev);
    EXPECT_EQ(console, "");
  }
}

TEST(GoldenMax, TieAtTheInteriorPointsReturnsTheUpperOne) {
  // A flat objective: every comparison is a tie, so every step keeps the
  // lower part, and at the end the larger interior point x2 is returned.
  Fixture f;
  f.EVnext.fill(3.0);
  const lsm::Choice ch = lsm::goldenmax(f.node(0.0, 10.0));
  double a = 0.0, b = 10.0;
  double x1 = (a + b) * 0.5;
  double x2 = 0.6180340051651001 * x1 + 0.3819659948348999 * b;
  do {
    b = x2;
    x2 = x1;
    x1 = 0.3819659948348999 * a + 0.6180340051651001 * x2;
  } while (!(std::fabs(b - a) < 1e-6));
  ASSERT_LT(x1, x2);
  EXPECT_EQ(ch.kp, x2);
  EXPECT_DOUBLE_EQ(ch.value, log_floor + beta * 3.0);
}

TEST(GoldenMax, RisingObjectiveClimbsToTheTop) {
  // The value rises with capital all through the bracket: every step keeps
  // the upper part, starting from the midpoint and the golden point above
  // it, and the larger interior point is returned.
  Fixture f;
  for (int i = 0; i < 11; ++i) f.EVnext[i] = 10.0 * f.kgrid[i];
  const double top = 9.75;
  const lsm::Choice ch = lsm::goldenmax(f.node(1e6, top));
  double a = 0.0, b = top;
  double x1 = (a + b) * 0.5;
  double x2 = 0.6180340051651001 * x1 + 0.3819659948348999 * b;
  do {
    a = x1;
    x1 = x2;
    x2 = 0.3819659948348999 * b + 0.6180340051651001 * x1;
  } while (!(std::fabs(b - a) < 1e-6));
  EXPECT_EQ(ch.kp, x2);
  EXPECT_DOUBLE_EQ(ch.value, std::log(1e6 - x2) + beta * 10.0 * x2);
}

TEST(GoldenMax, FindsTheMaximumOfAConcaveObjective) {
  // log(W - k) + beta * s * k is largest at k = W - 1 / (beta * s).
  struct Case {
    double wealth, slope;
  };
  for (const Case c : {Case{10.0, 0.25}, Case{12.0, 0.2}, Case{8.0, 0.5}}) {
    Fixture f;
    for (int i = 0; i < 11; ++i) f.EVnext[i] = c.slope * f.kgrid[i];
    const double best = c.wealth - 1.0 / (beta * c.slope);
    ASSERT_GT(best, 0.0);
    ASSERT_LT(best, 10.0);
    const lsm::Choice ch = lsm::goldenmax(f.node(c.wealth, 10.0));
    EXPECT_NEAR(ch.kp, best, 1e-6) << c.wealth << " " << c.slope;
    EXPECT_NEAR(ch.value, std::log(c.wealth - best) + beta * c.slope * best, 1e-10);
  }
}

TEST(GoldenMaxDeathTest, NotANumberEndsTheSearch) {
  // The top of the bracket is not a number or infinite: the bracket width
  // never falls below the tolerance; the search must still return. Run in a
  // child process with an alarm, so that a search that never ends fails the
  // test instead of hanging it.
  Fixture f;
  f.EVnext = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double wealth, top;
  };
  // An infinite top gives an infinite width, which never falls below the
  // tolerance either.
  for (const Case c : {Case{nan, nan}, Case{25.0, nan}, Case{25.0, inf}, Case{inf, inf}}) {
    EXPECT_EXIT(
        {
          ::alarm(10);
          std::string console;
          lsm::ConsoleCapture capture(console);
          lsm::goldenmax(f.node(c.wealth, c.top));
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "wealth " << c.wealth << " top " << c.top;
  }
}

TEST(Household, CandidateJustBelowTheGridIsClamped) {
  const auto m = test_util::setup_state(lsm::Variant::rigid);
  double EVnext[lsm::max_nk];
  for (int ik = 0; ik < m->shape.nk; ++ik) EVnext[ik] = 100.0 + ik;
  const lsm::HouseholdNode node = lsm::make_node(lsm::household_inputs(*m), 3, 4, 6, 3, EVnext);
  std::string console;
  double just_below = 0.0, at_grid = 0.0;
  {
    lsm::ConsoleCapture capture(console);
    just_below = lsm::bellmanobj(std::nextafter(m->grids.kgrid(1), -1e300), node);
    at_grid = lsm::bellmanobj(m->grids.kgrid(1), node);
  }
  EXPECT_EQ(console, "");
  EXPECT_EQ(just_below, at_grid);
}

TEST(Household, ObjectiveInterpolatesLikeLininterp1) {
  // The continuation value inside the objective must be the interpolation of
  // lininterp1 exactly, on the model's grid (built by successive additions,
  // so not exactly even) and on an uneven one, at, next to and between the
  // grid points.
  const auto m = test_util::setup_state(lsm::Variant::rigid);
  // A short first step (later points lie further than an even grid says) and
  // a long one (they lie nearer).
  std::array<double, 11> short_first{0.0, 0.5, 2.0, 2.25, 3.0, 5.5, 6.0, 8.0, 8.125, 9.0, 10.0};
  std::array<double, 11> long_first{0.0, 4.0, 4.5, 5.0, 5.5, 6.0, 7.0, 8.0, 8.5, 9.0, 10.0};
  std::array<double, 11> model{};
  for (int i = 0; i < 11; ++i) model[i] = m->grids.kgrid(i + 1);
  const double EVnext[11] = {3.0, -1.0, 4.0, 1.5, -5.0, 9.0, 2.0, 6.5, -3.0, 5.0, 0.25};
  for (const auto* grid : {&short_first, &long_first, &model}) {
    const lsm::HouseholdNode node{grid->back() + 50.0,   grid->back(), grid->data(), 11, EVnext,
                                  lsm::search_rule(m->c)};
    std::vector<double> kps;
    for (int i = 0; i < 11; ++i) {
      kps.push_back((*grid)[i]);
      if (i > 0) kps.push_back(std::nextafter((*grid)[i], -1e300));
      if (i < 10) {
        kps.push_back(std::nextafter((*grid)[i], 1e300));
        kps.push_back((*grid)[i] + 0.3 * ((*grid)[i + 1] - (*grid)[i]));
      }
    }
    for (double kp : kps) {
      const double ev = lsm::lininterp1(kp, {grid->data(), 11, 1}, {EVnext, 11, 1});
      const double expect = -(std::log(std::max(node.wealth - kp, 1e-10)) + beta * ev);
      EXPECT_EQ(lsm::bellmanobj(kp, node), expect) << "kp = " << kp;
    }
  }
}

TEST(Household, ZeroWidthBracketGivesNoNotice) {
  // A bracket of zero width at kgrid(1): the golden points formed from it may
  // round just below the grid, where they must be taken at kgrid(1) instead
  // of going to the interpolation outside its grid. Several shifted grids,
  // at least one of which rounds below.
  int rounds_below = 0;
  for (double low : {578.8268578348749, 0.1, 1.0 / 3.0, 123.456, 7.7, 1e-3, 4096.1}) {
    Fixture f;
    for (int i = 0; i < 11; ++i) f.kgrid[i] = low + i;
    for (int i = 0; i < 11; ++i) f.EVnext[i] = std::sqrt(1.0 + i);
    if (0.3819659948348999 * low + 0.6180340051651001 * low < low) ++rounds_below;
    std::string console;
    lsm::Choice ch{};
    {
      lsm::ConsoleCapture capture(console);
      ch = lsm::goldenmax(f.node(low + 5.0, low));
    }
    EXPECT_EQ(console, "") << "kgrid(1) = " << low;
    EXPECT_NEAR(ch.kp, low, 1e-12 * low);
    EXPECT_NEAR(ch.value, std::log(5.0) + beta * 1.0, 1e-12);
  }
  EXPECT_GT(rounds_below, 0);
}

TEST(Household, ExpectationOverNextProductivity) {
  // Val linear in aggregate capital and unemployment: its interpolation at
  // any point of the grids is exact, and EVnext(ik) is the trZ(iz, .)-weighted
  // sum over next productivity of Val(ik, izp, KLOM, uratep).
  auto m = test_util::setup_state(lsm::Variant::rigid);
  auto val = [&](int ik, int izp, double K, double u) {
    return 0.5 * ik + 10.0 * izp * izp + 0.01 * K - 30.0 * u;
  };
  for (int iu = 1; iu <= m->shape.nu; ++iu)
    for (int iK = 1; iK <= m->shape.nK; ++iK)
      for (int izp = 1; izp <= m->shape.nz; ++izp)
        for (int ik = 1; ik <= m->shape.nk; ++ik)
          m->hh.Val(ik, izp, iK, iu) = val(ik, izp, m->grids.kgrid(iK), m->grids.urategrid(iu));
  const int iz = 2, iK = 4, iu = 3;
  m->hh.KLOM(iz, iK, iu) = m->grids.kgrid(3) + 2.5;
  m->flows.uratep(iz, iK, iu) = m->grids.urategrid(4) - 0.01;
  double EVnext[lsm::max_nk];
  lsm::expectnext(lsm::household_inputs(*m), m->hh.KLOM, m->hh.Val, iz, iK, iu, EVnext);
  for (int ik = 1; ik <= m->shape.nk; ++ik) {
    double expect = 0.0;
    for (int izp = 1; izp <= m->shape.nz; ++izp) {
      expect +=
          m->prod.trZ(iz, izp) * val(ik, izp, m->hh.KLOM(iz, iK, iu), m->flows.uratep(iz, iK, iu));
    }
    EXPECT_NEAR(EVnext[ik - 1], expect, 1e-11) << "ik " << ik;
  }
}

TEST(Household, StateSweepAgreesWithOneSearchPerNode) {
  // optimize_state solves the eleven nodes of an aggregate state together;
  // each must come out as goldenmax of that node alone.
  auto m = test_util::setup_state(lsm::Variant::rigid);
  for (int iu = 1; iu <= m->shape.nu; iu += 2)
    for (int iK = 1; iK <= m->shape.nK; iK += 5)
      for (int iz = 1; iz <= m->shape.nz; iz += 3) {
        double EVnext[lsm::max_nk];
        for (int ik = 1; ik <= m->shape.nk; ++ik) {
          // Concave in own capital, steep enough that the choices differ.
          EVnext[ik - 1] = 300.0 * std::log(m->grids.kgrid(ik) - 400.0 + 20.0 * iz);
        }
        lsm::optimize_state(lsm::household_inputs(*m), iz, iK, iu, EVnext, m->Valnew, m->Kdecnew,
                            m->Cdecnew);
        for (int ik = 1; ik <= m->shape.nk; ++ik) {
          const lsm::Choice one =
              lsm::goldenmax(lsm::make_node(lsm::household_inputs(*m), ik, iz, iK, iu, EVnext));
          EXPECT_EQ(m->Kdecnew(ik, iz, iK, iu), one.kp)
              << ik << " " << iz << " " << iK << " " << iu;
          EXPECT_EQ(m->Valnew(ik, iz, iK, iu), one.value);
        }
      }
}

TEST(Household, FirstSweepFromZeroValueStaysAtTheBottomOfTheGrid) {
  // Right after set-up the value function is zero: the continuation value is
  // zero everywhere and the household keeps as little capital as it can.
  const auto m = test_util::setup_state(lsm::Variant::rigid);
  const double low = m->grids.kgrid(1);
  std::string console;
  {
    lsm::ConsoleCapture capture(console);
    for (int iu = 1; iu <= m->shape.nu; ++iu)
      for (int iK = 1; iK <= m->shape.nK; ++iK)
        for (int iz = 1; iz <= m->shape.nz; ++iz) {
          double EVnext[lsm::max_nk];
          lsm::expectnext(lsm::household_inputs(*m), m->hh.KLOM, m->hh.Val, iz, iK, iu, EVnext);
          for (int ik = 0; ik < m->shape.nk; ++ik) ASSERT_EQ(EVnext[ik], 0.0);
          lsm::optimize_state(lsm::household_inputs(*m), iz, iK, iu, EVnext, m->Valnew, m->Kdecnew,
                              m->Cdecnew);
          for (int ik = 1; ik <= m->shape.nk; ++ik) {
            const double kp = m->Kdecnew(ik, iz, iK, iu);
            ASSERT_GE(kp, low) << ik << " " << iz << " " << iK << " " << iu;
            ASSERT_LT(kp, low + 1e-6) << ik << " " << iz << " " << iK << " " << iu;
          }
        }
  }
  EXPECT_EQ(console, "");
}

}  // namespace
