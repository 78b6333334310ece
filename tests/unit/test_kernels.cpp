// The household's search kernels: each kernel (the portable one, the wide one
// where the processor has 512-bit registers, the AVX2 one where it has
// 256-bit ones, and goldenmax node by node) against a plain golden-section
// maximiser, bit for bit, on awkward, random and model states at grid sizes
// from 3 to 101, with the same console notices; the expectation over next
// productivity of the vector kernels against the portable one; SOLVERS_KERNEL
// choosing the kernel; the log memos of the sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/driver.hpp"
#include "golden_oracle.hpp"
#include "model/numerics/interp.hpp"
#include "model/output/console.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/household_search.hpp"
#include "model/solvers/interp_notice.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/team.hpp"
#include "workdir.hpp"

namespace {

// The discounting and search tolerance of the built-in calibrations.
const lsm::SearchRule builtin_rule =
    lsm::search_rule(lsm::derive_constants(lsm::builtin_calibration(lsm::Variant::rigid)));

using test_util::first_differ;
using test_util::same_bits;
using Memo = lsm::household::LogMemo;

// The grid sizes the kernels are compared at: odd and even, below, at and
// above a register's width (four and eight nodes) and the built-in eleven,
// up to the largest grid.
const int kernel_sizes[] = {3, 4, 5, 8, 9, 11, 16, 17, 21, 41, 101};
// The model's grids the kernels are compared on, set up at these sizes.
const int model_sizes[] = {4, 11, 17, 41};

// A search kernel over the nodes of one state (see golden_portable); returns
// the number of objective evaluations, -1 if it does not tell.
using StateKernel = long long (*)(const lsm::SearchRule& rule, const double* wealth,
                                  const double* top, const double* kgrid, int n,
                                  const double* EVnext, lsm::Choice* out, const Memo* seen,
                                  Memo* kept);

// goldenmax on each node in turn.
long long each_alone(const lsm::SearchRule& rule, const double* wealth, const double* top,
                     const double* kgrid, int n, const double* EVnext, lsm::Choice* out,
                     const Memo* /*seen*/, Memo* /*kept*/) {
  for (int l = 0; l < n; ++l) out[l] = lsm::goldenmax({wealth[l], top[l], kgrid, n, EVnext, rule});
  return -1;
}

bool always() { return true; }

struct KernelCase {
  const char* name;
  StateKernel search_state;
  bool (*available)();  // whether this processor runs it
  lsm::SearchKernel kernel;
};

void PrintTo(const KernelCase& k, std::ostream* os) { *os << k.name; }

const KernelCase portable_kernel{"portable", lsm::household::golden_portable, always,
                                 lsm::SearchKernel::portable};
const KernelCase wide_kernel{"wide", lsm::household::golden_wide,
                             lsm::household::wide_kernel_available, lsm::SearchKernel::wide};
const KernelCase avx2_kernel{"avx2", lsm::household::golden_avx2,
                             lsm::household::avx2_kernel_available, lsm::SearchKernel::avx2};
const KernelCase alone_kernel{"goldenmax", each_alone, always, lsm::SearchKernel::portable};

// A kernel at a grid size, as a test's parameter.
using Sized = std::tuple<KernelCase, int>;

std::string sized_name(const ::testing::TestParamInfo<Sized>& info) {
  return std::string(std::get<0>(info.param).name) + "_nk" +
         std::to_string(std::get<1>(info.param));
}

// Skips a test of a kernel this processor cannot run.
#define SKIP_UNLESS_RUNS(kernel)                                                      \
  if (!(kernel).available()) {                                                        \
    GTEST_SKIP() << "this processor does not run the " << (kernel).name << " kernel"; \
  }

struct State {
  const char* name;
  std::vector<double> kgrid;
  std::vector<double> EVnext;
  std::vector<double> wealth;
  std::vector<double> top;
  int nk() const { return static_cast<int>(kgrid.size()); }
};

using Choices = std::vector<lsm::Choice>;

// Each node of a state searched alone, on the portable kernel.
Choices alone_choices(const State& s) {
  Choices alone(s.kgrid.size());
  each_alone(builtin_rule, s.wealth.data(), s.top.data(), s.kgrid.data(), s.nk(), s.EVnext.data(),
             alone.data(), nullptr, nullptr);
  return alone;
}

void expect_same_choices(const std::string& what, const Choices& got, const Choices& want) {
  for (std::size_t l = 0; l < want.size(); ++l) {
    EXPECT_TRUE(same_bits(got[l].kp, want[l].kp))
        << what << " node " << l << ": " << got[l].kp << " vs " << want[l].kp;
    EXPECT_TRUE(same_bits(got[l].value, want[l].value))
        << what << " node " << l << ": " << got[l].value << " vs " << want[l].value;
  }
}

// The built-in model's capital grid.
std::vector<double> model_grid() {
  const auto m = test_util::setup_state(lsm::Variant::rigid);
  std::vector<double> g(static_cast<std::size_t>(m->shape.nk));
  for (int i = 0; i < m->shape.nk; ++i) g[i] = m->grids.kgrid(i + 1);
  return g;
}

// n points over the built-in grid's span: equal steps, or (uneven) steps
// growing with the square of the distance from the start, or (uneven_top)
// shrinking towards the top, so that the guess of an interval from the
// first step is mostly wrong and is corrected.
enum class Spacing { even, uneven, uneven_top };
std::vector<double> grid_of(int n, Spacing spacing = Spacing::even) {
  static const std::vector<double> builtin = model_grid();
  const double g0 = builtin.front(), gn = builtin.back();
  std::vector<double> g(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / (n - 1);
    const double f = spacing == Spacing::even     ? t
                     : spacing == Spacing::uneven ? t * t
                                                  : std::sqrt(t);
    g[i] = i == n - 1 ? gn : g0 + (gn - g0) * f;
  }
  return g;
}

// The built-in rigid-wage model set up with nk capital points (and its other
// sizes).
std::unique_ptr<test_util::SolverState> setup_sized(int nk) {
  lsm::Calibration cal = lsm::builtin_calibration(lsm::Variant::rigid);
  cal.nk = nk;
  auto model = lsm::make_model_state(cal);
  auto m = std::make_unique<test_util::SolverState>(model->shape);
  static_cast<lsm::ModelState&>(*m) = *model;
  test_util::set_up_model(*m, lsm::wage_rule(lsm::Variant::rigid));
  return m;
}

// States of nk nodes at which a fault in a kernel shows: the ends of the
// bracket, ties, flat and non-concave objectives, values that are not numbers
// or infinite, grids of uneven steps.
std::vector<State> awkward_states(int nk) {
  const auto g = grid_of(nk);
  const double g0 = g[0], gn = g[nk - 1] - 1e-4;
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const double mid = 0.5 * (nk - 1);
  auto fill = [&](double v) { return std::vector<double>(static_cast<std::size_t>(nk), v); };
  auto along = [&](auto f) {
    std::vector<double> a(static_cast<std::size_t>(nk));
    for (int i = 0; i < nk; ++i) a[i] = f(i);
    return a;
  };
  // The concave value and wealth near own capital, on grid h.
  auto concave_on = [&](const std::vector<double>& h) {
    std::vector<double> a(h.size());
    for (std::size_t i = 0; i < h.size(); ++i) a[i] = 300.0 * std::log(h[i] - 400.0);
    return a;
  };
  auto wealth_on = [&](const std::vector<double>& h) {
    std::vector<double> a(h.size());
    for (std::size_t i = 0; i < h.size(); ++i) a[i] = h[i] * 1.004 + 2.0;
    return a;
  };
  const auto concave = concave_on(g);
  const auto wealth = wealth_on(g);
  const auto tops = along([&](int i) { return std::min(gn, g0 + 40.0 * 11 / nk * (i + 1)); });
  // No wealth: every choice is valued at the consumption floor, so only the
  // continuation values count.
  const auto floored = along([&](int i) { return g0 - 1.0 - i; });
  // The upper flat part of "valley, ends tied" starts at this point.
  const int flat_from = (8 * (nk - 1) + 5) / 10;
  const auto uneven = grid_of(nk, Spacing::uneven);
  const auto uneven_top = grid_of(nk, Spacing::uneven_top);
  const auto uneven_tops = [&](const std::vector<double>& h) {
    std::vector<double> a(h.size());
    for (std::size_t i = 0; i < h.size(); ++i) {
      a[i] = h.front() + (h.back() - 1e-4 - h.front()) * (0.1 + 0.9 * (i + 0.5) / nk);
    }
    return a;
  };
  return {
      {"concave", g, concave, wealth, tops},
      {"zero value", g, fill(0.0), wealth, tops},
      {"falling value", g, along([&](int i) { return -5.0 * i; }), wealth, tops},
      // Highest at both ends of kgrid: the objective is lowest in the middle.
      {"valley", g, along([&](int i) { return 40.0 * (i - mid) * (i - mid); }), fill(g[nk - 1] * 2),
       fill(gn)},
      // The same with the two ends of equal value (zero, exactly, wherever
      // the top lies in the upper flat part): the lower end is taken.
      {"valley, ends tied", g,
       along([&](int i) { return i >= 0.3 * (nk - 1) && i <= 0.7 * (nk - 1) ? -100.0 : 0.0; }),
       floored, along([&](int i) { return g[flat_from] + (gn - g[flat_from]) * i / (nk - 1); })},
      {"symmetric", g, along([&](int i) { return -std::abs(i - mid); }), fill(1e12), fill(gn)},
      // Every point of equal value: each step keeps the lower part.
      {"flat", g, fill(0.0), floored, tops},
      // Consumption at its floor over most of the bracket.
      {"poor", g, concave, fill(g0 + 0.5), fill(gn)},
      {"zero width", g, concave, wealth, along([&](int i) { return i % 2 ? g0 : g0 + 1e-7; })},
      {"not a number", g, concave, along([&](int i) { return i % 3 == 0 ? nan : wealth[i]; }),
       along([&](int i) { return i % 4 == 1 ? nan : tops[i]; })},
      {"infinite top", g, concave, wealth, along([&](int i) {
         return i % 3 == 0 ? inf : i % 3 == 1 ? -inf : tops[i];
       })},
      {"infinite value", g, along([&](int i) { return i == nk / 2 ? inf : concave[i]; }), wealth,
       tops},
      {"value not a number", g, along([&](int i) { return i == nk / 3 ? nan : concave[i]; }),
       wealth, tops},
      {"no value a number", g, fill(nan), wealth, tops},
      {"even grid", along([](int i) { return 1.0 * i; }), along([](int i) { return 0.25 * i; }),
       fill(10.0), fill(10.0)},
      {"uneven grid", uneven, concave_on(uneven), wealth_on(uneven), uneven_tops(uneven)},
      {"uneven grid, fine at the top", uneven_top, concave_on(uneven_top), wealth_on(uneven_top),
       uneven_tops(uneven_top)},
  };
}

// A state with a smooth increasing value and wealth near own capital, and one
// with a rough value (many local maxima) and wealth from below the grid (no
// consumption anywhere) to beyond it.
State smooth_state(std::mt19937_64& rng, const std::vector<double>& g) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::size_t nk = g.size();
  State s{"random smooth", g, std::vector<double>(nk), std::vector<double>(nk),
          std::vector<double>(nk)};
  const double scale = 10.0 + 500.0 * unit(rng);
  const double bend = 0.1 + 0.9 * unit(rng);
  for (std::size_t i = 0; i < nk; ++i) {
    s.EVnext[i] =
        scale * std::pow((g[i] - g[0]) / (g[nk - 1] - g[0]) + 0.01, bend) + 0.5 * (unit(rng) - 0.5);
    s.wealth[i] = g[i] * (1.0 + 0.01 * unit(rng)) + 3.0 * unit(rng);
    s.top[i] = std::min(g[nk - 1] - 1e-4, std::max(g[0], s.wealth[i] - 1.0 * unit(rng)));
  }
  return s;
}

