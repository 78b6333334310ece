#pragma once
// Bracket search and piecewise-linear interpolation in one to five dimensions
// on ascending grids, through views on the caller's storage (no copies).
//
// An argument outside its grid (or NaN) is reported on the console, at most
// once per call, checking the dimensions in order; the value returned is then
// the linear extrapolation along the first or last interval. The
// one-dimensional routine also pauses for the operator after its report.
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

double lininterp1(double x, GridView grid, GridView values);
double lininterp2(double x1, double x2, GridView grid1, GridView grid2, const TableView<2>& table);
double lininterp3(double x1, double x2, double x3, GridView grid1, GridView grid2, GridView grid3,
                  const TableView<3>& table);
double lininterp4(double x1, double x2, double x3, double x4, GridView grid1, GridView grid2,
                  GridView grid3, GridView grid4, const TableView<4>& table);
double lininterp5(double x1, double x2, double x3, double x4, double x5, GridView grid1,
                  GridView grid2, GridView grid3, GridView grid4, GridView grid5,
                  const TableView<5>& table);

// A located point of a bilinear interpolation, for callers that interpolate
// several tables on the same grids at the same point. Blending a table with it
// gives exactly what lininterp2 gives, notice included.
struct Point2 {
  int c1, c2;     // interval used along each dimension (1 .. n - 1)
  double w1, w2;  // weights within those intervals
  int out_dim;    // 0 inside, else the first dimension out of range
};

Point2 locate2(double x1, double x2, GridView grid1, GridView grid2) noexcept;
double blend2(const Point2& p, const TableView<2>& table);

}  // namespace lsm
