/*
 * Lays out the unemployment, capital and productivity grids, and rescales an earlier solution's
 * capital values to a new capital grid. makezgrid also records the end values from which maketrz
 * gets its spacing.
 */
#include <algorithm>
#include <cmath>

#include "model/setup/setup.hpp"

namespace lsm {

namespace {

// End points first-h and first+h, interior points by successive addition of
// equal steps.
void equal_steps(double centre, double h, Array<double, 1>& grid) {
  // Needs at least two points. With centre 10, h 2 and N 5 the step is 1, giving 8, 9, 10, 11, 12.
  const int N = grid.size();
  grid(1) = centre - h;
  grid(N) = centre + h;
  const double step = (grid(N) - grid(1)) / static_cast<double>(N - 1);
  for (int i = 2; i <= N - 1; ++i) grid(i) = grid(i - 1) + step;
}

}  // namespace

void makeurategrid(const Constants& c, const SteadyState& ss, Grids& g) {
  equal_steps(ss.uratess, c.urategrid_halfwidth, g.urategrid);
}

void makekgrid(const Constants& c, const SteadyState& ss, Grids& g) {
  equal_steps(ss.kss, c.kgrid_halfwidth, g.kgrid);
}

void makezgrid(const Constants& c, Grids& g) {
  const int nz = g.shape.nz;
  // The long-run deviation of an AR(1) process, which needs rhoz strictly between -1 and 1.
  g.stdz = c.sigmae / std::sqrt(1.0 - c.rhoz * c.rhoz);
  const double step = g.stdz * ((2.0 * c.tauchen_width) / static_cast<double>(nz - 1));
  for (int i = 1; i <= nz; ++i) {
    g.lzgrid(i) = static_cast<double>(i - c.z_middle) * step;
    g.zgrid(i) = std::exp(g.lzgrid(i));
  }
  g.lzmin = g.lzgrid(1);
  g.lzmax = g.lzgrid(nz);
}

}  // namespace lsm

namespace lsm {

void carry_capital(const std::vector<double>& from, const KArr& to, NodeArr& Kdec, StateArr& KLOM) {
  const double a0 = from.front();
  const double a1 = from.back();
  const double b0 = to(1);
  const double b1 = to(to.size());
  if (a0 == b0 && a1 == b1) return;
  const double scale = (b1 - b0) / (a1 - a0);
  const double top = b1 - top_margin;
  // From a grid 10 to 20 onto 30 to 50 the scale is 2, so 15 becomes 40.
  const auto carry = [&](double x) { return std::clamp(b0 + (x - a0) * scale, b0, top); };
  for (int i = 0; i < Kdec.size(); ++i) Kdec.flat(i) = carry(Kdec.flat(i));
  for (int i = 0; i < KLOM.size(); ++i) KLOM.flat(i) = carry(KLOM.flat(i));
}

}  // namespace lsm