State rough_state(std::mt19937_64& rng, const std::vector<double>& g) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::size_t nk = g.size();
  State s{"random rough", g, std::vector<double>(nk), std::vector<double>(nk),
          std::vector<double>(nk)};
  const double scale = std::pow(10.0, 3.0 * unit(rng) - 1.0);
  for (std::size_t i = 0; i < nk; ++i) {
    s.EVnext[i] = scale * (unit(rng) - 0.5);
    s.wealth[i] = g[0] - 5.0 + (g[nk - 1] - g[0] + 10.0) * unit(rng);
    s.top[i] = g[0] + (g[nk - 1] - g[0]) * unit(rng);
  }
  return s;
}

// The objective of a node with this wealth at x, from the model's equations:
// the log of consumption wealth - x (at least 1e-10) plus beta times the
// continuation value, linear along kgrid; a point below kgrid(1) is valued
// at kgrid(1). Values that are not numbers go through as they come.
double node_value(double x, double wealth, const State& s) {
  const double beta = static_cast<double>(0.996f);
  const double k = x < s.kgrid[0] ? s.kgrid[0] : x;
  const double c = wealth - k;
  const double u = std::log(c < 1e-10 ? 1e-10 : c);
  return u + beta * lsm::lininterp1(k, {s.kgrid.data(), s.nk(), 1}, {s.EVnext.data(), s.nk(), 1});
}

