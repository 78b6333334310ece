// Two solves at once: each has its own team (threads, scheduler, kernel
// choice, thread count, reduction parts), and neither's sweeps reach into
// the other's. The engine alone, without the model.
#include <gtest/gtest.h>
#include <omp.h>

#include <barrier>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/reduction.hpp"
#include "engine/team.hpp"

namespace {

using namespace lsm;

// The console of the test: lines of the calling thread go to its capture
// buffer while there is one, else to its own transcript.
thread_local std::string* capture = nullptr;
thread_local std::string transcript;

void say(const std::string& line) { (capture != nullptr ? *capture : transcript) += line; }

void captured(std::string& buffer, void (*work)(void*), void* arg) {
  std::string* const before = capture;
  capture = &buffer;
  work(arg);
  capture = before;
}

void replay(const std::string& lines) { say(lines); }

constexpr engine::ConsoleSink sink{captured, replay};

// A state's value in a sweep: a function of the sweep's inputs alone.
double value_of(int solve, int sweep, int s) { return solve * 1e6 + sweep * 1e3 + s; }

// The largest value the states of a sweep committed, and their count.
struct Largest {
  double value = 0.0;
  long long states = 0;
  void clear() {
    value = -std::numeric_limits<double>::infinity();
    states = 0;
  }
  void merge(const Largest& p) {
    value = p.value > value ? p.value : value;
    states += p.states;
  }
};

struct Slot {
  double value;
};

struct MarkSweep {
  using Result = Slot;
  int solve, sweep;
  double* out;
  engine::ThreadParts<Largest>* parts;

  int grain() const { return 1; }
  void compute(const AggregateState& at, Slot& r) const {
    r.value = value_of(solve, sweep, at.index);
    if (at.index % 17 == 0) say(std::to_string(solve) + ":" + std::to_string(at.index) + " ");
  }
  void commit(const AggregateState& at, Slot& r) const {
    out[at.index] = r.value;
    Largest& mine = parts->mine();
    mine.value = r.value > mine.value ? r.value : mine.value;
    ++mine.states;
  }
};

// What one solve saw of its own team, and the faults it found.
struct SolveRecord {
  int team_size = 0;
  bool races = false;
  std::optional<engine::Kernel> kernel;
  std::string console;
  std::vector<std::string> faults;
};

// One solve on the calling thread: a team of threads threads on scheduler
// sched over grid, sweeps sweeps, each checked against what a serial sweep
// gives; both solves meet at start (so their sweeps overlap).
SolveRecord solve(int id, engine::StateGrid grid, int threads, Scheduler sched,
                  engine::Kernel kernel, int sweeps, std::barrier<>& start) {
  SolveRecord rec;
  set_solver_threads(threads);
  engine::current().settings().scheduler = sched;
  engine::current().settings().kernel = kernel;
  transcript.clear();
  std::vector<double> out(static_cast<std::size_t>(grid.states()), 0.0);
  engine::run_team(grid, sink, [&](engine::Team& team) {
    rec.team_size = team.size();
    rec.races = team.copies_may_race();
    rec.kernel = team.settings().kernel;
    start.arrive_and_wait();
    auto& parts = team.local<engine::ThreadParts<Largest>>();
    for (int n = 1; n <= sweeps; ++n) {
      parts.begin_sweep(team.size());
      team.run(MarkSweep{id, n, out.data(), &parts}, grid);
      team.settle();
      const Largest all = parts.total();
      if (all.states != grid.states() || all.value != value_of(id, n, grid.states() - 1)) {
        rec.faults.push_back("sweep " + std::to_string(n) + ": reduction " +
                             std::to_string(all.value) + " over " + std::to_string(all.states));
      }
      for (int s = 0; s < grid.states(); ++s) {
        if (out[static_cast<std::size_t>(s)] != value_of(id, n, s)) {
          rec.faults.push_back("sweep " + std::to_string(n) + ", state " + std::to_string(s));
          break;
        }
      }
    }
  });
  rec.console = transcript;
  set_solver_threads(0);
  return rec;
}

// The console lines of sweeps serial sweeps of solve id over states states.
std::string serial_console(int id, int states, int sweeps) {
  std::string lines;
  for (int n = 1; n <= sweeps; ++n) {
    for (int s = 0; s < states; s += 17)
      lines += std::to_string(id) + ":" + std::to_string(s) + " ";
  }
  return lines;
}

TEST(Teams, TwoSolvesAtOnceEachHaveTheirOwnTeam) {
  struct Case {
    const char* what;
    Scheduler first, second;
  };
  const Case cases[] = {
      {"both on the team scheduler", Scheduler::team, Scheduler::team},
      {"one on each scheduler", Scheduler::team, Scheduler::openmp},
  };
  constexpr int sweeps = 150;
  const engine::StateGrid grid_a{5, 7, 11};  // 385 states
  const engine::StateGrid grid_b{3, 4, 9};   // 108 states
  for (const Case& c : cases) {
    std::barrier<> start(2);
    SolveRecord a, b;
    std::thread ta([&] { a = solve(1, grid_a, 3, c.first, engine::Kernel::wide, sweeps, start); });
    std::thread tb(
        [&] { b = solve(2, grid_b, 2, c.second, engine::Kernel::portable, sweeps, start); });
    ta.join();
    tb.join();
    for (const std::string& f : a.faults) ADD_FAILURE() << c.what << ", first solve: " << f;
    for (const std::string& f : b.faults) ADD_FAILURE() << c.what << ", second solve: " << f;
    EXPECT_EQ(a.team_size, 3) << c.what;
    EXPECT_EQ(b.team_size, 2) << c.what;
    EXPECT_TRUE(a.races) << c.what;
    EXPECT_EQ(b.races, c.second == Scheduler::team) << c.what;
    EXPECT_EQ(a.kernel, engine::Kernel::wide) << c.what;
    EXPECT_EQ(b.kernel, engine::Kernel::portable) << c.what;
    EXPECT_EQ(a.console, serial_console(1, grid_a.states(), sweeps)) << c.what;
    EXPECT_EQ(b.console, serial_console(2, grid_b.states(), sweeps)) << c.what;
  }
  // The choices made on those threads stayed with them.
  EXPECT_EQ(engine::current().settings().kernel, std::nullopt);
  EXPECT_EQ(engine::current().settings().scheduler, Scheduler::team);
}

TEST(Teams, ASolveTakesOverTheChoicesOfItsThreadAndLeavesThemThere) {
  engine::Team& own = engine::current();
  own.settings().kernel = engine::Kernel::portable;
  set_solver_threads(2);
  engine::Team* inside = nullptr;
  engine::run_team({2, 2, 2}, sink, [&](engine::Team& team) {
    inside = &team;
    EXPECT_EQ(&engine::current(), &team);
    EXPECT_EQ(team.settings().kernel, engine::Kernel::portable);
    EXPECT_EQ(team.size(), 2);
    team.settings().kernel = engine::Kernel::wide;  // for this solve only
    // A solve started inside one runs with it.
    engine::run_team({2, 2, 2}, sink, [&](engine::Team& nested) { EXPECT_EQ(&nested, &team); });
  });
  EXPECT_NE(inside, &own);
  EXPECT_EQ(&engine::current(), &own);
  EXPECT_EQ(own.settings().kernel, engine::Kernel::portable);
  own.settings().kernel.reset();
  set_solver_threads(0);
}

}  // namespace
