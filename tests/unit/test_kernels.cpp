// The household's search kernels: each kernel (the portable one, the wide one
// where the processor has 512-bit registers, and goldenmax node by node)
// against a plain golden-section maximiser, bit for bit, on awkward, random
// and model states; the wide kernel against the portable one, with the same
// console notices; the expectation over next productivity of both kernels;
// SOLVERS_KERNEL choosing the kernel; the log memos of the sweeps.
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

// The kernels are compared on states of the nodes the wide kernel is made for.
constexpr int nk = lsm::household::widen_k;

using test_util::first_differ;
using test_util::same_bits;

// Selects a kernel for one test and restores the one in use afterwards.
class Kernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lsm::household::wide_kernel_available()) GTEST_SKIP() << "no 512-bit registers here";
  }
  test_util::KeepKernel keep;
};

struct State {
  const char* name;
  std::array<double, nk> kgrid;
  std::array<double, nk> EVnext;
  std::array<double, nk> wealth;
  std::array<double, nk> top;
};

using Choices = std::array<lsm::Choice, nk>;

// Each node of a state searched alone, on the portable kernel.
Choices alone_choices(const State& s) {
  Choices alone{};
  for (int l = 0; l < nk; ++l) {
    alone[l] =
        lsm::goldenmax({s.wealth[l], s.top[l], s.kgrid.data(), nk, s.EVnext.data(), builtin_rule});
  }
  return alone;
}

void expect_same_choices(const std::string& what, const Choices& got, const Choices& want) {
  for (int l = 0; l < nk; ++l) {
    EXPECT_TRUE(same_bits(got[l].kp, want[l].kp))
        << what << " node " << l << ": " << got[l].kp << " vs " << want[l].kp;
    EXPECT_TRUE(same_bits(got[l].value, want[l].value))
        << what << " node " << l << ": " << got[l].value << " vs " << want[l].value;
  }
}

// Runs the wide kernel on a state and each node alone on the portable one.
void expect_same_as_alone(const State& s) {
  std::string wide_cons, alone_cons;
  Choices wide{}, alone{};
  {
    lsm::ConsoleCapture capture(wide_cons);
    lsm::household::golden_wide(builtin_rule, s.wealth.data(), s.top.data(), s.kgrid.data(), nk,
                                s.EVnext.data(), wide.data());
  }
  {
    lsm::ConsoleCapture capture(alone_cons);
    alone = alone_choices(s);
  }
  expect_same_choices(s.name, wide, alone);
  EXPECT_EQ(wide_cons, alone_cons) << s.name;
}

std::array<double, nk> model_grid() {
  const auto m = test_util::setup_state(lsm::Variant::rigid);
  std::array<double, nk> g{};
  for (int i = 0; i < nk; ++i) g[i] = m->kgrid(i + 1);
  return g;
}