// Each kernel at each size against a plain golden-section maximiser.
class Oracle : public ::testing::TestWithParam<Sized> {
 protected:
  void SetUp() override { SKIP_UNLESS_RUNS(kernel()); }
  const KernelCase& kernel() const { return std::get<0>(GetParam()); }
  int nk() const { return std::get<1>(GetParam()); }

  // Each node of s searched by the plain maximiser with the model's bracket
  // [kgrid(1), top] and tolerance 1e-6, against the kernel: without a memo,
  // into a fresh memo, from the memo it left, and from a memo of another
  // size (which it does not read). The choices and values to the bit, the
  // number of evaluations, and the console notices of points outside kgrid.
  void expect_as_oracle(const State& s) {
    const int n = s.nk();
    Choices want(static_cast<std::size_t>(n));
    long long want_evals = 0;
    std::string want_cons;
    {
      lsm::ConsoleCapture capture(want_cons);
      for (int l = 0; l < n; ++l) {
        const auto f = [&](double x) { return node_value(x, s.wealth[l], s); };
        const oracle::Maximum m = oracle::golden_maximum(f, s.kgrid[0], s.top[l], 1e-6);
        want[l] = {m.x, m.fx};
        want_evals += m.evaluations;
      }
    }
    auto seen = std::make_unique<Memo>();
    auto kept = std::make_unique<Memo>();
    for (const char* pass : {"without a memo", "into a memo", "from its memo", "after a resize"}) {
      const bool memo = pass[0] != 'w';
      if (pass[0] == 'a') {
        // A memo of another size holds entries of other nodes in its slots.
        Memo other;
        lsm::household::memo_rows(nullptr, &other, n + 8);
        std::fill(other.rows.begin(), other.rows.end(), 1.0);
        *seen = other;
      }
      Choices got(static_cast<std::size_t>(n));
      long long evals = 0;
      std::string cons;
      {
        lsm::ConsoleCapture capture(cons);
        evals = kernel().search_state(builtin_rule, s.wealth.data(), s.top.data(), s.kgrid.data(),
                                      n, s.EVnext.data(), got.data(), memo ? seen.get() : nullptr,
                                      memo ? kept.get() : nullptr);
      }
      if (memo) std::swap(seen, kept);
      const std::string what =
          std::string(s.name) + ", " + kernel().name + " at nk " + std::to_string(n) + " " + pass;
      expect_same_choices(what, got, want);
      if (evals >= 0) {
        EXPECT_EQ(evals, want_evals) << what;
      }
      EXPECT_EQ(cons, want_cons) << what;
    }
  }
};

