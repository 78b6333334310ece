// Sweeps run by a team: console lines come out in the order of a serial
// sweep, pauses included; every thread computes in the caller's
// floating-point mode; a thread held up in a state does not hold up the sweep,
// and each state is committed exactly once; a failure leaves the team only
// once no copy of a state's work is in flight; all of this also for a team with
// more threads than processors, which sleeps rather than spins. The default
// thread count follows the processors the process may use (its affinity mask
// and a CPU quota of its control groups).
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/numerics/interp.hpp"
#include "model/output/console.hpp"
#include "model/solvers/interp_notice.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/team.hpp"
#include "onprocessors.hpp"
#include "workdir.hpp"

namespace {

// The tests sweep models of the built-in sizes.
// The sweeps run over the aggregate states of the built-in grid sizes.
constexpr lsm::Shape shape = lsm::make_shape(11, 5, 7);
constexpr int nK = shape.nK;
constexpr int nu = shape.nu;
constexpr int nz = shape.nz;
constexpr int n_states = 385;
static_assert(shape.states() == n_states);
int state_index(int iz, int iK, int iu) { return (iz - 1) + nz * ((iK - 1) + nK * (iu - 1)); }

using namespace lsm;

// A sweep made of two plain functions, with the data they store into.
struct TestResult {
  double scalar;
};
struct FnSweep {
  using Result = TestResult;
  void (*compute_fn)(const FnSweep& task, int iz, int iK, int iu, TestResult& r);
  void (*commit_fn)(const FnSweep& task, int iz, int iK, int iu, TestResult& r);
  double* data;
  int grain_size;

  int grain() const { return grain_size; }
  void compute(const AggregateState& at, TestResult& r) const {
    compute_fn(*this, at.iz, at.iK, at.iu, r);
  }
  void commit(const AggregateState& at, TestResult& r) const {
    commit_fn(*this, at.iz, at.iK, at.iu, r);
  }
};

// Console output of one state: a line for some states, an out-of-range
// one-dimensional interpolation (a notice and a pause) for others.
void state_work(int iz, int iK, int iu) {
  const long s = (iz - 1) + nz * (iK - 1) + nz * nK * (iu - 1);
  if (s % 37 == 0) console_line("state ", s);
  if (s % 91 == 0) {
    const double g[] = {0.0, 1.0};
    lininterp1(2.0, {g, 2, 1}, {g, 2, 1});
  }
}

void console_compute(const FnSweep&, int iz, int iK, int iu, TestResult&) {
  state_work(iz, iK, iu);
}
void no_commit(const FnSweep&, int, int, int, TestResult&) {}

// Runs sweeps with a team of the given number of threads.
void with_team(int threads, const std::function<void()>& body) {
  const test_util::TeamSize team(threads);
  run_team(shape, body);
}

using test_util::allowed_processors;
using test_util::OnProcessors;

std::string sweep_console(int threads, int grain) {
  std::string out;
  {
    ConsoleCapture capture(out);
    with_team(threads, [grain] {
      for (int sweep = 0; sweep < 3; ++sweep) {
        run_sweep(shape, FnSweep{console_compute, no_commit, nullptr, grain});
      }
    });
  }
  return out;
}

TEST(ParallelSweep, ConsoleOrderIsTheSerialOrderForEveryThreadCount) {
  std::string serial;
  {
    ConsoleCapture capture(serial);
    for (int sweep = 0; sweep < 3; ++sweep)
      for (int iu = 1; iu <= nu; ++iu)
        for (int iK = 1; iK <= nK; ++iK)
          for (int iz = 1; iz <= nz; ++iz) state_work(iz, iK, iu);
  }
  ASSERT_NE(serial.find("state 370\n"), std::string::npos);
  ASSERT_NE(serial.find("out of bound in lininterp1\n"), std::string::npos);
  // On every processor the process has, and on one alone (every team is
  // then larger than its processors).
  for (const int processors : {0, 1}) {
    const OnProcessors on(processors);
    ASSERT_TRUE(on.ok());
    for (const int threads : {1, 2, 3, 8, 16}) {
      for (const int grain : {1, 8, 400}) {
        EXPECT_EQ(sweep_console(threads, grain), serial)
            << threads << " threads, grain " << grain << ", processors " << processors;
      }
    }
  }
}

TEST(ParallelSweep, ReplayedPausePromptsInPlace) {
  // Replayed outside any capture, the lines reach standard output with the
  // prompt at the place of the pause; standard input is empty, so it goes on.
  std::string captured;
  {
    ConsoleCapture capture(captured);
    state_work(1, 1, 1);  // state 0: a line, a notice and a pause
  }
  testing::internal::CaptureStdout();
  console_replay(captured);
  console_flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "state 0\nout of bound in lininterp1\nPress Enter to continue\n");
}