// States at which a fault in a kernel shows: the ends of the bracket, ties,
// flat and non-concave objectives, values that are not numbers or infinite.
std::vector<State> awkward_states() {
  const auto g = model_grid();
  const double g0 = g[0], gn = g[nk - 1] - 1e-4;
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  auto fill = [](double v) {
    std::array<double, nk> a{};
    a.fill(v);
    return a;
  };
  auto along = [&](auto f) {
    std::array<double, nk> a{};
    for (int i = 0; i < nk; ++i) a[i] = f(i);
    return a;
  };
  const auto wealth = along([&](int i) { return g[i] * 1.004 + 2.0; });
  const auto concave = along([&](int i) { return 300.0 * std::log(g[i] - 400.0); });
  const auto tops = along([&](int i) { return std::min(gn, g0 + 40.0 * (i + 1)); });
  // No wealth: every choice is valued at the consumption floor, so only the
  // continuation values count.
  const auto floored = along([&](int i) { return g0 - 1.0 - i; });
  return {
      {"concave", g, concave, wealth, tops},
      {"zero value", g, fill(0.0), wealth, tops},
      {"falling value", g, along([&](int i) { return -5.0 * i; }), wealth, tops},
      // Highest at both ends of kgrid: the objective is lowest in the middle.
      {"valley", g, along([](int i) { return 40.0 * (i - 5) * (i - 5); }), fill(g[nk - 1] * 2),
       fill(gn)},
      // The same with the two ends of equal value (zero, exactly, wherever
      // the top lies in the upper flat part): the lower end is taken.
      {"valley, ends tied", g, along([](int i) { return i >= 3 && i <= 7 ? -100.0 : 0.0; }),
       floored, along([&](int i) { return g[8] + (gn - g[8]) * i / (nk - 1); })},
      {"symmetric", g, along([](int i) { return -std::abs(i - 5.0); }), fill(1e12), fill(gn)},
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
      {"infinite value", g, along([&](int i) { return i == 6 ? inf : concave[i]; }), wealth, tops},
      {"value not a number", g, along([&](int i) { return i == 3 ? nan : concave[i]; }), wealth,
       tops},
      {"no value a number", g, fill(nan), wealth, tops},
      {"even grid", along([](int i) { return 1.0 * i; }), along([](int i) { return 0.25 * i; }),
       fill(10.0), fill(10.0)},
  };
}

// A state with a smooth increasing value and wealth near own capital, and one
// with a rough value (many local maxima) and wealth from below the grid (no
// consumption anywhere) to beyond it.
State smooth_state(std::mt19937_64& rng, const std::array<double, nk>& g) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  State s{"random smooth", g, {}, {}, {}};
  const double scale = 10.0 + 500.0 * unit(rng);
  const double bend = 0.1 + 0.9 * unit(rng);
  for (int i = 0; i < nk; ++i) {
    s.EVnext[i] =
        scale * std::pow((g[i] - g[0]) / (g[nk - 1] - g[0]) + 0.01, bend) + 0.5 * (unit(rng) - 0.5);
    s.wealth[i] = g[i] * (1.0 + 0.01 * unit(rng)) + 3.0 * unit(rng);
    s.top[i] = std::min(g[nk - 1] - 1e-4, std::max(g[0], s.wealth[i] - 1.0 * unit(rng)));
  }
  return s;
}

State rough_state(std::mt19937_64& rng, const std::array<double, nk>& g) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  State s{"random rough", g, {}, {}, {}};
  const double scale = std::pow(10.0, 3.0 * unit(rng) - 1.0);
  for (int i = 0; i < nk; ++i) {
    s.EVnext[i] = scale * (unit(rng) - 0.5);
    s.wealth[i] = g[0] - 5.0 + (g[nk - 1] - g[0] + 10.0) * unit(rng);
    s.top[i] = g[0] + (g[nk - 1] - g[0]) * unit(rng);
  }
  return s;
}

TEST_F(Kernels, AwkwardStatesComeOutAsEachNodeAlone) {
  for (const State& s : awkward_states()) expect_same_as_alone(s);
}

TEST_F(Kernels, RandomStatesComeOutAsEachNodeAlone) {
  const auto g = model_grid();
  std::mt19937_64 rng(20261221);
  for (int trial = 0; trial < 300; ++trial) {
    expect_same_as_alone(smooth_state(rng, g));
    if (HasFailure()) break;
  }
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
  return u + beta * lsm::lininterp1(k, {s.kgrid.data(), nk, 1}, {s.EVnext.data(), nk, 1});
}

// A search kernel over the nodes of one state (see golden_portable); returns
// the number of objective evaluations, -1 if it does not tell.
using StateKernel = long long (*)(const lsm::SearchRule& rule, const double* wealth,
                                  const double* top, const double* kgrid, int n,
                                  const double* EVnext, lsm::Choice* out,
                                  const lsm::household::LogMemo* seen,
                                  lsm::household::LogMemo* kept);