TEST_P(Oracle, AwkwardStates) {
  for (const State& s : awkward_states(nk())) expect_as_oracle(s);
}

TEST_P(Oracle, RandomStates) {
  const auto g = grid_of(nk());
  const auto uneven = grid_of(nk(), Spacing::uneven);
  std::mt19937_64 rng(31);
  for (int trial = 0; trial < 200 && !HasFailure(); ++trial) {
    expect_as_oracle(smooth_state(rng, g));
    expect_as_oracle(rough_state(rng, g));
    expect_as_oracle(rough_state(rng, uneven));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Oracle,
                         ::testing::Combine(::testing::Values(portable_kernel, wide_kernel,
                                                              avx2_kernel, alone_kernel),
                                            ::testing::ValuesIn(kernel_sizes)),
                         sized_name);

// Every aggregate state of the model set up at a grid size, from a random
// value function: the model's wealth, brackets and expected values.
class ModelOracle : public Oracle {};

TEST_P(ModelOracle, ModelStates) {
  auto m = setup_sized(nk());
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < m->hh.Val.size(); ++s) m->hh.Val.flat(s) = 80.0 * unit(rng);
  const auto n = static_cast<std::size_t>(nk());
  State s{"model", std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
          std::vector<double>(n)};
  for (int i = 0; i < nk(); ++i) s.kgrid[i] = m->grids.kgrid(i + 1);
  for (int iu = 1; iu <= m->shape.nu && !HasFailure(); ++iu)
    for (int iK = 1; iK <= m->shape.nK; ++iK)
      for (int iz = 1; iz <= m->shape.nz; ++iz) {
        lsm::expectnext(lsm::household_inputs(*m), m->hh.KLOM, m->hh.Val, iz, iK, iu,
                        s.EVnext.data());
        for (int ik = 1; ik <= nk(); ++ik) {
          const lsm::HouseholdNode node =
              lsm::make_node(lsm::household_inputs(*m), ik, iz, iK, iu, s.EVnext.data());
          s.wealth[ik - 1] = node.wealth;
          s.top[ik - 1] = node.top;
        }
        expect_as_oracle(s);
      }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ModelOracle,
                         ::testing::Combine(::testing::Values(portable_kernel, wide_kernel,
                                                              avx2_kernel),
                                            ::testing::ValuesIn(model_sizes)),
                         sized_name);

