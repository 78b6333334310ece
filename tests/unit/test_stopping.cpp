// The three loops stop only strictly below their tolerances.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/solvers/solvers.hpp"

namespace {

using namespace lsm;

TEST(StoppingRules, ToleranceItselfDoesNotStop) {
  EXPECT_FALSE(below_tolerance(1e-5, 1e-5));
  EXPECT_TRUE(below_tolerance(std::nextafter(1e-5, 0.0), 1e-5));
  // The household test is on the sum of its three measures, added left to right.
  EXPECT_FALSE(value_converged(1e-4, 0.0, 0.0, 1e-4));
  EXPECT_FALSE(value_converged(0.5e-4, 0.25e-4, 0.25e-4, 1e-4));
  EXPECT_TRUE(value_converged(std::nextafter(1e-4, 0.0), 0.0, 0.0, 1e-4));
}

TEST(StoppingRules, MeasuresWithoutAnyNumberReportConvergence) {
  // A measure all of whose differences were skipped is minus infinity.
  const double none = -std::numeric_limits<double>::infinity();
  EXPECT_TRUE(below_tolerance(none, 1e-5));
  EXPECT_TRUE(value_converged(none, 0.0, 0.0, 1e-4));
  EXPECT_FALSE(below_tolerance(std::nan(""), 1e-5));
}

}  // namespace
