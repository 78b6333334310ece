#pragma once
// Sweeps over the aggregate states, run by a team of threads that lasts
// a whole solve. Each state's work within a sweep is independent of the
// others'; its console lines are captured and replayed in the state order of
// a serial sweep (iu outermost, iK, iz innermost), so the output never
// depends on the number of threads. Each thread starts every sweep on the
// same block of states, so that the data a state's work keeps between sweeps
// stays in that thread's caches, and then takes states from other blocks.
//
// A thread can be held up in the middle of a state for far longer than a
// sweep lasts (on a shared machine its processor may be taken away). So that
// the sweep need not wait for it, a thread with nothing left to do computes
// again a state that is still open; the first result to be committed is
// kept, the others are discarded. The results are the same whichever copy
// wins: a state's result is a function of the sweep's inputs alone.
//
// A solve owns its team (an engine::Team): the team's threads, its
// scheduler and kernel choices, its per-solve values (the parts of its
// reductions, the tables of its tasks' per-state scratch). Two solves in one process, one after
// another or at the same time on threads of their own, each have their own. A thread that is not in
// a solve has a team of its own, of itself alone, whose choices a solve it starts takes over.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "engine/console_sink.hpp"
#include "engine/settings.hpp"
#include "engine/statescratch.hpp"
#include "engine/sweep.hpp"

namespace lsm {

// The threads a team could not start: those it asked for, those it has (the
// calling thread among them) and the system's error for the next one.
struct TeamShortfall {
  int wanted;
  int started;
  int error;
};

// The thread count a team asks for by default (set_solver_threads, else
// OMP_NUM_THREADS, else usable_processors()), for the calling thread's team.
void set_solver_threads(int n);  // 0: back to the default
int solver_threads();

namespace engine {

class TeamScheduler;

template <typename T>
inline constexpr char local_key = 0;

class Team {
 public:
  Team() = default;
  explicit Team(const Settings& s) : chosen(s) {}
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // The choices the team's sweeps run with (changed between sweeps only).
  Settings& settings() { return chosen; }
  const Settings& settings() const { return chosen; }

  // Runs one sweep of task: every state computed and committed, then the
  // states' console lines in the order of a serial sweep. The team's
  // threads share the states; a team of the calling thread alone sweeps them
  // in order, its console direct.
  template <typename Task>
  void run(const Task& task, StateGrid grid);
  void run_erased(const ErasedSweep& sweep);

  // Waits until no copy of an earlier sweep's work is running (a held-up one
  // finishing late), so that the caller may change what the sweeps read with
  // plain writes. In a team of one thread, and under the OpenMP scheduler,
  // there are none.
  void settle();

  // Whether copies of a state's work may run at the same time as commits or
  // the steps after a sweep (the team has threads of its own at work): only
  // then must the shared reads go through shared_load.
  bool copies_may_race() const { return team != nullptr; }

  // The number of threads of the team; each computes as the thread of that
  // number in its team (omp_get_thread_num).
  int size() const;

  // The console of the team's sweeps and of the notices of its work: the
  // one run_team was given; for a thread's own team, the one set here
  // (none until then).
  const ConsoleSink& console_sink() const { return console; }
  void set_console(const ConsoleSink& sink) { console = sink; }

  // The team's value of type T (a reduction's parts, say), made on its
  // first use; by the thread that runs the solve, between sweeps.
  template <typename T>
  T& local();

 private:
  friend void run_team(StateGrid, const ConsoleSink&, const std::function<void(Team&)>&,
                       const std::function<void(const TeamShortfall&)>&);

  Settings chosen;
  TeamScheduler* team = nullptr;  // the team's threads, while they serve it
  int omp_threads = 0;            // the OpenMP scheduler's threads (0 for none)
  unsigned int omp_fp_mode = 0;   //   and their floating-point mode
  ConsoleSink console;
  struct Local {
    const void* key;
    std::shared_ptr<void> value;
  };
  std::vector<Local> locals;
};

// The team the calling thread works for: that of the solve it is in (as its
// caller or one of its threads), else its own.
Team& current();

// The calling thread works for team (null: for its own) until the next call;
// returns the team it worked for.
Team* bind_thread(Team* team);

// Runs body with a team of solver_threads() threads for the sweeps over the
// states of grid, with the choices of the calling thread's team. Every
// thread computes in the caller's floating-point mode. Where the system
// cannot give the team all its threads (a limit on processes or on the
// address space), the team has those it could start, down to the calling
// thread alone; shortfall, if given, is told so once, before body runs.
// Inside a solve's team body runs with that team.
//
// A team larger than the processors the process may use (usable_processors)
// does not spin while it waits: its threads sleep between sweeps, and for
// each sweep only as many of them are woken as there are processors.
void run_team(StateGrid grid, const ConsoleSink& console, const std::function<void(Team&)>& body,
              const std::function<void(const TeamShortfall&)>& shortfall = nullptr);

template <typename T>
T& Team::local() {
  for (const Local& l : locals) {
    if (l.key == &local_key<T>) return *static_cast<T*>(l.value.get());
  }
  auto made = std::make_shared<T>();
  locals.push_back({&local_key<T>, made});
  return *made;
}

template <typename Task>
void Team::run(const Task& task, StateGrid grid) {
  using Result = typename Task::Result;
  static_assert(
      std::is_trivially_copyable_v<Task> && sizeof(Task) <= max_task_bytes && alignof(Task) <= 8,
      "a task is a small value, copied byte for byte");
  static_assert(std::is_trivially_copyable_v<Result> && alignof(Result) <= 64,
                "a result lives in the thread's work space");
  ErasedSweep sweep{};
  sweep.result_bytes = sizeof(Result);
  sweep.grain = task.grain();
  sweep.grid = grid;
  new (sweep.task) Task(task);
  if constexpr (HasScratch<Task>::value) {
    using Scratch = typename Task::Scratch;
    if (task.uses_scratch()) {
      // The tasks that share a kind of scratch share the team's table of it.
      using Table = StateScratch<Scratch, &Task::clear>;
      auto& table = local<Table>();
      table.size(grid.states());
      sweep.scratch = &table;
      sweep.compute = [](const ErasedSweep& e, const AggregateState& at, void* r) {
        auto& scratch = *static_cast<Table*>(e.scratch);
        const Scratch* seen = scratch.read(at.index);
        task_of<Task>(e).compute(at, *static_cast<Result*>(r), seen,
                                 seen == nullptr ? nullptr : scratch.begin());
        scratch.done();
      };
      sweep.commit = [](const ErasedSweep& e, const AggregateState& at, void* r) {
        task_of<Task>(e).commit(at, *static_cast<Result*>(r));
        static_cast<Table*>(e.scratch)->commit(at.index);
      };
      run_erased(sweep);
      return;
    }
    sweep.compute = [](const ErasedSweep& e, const AggregateState& at, void* r) {
      task_of<Task>(e).compute(at, *static_cast<Result*>(r), nullptr, nullptr);
    };
  } else {
    sweep.compute = [](const ErasedSweep& e, const AggregateState& at, void* r) {
      task_of<Task>(e).compute(at, *static_cast<Result*>(r));
    };
  }
  sweep.commit = [](const ErasedSweep& e, const AggregateState& at, void* r) {
    task_of<Task>(e).commit(at, *static_cast<Result*>(r));
  };
  run_erased(sweep);
}

}  // namespace engine

}  // namespace lsm