// While alive, SOLVERS_KERNEL holds value (unset if null); afterwards what
// it held before.
class KernelVariable {
 public:
  explicit KernelVariable(const char* value) {
    if (const char* old = std::getenv("SOLVERS_KERNEL")) env_before = old;
    if (value == nullptr) {
      ::unsetenv("SOLVERS_KERNEL");
    } else {
      ::setenv("SOLVERS_KERNEL", value, 1);
    }
  }
  ~KernelVariable() {
    if (env_before) {
      ::setenv("SOLVERS_KERNEL", env_before->c_str(), 1);
    } else {
      ::unsetenv("SOLVERS_KERNEL");
    }
  }
  KernelVariable(const KernelVariable&) = delete;
  KernelVariable& operator=(const KernelVariable&) = delete;

 private:
  std::optional<std::string> env_before;
};

// The programs choose the kernel at start-up from SOLVERS_KERNEL
// (choose_kernel), and the sweeps run the one search_kernel() names. The
// kernels give the same bits, so a run's files cannot show which one ran:
// the choice itself is checked, each case from another kernel in use (where
// there are others). A kernel the processor lacks runs as the next narrower.
TEST(KernelChoice, VariableSelectsTheKernel) {
  using lsm::SearchKernel;
  const test_util::KeepKernel keep;
  const bool avx2 = lsm::household::avx2_kernel_available();
  const SearchKernel as_avx2 = avx2 ? SearchKernel::avx2 : SearchKernel::portable;
  const SearchKernel as_wide =
      lsm::household::wide_kernel_available() ? SearchKernel::wide : as_avx2;
  // Every test puts back the kernel it chose: this is the one in use from
  // the start, the widest there is.
  EXPECT_EQ(lsm::search_kernel(), as_wide);
  struct Case {
    const char* value;  // null: unset
    SearchKernel before;
    bool known;
    SearchKernel after;
  };
  const Case cases[] = {
      {"portable", SearchKernel::wide, true, SearchKernel::portable},
      {"portable", SearchKernel::portable, true, SearchKernel::portable},
      {"wide", SearchKernel::portable, true, as_wide},
      {"wide", SearchKernel::wide, true, as_wide},
      {"avx2", SearchKernel::wide, true, as_avx2},
      {"avx2", SearchKernel::portable, true, as_avx2},
      // Unset: the kernel in use (by default the best) stays.
      {nullptr, SearchKernel::portable, true, SearchKernel::portable},
      {nullptr, SearchKernel::wide, true, as_wide},
      {nullptr, SearchKernel::avx2, true, as_avx2},
      // A name it does not know changes nothing and is refused.
      {"fast", SearchKernel::portable, false, SearchKernel::portable},
      {"fast", SearchKernel::wide, false, as_wide},
      {"", SearchKernel::portable, false, SearchKernel::portable},
      {"Portable", SearchKernel::wide, false, as_wide},
      {"AVX2", SearchKernel::avx2, false, as_avx2},
  };
  for (const Case& c : cases) {
    const KernelVariable variable(c.value);
    lsm::set_search_kernel(c.before);
    const std::string what =
        std::string(c.value ? c.value : "unset") + " after " + lsm::kernel_name(c.before);
    EXPECT_EQ(lsm::choose_kernel(), c.known) << what;
    EXPECT_EQ(lsm::search_kernel(), c.after) << what;
  }
}

// A vector kernel at a grid size against the portable one.
class VectorKernel : public Oracle {};

