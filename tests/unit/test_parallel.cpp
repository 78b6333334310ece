// Sweeps run by a team: console lines come out in the order of a serial
// sweep, pauses included; every thread computes in the caller's
// floating-point mode; a thread held up in a state does not hold up the sweep,
// and each state is committed exactly once.
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/numerics/interp.hpp"
#include "model/output/console.hpp"
#include "model/solvers/parallel.hpp"
#include "model/solvers/solvers.hpp"
#include "workdir.hpp"

namespace {

// The tests sweep models of the built-in sizes.
constexpr int nstates = 385;
int stateindex(int iz, int iK, int iu) {
  return (iz - 1) + lsm::nz * ((iK - 1) + lsm::nK * (iu - 1));
}

using namespace lsm;

// Console output of one state: a line for some states, an out-of-range
// one-dimensional interpolation (a notice and a pause) for others.
void statework(int iz, int iK, int iu) {
  const long s = (iz - 1) + nz * (iK - 1) + nz * nK * (iu - 1);
  if (s % 37 == 0) consoleline("state ", s);
  if (s % 91 == 0) {
    const double g[] = {0.0, 1.0};
    lininterp1(2.0, {g, 2, 1}, {g, 2, 1});
  }
}

void consolecompute(const SweepTask&, int iz, int iK, int iu, StateResult&) {
  statework(iz, iK, iu);
}
void nocommit(const SweepTask&, int, int, int, StateResult&) {}

// Runs sweeps with a team of the given number of threads.
void withteam(int threads, const std::function<void()>& body) {
  const testutil::TeamSize team(threads);
  runteam(body);
}

std::string sweepconsole(int threads, int grain) {
  std::string out;
  {
    ConsoleCapture capture(out);
    withteam(threads, [grain] {
      for (int sweep = 0; sweep < 3; ++sweep) {
        runsweep({consolecompute, nocommit, nullptr, nullptr, nullptr, nullptr, grain});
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
          for (int iz = 1; iz <= nz; ++iz) statework(iz, iK, iu);
  }
  ASSERT_NE(serial.find("state 370\n"), std::string::npos);
  ASSERT_NE(serial.find("out of bound in lininterp1\n"), std::string::npos);
  for (const int threads : {1, 2, 3, 8, 16}) {
    for (const int grain : {1, 8, 400}) {
      EXPECT_EQ(sweepconsole(threads, grain), serial) << threads << " threads, grain " << grain;
    }
  }
}

TEST(ParallelSweep, ReplayedPausePromptsInPlace) {
  // Replayed outside any capture, the lines reach standard output with the
  // prompt at the place of the pause; standard input is empty, so it goes on.
  std::string captured;
  {
    ConsoleCapture capture(captured);
    statework(1, 1, 1);  // state 0: a line, a notice and a pause
  }
  testing::internal::CaptureStdout();
  consolereplay(captured);
  consoleflush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "state 0\nout of bound in lininterp1\nPress Enter to continue\n");
}

void throwat300(const SweepTask&, int iz, int iK, int iu, StateResult&) {
  if (stateindex(iz, iK, iu) == 300) throw std::runtime_error("state 300");
}

TEST(ParallelSweep, AFailureInAStateReachesTheCaller) {
  // Whichever thread meets it, the failure ends the sweep and comes out of
  // the team on the calling thread; nothing hangs.
  for (const int threads : {1, 4}) {
    std::string what;
    try {
      withteam(threads, [] {
        runsweep({throwat300, nocommit, nullptr, nullptr, nullptr, nullptr, 1});
      });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "state 300") << threads << " threads";
  }
}

void recordmode(const SweepTask&, int, int, int, StateResult& r) {
  r.scalar = static_cast<double>(_mm_getcsr() & 0x8040u);
}
void storemode(const SweepTask& task, int iz, int iK, int iu, StateResult& r) {
  static_cast<double*>(task.data)[stateindex(iz, iK, iu)] = r.scalar;
}

TEST(ParallelSweep, EveryThreadComputesInTheCallersFloatingPointMode) {
  const unsigned int saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040u);  // flush to zero, denormals are zero
  std::vector<double> seen(static_cast<std::size_t>(nstates));
  withteam(4, [&] {
    for (int sweep = 0; sweep < 20; ++sweep) {
      runsweep({recordmode, storemode, nullptr, nullptr, nullptr, seen.data(), 3});
    }
  });
  _mm_setcsr(saved);
  for (const double mode : seen) EXPECT_EQ(mode, static_cast<double>(0x8040u));
}

// The first state a worker computes is held up until the test lets it go;
// the calling thread, which is needed to end the sweep in any case, waits in
// its first state until that has happened, so that it cannot take them all.
std::atomic<int> heldstate{-1};
std::atomic<bool> letgo{false};
std::atomic<bool> timedout{false};
std::array<std::atomic<int>, nstates> commits{};

template <typename P>
void waitfor(P&& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      timedout = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void holdcompute(const SweepTask&, int iz, int iK, int iu, StateResult& r) {
  const int s = stateindex(iz, iK, iu);
  if (omp_get_thread_num() == 0) {
    waitfor([] { return heldstate.load() >= 0; });
  } else {
    int none = -1;
    if (heldstate.compare_exchange_strong(none, s)) waitfor([] { return letgo.load(); });
  }
  if (s % 50 == 0) consoleline("state ", static_cast<long>(s));
  r.scalar = 2.0 * s;
}
void countcommit(const SweepTask& task, int iz, int iK, int iu, StateResult& r) {
  const int s = stateindex(iz, iK, iu);
  ++commits[static_cast<std::size_t>(s)];
  static_cast<double*>(task.data)[s] = r.scalar;
}

TEST(ParallelSweep, AHeldUpThreadDoesNotHoldUpTheSweep) {
  std::vector<double> out(static_cast<std::size_t>(nstates));
  std::string console;
  bool releasedbeforeend = false;
  {
    ConsoleCapture capture(console);
    withteam(4, [&] {
      runsweep({holdcompute, countcommit, nullptr, nullptr, nullptr, out.data(), 1});
      // The sweep is over while the first copy of the held state still waits.
      releasedbeforeend = !timedout.load();
      letgo = true;
      // Later sweeps are not disturbed by the late copy finishing.
      for (int sweep = 0; sweep < 5; ++sweep) {
        runsweep({holdcompute, countcommit, nullptr, nullptr, nullptr, out.data(), 1});
      }
    });
  }
  EXPECT_GE(heldstate.load(), 0);
  EXPECT_TRUE(releasedbeforeend);
  EXPECT_FALSE(timedout.load());
  for (int s = 0; s < nstates; ++s) {
    EXPECT_EQ(commits[static_cast<std::size_t>(s)].load(), 6) << "state " << s;
    EXPECT_EQ(out[static_cast<std::size_t>(s)], 2.0 * s);
  }
  std::string expect;
  for (int sweep = 0; sweep < 6; ++sweep)
    for (int s = 0; s < nstates; s += 50) expect += "state " + std::to_string(s) + "\n";
  EXPECT_EQ(console, expect);
}

// Each thread's processors, as the thread saw them while computing a state:
// the number of them, and the first. Every thread of the team records them
// in its first state and then waits until all have (a thread holds one state
// while it waits, and every thread's block has several), so that every
// thread is seen, however light the states.
std::array<std::atomic<int>, 64> cpucount{};
std::array<std::atomic<int>, 64> firstcpu{};
std::atomic<int> recorded{0};

void recordplace(const SweepTask&, int, int, int, StateResult&) {
  const int i = omp_get_thread_num();
  if (i >= 64 || cpucount[static_cast<std::size_t>(i)] != 0) return;
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      firstcpu[static_cast<std::size_t>(i)] = cpu;
      break;
    }
  }
  cpucount[static_cast<std::size_t>(i)] = CPU_COUNT(&mine);
  ++recorded;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded < omp_get_num_threads() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

// The processors of the threads of a team of the given size, one count for
// each thread that ran.
std::vector<int> placesofteam(int threads, std::vector<int>& first) {
  for (auto& c : cpucount) c = 0;
  recorded = 0;
  withteam(threads, [] {
    runsweep({recordplace, nocommit, nullptr, nullptr, nullptr, nullptr, 1});
  });
  std::vector<int> counts;
  first.clear();
  for (int i = 0; i < std::min(threads, 64); ++i) {
    if (cpucount[static_cast<std::size_t>(i)] == 0) continue;
    counts.push_back(cpucount[static_cast<std::size_t>(i)]);
    first.push_back(firstcpu[static_cast<std::size_t>(i)]);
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
  const std::vector<int> full = placesofteam(cpus, first);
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
  if (cpus >= 3) unpinned(placesofteam(cpus - 1, first), "smaller team");
  setenv("OMP_PROC_BIND", "false", 1);
  unpinned(placesofteam(cpus, first), "OMP_PROC_BIND set");
  unsetenv("OMP_PROC_BIND");
}

}  // namespace
