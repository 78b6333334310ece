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
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>

#include "model/solvers/statescratch.hpp"
#include "model/state/params.hpp"

namespace lsm {

// One aggregate state of a sweep: its indices, and its place in the order
// of a serial sweep (iz fastest), from 0.
struct AggregateState {
  int iz, iK, iu;
  int index;
};

// A sweep is a task, a small trivially copyable value (the engine keeps a
// copy of it for every thread that works on the sweep), with
//   using Result = ...;  // trivially copyable: what one state's work
//                        // leaves for its commit
//   void compute(const AggregateState&, Result&) const;
//   void commit(const AggregateState&, Result&) const;
//   int grain() const;   // states handed out together (at least 1)
// compute reads the model and writes only its result and its own thread's
// work space. It may run more than once for a state, and a copy that was
// held up may still run after the sweep has ended, until settle(): so it
// reads nothing but memory that outlives the team, and what another thread
// may be writing meanwhile (a state's own entries, which the winning copy's
// commit writes, or the arrays of the next sweep) it reads through
// shared_load; the result of a losing or late copy is discarded, and what it
// left in its work space never reaches a later result. commit stores one
// result per state into the model. A failure thrown by either ends the
// sweep and comes out of run_sweep on the calling thread.
//
// A task may also keep per-state scratch from one sweep to the next
// (double-buffered by the engine, see statescratch.hpp):
//   using Scratch = ...;
//   static void clear(Scratch&);
//   bool uses_scratch() const;
//   void compute(const AggregateState&, Result&, const Scratch* seen,
//                Scratch* kept) const;
// seen is what the state's last committed work kept (null: compute without
// it, and kept is null too); the work writes what it keeps into kept, and the
// commit makes it the state's.
constexpr std::size_t max_task_bytes = 96;

namespace engine {

// A task with its type taken off, as the engine runs it.
struct ErasedSweep {
  void (*compute)(const ErasedSweep& sweep, const AggregateState& at, void* result);
  void (*commit)(const ErasedSweep& sweep, const AggregateState& at, void* result);
  std::size_t result_bytes;
  int grain;
  Shape shape;  // of the model whose aggregate states the sweep runs over
  alignas(8) unsigned char task[max_task_bytes];
};

void run_erased(const ErasedSweep& task);

template <typename Task>
const Task& task_of(const ErasedSweep& sweep) {
  return *std::launder(reinterpret_cast<const Task*>(sweep.task));
}

template <typename Task, typename = void>
struct HasScratch : std::false_type {};
template <typename Task>
struct HasScratch<Task, std::void_t<typename Task::Scratch>> : std::true_type {};

// The per-state scratch of one kind (the tasks that share it share one
// table): made by the first sweep that uses it, it stays for the program's
// life, since a late copy may still read it.
template <typename T, void (*clear)(T&)>
StateScratch<T, clear>& scratch_of() {
  static auto* scratch = new StateScratch<T, clear>;
  return *scratch;
}

}  // namespace engine

// Runs one sweep of task over the aggregate states of a model of this shape:
// every state computed and committed, then the states' console lines in the
// order of a serial sweep. Inside run_team the team's threads share the
// states (the team's shape is the sweep's); elsewhere the calling thread
// alone sweeps them in order.
template <typename Task>
void run_sweep(const Shape& shape, const Task& task) {
  using Result = typename Task::Result;
  static_assert(
      std::is_trivially_copyable_v<Task> && sizeof(Task) <= max_task_bytes && alignof(Task) <= 8,
      "a task is a small value, copied byte for byte");
  static_assert(std::is_trivially_copyable_v<Result> && alignof(Result) <= 64,
                "a result lives in the thread's work space");
  engine::ErasedSweep sweep{};
  sweep.result_bytes = sizeof(Result);
  sweep.grain = task.grain();
  sweep.shape = shape;
  new (sweep.task) Task(task);
  if constexpr (engine::HasScratch<Task>::value) {
    using Scratch = typename Task::Scratch;
    if (task.uses_scratch()) {
      engine::scratch_of<Scratch, &Task::clear>().size(shape.states());
      sweep.compute = [](const engine::ErasedSweep& e, const AggregateState& at, void* r) {
        auto& scratch = engine::scratch_of<Scratch, &Task::clear>();
        const Scratch* seen = scratch.read(at.index);
        engine::task_of<Task>(e).compute(at, *static_cast<Result*>(r), seen,
                                         seen == nullptr ? nullptr : scratch.begin());
        scratch.done();
      };
      sweep.commit = [](const engine::ErasedSweep& e, const AggregateState& at, void* r) {
        engine::task_of<Task>(e).commit(at, *static_cast<Result*>(r));
        engine::scratch_of<Scratch, &Task::clear>().commit(at.index);
      };
      engine::run_erased(sweep);
      return;
    }
    sweep.compute = [](const engine::ErasedSweep& e, const AggregateState& at, void* r) {
      engine::task_of<Task>(e).compute(at, *static_cast<Result*>(r), nullptr, nullptr);
    };
  } else {
    sweep.compute = [](const engine::ErasedSweep& e, const AggregateState& at, void* r) {
      engine::task_of<Task>(e).compute(at, *static_cast<Result*>(r));
    };
  }
  sweep.commit = [](const engine::ErasedSweep& e, const AggregateState& at, void* r) {
    engine::task_of<Task>(e).commit(at, *static_cast<Result*>(r));
  };
  engine::run_erased(sweep);
}

// Waits until no copy of an earlier sweep's work is running (a held-up one
// finishing late), so that the caller may change what the sweeps read with
// plain writes. Outside a team, and under the OpenMP scheduler, there are
// none.
void settle();

// A value that another thread may be writing while a losing or late copy
// of a state's work reads it: both go through these (relaxed atomic access,
// the plain load and store of the processor).
inline double shared_load(const double& x) {
  return std::atomic_ref<double>(const_cast<double&>(x)).load(std::memory_order_relaxed);
}
inline void shared_store(double& x, double v) {
  std::atomic_ref<double>(x).store(v, std::memory_order_relaxed);
}

// Whether copies of a state's work may run at the same time as commits or
// the steps after a sweep (a team's sweeps are in progress): only then must
// the shared reads go through shared_load.
bool copies_may_race();

// Who runs the sweeps inside run_team: the team (the default), or, as the
// reference it is compared with, a plain OpenMP parallel for over the
// states, each computed once and committed by the thread that computed it,
// the console replayed in the same serial order. Both give the same results
// to the bit. Chosen before run_team.
enum class Scheduler { team, openmp };
void set_scheduler(Scheduler s);
Scheduler scheduler();

// The number of threads of the team in progress (1 outside run_team); each
// computes as the thread of that number in its team (omp_get_thread_num).
int team_size();

// The threads a team could not start: those it asked for, those it has (the
// calling thread among them) and the system's error for the next one.
struct TeamShortfall {
  int wanted;
  int started;
  int error;
};

// Runs body with a team of solver_threads() threads for its sweeps, those of
// a model of this shape (a sweep of another shape is refused). Every
// thread computes in the caller's floating-point mode. Where the system
// cannot give the team all its threads (a limit on processes or on the
// address space), the team has those it could start, down to the calling
// thread alone; shortfall, if given, is told so once, before body runs.
//
// A team larger than the processors the process may use (usable_processors)
// does not spin while it waits: its threads sleep between sweeps, and for
// each sweep only as many of them are woken as there are processors.
void run_team(const Shape& shape, const std::function<void()>& body,
              const std::function<void(const TeamShortfall&)>& shortfall = nullptr);

// The processors the process may run on: those of its affinity mask (of any
// size), no more than the CPU quota of its control groups allows (rounded
// up), at least 1. The two files say where the process's control groups are
// and where they are mounted.
int usable_processors(const char* cgroup_file = "/proc/self/cgroup",
                      const char* mountinfo_file = "/proc/self/mountinfo");

// The processors the CPU quota of the process's control groups allows,
// rounded up: the smallest quota of its group and of the groups above it, as
// cgroup v2 cpu.max or cgroup v1 cpu.cfs_quota_us over cpu.cfs_period_us;
// 0 where no quota applies or the files cannot be read.
int cgroup_cpus(const char* cgroup_file, const char* mountinfo_file);

}  // namespace lsm