// The expectation over next productivity of a model set up at the size, on
// the vector kernel and on the portable one: to the bit, with the same
// console notices.
TEST_P(VectorKernel, ExpectationIsThePortableSum) {
  const test_util::KeepKernel keep;
  auto m = setup_sized(nk());
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < m->hh.Val.size(); ++s) m->hh.Val.flat(s) = 50.0 * unit(rng);
  struct Point {
    double K, u;
  };
  const double K1 = m->grids.kgrid(1), Kn = m->grids.kgrid(nk());
  const double u1 = m->grids.urategrid(1), un = m->grids.urategrid(m->shape.nu);
  // Inside both grids, on grid points, at the last points, and outside
  // (the notices of the portable sum).
  const std::vector<Point> points = {{0.5 * (K1 + Kn), 0.5 * (u1 + un)},
                                     {m->grids.kgrid(std::min(4, nk())), m->grids.urategrid(2)},
                                     {Kn, un},
                                     {K1, u1},
                                     {Kn + 1.0, 0.5 * (u1 + un)},
                                     {0.5 * (K1 + Kn), u1 - 0.01}};
  const auto n = static_cast<std::size_t>(nk());
  for (const Point p : points) {
    const int iz = 3, iK = std::min(5, nk()), iu = 2;
    m->hh.KLOM(iz, iK, iu) = p.K;
    m->flows.uratep(iz, iK, iu) = p.u;
    std::vector<double> vector(n), portable(n);
    std::string vector_cons, portable_cons;
    lsm::set_search_kernel(lsm::SearchKernel::portable);
    {
      lsm::ConsoleCapture capture(portable_cons);
      lsm::expectnext(lsm::household_inputs(*m), m->hh.KLOM, m->hh.Val, iz, iK, iu,
                      portable.data());
    }
    ASSERT_EQ(lsm::set_search_kernel(kernel().kernel), kernel().kernel);
    {
      lsm::ConsoleCapture capture(vector_cons);
      lsm::expectnext(lsm::household_inputs(*m), m->hh.KLOM, m->hh.Val, iz, iK, iu, vector.data());
    }
    for (std::size_t ik = 0; ik < n; ++ik) {
      EXPECT_TRUE(same_bits(vector[ik], portable[ik]))
          << "K " << p.K << " u " << p.u << " ik " << ik << ": " << vector[ik] << " vs "
          << portable[ik];
    }
    EXPECT_EQ(vector_cons, portable_cons) << "K " << p.K << " u " << p.u;
  }
}

// The vector kernel on its own: a memo it reads is one it left, slot for
// node; a memo with a wrong log for the right argument shows that the memo
// is read at all.
TEST_P(VectorKernel, MemoIsReadLaneForLane) {
  const auto g = grid_of(nk());
  const auto n = static_cast<std::size_t>(nk());
  State s{"memo", g, std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    s.EVnext[i] = 300.0 * std::log(g[i] - 400.0);
    s.wealth[i] = g[i] * 1.004 + 2.0 + 0.3 * i;
    s.top[i] = std::min(g[n - 1] - 1e-4, s.wealth[i] - 0.5);
  }
  auto seen = std::make_unique<Memo>();
  auto kept = std::make_unique<Memo>();
  const Choices alone = alone_choices(s);
  Choices first(n), again(n), poisoned(n);
  const auto run = [&](Choices& out) {
    kernel().search_state(builtin_rule, s.wealth.data(), s.top.data(), s.kgrid.data(), nk(),
                          s.EVnext.data(), out.data(), seen.get(), kept.get());
    std::swap(seen, kept);
  };
  run(first);
  run(again);
  // Every entry the searches wrote is an argument and its log, in the slot
  // of its node.
  const int slots = lsm::household::memo_slots(nk());
  ASSERT_EQ(seen->slots, slots);
  ASSERT_EQ(seen->rows.size(), 2U * lsm::household::memo_evals * slots);
  int entries = 0;
  for (int e = 0; e < lsm::household::memo_evals; ++e)
    for (int slot = 0; slot < slots; ++slot) {
      const std::size_t at = lsm::household::memo_at(e, slot, slots);
      const double arg = seen->rows[at];
      if (std::isnan(arg)) continue;
      ++entries;
      EXPECT_LT(slot, nk()) << "an idle lane's slot";
      EXPECT_TRUE(same_bits(seen->rows[at + lsm::household::memo_log_offset], std::log(arg)))
          << "slot " << slot;
      // Node l's first evaluation is at kgrid(1), its consumption wealth - kgrid(1).
      if (e == 0 && slot < nk()) {
        EXPECT_TRUE(same_bits(arg, std::max(s.wealth[slot] - g[0], lsm::c_floor))) << slot;
      }
    }
  EXPECT_GT(entries, 30 * nk());
  expect_same_choices("first run", first, alone);
  expect_same_choices("run from its memo", again, alone);
  for (int e = 0; e < lsm::household::memo_evals; ++e)
    for (int slot = 0; slot < slots; ++slot) {
      seen->rows[lsm::household::memo_at(e, slot, slots) + lsm::household::memo_log_offset] = 0.0;
    }
  run(poisoned);
  for (std::size_t l = 0; l < n; ++l) EXPECT_NE(poisoned[l].value, alone[l].value) << l;
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorKernel,
                         ::testing::Combine(::testing::Values(wide_kernel, avx2_kernel),
                                            ::testing::Values(3, 4, 9, 11, 17, 41)),
                         sized_name);