// goldenmax on each node in turn.
long long each_alone(const lsm::SearchRule& rule, const double* wealth, const double* top,
                     const double* kgrid, int n, const double* EVnext, lsm::Choice* out,
                     const lsm::household::LogMemo*, lsm::household::LogMemo*) {
  for (int l = 0; l < n; ++l) out[l] = lsm::goldenmax({wealth[l], top[l], kgrid, n, EVnext, rule});
  return -1;
}

struct KernelCase {
  const char* name;
  StateKernel search_state;
  bool wide;  // needs the 512-bit registers
};

void PrintTo(const KernelCase& k, std::ostream* os) { *os << k.name; }

class Oracle : public ::testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    if (GetParam().wide && !lsm::household::wide_kernel_available()) {
      GTEST_SKIP() << "no 512-bit registers here";
    }
  }

  // Each node of s searched by the plain maximiser with the model's bracket
  // [kgrid(1), top] and tolerance 1e-6, against the kernel: without a memo,
  // into a fresh memo, and from the memo it left. The choices and values to
  // the bit, the number of evaluations, and the console notices of points
  // outside kgrid.
  void expect_as_oracle(const State& s) {
    const KernelCase& kernel = GetParam();
    Choices want{};
    long long want_evals = 0;
    std::string want_cons;
    {
      lsm::ConsoleCapture capture(want_cons);
      for (int l = 0; l < nk; ++l) {
        const auto f = [&](double x) { return node_value(x, s.wealth[l], s); };
        const oracle::Maximum m = oracle::golden_maximum(f, s.kgrid[0], s.top[l], 1e-6);
        want[l] = {m.x, m.fx};
        want_evals += m.evaluations;
      }
    }
    auto seen = std::make_unique<lsm::household::LogMemo>();
    auto kept = std::make_unique<lsm::household::LogMemo>();
    lsm::household::clear_memo(*seen);
    lsm::household::clear_memo(*kept);
    for (const char* pass : {"without a memo", "into a memo", "from its memo"}) {
      const bool memo = pass[0] != 'w';
      Choices got{};
      long long evals = 0;
      std::string cons;
      {
        lsm::ConsoleCapture capture(cons);
        evals = kernel.search_state(builtin_rule, s.wealth.data(), s.top.data(), s.kgrid.data(), nk,
                                    s.EVnext.data(), got.data(), memo ? seen.get() : nullptr,
                                    memo ? kept.get() : nullptr);
      }
      if (memo) std::swap(seen, kept);
      const std::string what = std::string(s.name) + ", " + kernel.name + " " + pass;
      expect_same_choices(what, got, want);
      if (evals >= 0) {
        EXPECT_EQ(evals, want_evals) << what;
      }
      EXPECT_EQ(cons, want_cons) << what;
    }
  }
};

TEST_P(Oracle, AwkwardStates) {
  for (const State& s : awkward_states()) expect_as_oracle(s);
}

TEST_P(Oracle, RandomStates) {
  const auto g = model_grid();
  std::mt19937_64 rng(31);
  for (int trial = 0; trial < 200 && !HasFailure(); ++trial) {
    expect_as_oracle(smooth_state(rng, g));
    expect_as_oracle(rough_state(rng, g));
  }
}

