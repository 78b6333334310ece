// Anderson mixing of a fixed point: where the map has a slope above 1 along
// one direction damping cannot converge at any weight, and the mixing does.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/numerics/anderson.hpp"

namespace {

using lsm::AndersonMixing;

// G(x) = x* + A (x - x*) with A diagonal: one slope of 1.4 (a mode that
// pushes away from the fixed point) and the others between -0.6 and 0.6.
struct LinearMap {
  std::vector<double> fixed, slope;
  explicit LinearMap(int n) : fixed(n), slope(n) {
    for (int i = 0; i < n; ++i) {
      fixed[i] = 1.0 + 0.1 * i;
      slope[i] = -0.6 + 1.2 * i / (n - 1);
    }
    slope[n / 2] = 1.4;
  }
  void image(const std::vector<double>& x, std::vector<double>& gx) const {
    for (std::size_t i = 0; i < x.size(); ++i) gx[i] = fixed[i] + slope[i] * (x[i] - fixed[i]);
  }
  double residual(const std::vector<double>& x) const {
    std::vector<double> gx(x.size());
    image(x, gx);
    double r = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) r = std::fmax(r, std::fabs(gx[i] - x[i]));
    return r;
  }
};

TEST(AndersonMixing, ConvergesWhereDampingRunsAway) {
  const int n = 9;
  const LinearMap map(n);
  std::vector<double> start(n, 0.5);
  std::vector<double> gx(n);
  // Damping at any weight w leaves the slope 1 + w (1.4 - 1) above 1.
  std::vector<double> damped = start;
  for (int k = 0; k < 200; ++k) {
    map.image(damped, gx);
    for (int i = 0; i < n; ++i) damped[i] += (1.0 / 32.0) * (gx[i] - damped[i]);
  }
  EXPECT_GT(map.residual(damped), 4.0 * map.residual(start));
  // Mixing over five past iterates takes the mode out, from the same start
  // in fewer iterations.
  AndersonMixing mixing(n, 5, 0.5);
  std::vector<double> x = start;
  int steps = 0;
  while (map.residual(x) > 1e-12 && steps < 100) {
    map.image(x, gx);
    mixing.step(x.data(), gx.data(), x.data());
    ++steps;
  }
  EXPECT_LE(map.residual(x), 1e-12);
  EXPECT_LT(steps, 100);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], map.fixed[i], 1e-10);
  EXPECT_EQ(mixing.depth(), 5);
}

TEST(AndersonMixing, StartsAndStartsAgainWithAMixedStep) {
  const int n = 4;
  const LinearMap map(n);
  AndersonMixing mixing(n, 3, 0.25);
  std::vector<double> x(n, 2.0), gx(n), next(n);
  for (int round = 0; round < 2; ++round) {
    map.image(x, gx);
    mixing.step(x.data(), gx.data(), next.data());
    EXPECT_EQ(mixing.depth(), 0);
    for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(next[i], x[i] + 0.25 * (gx[i] - x[i]));
    // The second step combines one difference.
    map.image(next, gx);
    mixing.step(next.data(), gx.data(), next.data());
    EXPECT_EQ(mixing.depth(), 1);
    mixing.forget();
  }
}

}  // namespace
