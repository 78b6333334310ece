// Labour-market flows from tightness (vacancies, job-finding and job-filling
// rates, next unemployment rate with its clamp to the grid), the error
// measure of the loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/numerics/maxchange.hpp"
#include "model/solvers/flows.hpp"
#include "workdir.hpp"

namespace {

constexpr double amatch = 0.44999998807907104;

// Tightness at which the job-finding rate reaches 1 (about 17.3) and below
// which the job-filling rate is 1 (about 0.33), for the single-precision
// constants.
const double find_one = std::pow(1.0 / amatch, 1.0 / 0.2799999713897705);
const double fill_one = std::pow(amatch, 1.0 / 0.7200000286102295);

struct StateFlows {
  double vac, lambdaw, lambdaf, uratep;
};

// Flows of every state of the unemployment point iu for tightness teta.
std::vector<StateFlows> flows_at(lsm::ModelState& m, int iu, double teta) {
  m.tightness.teta.fill(teta);
  lsm::refresh_flows(m.c, m.grids, m.tightness, m.flows);
  std::vector<StateFlows> out;
  for (int iK = 1; iK <= m.shape.nK; ++iK)
    for (int iz = 1; iz <= m.shape.nz; ++iz)
      out.push_back({m.flows.vac(iz, iK, iu), m.flows.lambdaw(iz, iK, iu),
                     m.flows.lambdaf(iz, iK, iu), m.flows.uratep(iz, iK, iu)});
  return out;
}

class FlowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rigid_state = test_util::setup_state(lsm::Variant::rigid).release();
    bargained_state = test_util::setup_state(lsm::Variant::bargained).release();
  }
  static void TearDownTestSuite() {
    delete rigid_state;
    delete bargained_state;
  }
  static test_util::SolverState* rigid_state;
  static test_util::SolverState* bargained_state;
};
test_util::SolverState* FlowsTest::rigid_state = nullptr;
test_util::SolverState* FlowsTest::bargained_state = nullptr;

TEST_F(FlowsTest, ZeroTightness) {
  for (test_util::SolverState* m : {rigid_state, bargained_state}) {
    for (int iu = 1; iu <= m->shape.nu; ++iu) {
      const double u = m->grids.urategrid(iu);
      const double flow = u + 0.034 * (1.0 - u);
      const double expect = std::min(m->grids.urategrid(5), flow);
      for (const StateFlows& f : flows_at(*m, iu, 0.0)) {
        EXPECT_EQ(f.vac, 0.0);
        EXPECT_EQ(f.lambdaw, 0.0);
        EXPECT_EQ(f.lambdaf, 1.0);  // the infinite power is clamped
        EXPECT_NEAR(f.uratep, expect, 1e-16) << "u = " << u;
      }
    }
  }
  // Where the inflow takes the rate past the top of the grid, it stops there.
  EXPECT_EQ(flows_at(*rigid_state, 5, 0.0).front().uratep, rigid_state->grids.urategrid(5));
  EXPECT_EQ(flows_at(*bargained_state, 5, 0.0).front().uratep, bargained_state->grids.urategrid(5));
  // Low in the grid it does not.
  EXPECT_LT(flows_at(*rigid_state, 1, 0.0).front().uratep, rigid_state->grids.urategrid(5));
}

TEST_F(FlowsTest, SteadyStateTightnessKeepsTheSteadyStateRate) {
  // With teta = 1 inflow and outflow balance at the steady-state rate, the
  // middle grid point; below it unemployment rises, above it it falls.
  for (test_util::SolverState* m : {rigid_state, bargained_state}) {
    for (int iu = 1; iu <= m->shape.nu; ++iu) {
      const double u = m->grids.urategrid(iu);
      for (const StateFlows& f : flows_at(*m, iu, 1.0)) {
        EXPECT_EQ(f.vac, u);
        if (iu == 3) {
          EXPECT_NEAR(f.uratep, u, 1e-16);
        } else if (iu < 3) {
          EXPECT_GT(f.uratep, u);
        } else {
          EXPECT_LT(f.uratep, u);
        }
      }
    }
  }
}

TEST_F(FlowsTest, RatesAtAndAroundTheirClamps) {
  struct Case {
    double teta;
    double lambdaw;  // < 0: strictly between 0 and 1
    double lambdaf;
  };
  const Case cases[] = {
      {1.0, amatch, amatch},
      {find_one * (1 - 1e-9), -1, -1},
      {find_one * (1 + 1e-9), 1.0, -1},
      {17.2, -1, -1},
      {17.4, 1.0, -1},
      {1e6, 1.0, -1},
      {fill_one * (1 + 1e-9), -1, -1},
      {fill_one * (1 - 1e-9), -1, 1.0},
      {0.34, -1, -1},
      {0.32, -1, 1.0},
      {1e-12, -1, 1.0},
  };
  for (const Case& c : cases) {
    for (const StateFlows& f : flows_at(*rigid_state, 2, c.teta)) {
      if (c.lambdaw < 0) {
        EXPECT_GT(f.lambdaw, 0.0) << c.teta;
        EXPECT_LT(f.lambdaw, 1.0) << c.teta;
      } else {
        EXPECT_EQ(f.lambdaw, c.lambdaw) << c.teta;
      }
      if (c.lambdaf < 0) {
        EXPECT_GT(f.lambdaf, 0.0) << c.teta;
        EXPECT_LT(f.lambdaf, 1.0) << c.teta;
      } else {
        EXPECT_EQ(f.lambdaf, c.lambdaf) << c.teta;
      }
      EXPECT_NEAR(f.vac, rigid_state->grids.urategrid(2) * c.teta, 1e-15 * c.teta);
    }
  }
}