// Every aggregate state of the model after its set-up, from a random value
// function: the model's wealth, brackets and expected values.
TEST_P(Oracle, ModelStates) {
  auto m = test_util::setup_state(lsm::Variant::rigid);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < m->Val.size(); ++s) m->Val.flat(s) = 80.0 * unit(rng);
  State s{"model", model_grid(), {}, {}, {}};
  for (int iu = 1; iu <= m->shape.nu && !HasFailure(); ++iu)
    for (int iK = 1; iK <= m->shape.nK; ++iK)
      for (int iz = 1; iz <= m->shape.nz; ++iz) {
        lsm::expectnext(lsm::household_inputs(*m), m->KLOM, m->Val, iz, iK, iu, s.EVnext.data());
        for (int ik = 1; ik <= nk; ++ik) {
          const lsm::HouseholdNode node =
              lsm::make_node(lsm::household_inputs(*m), ik, iz, iK, iu, s.EVnext.data());
          s.wealth[ik - 1] = node.wealth;
          s.top[ik - 1] = node.top;
        }
        expect_as_oracle(s);
      }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Oracle,
                         ::testing::Values(KernelCase{"portable", lsm::household::golden_portable,
                                                      false},
                                           KernelCase{"wide", lsm::household::golden_wide, true},
                                           KernelCase{"goldenmax", each_alone, false}),
                         [](const auto& info) { return std::string(info.param.name); });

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
// (choose_kernel), and the sweeps run the one search_kernel() names. Both
// kernels give the same bits, so a run's files cannot show which one ran:
// the choice itself is checked, each case from the other kernel in use (where
// there are two).
TEST(KernelChoice, VariableSelectsTheKernel) {
  using lsm::SearchKernel;
  const test_util::KeepKernel keep;
  const SearchKernel best =
      lsm::household::wide_kernel_available() ? SearchKernel::wide : SearchKernel::portable;
  // Every test puts back the kernel it chose: this is the one in use from the start.
  EXPECT_EQ(lsm::search_kernel(), best);
  struct Case {
    const char* value;  // null: unset
    SearchKernel before;
    bool known;
    SearchKernel after;
  };
  const Case cases[] = {
      {"portable", SearchKernel::wide, true, SearchKernel::portable},
      {"portable", SearchKernel::portable, true, SearchKernel::portable},
      {"wide", SearchKernel::portable, true, best},
      {"wide", SearchKernel::wide, true, best},
      // Unset: the kernel in use (by default the best) stays.
      {nullptr, SearchKernel::portable, true, SearchKernel::portable},
      {nullptr, SearchKernel::wide, true, best},
      // A name it does not know changes nothing and is refused.
      {"fast", SearchKernel::portable, false, SearchKernel::portable},
      {"fast", SearchKernel::wide, false, best},
      {"", SearchKernel::portable, false, SearchKernel::portable},
      {"Portable", SearchKernel::wide, false, best},
  };
  for (const Case& c : cases) {
    const KernelVariable variable(c.value);
    lsm::set_search_kernel(c.before);
    const std::string what = std::string(c.value ? c.value : "unset") +
                             (c.before == SearchKernel::wide ? " after wide" : " after portable");
    EXPECT_EQ(lsm::choose_kernel(), c.known) << what;
    EXPECT_EQ(lsm::search_kernel(), c.after) << what;
  }
}

TEST_F(Kernels, ExpectationIsThePortableSum) {
  auto m = test_util::setup_state(lsm::Variant::rigid);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < m->Val.size(); ++s) m->Val.flat(s) = 50.0 * unit(rng);
  struct Point {
    double K, u;
  };
  const double K1 = m->kgrid(1), Kn = m->kgrid(nk);
  const double u1 = m->urategrid(1), un = m->urategrid(m->shape.nu);
  // Inside both grids, on grid points, at the last points, and outside
  // (the notices of the portable sum).
  const std::vector<Point> points = {
      {0.5 * (K1 + Kn), 0.5 * (u1 + un)}, {m->kgrid(4), m->urategrid(2)}, {Kn, un}, {K1, u1},
      {Kn + 1.0, 0.5 * (u1 + un)},        {0.5 * (K1 + Kn), u1 - 0.01}};
  for (const Point p : points) {
    const int iz = 3, iK = 5, iu = 2;
    m->KLOM(iz, iK, iu) = p.K;
    m->uratep(iz, iK, iu) = p.u;
    std::array<double, nk> wide{}, portable{};
    std::string wide_cons, portable_cons;
    lsm::set_search_kernel(lsm::SearchKernel::portable);
    {
      lsm::ConsoleCapture capture(portable_cons);
      lsm::expectnext(lsm::household_inputs(*m), m->KLOM, m->Val, iz, iK, iu, portable.data());
    }
    ASSERT_EQ(lsm::set_search_kernel(lsm::SearchKernel::wide), lsm::SearchKernel::wide);
    {
      lsm::ConsoleCapture capture(wide_cons);
      lsm::expectnext(lsm::household_inputs(*m), m->KLOM, m->Val, iz, iK, iu, wide.data());
    }
    for (int ik = 0; ik < nk; ++ik) {
      EXPECT_TRUE(same_bits(wide[ik], portable[ik])) << "K " << p.K << " u " << p.u << " ik " << ik
                                                     << ": " << wide[ik] << " vs " << portable[ik];
    }
    EXPECT_EQ(wide_cons, portable_cons) << "K " << p.K << " u " << p.u;
  }
}

