// The three loops stop only strictly below their tolerances.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/solvers/solvers.hpp"

namespace {

using namespace lsm;

TEST(StoppingRules, ToleranceItselfDoesNotStop) {
  EXPECT_FALSE(pricesconverged(1e-5));
  EXPECT_TRUE(pricesconverged(std::nextafter(1e-5, 0.0)));
  EXPECT_FALSE(tightnessconverged(1e-5));
  EXPECT_TRUE(tightnessconverged(std::nextafter(1e-5, 0.0)));
  // The household test is on the sum of its three measures, added left to right.
  EXPECT_FALSE(valueconverged(1e-4, 0.0, 0.0));
  EXPECT_FALSE(valueconverged(0.5e-4, 0.25e-4, 0.25e-4));
  EXPECT_TRUE(valueconverged(std::nextafter(1e-4, 0.0), 0.0, 0.0));
}

TEST(StoppingRules, MeasuresWithoutAnyNumberReportConvergence) {
  // A measure all of whose differences were skipped is minus infinity.
  const double none = -std::numeric_limits<double>::infinity();
  EXPECT_TRUE(pricesconverged(none));
  EXPECT_TRUE(tightnessconverged(none));
  EXPECT_TRUE(valueconverged(none, 0.0, 0.0));
  EXPECT_FALSE(pricesconverged(std::nan("")));
}

}  // namespace
