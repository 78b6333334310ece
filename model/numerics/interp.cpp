#include "model/numerics/interp.hpp"

#include <algorithm>
#include <string>

#include "model/output/console.hpp"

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
  if (x == g(g.n)) return g.n - 1;
  return lo;
}

namespace {

struct Located {
  int cell;  // the interval used, 1 .. n - 1
  double w;
  bool out;
};

Located locate(double x, GridView g) noexcept {
  const int j = findbracket(x, g);
  const int cell = std::clamp(j, 1, g.n - 1);
  return {cell, (x - g(cell)) / (g(cell + 1) - g(cell)), j == 0 || j == g.n};
}

const char* const ordinal[] = {"first", "second", "third", "fourth", "fifth"};

void report_dim(int dim, int rank) {
  std::string text = "the ";
  text += ordinal[dim - 1];
  // "argment" is the notice's own spelling, which stored console transcripts hold.
  text += " argment is out of range in lininterp";
  text += static_cast<char>('0' + rank);
  console_line(text);
}

template <int D>
double lininterpn(const std::array<double, D>& x, const std::array<GridView, D>& g,
                  const TableView<D>& t) {
  std::array<Located, D> loc;
  for (int d = 0; d < D; ++d) loc[d] = locate(x[d], g[d]);
  for (int d = 0; d < D; ++d) {
    if (loc[d].out) {
      report_dim(d + 1, D);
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
  return sum;
}

}  // namespace

double lininterp1(double x, GridView grid, GridView values) {
  const Located l = locate(x, grid);
  if (l.out) {
    console_line("out of bound in lininterp1");
    console_pause();
  }
  return (1.0 - l.w) * values(l.cell) + values(l.cell + 1) * l.w;
}

Point2 locate2(double x1, double x2, GridView grid1, GridView grid2) noexcept {
  const Located a = locate(x1, grid1);
  const Located b = locate(x2, grid2);
  return {a.cell, b.cell, a.w, b.w, a.out ? 1 : (b.out ? 2 : 0)};
}

double blend2(const Point2& p, const TableView<2>& t) {
  if (p.out_dim != 0) report_dim(p.out_dim, 2);
  const double* lo = t.first + (p.c1 - 1) * t.stride[0] + (p.c2 - 1) * t.stride[1];
  const double* hi = lo + t.stride[0];
  const int s2 = t.stride[1];
  return ((1.0 - p.w2) * lo[0] + lo[s2] * p.w2) * (1.0 - p.w1) +
         ((1.0 - p.w2) * hi[0] + hi[s2] * p.w2) * p.w1;
}

double lininterp2(double x1, double x2, GridView grid1, GridView grid2, const TableView<2>& table) {
  return blend2(locate2(x1, x2, grid1, grid2), table);
}

double lininterp3(double x1, double x2, double x3, GridView grid1, GridView grid2, GridView grid3,
                  const TableView<3>& table) {
  return lininterpn<3>({x1, x2, x3}, {grid1, grid2, grid3}, table);
}

double lininterp4(double x1, double x2, double x3, double x4, GridView grid1, GridView grid2,
                  GridView grid3, GridView grid4, const TableView<4>& table) {
  return lininterpn<4>({x1, x2, x3, x4}, {grid1, grid2, grid3, grid4}, table);
}

double lininterp5(double x1, double x2, double x3, double x4, double x5, GridView grid1,
                  GridView grid2, GridView grid3, GridView grid4, GridView grid5,
                  const TableView<5>& table) {
  return lininterpn<5>({x1, x2, x3, x4, x5}, {grid1, grid2, grid3, grid4, grid5}, table);
}

}  // namespace lsm