void throw_at_300(const FnSweep&, int iz, int iK, int iu, TestResult&) {
  if (state_index(iz, iK, iu) == 300) throw std::runtime_error("state 300");
}

// State 300's commit, when a worker makes it, waits until the calling thread
// is past its own first state and then a while longer (long enough for a
// caller with nothing left to compute to be asleep), and throws.
std::atomic<bool> committing_300{false};

void wait_for_worker_at_300(const FnSweep&, int iz, int iK, int iu, TestResult&) {
  if (omp_get_thread_num() == 0 && state_index(iz, iK, iu) == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!committing_300 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}
void throw_in_commit_at_300(const FnSweep&, int iz, int iK, int iu, TestResult&) {
  if (state_index(iz, iK, iu) != 300) return;
  if (omp_get_thread_num() != 0) {
    committing_300 = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("commit 300");
}

TEST(ParallelSweep, AFailureInAStateReachesTheCaller) {
  // Whichever thread meets it, the failure ends the sweep and comes out of
  // the team on the calling thread; nothing hangs: not in a team of more
  // threads than processors either, whose caller sleeps once nothing is left
  // for it to compute, and is woken by the failure of a commit.
  struct Case {
    int threads;
    int processors;  // 0: all the process has
    FnSweep task;
    const char* what;
  };
  const Case cases[] = {
      {1, 0, FnSweep{throw_at_300, no_commit, nullptr, 1}, "state 300"},
      {4, 0, FnSweep{throw_at_300, no_commit, nullptr, 1}, "state 300"},
      {4, 1, FnSweep{throw_at_300, no_commit, nullptr, 1}, "state 300"},
      {4, 0, FnSweep{wait_for_worker_at_300, throw_in_commit_at_300, nullptr, 1}, "commit 300"},
      {4, 1, FnSweep{wait_for_worker_at_300, throw_in_commit_at_300, nullptr, 1}, "commit 300"},
  };
  for (const Case& c : cases) {
    const OnProcessors on(c.processors);
    ASSERT_TRUE(on.ok());
    committing_300 = false;
    std::string what;
    try {
      with_team(c.threads, [&] { run_sweep(shape, c.task); });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, c.what) << c.threads << " threads, processors " << c.processors;
  }
}

void record_mode(const FnSweep&, int, int, int, TestResult& r) {
  r.scalar = static_cast<double>(_mm_getcsr() & 0x8040u);
}
void store_mode(const FnSweep& task, int iz, int iK, int iu, TestResult& r) {
  task.data[state_index(iz, iK, iu)] = r.scalar;
}

TEST(ParallelSweep, EveryThreadComputesInTheCallersFloatingPointMode) {
  const unsigned int saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040u);  // flush to zero, denormals are zero
  std::vector<double> seen(static_cast<std::size_t>(n_states));
  with_team(4, [&] {
    for (int sweep = 0; sweep < 20; ++sweep) {
      run_sweep(shape, FnSweep{record_mode, store_mode, seen.data(), 3});
    }
  });
  _mm_setcsr(saved);
  for (const double mode : seen) EXPECT_EQ(mode, static_cast<double>(0x8040u));
}

// The first state a worker computes is held up until the test lets it go;
// the calling thread, which is needed to end the sweep in any case, waits in
// its first state until that has happened, so that it cannot take them all.
std::atomic<int> held_state{-1};
std::atomic<bool> let_go{false};
std::atomic<bool> timed_out{false};
std::atomic<bool> held_finished{false};
std::array<std::atomic<int>, n_states> commits{};

template <typename P>
void wait_for(P&& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      timed_out = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void hold_compute(const FnSweep&, int iz, int iK, int iu, TestResult& r) {
  const int s = state_index(iz, iK, iu);
  if (omp_get_thread_num() == 0) {
    wait_for([] { return held_state.load() >= 0; });
  } else {
    int none = -1;
    if (held_state.compare_exchange_strong(none, s)) {
      wait_for([] { return let_go.load(); });
      held_finished = true;
    }
  }
  if (s % 50 == 0) console_line("state ", static_cast<long>(s));
  r.scalar = 2.0 * s;
}
void count_commit(const FnSweep& task, int iz, int iK, int iu, TestResult& r) {
  const int s = state_index(iz, iK, iu);
  ++commits[static_cast<std::size_t>(s)];
  task.data[s] = r.scalar;
}

// Six sweeps of a team of 4 threads whose first sweep has a state held up.
void held_up_sweeps() {
  std::vector<double> out(static_cast<std::size_t>(n_states));
  std::string console;
  bool released_before_end = false;
  bool settled_after_held = false;
  {
    ConsoleCapture capture(console);
    with_team(4, [&] {
      run_sweep(shape, FnSweep{hold_compute, count_commit, out.data(), 1});
      // The sweep is over while the first copy of the held state still waits.
      released_before_end = !timed_out.load();
      // settle waits for the late copy, let go a while later.
      std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        let_go = true;
      });
      settle();
      settled_after_held = held_finished.load();
      release.join();
      // Later sweeps are not disturbed by the late copy finishing.
      for (int sweep = 0; sweep < 5; ++sweep) {
        run_sweep(shape, FnSweep{hold_compute, count_commit, out.data(), 1});
      }
    });
  }
  EXPECT_GE(held_state.load(), 0);
  EXPECT_TRUE(released_before_end);
  EXPECT_TRUE(settled_after_held);
  EXPECT_FALSE(timed_out.load());
  for (int s = 0; s < n_states; ++s) {
    EXPECT_EQ(commits[static_cast<std::size_t>(s)].load(), 6) << "state " << s;
    EXPECT_EQ(out[static_cast<std::size_t>(s)], 2.0 * s);
  }
  std::string expect;
  for (int sweep = 0; sweep < 6; ++sweep)
    for (int s = 0; s < n_states; s += 50) expect += "state " + std::to_string(s) + "\n";
  EXPECT_EQ(console, expect);
}