// Sweeps take the logs of the last sweep's searches where the argument is the
// same. Whatever the memos hold (the last sweep of the same inputs, of nearby
// ones, of other wealth, of another kernel), each sweep of a model set up at
// the size must come out as solving every state afresh.
class MemoSweeps : public ::testing::TestWithParam<int> {};

TEST_P(MemoSweeps, SweepsComeOutAsStatesSolvedAfresh) {
  const int nk = GetParam();
  auto m = setup_sized(nk);
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < m->hh.Val.size(); ++s) m->hh.Val.flat(s) = 80.0 * unit(rng);
  const test_util::KeepKernel keep;
  using lsm::SearchKernel;
  struct Change {
    const char* name;
    double val_noise;   // added to the value function
    double wage_scale;  // wages scaled (new wealth: other logs)
    SearchKernel kernel;
  };
  const std::vector<Change> changes = {
      {"first", 0.0, 1.0, SearchKernel::portable},
      {"same inputs", 0.0, 1.0, SearchKernel::portable},
      {"nearby values", 1e-7, 1.0, SearchKernel::portable},
      {"other kernel, nearby values", 1e-3, 1.0, SearchKernel::wide},
      {"other wealth", 0.0, 1.001, SearchKernel::wide},
      {"wealth back", 1e-5, 1.0 / 1.001, SearchKernel::wide},
      {"values far off", 30.0, 1.0, SearchKernel::wide},
      {"to avx2", 1e-9, 1.0, SearchKernel::avx2},
      {"avx2, other wealth", 0.0, 1.001, SearchKernel::avx2},
      {"back to portable", 1e-9, 1.0 / 1.001, SearchKernel::portable},
      {"same again", 0.0, 1.0, SearchKernel::portable},
  };
  lsm::NodeArr fresh(m->shape);
  for (const Change& c : changes) {
    // A kernel this processor lacks runs as the next narrower one.
    lsm::set_search_kernel(c.kernel);
    for (int s = 0; s < m->hh.Val.size(); ++s) m->hh.Val.flat(s) += c.val_noise * unit(rng);
    for (int s = 0; s < m->wages.wage.size(); ++s) m->wages.wage.flat(s) *= c.wage_scale;
    test_util::household_step(*m);
    const lsm::NodeArr swept = m->Valnew, k_swept = m->Kdecnew, c_swept = m->Cdecnew;
    for (int iu = 1; iu <= m->shape.nu; ++iu)
      for (int iK = 1; iK <= m->shape.nK; ++iK)
        for (int iz = 1; iz <= m->shape.nz; ++iz) {
          double EVnext[lsm::max_nk];
          lsm::expectnext(lsm::household_inputs(*m), m->hh.KLOM, m->hh.Val, iz, iK, iu, EVnext);
          lsm::optimize_state(lsm::household_inputs(*m), iz, iK, iu, EVnext, fresh, m->Kdecnew,
                              m->Cdecnew);
        }
    ASSERT_EQ(first_differ(swept, fresh), -1) << c.name << " value";
    ASSERT_EQ(first_differ(k_swept, m->Kdecnew), -1) << c.name << " choice";
    ASSERT_EQ(first_differ(c_swept, m->Cdecnew), -1) << c.name << " consumption";
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, MemoSweeps, ::testing::Values(4, 11, 17, 30));

// The sweeps keep a memo per state where the memos of all states fit the
// budget: every size of the built-in grids of the other dimensions, and none
// of the largest grids.
TEST(LogMemo, MemosFitTheBudget) {
  using lsm::household::memo_fits;
  EXPECT_EQ(lsm::household::memo_bytes(11), 48U * 2 * 16 * sizeof(double));
  for (const int nk : kernel_sizes) {
    EXPECT_TRUE(memo_fits(nk, 15LL * nk * 5)) << nk;
  }
  EXPECT_FALSE(memo_fits(lsm::max_nk, 1LL * lsm::max_nz * lsm::max_nk * lsm::max_nu));
}