// Beyond the tightness at which the job-finding rate reaches 1, the rigid
// wage's free entry with matching bounded fills a vacancy at the rate 1 / teta:
// tightness grows in proportion to the value of a filled job, continuously
// at the bound; below it the unbounded formula's bits. The bargaining form
// is not bounded.
TEST_F(FlowsTest, FreeEntryBeyondTheBoundOfMatching) {
  const double inf = std::numeric_limits<double>::infinity();
  // Not in force until the outer loop takes it up; none for the bargaining form.
  EXPECT_EQ(rigid_state->c.full_find_teta, inf);
  EXPECT_EQ(bargained_state->c.matching_bound, inf);
  lsm::Constants c = rigid_state->c;
  c.full_find_teta = c.matching_bound;
  const double kappa = rigid_state->ss.kappa;
  const double full = c.full_find_teta;
  EXPECT_NEAR(full, find_one, 1e-12 * find_one);
  // The value of a filled job at the bound, where both filling terms meet.
  const double at_bound = lsm::value_from_teta(c, kappa, c.amatch, full, inf);
  EXPECT_NEAR(lsm::value_from_teta(c, kappa, c.amatch, full * (1 + 1e-12), full), at_bound,
              1e-10 * at_bound);
  for (const double scale : {1e-3, 0.5, 1 - 1e-12, 1 + 1e-12, 2.0, 1e3, 1e300}) {
    const double S = scale * at_bound;
    const double teta = lsm::teta_from_value(c, kappa, c.amatch, S, full);
    if (scale < 1) {
      EXPECT_EQ(teta, lsm::teta_from_value(c, kappa, c.amatch, S, inf)) << scale;
      EXPECT_LE(teta, full) << scale;
    } else {
      EXPECT_DOUBLE_EQ(teta, S / kappa) << scale;
      EXPECT_GT(teta, full) << scale;
      EXPECT_TRUE(std::isfinite(teta)) << scale;
      EXPECT_EQ(lsm::bounded_fill_rate(c, teta), 1.0 / teta) << scale;
    }
    if (std::fabs(scale - 1) < 1e-9) {
      EXPECT_NEAR(teta, full, 1e-9 * full) << scale;
    }
    EXPECT_NEAR(lsm::value_from_teta(c, kappa, c.amatch, teta, full), S, 1e-12 * S) << scale;
  }
  EXPECT_EQ(lsm::bounded_fill_rate(c, 1.0), lsm::fill_rate(c, 1.0));
  EXPECT_EQ(lsm::teta_from_value(c, kappa, c.amatch, -1.0, full), 0.0);  // the corner
  EXPECT_TRUE(std::isnan(lsm::teta_from_value(c, kappa, c.amatch, std::nan(""), full)));
}

TEST_F(FlowsTest, NextUnemploymentStaysOnTheGrid) {
  // With every worker finding a job the flow gives 0.034 (1 - u); in
  // solver_b's narrow grid that is below the bottom at its upper points and
  // is clamped there.
  for (test_util::SolverState* m : {rigid_state, bargained_state}) {
    for (int iu = 1; iu <= m->shape.nu; ++iu) {
      const double u = m->grids.urategrid(iu);
      const double flow = 0.034 * (1.0 - u);
      for (const StateFlows& f : flows_at(*m, iu, 50.0)) {
        EXPECT_EQ(f.lambdaw, 1.0);
        EXPECT_NEAR(f.uratep, std::max(m->grids.urategrid(1), flow), 1e-16) << "u = " << u;
      }
    }
  }
  EXPECT_EQ(flows_at(*bargained_state, 5, 50.0).front().uratep,
            bargained_state->grids.urategrid(1));
  // Over a wide range of tightness, every state of both programs stays in
  // [urategrid(1), urategrid(5)] and both rates in [0, 1].
  for (test_util::SolverState* m : {rigid_state, bargained_state}) {
    for (double teta : {0.0, 1e-9, 0.05, 0.33, 1.0, 3.0, 17.3, 30.0, 1e9,
                        std::numeric_limits<double>::infinity()}) {
      m->tightness.teta.fill(teta);
      lsm::refresh_flows(m->c, m->grids, m->tightness, m->flows);
      for (int s = 0; s < m->tightness.teta.size(); ++s) {
        ASSERT_GE(m->flows.uratep.flat(s), m->grids.urategrid(1)) << teta;
        ASSERT_LE(m->flows.uratep.flat(s), m->grids.urategrid(5)) << teta;
        ASSERT_GE(m->flows.lambdaw.flat(s), 0.0);
        ASSERT_LE(m->flows.lambdaw.flat(s), 1.0);
        ASSERT_GE(m->flows.lambdaf.flat(s), 0.0);
        ASSERT_LE(m->flows.lambdaf.flat(s), 1.0);
      }
    }
  }
}

TEST(MaxChange, SkipsDifferencesThatAreNotNumbers) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double a[] = {1.0, nan, 3.0, 4.0};
  const double b[] = {1.5, 2.0, nan, 3.0};
  EXPECT_EQ(lsm::max_change(a, b, 4), 1.0);
  const double all_nan[] = {nan, nan};
  const double any[] = {0.0, 1.0};
  EXPECT_EQ(lsm::max_change(all_nan, any, 2), -inf);
  const double q[] = {0.25};
  const double q_new[] = {0.25 + 1e-5};
  EXPECT_EQ(lsm::max_change(q, q_new, 1), (0.25 + 1e-5) - 0.25);
}

}  // namespace