// Sweeps take the logs of the last sweep's searches where the argument is the
// same. Whatever the memos hold (the last sweep of the same inputs, of nearby
// ones, of other wealth, of the other kernel), each sweep must come out as
// solving every state afresh.
TEST(LogMemo, SweepsComeOutAsStatesSolvedAfresh) {
  auto m = test_util::setup_state(lsm::Variant::rigid);
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < m->Val.size(); ++s) m->Val.flat(s) = 80.0 * unit(rng);
  const bool wide = lsm::household::wide_kernel_available();
  const test_util::KeepKernel keep;
  struct Change {
    const char* name;
    double val_noise;   // added to the value function
    double wage_scale;  // wages scaled (new wealth: other logs)
    lsm::SearchKernel kernel;
  };
  const std::vector<Change> changes = {
      {"first", 0.0, 1.0, lsm::SearchKernel::portable},
      {"same inputs", 0.0, 1.0, lsm::SearchKernel::portable},
      {"nearby values", 1e-7, 1.0, lsm::SearchKernel::portable},
      {"other kernel, nearby values", 1e-3, 1.0, lsm::SearchKernel::wide},
      {"other wealth", 0.0, 1.001, lsm::SearchKernel::wide},
      {"wealth back", 1e-5, 1.0 / 1.001, lsm::SearchKernel::wide},
      {"values far off", 30.0, 1.0, lsm::SearchKernel::wide},
      {"back to portable", 1e-9, 1.0, lsm::SearchKernel::portable},
      {"same again", 0.0, 1.0, lsm::SearchKernel::portable},
  };
  lsm::NodeArr fresh(m->shape);
  for (const Change& c : changes) {
    if (c.kernel == lsm::SearchKernel::wide && !wide) continue;
    lsm::set_search_kernel(c.kernel);
    for (int s = 0; s < m->Val.size(); ++s) m->Val.flat(s) += c.val_noise * unit(rng);
    for (int s = 0; s < m->wage.size(); ++s) m->wage.flat(s) *= c.wage_scale;
    test_util::household_step(*m);
    const lsm::NodeArr swept = m->Valnew, k_swept = m->Kdecnew, c_swept = m->Cdecnew;
    for (int iu = 1; iu <= m->shape.nu; ++iu)
      for (int iK = 1; iK <= m->shape.nK; ++iK)
        for (int iz = 1; iz <= m->shape.nz; ++iz) {
          double EVnext[nk];
          lsm::expectnext(lsm::household_inputs(*m), m->KLOM, m->Val, iz, iK, iu, EVnext);
          lsm::optimize_state(lsm::household_inputs(*m), iz, iK, iu, EVnext, fresh, m->Kdecnew,
                              m->Cdecnew);
        }
    ASSERT_EQ(first_differ(swept, fresh), -1) << c.name << " value";
    ASSERT_EQ(first_differ(k_swept, m->Kdecnew), -1) << c.name << " choice";
    ASSERT_EQ(first_differ(c_swept, m->Cdecnew), -1) << c.name << " consumption";
  }
}