// Household sweeps of a model set up at a size, run by a team of more
// threads than there are processors,
// so that threads are taken off their processors in the middle of states and
// copies of states are made, committed or thrown away, and memos change hands:
// every sweep must come out as the serial sweep does, to the bit.
class TeamSweeps : public ::testing::TestWithParam<int> {};

TEST_P(TeamSweeps, ComeOutAsSerialSweeps) {
  auto m = setup_sized(GetParam());
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < m->hh.Val.size(); ++s) m->hh.Val.flat(s) = 80.0 * unit(rng);
  const lsm::NodeArr start = m->hh.Val;
  constexpr int sweeps = 60;
  // From start, each sweep from the last one's values (as the solve does),
  // keeping every sweep's values and choices.
  const auto run = [&](std::vector<lsm::NodeArr>& out) {
    m->hh.Val = start;
    for (int i = 0; i < sweeps; ++i) {
      test_util::household_step(*m);
      out.push_back(m->Valnew);
      out.push_back(m->Kdecnew);
      m->hh.Val = m->Valnew;
    }
  };
  std::vector<lsm::NodeArr> serial;
  run(serial);
  const test_util::TeamSize team_size(
      std::min(3 * static_cast<int>(std::thread::hardware_concurrency()) + 2, 48));
  // A fault that lets a late copy spoil a memo shows only now and then.
  for (int round = 0; round < 3; ++round) {
    std::vector<lsm::NodeArr> team;
    lsm::run_team(m->shape, [&] { run(team); });
    ASSERT_EQ(team.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
      ASSERT_EQ(first_differ(team[i], serial[i]), -1)
          << "round " << round << " sweep " << i / 2 << (i % 2 ? " choice" : " value");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LogMemo, TeamSweeps, ::testing::Values(11, 17));

// Whole solves of the household problem by teams of several sizes, one after
// another so that the team's threads come and go, against the serial solve:
// every array the solve leaves, its change measures, its sweep count and its
// console lines, to the bit. The solve starts near its solution, so that it
// takes a few hundred sweeps.
TEST(LogMemo, TeamSolvesComeOutAsTheSerialSolve) {
  const auto start = test_util::near_household_solution(9);
  const auto solve = [&](test_util::SolverState& into, std::string& console) {
    into = *start;
    const lsm::ConsoleCapture capture(console);
    return test_util::solvehousehold(into);
  };
  const auto serial = std::make_unique<test_util::SolverState>(start->shape);
  std::string serial_console;
  const lsm::HouseholdResult serial_result = solve(*serial, serial_console);
  ASSERT_GT(serial_result.loop.iterations, 20);
  const int many = std::min(3 * static_cast<int>(std::thread::hardware_concurrency()) + 2, 48);
  const auto team = std::make_unique<test_util::SolverState>(start->shape);
  for (const int threads : {2, many, 3, 2}) {
    const test_util::TeamSize size(threads);
    std::string console;
    lsm::HouseholdResult result;
    lsm::run_team(start->shape, [&] { result = solve(*team, console); });
    const std::string where = std::to_string(threads) + " threads";
    EXPECT_EQ(console, serial_console) << where;
    EXPECT_EQ(result.loop.iterations, serial_result.loop.iterations) << where;
    EXPECT_EQ(result.loop.converged, serial_result.loop.converged) << where;
    EXPECT_TRUE(same_bits(result.errV, serial_result.errV)) << where;
    EXPECT_TRUE(same_bits(result.errC, serial_result.errC)) << where;
    EXPECT_TRUE(same_bits(result.errK, serial_result.errK)) << where;
    const std::pair<const lsm::NodeArr*, const lsm::NodeArr*> nodes[] = {
        {&team->hh.Val, &serial->hh.Val},   {&team->Valnew, &serial->Valnew},
        {&team->hh.Kdec, &serial->hh.Kdec}, {&team->Kdecnew, &serial->Kdecnew},
        {&team->hh.Cdec, &serial->hh.Cdec}, {&team->Cdecnew, &serial->Cdecnew}};
    for (const auto& [a, b] : nodes) ASSERT_EQ(first_differ(*a, *b), -1) << where;
    const std::pair<const lsm::StateArr*, const lsm::StateArr*> states[] = {
        {&team->hh.KLOM, &serial->hh.KLOM}, {&team->hh.CLOM, &serial->hh.CLOM}};
    for (const auto& [a, b] : states) ASSERT_EQ(first_differ(*a, *b), -1) << where;
  }
}

}  // namespace
