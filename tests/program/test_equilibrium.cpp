// Properties of the final solution recomputed from the printed files alone:
// the aggregate rules on the household's diagonal, the ranges of the
// policies and rates, the state prices, the free-entry condition, the wage
// rules and the simulated series. Every tolerance is the effect of the
// files' six printed decimals on the formula (half a unit, 5e-7, per printed
// input, propagated to first order), plus what the loops' own stopping rules
// leave; each check states its budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "runfiles.hpp"

namespace {

using runs::Program;
using runs::StateTable;

constexpr double half = 5e-7;  // rounding of a printed %w.6f value
constexpr double beta = 0.9959999918937683;
constexpr double amatch = 0.44999998807907104;
constexpr double fill_exp = -0.7200000286102295;
constexpr double find_exp = 0.2799999713897705;
constexpr double barg_find = 0.32399999141693114;
constexpr double barg_fill = 0.1259999966621399;
// Steady-state scalars (the log shows them with six decimals only).
constexpr double kappa = 1.698285747311787;
constexpr double bval = 3.2529457027165485;
constexpr double wss = 7.9888927997149075;

// The inputs of the last tightness solve and of the last price update are
// not all in the files: the files hold KLOM and uratep after the last
// household solve and the last refresh of the flows, while the last
// tightness solve (and, for uratep, the last price update) used the values
// of the iteration before. The checks allow these changes up to the bounds
// below; an instrumented copy of the loop measured at most 1.04e-4 (KLOM)
// and 1.9e-6 (uratep) in solver_a, 9.2e-6 and 6.2e-7 in solver_b.
constexpr double klom_change = 5e-4;
constexpr double uratep_change = 5e-6;

std::vector<std::string> lines(const Program& p, const std::string& name) {
  return runs::crlf_lines(runs::read_output(p, name));
}

// errQ of the last log block: the largest change of Q in the last iteration.
double last_errQ(const Program& p) {
  const auto log = runs::crlf_lines(runs::read_output(p, "Logfile.txt"));
  double err = std::nan("");
  for (const std::string& l : log) {
    if (l.rfind("errQ = ", 0) == 0) err = std::strtod(l.c_str() + 7, nullptr);
  }
  return err;
}

class Solution : public ::testing::TestWithParam<Program> {};

TEST_P(Solution, AggregateRulesAreTheDiagonalOfThePolicies) {
  const Program& p = GetParam();
  const auto KLOM = lines(p, "KLOM.txt"), CLOM = lines(p, "CLOM.txt");
  const auto Kdec = lines(p, "Kdec.txt"), Cdec = lines(p, "Cdec.txt");
  ASSERT_EQ(KLOM.size(), 385u);
  ASSERT_EQ(CLOM.size(), 385u);
  ASSERT_EQ(Kdec.size(), 4235u);
  ASSERT_EQ(Cdec.size(), 4235u);
  for (int iu = 1; iu <= 5; ++iu)
    for (int iK = 1; iK <= 11; ++iK)
      for (int iz = 1; iz <= 7; ++iz) {
        const std::size_t s = static_cast<std::size_t>((iz - 1) + 7 * (iK - 1) + 77 * (iu - 1));
        const std::size_t node = runs::node_index(iK, iz, iK, iu);
        EXPECT_EQ(KLOM[s], Kdec[node]) << "(" << iz << "," << iK << "," << iu << ")";
        EXPECT_EQ(CLOM[s], Cdec[node]) << "(" << iz << "," << iK << "," << iu << ")";
      }
}

TEST_P(Solution, PoliciesAndRatesStayInTheirGrids) {
  // Rounding to six decimals keeps the order, so the printed values lie
  // within the printed grid ends exactly.
  const Program& p = GetParam();
  const auto& kgrid = runs::values(p, "kgrid.txt");
  const auto& ugrid = runs::values(p, "urategrid.txt");
  struct Range {
    const char* file;
    double lo, hi;
  };
  const Range ranges[] = {
      {"Kdec.txt", kgrid.front(), kgrid.back()},
      {"KLOM.txt", kgrid.front(), kgrid.back()},
      {"uratep.txt", ugrid.front(), ugrid.back()},
      {"Kdata.txt", kgrid.front(), kgrid.back()},
      {"Udata.txt", ugrid.front(), ugrid.back()},
      {"lambdaw.txt", 0.0, 1.0},
      {"lambdaf.txt", 0.0, 1.0},
  };
  for (const Range& r : ranges) {
    const auto& v = runs::values(p, r.file);
    ASSERT_FALSE(v.empty()) << r.file;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    EXPECT_GE(*lo, r.lo) << r.file;
    EXPECT_LE(*hi, r.hi) << r.file;
  }
}

// Q(izp, iz, iK, iu) = trZ(iz, izp) * beta * CLOM(iz, iK, iu) / Cnext, with
// Cnext the bilinear interpolation of CLOM(izp, ., .) at (KLOM, uratep).
//
// Budget, per entry, with d = 5e-7:
//   Q printed:                         d
//   trZ printed:                       beta * (C / Cnext) * d
//   CLOM(iz, iK, iu) printed:          t * beta * d / Cnext
//   Cnext, through t*beta*C/Cnext^2:   d for the table values (the weights are
//     non-negative and sum to 1), plus slope * 4d per coordinate (the point
//     and the grid point below it are printed: the weight moves by at most
//     4d / cell width), plus the uratep slope times the allowed change of
//     uratep over the last iteration (the prices were formed at the uratep
//     before the last refresh of the flows).
TEST_P(Solution, StatePricesFollowFromAggregateConsumption) {
  const Program& p = GetParam();
  const runs::Bilinear g = runs::grids_of(p);
  const StateTable CLOM = runs::state_table(p, "CLOM.txt");
  const StateTable KLOM = runs::state_table(p, "KLOM.txt");
  const StateTable up = runs::state_table(p, "uratep.txt");
  const auto trZ = runs::matrix_file(p, "trZ.txt");
  const auto& Q = runs::values(p, "Q.txt");
  ASSERT_EQ(Q.size(), 2695u);
  ASSERT_EQ(trZ.size(), 7u);
  int failures = 0;
  for (int iu = 1; iu <= 5; ++iu)
    for (int iK = 1; iK <= 11; ++iK)
      for (int iz = 1; iz <= 7; ++iz)
        for (int izp = 1; izp <= 7; ++izp) {
          const double K = KLOM(iz, iK, iu), u = up(iz, iK, iu);
          const double C = CLOM(iz, iK, iu);
          const double t = trZ[iz - 1][izp - 1];
          const double Cnext = g.at(CLOM, izp, K, u);
          double sK = 0, su = 0;
          g.slopes(CLOM, izp, K, u, &sK, &su);
          const double dCnext = half + 4 * half * (sK + su) + su * uratep_change;
          const double tol = (half + beta * (C / Cnext) * half + t * beta * half / Cnext +
                              t * beta * C / (Cnext * Cnext) * dCnext) *
                                 1.001 +
                             1e-12;
          const double q = t * beta * C / Cnext;
          const double got = Q[runs::price_index(izp, iz, iK, iu)];
          if (std::fabs(q - got) > tol && ++failures <= 10) {
            ADD_FAILURE() << "Q(" << izp << "," << iz << "," << iK << "," << iu << ") = " << got
                          << ", from CLOM " << q << ", tolerance " << tol;
          }
        }
  EXPECT_EQ(failures, 0);
}

// Free entry: kappa / (c * teta^-0.72) equals the Q-weighted sum over izp of
// the value of a filled job next period, the next-period quantities
// interpolated at (KLOM, uratep). c is amatch in solver_a and 0.28 * amatch
// in solver_b, whose value term is the bargaining form divided by 0.28.
//
// Budget, relative to the sum S, with d = 5e-7:
//   teta printed on the left:        0.72 * d / teta
//   the last sweep's stop:           the final teta is the image of the
//     previous sweep's teta, which differs from it by less than 1e-5 in every
//     state; the interpolated teta' moves as much: |d_term/dteta'| * 1e-5
//   teta', y', w' printed:           d each as values, plus slope * (4d +
//     allowed change) per coordinate of the point (see above)
//   Q:                               the sum was formed with the Q of the
//     iteration before; the files hold the Q of the last price update, which
//     changed by errQ (the last log block, printed: + d) and is printed (d):
//     |term| * (errQ + 2d) per izp
TEST_P(Solution, FreeEntryHoldsForTheFinalTightness) {
  const Program& p = GetParam();
  const runs::Bilinear g = runs::grids_of(p);
  const StateTable teta = runs::state_table(p, "teta.txt");
  const StateTable Yv = runs::state_table(p, "Yv.txt");
  const StateTable wage = runs::state_table(p, "wage.txt");
  const StateTable KLOM = runs::state_table(p, "KLOM.txt");
  const StateTable up = runs::state_table(p, "uratep.txt");
  const auto& Q = runs::values(p, "Q.txt");
  ASSERT_EQ(Q.size(), 2695u);
  const double errQ = last_errQ(p);
  ASSERT_TRUE(errQ < 1e-5) << errQ;
  const double dQ = errQ + 2 * half;
  const double c = p.rigid ? amatch : barg_fill;
  int failures = 0;
  for (int iu = 1; iu <= 5; ++iu)
    for (int iK = 1; iK <= 11; ++iK)
      for (int iz = 1; iz <= 7; ++iz) {
        const double K = KLOM(iz, iK, iu), u = up(iz, iK, iu);
        double S = 0.0, dS = 0.0;
        for (int izp = 1; izp <= 7; ++izp) {
          const double th = g.at(teta, izp, K, u);
          const double y = g.at(Yv, izp, K, u);
          double term = 0.0, d_term = 0.0;  // value term and its slope in teta'
          if (p.rigid) {
            const double w = g.at(wage, izp, K, u);
            term = (y - w) + (0.966 * kappa) / (std::pow(th, fill_exp) * amatch);
            d_term = 0.966 * kappa * 0.72 * std::pow(th, -0.28) / amatch;
          } else {
            const double f = std::pow(th, find_exp) * barg_find;
            term = (y - bval) + ((0.966 - f) * kappa) / (std::pow(th, fill_exp) * barg_fill);
            d_term = std::fabs(0.966 * kappa * 0.72 * std::pow(th, -0.28) / barg_fill -
                               barg_find * kappa / barg_fill);
          }
          const double q = Q[runs::price_index(izp, iz, iK, iu)];
          S += term * q;
          double sK = 0, su = 0, yK = 0, yu = 0, wK = 0, wu = 0;
          g.slopes(teta, izp, K, u, &sK, &su);
          g.slopes(Yv, izp, K, u, &yK, &yu);
          if (p.rigid) g.slopes(wage, izp, K, u, &wK, &wu);
          const double shiftK = 4 * half + klom_change, shift_u = 4 * half + uratep_change;
          const double dth = 1e-5 + half + sK * shiftK + su * shift_u;
          const double dyw = (p.rigid ? 2 : 1) * half + (yK + wK) * shiftK + (yu + wu) * shift_u;
          dS += (d_term * dth + dyw) * q + std::fabs(term) * dQ;
        }
        const double th = teta(iz, iK, iu);
        const double lhs = kappa / (c * std::pow(th, fill_exp));
        const double rel = std::fabs(S - lhs) / lhs;
        const double tol = (dS / S + 0.72 * half / th) * 1.01 + 1e-12;
        if (!(rel <= tol) && ++failures <= 10) {
          ADD_FAILURE() << "state (" << iz << "," << iK << "," << iu << "): teta " << th
                        << ", cost " << lhs << ", value " << S << ", relative gap " << rel
                        << ", tolerance " << tol;
        }
      }
  EXPECT_EQ(failures, 0);
}

TEST_P(Solution, WageRule) {
  const Program& p = GetParam();
  const StateTable Yv = runs::state_table(p, "Yv.txt");
  const StateTable teta = runs::state_table(p, "teta.txt");
  const StateTable wage = runs::state_table(p, "wage.txt");
  if (p.rigid) {
    // Fixed at set-up: the result writer's block repeats the set-up block.
    const auto y = lines(p, "Yv.txt"), w = lines(p, "wage.txt");
    ASSERT_EQ(y.size(), 770u);
    ASSERT_EQ(w.size(), 770u);
    EXPECT_TRUE(std::equal(y.begin(), y.begin() + 385, y.begin() + 385));
    EXPECT_TRUE(std::equal(w.begin(), w.begin() + 385, w.begin() + 385));
  }
  int above = 0, below = 0;
  for (std::size_t s = 0; s < 385; ++s) {
    double expect = 0.0, tol = 0.0;
    if (p.rigid) {
      // min(wss, Yv): Yv and the wage printed.
      expect = std::min(wss, Yv.v[s]);
      tol = 2 * half;
      (Yv.v[s] > wss ? above : below)++;
    } else {
      // bval + 0.72 ((Yv - bval) + kappa teta): wage, Yv and teta printed.
      expect = bval + 0.72 * ((Yv.v[s] - bval) + kappa * teta.v[s]);
      tol = half + 0.72 * (half + kappa * half);
    }
    EXPECT_NEAR(wage.v[s], expect, tol * 1.001 + 1e-12) << "line " << s + 1;
  }
  if (p.rigid) {
    EXPECT_GT(above, 0);  // both sides of the minimum occur on the grid
    EXPECT_GT(below, 0);
  }
}

TEST_P(Solution, InvestmentIsTheChangeOfCapital) {
  // Idata(t) = Kdata(t + 1) - 0.996 Kdata(t); three printed values.
  const Program& p = GetParam();
  const auto& K = runs::values(p, "Kdata.txt");
  const auto& I = runs::values(p, "Idata.txt");
  ASSERT_EQ(K.size(), 1500u);
  ASSERT_EQ(I.size(), 1500u);
  for (std::size_t n = 0; n + 1 < K.size(); ++n) {
    EXPECT_NEAR(I[n], K[n + 1] - 0.996 * K[n], (2.996 * half) * 1.001 + 1e-12) << "line " << n + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Program, Solution, ::testing::Values(runs::solver_a, runs::solver_b),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
