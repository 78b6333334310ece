#pragma once
// Bracket search and piecewise-linear interpolation in one to five dimensions
// on ascending grids, through views on the caller's storage (no copies).
//
// An argument outside its grid (or NaN) is not an error here: the value
// returned is the linear extrapolation along the first or last interval, and
// the result says which dimension (the first, checking them in order) was out
// of range, for the caller to report (see model/solvers/interp_notice.hpp).
#include <algorithm>
#include <array>

namespace lsm {

struct GridView {
  const double* first;
  int n;
  int stride = 1;
  double operator()(int i) const noexcept { return first[(i - 1) * stride]; }
};

template <int D>
struct TableView {
  const double* first;
  std::array<int, D> n;
  std::array<int, D> stride;
};

// The bisection of the reference algorithm: 0 below the grid, n above it,
// 1 at g(1), n - 1 at g(n), otherwise the j with g(j) <= x < g(j + 1).
// A NaN query gives 0.
int findbracket(double x, GridView g) noexcept;

// An interpolated value, and the first dimension (from 1) whose argument was
// out of range; 0 when every argument was inside its grid.
struct Interpolated {
  double value;
  int out_dim;
};

Interpolated interp1(double x, GridView grid, GridView values) noexcept;

// The interval of x along one grid and its weight there.
struct Located {
  int cell;  // the interval used, 1 .. n - 1
  double w;
  bool out;
};

inline Located locate(double x, GridView g) noexcept {
  const int j = findbracket(x, g);
  const int cell = std::clamp(j, 1, g.n - 1);
  return {cell, (x - g(cell)) / (g(cell + 1) - g(cell)), j == 0 || j == g.n};
}

// Multilinear interpolation in D dimensions: the 2^D corners of the cell,
// each weighted by the product of its weights along the dimensions.
template <int D>
Interpolated interpn(const std::array<double, D>& x, const std::array<GridView, D>& g,
                     const TableView<D>& t) noexcept {
  std::array<Located, D> loc;
  for (int d = 0; d < D; ++d) loc[d] = locate(x[d], g[d]);
  int out_dim = 0;
  for (int d = 0; d < D; ++d) {
    if (loc[d].out) {
      out_dim = d + 1;
      break;
    }
  }
  double sum = 0.0;
  for (int corner = 0; corner < (1 << D); ++corner) {
    double weight = 1.0;
    const double* v = t.first;
    for (int d = 0; d < D; ++d) {
      const bool upper = ((corner >> d) & 1) != 0;
      weight *= upper ? loc[d].w : 1.0 - loc[d].w;
      v += (loc[d].cell - 1 + (upper ? 1 : 0)) * t.stride[d];
    }
    sum += *v * weight;
  }
  return {sum, out_dim};
}

// A located point of a bilinear interpolation, for callers that interpolate
// several tables on the same grids at the same point.
struct Point2 {
  int c1, c2;     // interval used along each dimension (1 .. n - 1)
  double w1, w2;  // weights within those intervals
  int out_dim;    // 0 inside, else the first dimension out of range
};

Point2 locate2(double x1, double x2, GridView grid1, GridView grid2) noexcept;
// The table's value at the point (whose out_dim tells whether it was inside).
double blend(const Point2& p, const TableView<2>& table) noexcept;

}  // namespace lsm