TEST(ParallelSweep, AHeldUpThreadDoesNotHoldUpTheSweep) {
  // On every processor the process has, and on one alone.
  for (const int processors : {0, 1}) {
    SCOPED_TRACE(processors == 0 ? "all processors" : "one processor");
    const OnProcessors on(processors);
    ASSERT_TRUE(on.ok());
    held_state = -1;
    let_go = false;
    held_finished = false;
    timed_out = false;
    for (auto& c : commits) c = 0;
    held_up_sweeps();
  }
}

// Every copy of state 0 (the first state of the calling thread's block)
// fails, once some other state's first copy (its compute, or its commit) has
// started; that copy stays in flight until the failure and a while longer;
// the copies in flight when the failure comes out of the team are counted.
// The roles go by state, not by thread: on a loaded machine the workers may
// take every state of the caller's block, and then a worker fails in state 0
// while the caller, or another worker, holds its copy.
std::atomic<bool> copy_holding{false};
std::atomic<bool> state_failed{false};
std::atomic<int> in_flight{0};

void hold_first_other_copy() {
  bool none = false;
  if (!copy_holding.compare_exchange_strong(none, true)) return;
  ++in_flight;
  wait_for([] { return state_failed.load(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  --in_flight;
}
bool fail_in_state_0(int iz, int iK, int iu) {
  if (state_index(iz, iK, iu) != 0) return false;
  wait_for([] { return copy_holding.load(); });
  state_failed = true;
  throw std::runtime_error("state 0");
}
void hold_compute_or_fail(const FnSweep&, int iz, int iK, int iu, TestResult&) {
  if (!fail_in_state_0(iz, iK, iu)) hold_first_other_copy();
}
void fail_compute(const FnSweep&, int iz, int iK, int iu, TestResult&) {
  fail_in_state_0(iz, iK, iu);
}
void hold_commit(const FnSweep&, int, int, int, TestResult&) { hold_first_other_copy(); }

TEST(ParallelSweep, AFailureLeavesTheTeamOnlyOnceNoCopyIsInFlight) {
  // A copy still computing or committing writes into the caller's arrays,
  // which the caller may free once the failure has reached it: the failure
  // waits for every copy in flight. On every processor the process has, and
  // on one alone.
  struct Case {
    const char* held;
    FnSweep task;
  };
  const Case cases[] = {
      {"compute", FnSweep{hold_compute_or_fail, no_commit, nullptr, 1}},
      {"commit", FnSweep{fail_compute, hold_commit, nullptr, 1}},
  };
  for (const int processors : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("held in its ") + c.held +
                   (processors == 0 ? ", all processors" : ", one processor"));
      const OnProcessors on(processors);
      ASSERT_TRUE(on.ok());
      copy_holding = false;
      state_failed = false;
      timed_out = false;
      std::string what;
      int left_in_flight = -1;
      with_team(4, [&] {
        try {
          run_sweep(shape, c.task);
        } catch (const std::runtime_error& e) {
          what = e.what();
          left_in_flight = in_flight.load();
        }
      });
      EXPECT_EQ(what, "state 0");
      EXPECT_TRUE(copy_holding.load());
      EXPECT_EQ(left_in_flight, 0);
      EXPECT_FALSE(timed_out.load());
    }
  }
}

void plain_compute(const FnSweep&, int iz, int iK, int iu, TestResult& r) {
  r.scalar = 2.0 * state_index(iz, iK, iu);
}

TEST(ParallelSweep, ShortSweepsInQuickSuccessionAllEnd) {
  // Light states, so that the end of one sweep (its last commit, the
  // caller's check of it) and the start of the next follow each other
  // closely, by a team larger than its processors (two of them, so that its
  // threads run at the same time): every sweep ends and commits each state
  // once. A caller not woken by the last commit, or woken before it, shows
  // as a sweep that never ends (a fault in the order of a commit's last
  // steps only now and then).
  constexpr int sweeps = 20000;
  const OnProcessors on(2);
  if (!on.ok()) GTEST_SKIP() << "fewer than two processors";
  for (auto& c : commits) c = 0;
  std::vector<double> out(static_cast<std::size_t>(n_states));
  with_team(3, [&] {
    for (int sweep = 0; sweep < sweeps; ++sweep) {
      run_sweep(shape, FnSweep{plain_compute, count_commit, out.data(), 1});
    }
  });
  for (int s = 0; s < n_states; ++s) {
    ASSERT_EQ(commits[static_cast<std::size_t>(s)].load(), sweeps) << "state " << s;
  }
}

// Each thread's processors, as the thread saw them while computing a state:
// the number of them, and the first. Every thread of the team records them
// in its first state and then waits until all have (a thread holds one state
// while it waits, and every thread's block has several), so that every
// thread is seen, however light the states.
std::array<std::atomic<int>, 64> cpu_count{};
std::array<std::atomic<int>, 64> first_cpu{};
std::atomic<int> recorded{0};

void record_place(const FnSweep&, int, int, int, TestResult&) {
  const int i = omp_get_thread_num();
  if (i >= 64 || cpu_count[static_cast<std::size_t>(i)] != 0) return;
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      first_cpu[static_cast<std::size_t>(i)] = cpu;
      break;
    }
  }
  cpu_count[static_cast<std::size_t>(i)] = CPU_COUNT(&mine);
  ++recorded;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded < omp_get_num_threads() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

