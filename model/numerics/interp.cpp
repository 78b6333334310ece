/*
 * Finds arguments on ascending grids by bisection and turns the cell and weight into linear or
 * bilinear values, flagging arguments that were out of range.
 */
#include "model/numerics/interp.hpp"

namespace lsm {

int findbracket(double x, GridView g) noexcept {
  int lo = 0;
  int hi = g.n + 1;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (x >= g(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (x == g(1)) return 1;
  // The bisection ends at n here, which locate() reads as out of range; n - 1 keeps the top point
  // inside, with weight 1.
  if (x == g(g.n)) return g.n - 1;
  return lo;
}

Interpolated interp1(double x, GridView grid, GridView values) noexcept {
  const Located l = locate(x, grid);
  return {(1.0 - l.w) * values(l.cell) + values(l.cell + 1) * l.w, l.out ? 1 : 0};
}

Point2 locate2(double x1, double x2, GridView grid1, GridView grid2) noexcept {
  const Located a = locate(x1, grid1);
  const Located b = locate(x2, grid2);
  return {a.cell, b.cell, a.w, b.w, a.out ? 1 : (b.out ? 2 : 0)};
}

double blend(const Point2& p, const TableView<2>& t) noexcept {
  const double* lo = t.first + (p.c1 - 1) * t.stride[0] + (p.c2 - 1) * t.stride[1];
  const double* hi = lo + t.stride[0];
  const int s2 = t.stride[1];
  return ((1.0 - p.w2) * lo[0] + lo[s2] * p.w2) * (1.0 - p.w1) +
         ((1.0 - p.w2) * hi[0] + hi[s2] * p.w2) * p.w1;
}

}  // namespace lsm
