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
const double findone = std::pow(1.0 / amatch, 1.0 / 0.2799999713897705);
const double fillone = std::pow(amatch, 1.0 / 0.7200000286102295);

struct Flows {
  double vac, lambdaw, lambdaf, uratep;
};

// Flows of every state of the unemployment point iu for tightness theta.
std::vector<Flows> flowsat(lsm::ModelState& m, int iu, double theta) {
  m.teta.fill(theta);
  lsm::refreshflows(m.c, m, m);
  std::vector<Flows> out;
  for (int iK = 1; iK <= lsm::nK; ++iK)
    for (int iz = 1; iz <= lsm::nz; ++iz)
      out.push_back(
          {m.vac(iz, iK, iu), m.lambdaw(iz, iK, iu), m.lambdaf(iz, iK, iu), m.uratep(iz, iK, iu)});
  return out;
}

class FlowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rigid_ = testutil::setupstate(lsm::Variant::rigid).release();
    bargained_ = testutil::setupstate(lsm::Variant::bargained).release();
  }
  static void TearDownTestSuite() {
    delete rigid_;
    delete bargained_;
  }
  static lsm::ModelState* rigid_;
  static lsm::ModelState* bargained_;
};
lsm::ModelState* FlowsTest::rigid_ = nullptr;
lsm::ModelState* FlowsTest::bargained_ = nullptr;

TEST_F(FlowsTest, ZeroTightness) {
  for (lsm::ModelState* m : {rigid_, bargained_}) {
    for (int iu = 1; iu <= lsm::nu; ++iu) {
      const double u = m->urategrid(iu);
      const double flow = u + 0.034 * (1.0 - u);
      const double expect = std::min(m->urategrid(5), flow);
      for (const Flows& f : flowsat(*m, iu, 0.0)) {
        EXPECT_EQ(f.vac, 0.0);
        EXPECT_EQ(f.lambdaw, 0.0);
        EXPECT_EQ(f.lambdaf, 1.0);  // the infinite power is clamped
        EXPECT_NEAR(f.uratep, expect, 1e-16) << "u = " << u;
      }
    }
  }
  // Where the inflow takes the rate past the top of the grid, it stops there.
  EXPECT_EQ(flowsat(*rigid_, 5, 0.0).front().uratep, rigid_->urategrid(5));
  EXPECT_EQ(flowsat(*bargained_, 5, 0.0).front().uratep, bargained_->urategrid(5));
  // Low in the grid it does not.
  EXPECT_LT(flowsat(*rigid_, 1, 0.0).front().uratep, rigid_->urategrid(5));
}

TEST_F(FlowsTest, SteadyStateTightnessKeepsTheSteadyStateRate) {
  // With teta = 1 inflow and outflow balance at the steady-state rate, the
  // middle grid point; below it unemployment rises, above it it falls.
  for (lsm::ModelState* m : {rigid_, bargained_}) {
    for (int iu = 1; iu <= lsm::nu; ++iu) {
      const double u = m->urategrid(iu);
      for (const Flows& f : flowsat(*m, iu, 1.0)) {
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
    double theta;
    double lambdaw;  // < 0: strictly between 0 and 1
    double lambdaf;
  };
  const Case cases[] = {
      {1.0, amatch, amatch},
      {findone * (1 - 1e-9), -1, -1},
      {findone * (1 + 1e-9), 1.0, -1},
      {17.2, -1, -1},
      {17.4, 1.0, -1},
      {1e6, 1.0, -1},
      {fillone * (1 + 1e-9), -1, -1},
      {fillone * (1 - 1e-9), -1, 1.0},
      {0.34, -1, -1},
      {0.32, -1, 1.0},
      {1e-12, -1, 1.0},
  };
  for (const Case& c : cases) {
    for (const Flows& f : flowsat(*rigid_, 2, c.theta)) {
      if (c.lambdaw < 0) {
        EXPECT_GT(f.lambdaw, 0.0) << c.theta;
        EXPECT_LT(f.lambdaw, 1.0) << c.theta;
      } else {
        EXPECT_EQ(f.lambdaw, c.lambdaw) << c.theta;
      }
      if (c.lambdaf < 0) {
        EXPECT_GT(f.lambdaf, 0.0) << c.theta;
        EXPECT_LT(f.lambdaf, 1.0) << c.theta;
      } else {
        EXPECT_EQ(f.lambdaf, c.lambdaf) << c.theta;
      }
      EXPECT_NEAR(f.vac, rigid_->urategrid(2) * c.theta, 1e-15 * c.theta);
    }
  }
}

TEST_F(FlowsTest, NextUnemploymentStaysOnTheGrid) {
  // With every worker finding a job the flow gives 0.034 (1 - u); in
  // solver_b's narrow grid that is below the bottom at its upper points and
  // is clamped there.
  for (lsm::ModelState* m : {rigid_, bargained_}) {
    for (int iu = 1; iu <= lsm::nu; ++iu) {
      const double u = m->urategrid(iu);
      const double flow = 0.034 * (1.0 - u);
      for (const Flows& f : flowsat(*m, iu, 50.0)) {
        EXPECT_EQ(f.lambdaw, 1.0);
        EXPECT_NEAR(f.uratep, std::max(m->urategrid(1), flow), 1e-16) << "u = " << u;
      }
    }
  }
  EXPECT_EQ(flowsat(*bargained_, 5, 50.0).front().uratep, bargained_->urategrid(1));
  // Over a wide range of tightness, every state of both programs stays in
  // [urategrid(1), urategrid(5)] and both rates in [0, 1].
  for (lsm::ModelState* m : {rigid_, bargained_}) {
    for (double theta : {0.0, 1e-9, 0.05, 0.33, 1.0, 3.0, 17.3, 30.0, 1e9,
                         std::numeric_limits<double>::infinity()}) {
      m->teta.fill(theta);
      lsm::refreshflows(m->c, *m, *m);
      for (int s = 0; s < m->teta.size(); ++s) {
        ASSERT_GE(m->uratep.flat(s), m->urategrid(1)) << theta;
        ASSERT_LE(m->uratep.flat(s), m->urategrid(5)) << theta;
        ASSERT_GE(m->lambdaw.flat(s), 0.0);
        ASSERT_LE(m->lambdaw.flat(s), 1.0);
        ASSERT_GE(m->lambdaf.flat(s), 0.0);
        ASSERT_LE(m->lambdaf.flat(s), 1.0);
      }
    }
  }
}

TEST(MaxChange, SkipsDifferencesThatAreNotNumbers) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double a[] = {1.0, nan, 3.0, 4.0};
  const double b[] = {1.5, 2.0, nan, 3.0};
  EXPECT_EQ(lsm::maxchange(a, b, 4), 1.0);
  const double allnan[] = {nan, nan};
  const double any[] = {0.0, 1.0};
  EXPECT_EQ(lsm::maxchange(allnan, any, 2), -inf);
  const double q[] = {0.25};
  const double qnew[] = {0.25 + 1e-5};
  EXPECT_EQ(lsm::maxchange(q, qnew, 1), (0.25 + 1e-5) - 0.25);
}

}  // namespace
