#include "engine/team.hpp"

#include <omp.h>
#include <xmmintrin.h>

#include <algorithm>
#include <exception>

#include "engine/omp_scheduler.hpp"
#include "engine/team_scheduler.hpp"
#include "engine/workspace.hpp"
#include "platform/omp_env.hpp"
#include "platform/processors.hpp"
#include "platform/thread_start.hpp"

namespace lsm {

namespace engine {

namespace {

// The team a thread works for while it is in a solve (null: its own), and
// its own, of itself alone, for the sweeps it runs outside any solve.
thread_local Team* bound = nullptr;
thread_local Team own;

// The workers OpenMP keeps from the last team the thread started, for the
// next one (OpenMP keeps a pool of them for each thread that starts teams):
// the threads of a team that it need not start again.
thread_local int kept_workers = 0;

// In state order with the console direct: the order of the lines (and of
// any pause) is that of the sweep itself.
void serial_sweep(const ErasedSweep& task) {
  thread_local WorkSpace ws;
  void* r = ws.result(task);
  const int n_states = task.grid.states();
  for (int s = 0; s < n_states; ++s) {
    const AggregateState at = task.grid.at(s);
    task.compute(task, at, r);
    task.commit(task, at, r);
  }
}

// While alive, the calling thread works for team.
class Bound {
 public:
  explicit Bound(Team& team) : before(bind_thread(&team)) {}
  ~Bound() { bind_thread(before); }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

 private:
  Team* before;
};

}  // namespace

Team& current() { return bound != nullptr ? *bound : own; }

Team* bind_thread(Team* team) {
  Team* const before = bound;
  bound = team;
  return before;
}

void Team::run_erased(const ErasedSweep& sweep) {
  if (chosen.cancel != nullptr && chosen.cancel->load(std::memory_order_relaxed)) {
    throw SolveCancelled();
  }
  if (omp_threads > 0) {
    omp_sweep(sweep, omp_threads, omp_fp_mode, console, *this);
  } else if (team != nullptr) {
    team->sweep(sweep);
  } else {
    serial_sweep(sweep);
  }
}

void Team::settle() {
  if (team != nullptr) team->settle();
}

int Team::size() const {
  if (omp_threads > 0) return omp_threads;
  return team == nullptr ? 1 : team->threads();
}

void run_team(StateGrid grid, const ConsoleSink& console, const std::function<void(Team&)>& body,
              const std::function<void(const TeamShortfall&)>& shortfall) {
  Team& caller = current();
  if (caller.team != nullptr || caller.omp_threads > 0) {
    body(caller);
    return;
  }
  Team solve(caller.settings());
  solve.console = console;
  const Bound bound_here(solve);
  int threads = std::min(solver_threads(), omp_get_thread_limit());
  if (threads <= 1) {
    body(solve);
    return;
  }
  // The workers kept from the last team serve again; the others must be
  // started, and there may be room for fewer of them.
  const int fresh = threads - 1 - kept_workers;
  if (fresh > 0) {
    const platform::TrialStart trial = platform::try_start(fresh);
    if (trial.started < fresh) {
      const int wanted = threads;
      threads = 1 + kept_workers + trial.started;
      if (shortfall) shortfall({wanted, threads, trial.error});
      if (threads <= 1) {
        body(solve);
        return;
      }
    }
  }
  if (solve.settings().scheduler == Scheduler::openmp) {
    // The threads OpenMP keeps from the last region serve again.
    solve.omp_threads = threads;
    solve.omp_fp_mode = _mm_getcsr();
    try {
      body(solve);
    } catch (...) {
      kept_workers = std::max(kept_workers, threads - 1);
      throw;
    }
    kept_workers = std::max(kept_workers, threads - 1);
    return;
  }
  TeamScheduler team(grid, threads, usable_processors(), console);
  std::exception_ptr error;
  solve.team = &team;
  const int started = team.run(
      [&] {
        try {
          body(solve);
        } catch (...) {
          error = std::current_exception();
        }
      },
      solve);
  solve.team = nullptr;
  // OpenMP keeps the workers of this team (and ends any beyond them).
  kept_workers = started - 1;
  if (error) std::rethrow_exception(error);
}

}  // namespace engine

void set_solver_threads(int n) { engine::current().settings().threads = n; }

int solver_threads() {
  const int requested = engine::current().settings().threads;
  if (requested > 0) return requested;
  // OpenMP read OMP_NUM_THREADS when the program started.
  if (platform::user_thread_count()) return omp_get_max_threads();
  return usable_processors();
}

}  // namespace lsm