// The wide kernel on its own: a memo it reads is one it or the portable kernel
// left, lane for lane; a memo with a wrong log for the right argument shows
// that the memo is read at all.
TEST_F(Kernels, MemoIsReadLaneForLane) {
  const auto g = model_grid();
  State s{"memo", g, {}, {}, {}};
  for (int i = 0; i < nk; ++i) {
    s.EVnext[i] = 300.0 * std::log(g[i] - 400.0);
    s.wealth[i] = g[i] * 1.004 + 2.0 + 0.3 * i;
    s.top[i] = std::min(g[nk - 1] - 1e-4, s.wealth[i] - 0.5);
  }
  auto seen = std::make_unique<lsm::household::LogMemo>();
  auto kept = std::make_unique<lsm::household::LogMemo>();
  lsm::household::clear_memo(*seen);
  lsm::household::clear_memo(*kept);
  const Choices alone = alone_choices(s);
  Choices first{}, again{}, poisoned{};
  const auto run = [&](Choices& out) {
    lsm::household::golden_wide(builtin_rule, s.wealth.data(), s.top.data(), s.kgrid.data(), nk,
                                s.EVnext.data(), out.data(), seen.get(), kept.get());
    std::swap(seen, kept);
  };
  run(first);
  run(again);
  // Every entry the searches wrote is an argument and its log.
  int entries = 0;
  for (const auto& e : seen->eval)
    for (int slot = 0; slot < lsm::household::memo_slots; ++slot) {
      if (std::isnan(e.arg[slot])) continue;
      ++entries;
      EXPECT_TRUE(same_bits(e.log[slot], std::log(e.arg[slot]))) << "slot " << slot;
    }
  EXPECT_GT(entries, 30 * nk);
  expect_same_choices("first run", first, alone);
  expect_same_choices("run from its memo", again, alone);
  for (auto& e : seen->eval)
    for (double& v : e.log) v = 0.0;
  run(poisoned);
  for (int l = 0; l < nk; ++l) EXPECT_NE(poisoned[l].value, alone[l].value) << l;
}

// Household sweeps run by a team of more threads than there are processors,
// so that threads are taken off their processors in the middle of states and
// copies of states are made, committed or thrown away, and memos change hands:
// every sweep must come out as the serial sweep does, to the bit.
TEST(LogMemo, TeamSweepsComeOutAsSerialSweeps) {
  auto m = test_util::setup_state(lsm::Variant::rigid);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < m->Val.size(); ++s) m->Val.flat(s) = 80.0 * unit(rng);
  const lsm::NodeArr start = m->Val;
  constexpr int sweeps = 60;
  // From start, each sweep from the last one's values (as the solve does),
  // keeping every sweep's values and choices.
  const auto run = [&](std::vector<lsm::NodeArr>& out) {
    m->Val = start;
    for (int i = 0; i < sweeps; ++i) {
      test_util::household_step(*m);
      out.push_back(m->Valnew);
      out.push_back(m->Kdecnew);
      m->Val = m->Valnew;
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
        {&team->Val, &serial->Val},   {&team->Valnew, &serial->Valnew},
        {&team->Kdec, &serial->Kdec}, {&team->Kdecnew, &serial->Kdecnew},
        {&team->Cdec, &serial->Cdec}, {&team->Cdecnew, &serial->Cdecnew}};
    for (const auto& [a, b] : nodes) ASSERT_EQ(first_differ(*a, *b), -1) << where;
    const std::pair<const lsm::StateArr*, const lsm::StateArr*> states[] = {
        {&team->KLOM, &serial->KLOM}, {&team->CLOM, &serial->CLOM}};
    for (const auto& [a, b] : states) ASSERT_EQ(first_differ(*a, *b), -1) << where;
  }
}

}  // namespace
