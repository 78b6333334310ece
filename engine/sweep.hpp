#pragma once
// A sweep over the aggregate states of a solve, as a task the engine runs:
// the states, the task's contract, and the reads and writes that a copy of a
// state's work shares with other threads.
#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>

namespace lsm {

// One aggregate state of a sweep: its indices, and its place in the order
// of a serial sweep (iz fastest), from 0.
struct AggregateState {
  int iz, iK, iu;
  int index;
};

namespace engine {

// The aggregate states a sweep goes over: nz * nK * nu of them, iz fastest,
// then iK, iu outermost.
struct StateGrid {
  int nz = 0, nK = 0, nu = 0;

  int states() const { return nz * nK * nu; }

  AggregateState at(int s) const { return {s % nz + 1, (s / nz) % nK + 1, s / (nz * nK) + 1, s}; }
};

}  // namespace engine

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
// sweep and comes out of the sweep's run on the calling thread.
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

// A task with its type taken off, as the engine runs it, over the states of
// grid.
struct ErasedSweep {
  void (*compute)(const ErasedSweep& sweep, const AggregateState& at, void* result);
  void (*commit)(const ErasedSweep& sweep, const AggregateState& at, void* result);
  std::size_t result_bytes;
  int grain;
  StateGrid grid;
  void* scratch;  // the team's table of the task's per-state scratch, if it keeps any
  alignas(8) unsigned char task[max_task_bytes];
};

template <typename Task>
const Task& task_of(const ErasedSweep& sweep) {
  return *std::launder(reinterpret_cast<const Task*>(sweep.task));
}

template <typename Task, typename = void>
struct HasScratch : std::false_type {};
template <typename Task>
struct HasScratch<Task, std::void_t<typename Task::Scratch>> : std::true_type {};

}  // namespace engine

// A value that another thread may be writing while a losing or late copy
// of a state's work reads it: both go through these (relaxed atomic access,
// the plain load and store of the processor).
inline double shared_load(const double& x) {
  return std::atomic_ref<double>(const_cast<double&>(x)).load(std::memory_order_relaxed);
}
inline void shared_store(double& x, double v) {
  std::atomic_ref<double>(x).store(v, std::memory_order_relaxed);
}

}  // namespace lsm
