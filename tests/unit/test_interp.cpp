// Bracket search and interpolation: bracket indices at and around the grid
// points, reproduction of multilinear tables, the out-of-range notices and
// the extrapolation along the end intervals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "interp_nd.hpp"
#include "model/numerics/interp.hpp"
#include "model/output/console.hpp"
#include "workdir.hpp"

namespace {

using lsm::GridView;
using lsm::TableView;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

double below(double x) { return std::nextafter(x, -inf); }
double above(double x) { return std::nextafter(x, inf); }

// Console text of one call, pauses left out; `pauses` counts them.
template <typename F>
std::string console_of(F&& f, int* pauses = nullptr) {
  std::string buffer;
  {
    lsm::ConsoleCapture capture(buffer);
    f();
  }
  std::string text;
  int n = 0;
  for (char c : buffer) {
    if (c == '\0') {
      ++n;
    } else {
      text += c;
    }
  }
  if (pauses != nullptr) *pauses = n;
  return text;
}

// ---------------------------------------------------------------- findbracket

TEST(FindBracket, IndexAtAroundAndOutsideTheGrid) {
  // Uneven spacing, seen through a view with stride 2 (every other element).
  const double storage[] = {1.0, -7, 2.0, -7, 4.0, -7, 8.0, -7, 16.0};
  const GridView g{storage, 5, 2};
  struct Case {
    double x;
    int j;
  };
  const Case cases[] = {
      {-inf, 0},        {0.5, 0},        {below(1.0), 0}, {1.0, 1},         {above(1.0), 1},
      {1.5, 1},         {below(2.0), 1}, {2.0, 2},        {above(2.0), 2},  {3.0, 2},
      {4.0, 3},         {8.0, 4},        {below(8.0), 3}, {below(16.0), 4}, {16.0, 4},
      {above(16.0), 5}, {20.0, 5},       {inf, 5},        {nan, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(lsm::findbracket(c.x, g), c.j) << "x = " << c.x;
}

TEST(FindBracket, TwoPointGrid) {
  const double g2[] = {-1.0, 1.0};
  const GridView g{g2, 2, 1};
  EXPECT_EQ(lsm::findbracket(below(-1.0), g), 0);
  EXPECT_EQ(lsm::findbracket(-1.0, g), 1);
  EXPECT_EQ(lsm::findbracket(0.0, g), 1);
  EXPECT_EQ(lsm::findbracket(1.0, g), 1);
  EXPECT_EQ(lsm::findbracket(above(1.0), g), 2);
}

// ------------------------------------------------------- lininterp1 .. 5
//
// A table of up to five dimensions on uneven grids, filled with a function
// that is linear in each argument (so interpolation must reproduce it) or
// with one that is not (to see which interval an extrapolation uses).

struct Grids {
  std::array<std::vector<double>, 5> g = {{
      {0.0, 1.0, 3.0},
      {-2.0, -1.5, 0.0, 4.0},
      {10.0, 20.0},
      {0.1, 0.2, 0.4},
      {5.0, 6.0, 8.0},
  }};
  GridView view(int d) const { return {g[d].data(), static_cast<int>(g[d].size()), 1}; }
};

// Multilinear: products of distinct coordinates are reproduced exactly.
double multilinear(const std::array<double, 5>& x, int D) {
  double f = 1.5;
  for (int d = 0; d < D; ++d) f += (d + 1) * 0.75 * x[d];
  if (D >= 2) f += 0.5 * x[0] * x[1];
  if (D >= 3) f -= 0.25 * x[1] * x[2];
  return f;
}

// Curved in every argument: the extrapolated value depends on the interval.
double curved(const std::array<double, 5>& x, int D) {
  double f = 0.0;
  for (int d = 0; d < D; ++d) f += (d + 1) * x[d] * x[d];
  return f;
}

template <int D>
struct Table {
  std::vector<double> v;
  TableView<D> view{};
};

template <int D, typename F>
Table<D> make_table(const Grids& grids, F&& f) {
  Table<D> t;
  int size = 1;
  for (int d = 0; d < D; ++d) {
    t.view.n[d] = static_cast<int>(grids.g[d].size());
    t.view.stride[d] = size;
    size *= t.view.n[d];
  }
  t.v.resize(static_cast<std::size_t>(size));
  for (int flat = 0; flat < size; ++flat) {
    std::array<double, 5> x{};
    int rest = flat;
    for (int d = 0; d < D; ++d) {
      x[d] = grids.g[d][static_cast<std::size_t>(rest % t.view.n[d])];
      rest /= t.view.n[d];
    }
    t.v[static_cast<std::size_t>(flat)] = f(x, D);
  }
  t.view.first = t.v.data();
  return t;
}

template <int D>
double interp(const std::array<double, 5>& x, const Grids& g, const Table<D>& t) {
  if constexpr (D == 1) {
    return lsm::lininterp1(x[0], g.view(0), {t.v.data(), t.view.n[0], 1});
  } else if constexpr (D == 2) {
    return lsm::lininterp2(x[0], x[1], g.view(0), g.view(1), t.view);
  } else if constexpr (D == 3) {
    return lsm::lininterp3(x[0], x[1], x[2], g.view(0), g.view(1), g.view(2), t.view);
  } else if constexpr (D == 4) {
    return lsm::lininterp4(x[0], x[1], x[2], x[3], g.view(0), g.view(1), g.view(2), g.view(3),
                           t.view);
  } else {
    return lsm::lininterp5(x[0], x[1], x[2], x[3], x[4], g.view(0), g.view(1), g.view(2), g.view(3),
                           g.view(4), t.view);
  }
}

std::string notice(int D, int dim) {
  if (D == 1) return "out of bound in lininterp1\n";
  static const char* const ord[] = {"first", "second", "third", "fourth", "fifth"};
  return std::string("the ") + ord[dim - 1] + " argment is out of range in lininterp" +
         std::to_string(D) + "\n";
}

template <int D>
void check_inside() {
  SCOPED_TRACE("lininterp" + std::to_string(D));
  const Grids g;
  const Table<D> t = make_table<D>(g, multilinear);
  // Every combination of grid points (ends and interior) returns the table
  // value exactly and prints nothing; points between them reproduce the
  // multilinear function up to rounding.
  const int corners = static_cast<int>(t.v.size());
  for (int flat = 0; flat < corners; ++flat) {
    std::array<double, 5> x{};
    int rest = flat;
    for (int d = 0; d < D; ++d) {
      x[d] = g.g[d][static_cast<std::size_t>(rest % t.view.n[d])];
      rest /= t.view.n[d];
    }
    double r = 0.0;
    EXPECT_EQ(console_of([&] { r = interp<D>(x, g, t); }), "");
    EXPECT_EQ(r, t.v[static_cast<std::size_t>(flat)]) << "grid point " << flat;
  }
  for (double s : {0.1, 0.37, 0.5, 0.93}) {
    std::array<double, 5> x{};
    for (int d = 0; d < D; ++d) {
      const auto& gd = g.g[d];
      const double w = std::fmod(s * (d + 1), 1.0);
      x[d] = gd.front() + w * (gd.back() - gd.front());
    }
    double r = 0.0;
    EXPECT_EQ(console_of([&] { r = interp<D>(x, g, t); }), "");
    EXPECT_NEAR(r, multilinear(x, D), 1e-12 * (1.0 + std::fabs(multilinear(x, D))));
  }
}

TEST(Lininterp, GridPointsExactAndLinearTablesReproduced) {
  check_inside<1>();
  check_inside<2>();
  check_inside<3>();
  check_inside<4>();
  check_inside<5>();
}

// One dimension at a time just outside its grid (or NaN), the others at
// interior points: exactly one notice, naming that dimension.
template <int D>
void check_one_out() {
  const Grids g;
  const Table<D> t = make_table<D>(g, multilinear);
  for (int dim = 1; dim <= D; ++dim) {
    const auto& gd = g.g[dim - 1];
    for (double x_out :
         {below(gd.front()), above(gd.back()), gd.front() - 7.0, gd.back() + 7.0, nan, -inf, inf}) {
      SCOPED_TRACE("lininterp" + std::to_string(D) + " dimension " + std::to_string(dim) + " at " +
                   std::to_string(x_out));
      std::array<double, 5> x{};
      for (int d = 0; d < D; ++d) x[d] = 0.5 * (g.g[d][0] + g.g[d][1]);
      x[dim - 1] = x_out;
      int pauses = 0;
      double r = 0.0;
      EXPECT_EQ(console_of([&] { r = interp<D>(x, g, t); }, &pauses), notice(D, dim));
      EXPECT_EQ(pauses, D == 1 ? 1 : 0);
      if (std::isnan(x_out)) {
        EXPECT_TRUE(std::isnan(r));
      }
    }
  }
}

TEST(Lininterp, OneNoticePerCallNamingTheDimension) {
  check_one_out<1>();
  check_one_out<2>();
  check_one_out<3>();
  check_one_out<4>();
  check_one_out<5>();
}

// Several dimensions out at once: only the first of them is reported.
template <int D>
void check_first_reported() {
  const Grids g;
  const Table<D> t = make_table<D>(g, multilinear);
  for (int first = 1; first <= D; ++first) {
    std::array<double, 5> x{};
    for (int d = 0; d < D; ++d) {
      const auto& gd = g.g[d];
      x[d] = d + 1 < first ? gd[1] : ((d % 2) == 0 ? gd.back() + 1.0 : nan);
    }
    EXPECT_EQ(console_of([&] { interp<D>(x, g, t); }), notice(D, first))
        << "lininterp" << D << ", dimensions " << first << " to " << D << " out";
  }
}

TEST(Lininterp, FirstDimensionOutOfRangeIsTheOneReported) {
  check_first_reported<2>();
  check_first_reported<3>();
  check_first_reported<4>();
  check_first_reported<5>();
}

// Outside the grid the value continues the end interval: with a curved table
// the result is the straight line through the last two (or first two) table
// values along the dimension that is out, the others sitting on grid points.
template <int D>
void check_extrapolation() {
  const Grids g;
  const Table<D> t = make_table<D>(g, curved);
  for (int dim = 1; dim <= D; ++dim) {
    const auto& gd = g.g[dim - 1];
    const std::size_t n = gd.size();
    std::array<double, 5> x{};
    for (int d = 0; d < D; ++d) x[d] = g.g[d].back();  // a grid corner
    auto at = [&](double xd) {
      std::array<double, 5> p = x;
      p[dim - 1] = xd;
      return curved(p, D);
    };
    const double lowx = gd[0] - 0.6 * (gd[1] - gd[0]);
    const double high_x = gd[n - 1] + 0.4 * (gd[n - 1] - gd[n - 2]);
    const double low_expect =
        at(gd[0]) + (at(gd[1]) - at(gd[0])) * (lowx - gd[0]) / (gd[1] - gd[0]);
    const double high_expect = at(gd[n - 2]) + (at(gd[n - 1]) - at(gd[n - 2])) *
                                                   (high_x - gd[n - 2]) / (gd[n - 1] - gd[n - 2]);
    for (auto [xd, expect] : {std::pair{lowx, low_expect}, std::pair{high_x, high_expect}}) {
      std::array<double, 5> p = x;
      p[dim - 1] = xd;
      double r = 0.0;
      EXPECT_EQ(console_of([&] { r = interp<D>(p, g, t); }), notice(D, dim));
      EXPECT_NEAR(r, expect, 1e-12 * (1.0 + std::fabs(expect)))
          << "lininterp" << D << " dimension " << dim << " at " << xd;
    }
  }
}

TEST(Lininterp, OutsideTheGridExtrapolatesAlongTheEndInterval) {
  check_extrapolation<1>();
  check_extrapolation<2>();
  check_extrapolation<3>();
  check_extrapolation<4>();
  check_extrapolation<5>();
}

// The numerics print nothing: an argument out of range (below, above, NaN)
// comes back as the first such dimension, with the value that the blocks'
// interpolation, which prints the notice, returns.
TEST(Interp, OutOfRangeIsAFlagNotANotice) {
  const Grids g;
  const Table<3> t = make_table<3>(g, curved);
  const double lo1 = below(0.0), hi2 = above(4.0), in1 = 0.5, in2 = -1.0, in3 = 15.0;
  struct Case {
    std::array<double, 3> x;
    int out_dim;
  };
  const Case cases[] = {{{in1, in2, in3}, 0}, {{lo1, in2, in3}, 1}, {{in1, hi2, in3}, 2},
                        {{in1, in2, nan}, 3}, {{lo1, hi2, nan}, 1}, {{in1, nan, 30.0}, 2},
                        {{3.0, 4.0, 20.0}, 0}};
  for (const Case& c : cases) {
    lsm::Interpolated three{};
    lsm::Interpolated one{};
    lsm::Point2 p{};
    EXPECT_EQ(console_of([&] {
                three = lsm::interpn<3>(c.x, {g.view(0), g.view(1), g.view(2)}, t.view);
                one = lsm::interp1(c.x[0], g.view(0), g.view(0));
                p = lsm::locate2(c.x[0], c.x[1], g.view(0), g.view(1));
              }),
              "");
    EXPECT_EQ(three.out_dim, c.out_dim) << c.x[0] << ", " << c.x[1] << ", " << c.x[2];
    EXPECT_EQ(one.out_dim, c.x[0] == lo1 ? 1 : 0);
    EXPECT_EQ(p.out_dim, c.out_dim == 3 ? 0 : c.out_dim);
    // The blocks' lininterp3 turns the flag into its notice.
    double with_notice = 0.0;
    EXPECT_EQ(console_of([&] {
                with_notice = lsm::lininterp3(c.x[0], c.x[1], c.x[2], g.view(0), g.view(1),
                                              g.view(2), t.view);
              }),
              c.out_dim == 0 ? "" : notice(3, c.out_dim));
    if (std::isnan(three.value)) {
      EXPECT_TRUE(std::isnan(with_notice));
    } else {
      EXPECT_EQ(three.value, with_notice);
    }
  }
}

TEST(Lininterp, SectionOfALargerArrayThroughStrides) {
  // A (3, 4, 5) array X(i, j, k) = 100 i + 10 j + k; the section X(2, ., .)
  // is a 4 x 5 table with strides 3 and 12.
  std::vector<double> X(60);
  for (int k = 1; k <= 5; ++k)
    for (int j = 1; j <= 4; ++j)
      for (int i = 1; i <= 3; ++i) X[(i - 1) + 3 * (j - 1) + 12 * (k - 1)] = 100 * i + 10 * j + k;
  const double g1[] = {1, 2, 3, 4};
  const double g2[] = {1, 2, 3, 4, 5};
  const TableView<2> section{&X[1], {4, 5}, {3, 12}};
  EXPECT_EQ(lsm::lininterp2(3.0, 4.0, {g1, 4, 1}, {g2, 5, 1}, section), 234.0);
  EXPECT_NEAR(lsm::lininterp2(1.5, 2.25, {g1, 4, 1}, {g2, 5, 1}, section), 217.25, 1e-12);
}

TEST(Lininterp, LocatedPointBlendsExactlyLikeLininterp2) {
  const Grids g;
  const Table<2> t = make_table<2>(g, curved);
  const GridView g1 = g.view(0), g2 = g.view(1);
  const double xs1[] = {-0.5, 0.0, 0.3, 1.0, 2.2, 3.0, above(3.0), nan};
  const double xs2[] = {-2.5, -2.0, -1.7, 0.0, 3.9, 4.0, 4.5, nan};
  for (double x1 : xs1) {
    for (double x2 : xs2) {
      double direct = 0.0, blended = 0.0;
      const std::string a = console_of([&] { direct = lsm::lininterp2(x1, x2, g1, g2, t.view); });
      const std::string b =
          console_of([&] { blended = lsm::blend2(lsm::locate2(x1, x2, g1, g2), t.view); });
      EXPECT_EQ(a, b) << x1 << ", " << x2;
      if (std::isnan(direct)) {
        EXPECT_TRUE(std::isnan(blended));
      } else {
        EXPECT_EQ(direct, blended) << x1 << ", " << x2;
      }
    }
  }
}

// The pause after the notice of lininterp1 reads standard input; at the end
// of input it returns at once with the extrapolated value.
TEST(Lininterp1Pause, ReturnsAtEndOfInput) {
  test_util::TempWorkDir dir;
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  const double grid[] = {0.0, 1.0, 2.0};
  const double vals[] = {0.0, 10.0, 30.0};
  const double r = lsm::lininterp1(2.5, {grid, 3, 1}, {vals, 3, 1});
  lsm::console_flush();
  EXPECT_DOUBLE_EQ(r, 40.0);
}

// Each pause reads up to an empty line, passing over the lines typed before.
TEST(Lininterp1Pause, EachPauseReadsUpToAnEmptyLine) {
  test_util::TempWorkDir dir;
  std::FILE* in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  std::fputs("not empty\n\nalso typed\n\nleft over\n", in);
  std::rewind(in);
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(::fileno(in), 0), 0);
  std::clearerr(stdin);
  const double grid[] = {0.0, 1.0};
  const double vals[] = {1.0, 2.0};
  lsm::lininterp1(-1.0, {grid, 2, 1}, {vals, 2, 1});
  lsm::lininterp1(5.0, {grid, 2, 1}, {vals, 2, 1});
  char rest[64] = {};
  const char* got = std::fgets(rest, sizeof rest, stdin);
  ::dup2(saved, 0);
  ::close(saved);
  std::fclose(in);
  std::clearerr(stdin);
  lsm::console_flush();
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(rest, "left over\n");
}

}  // namespace