// The processors of the threads of a team of the given size, one count for
// each thread that ran.
std::vector<int> places_of_team(int threads, std::vector<int>& first) {
  for (auto& c : cpu_count) c = 0;
  recorded = 0;
  with_team(threads, [] { run_sweep(shape, FnSweep{record_place, no_commit, nullptr, 1}); });
  std::vector<int> counts;
  first.clear();
  for (int i = 0; i < std::min(threads, 64); ++i) {
    if (cpu_count[static_cast<std::size_t>(i)] == 0) continue;
    counts.push_back(cpu_count[static_cast<std::size_t>(i)]);
    first.push_back(first_cpu[static_cast<std::size_t>(i)]);
  }
  return counts;
}

TEST(ParallelSweep, AFullTeamHasAProcessorForEachThread) {
  // A team on every processor the process may use puts each thread on one
  // of its own; a smaller team, or one whose user asked OpenMP for a
  // binding, is left free; the caller runs where it could before, after.
  if (std::getenv("OMP_PROC_BIND") != nullptr || std::getenv("OMP_PLACES") != nullptr) {
    GTEST_SKIP() << "OpenMP binding set by the environment";
  }
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cpus = CPU_COUNT(&allowed);
  if (cpus < 2 || cpus > 64) GTEST_SKIP() << cpus << " processors";
  const auto unpinned = [&](const std::vector<int>& counts, const char* what) {
    EXPECT_GE(counts.size(), 2u) << what;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(counts[i], cpus) << what << ", thread " << i;
    }
  };
  std::vector<int> first;
  const std::vector<int> full = places_of_team(cpus, first);
  if (static_cast<int>(full.size()) < cpus) {
    // OpenMP gave fewer threads than asked for (OMP_THREAD_LIMIT, say).
    unpinned(full, "team made smaller");
    return;
  }
  for (int i = 0; i < cpus; ++i) {
    EXPECT_EQ(full[static_cast<std::size_t>(i)], 1) << "thread " << i;
    EXPECT_TRUE(CPU_ISSET(first[static_cast<std::size_t>(i)], &allowed)) << "thread " << i;
  }
  std::sort(first.begin(), first.end());
  EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end()) << "two threads on one";
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&after, &allowed));
  if (cpus >= 3) unpinned(places_of_team(cpus - 1, first), "smaller team");
  setenv("OMP_PROC_BIND", "false", 1);
  unpinned(places_of_team(cpus, first), "OMP_PROC_BIND set");
  unsetenv("OMP_PROC_BIND");
}

}  // namespace
