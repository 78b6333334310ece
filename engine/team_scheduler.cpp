#include "engine/team_scheduler.hpp"

#include <immintrin.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/team.hpp"
#include "engine/workspace.hpp"
#include "platform/affinity.hpp"

namespace lsm::engine {

namespace {

// Sweep g of a team. Each state s holds 2g while its result is being
// committed and 2g + 1 once it is; a lower value means still open in sweep
// g. Counters carry the sweep in their upper half, so that a thread still in
// an earlier sweep sees that it is late.
constexpr int task_words = (sizeof(ErasedSweep) + 7) / 8;
static_assert(std::is_trivially_copyable_v<ErasedSweep>, "tasks are copied word by word");

// The states a thread takes first in every sweep: the same ones each time,
// so that what a state's work leaves for the next sweep stays in that
// thread's caches. next counts the block's states handed out (the sweep in
// its upper half); a thread done with its own block takes states from the
// others'.
struct alignas(64) Block {
  std::atomic<std::uint64_t> next{0};
  int lo = 0, hi = 0;
  // The states the block's thread committed in the sweep: counted on the
  // block's own line rather than on one that every commit of the team
  // contends for.
  alignas(64) std::atomic<int> committed{0};
};

}  // namespace

// A team with more threads than the processors it may use is crowded: its
// threads would mostly wait for a processor, and a thread that spins takes
// one from a thread with work. So its threads never spin: a worker sleeps
// until it is woken for a sweep, and only as many workers are woken for each
// sweep as there are processors besides the caller's (at least one); a
// worker with nothing left to compute goes back to sleep, and the caller
// sleeps until the sweep's last commit wakes it. Its states are shared out in
// as many blocks as threads are woken for a sweep. OpenMP's own waits come
// only where the team starts and ends (its barrier, its pool between teams);
// with more threads than the processors of the mask OpenMP spins there only
// briefly (GOMP_SPINCOUNT's smaller count for that case), and not at all
// with OMP_WAIT_POLICY=passive.
struct alignas(64) TeamScheduler::Core {
  Core(StateGrid grid, int threads, int processors, const ConsoleSink& console)
      : grid(grid),
        sink(console),
        n_states(grid.states()),
        threads(threads),
        crowded(threads > processors),
        wakes(crowded ? std::clamp(processors - 1, 1, threads - 1) : threads - 1),
        blocks(static_cast<std::size_t>(crowded ? wakes + 1 : threads)),
        state(std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>(n_states))),
        console(static_cast<std::size_t>(n_states)) {
    const int n = static_cast<int>(blocks.size());
    for (int i = 0; i < n; ++i) {
      blocks[static_cast<std::size_t>(i)].lo = i * n_states / n;
      blocks[static_cast<std::size_t>(i)].hi = (i + 1) * n_states / n;
    }
  }
  const StateGrid grid;
  const ConsoleSink sink;  // where the states' console lines go
  const int n_states;
  const int threads;  // the calling thread among them
  const bool crowded;
  const int wakes;  // workers woken for a sweep
  alignas(64) std::atomic<std::uint64_t> generation{0};
  std::vector<Block> blocks;
  alignas(64) std::atomic<std::uint64_t> help_ticket{0};
  alignas(64) std::atomic<bool> stop{false};
  // A failure inside a state's work (an allocation, say) on any thread: the
  // sweep is abandoned, and the calling thread rethrows it once no thread
  // is still computing or committing a state of the sweep.
  alignas(64) std::atomic<bool> failed{false};
  std::atomic<bool> failing{false};  // taken by the first failure
  std::exception_ptr failure;
  // The current task, under a sequence lock: task_gen is the sweep whose task
  // the words hold, 0 while they are being written.
  alignas(64) std::atomic<std::uint64_t> task_gen{0};
  std::array<std::atomic<std::uint64_t>, task_words> task{};
  std::unique_ptr<std::atomic<std::uint64_t>[]> state;
  std::vector<std::string> console;      // committed console lines
  std::atomic<bool> any_console{false};  // whether a state of the sweep has any
  WorkSpace own;                         // the calling thread's work space
  unsigned int fp_mode = 0;
  // A crowded team's sleeps. Workers wait on call, which holds the number
  // of the sweep they are called to (its lower 32 bits); the caller waits on
  // ends, which the thread that ends a sweep (its last commit, or a
  // failure) counts up. done counts the sweep's commits (in place of the
  // blocks' counts: a crowded team has few threads at work, and one count
  // lets the last commit know that it is the last).
  alignas(64) std::atomic<std::uint32_t> call{0};
  alignas(64) std::atomic<int> done{0};
  alignas(64) std::atomic<std::uint32_t> ends{0};
  // Copies of a state's work in progress (computing or committing),
  // counted by each thread on a line of its own, and the last sweep that
  // close_sweep() closed (through settle(), or after a failure): a copy that
  // starts after the close leaves without computing, and close_sweep()
  // waits for those that started before it.
  struct alignas(64) Busy {
    std::atomic<int> copies{0};
  };
  std::vector<Busy> busy = std::vector<Busy>(static_cast<std::size_t>(threads));
  alignas(64) std::atomic<std::uint64_t> closed{0};
};

namespace {

using Core = TeamScheduler::Core;

// Wakes the caller of a crowded team, asleep until its sweep has ended.
void wake_caller(Core& t) {
  t.ends.fetch_add(1, std::memory_order_acq_rel);
  t.ends.notify_one();
}

void store_task(Core& t, std::uint64_t g, const ErasedSweep& task) {
  std::uint64_t w[task_words] = {};
  std::memcpy(w, &task, sizeof task);
  t.task_gen.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < task_words; ++i) t.task[i].store(w[i], std::memory_order_relaxed);
  t.task_gen.store(g, std::memory_order_release);
}

bool load_task(Core& t, std::uint64_t g, ErasedSweep& task) {
  if (t.task_gen.load(std::memory_order_acquire) != g) return false;
  std::uint64_t w[task_words];
  for (int i = 0; i < task_words; ++i) w[i] = t.task[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (t.task_gen.load(std::memory_order_relaxed) != g) return false;
  std::memcpy(&task, w, sizeof task);
  return true;
}

bool state_is_open(const Core& t, std::uint64_t g, int s) {
  return t.state[static_cast<std::size_t>(s)].load(std::memory_order_acquire) < 2 * g;
}

// Computes state s for sweep g and commits it unless another copy was first;
// the commit counts on the block of the committing thread, self (in a
// crowded team, on the team's one count).
void compute_and_commit(Core& t, const ErasedSweep& task, std::uint64_t g, int s, WorkSpace& ws,
                        int self) {
  compute_state(task, s, ws, t.sink);
  std::atomic<std::uint64_t>& st = t.state[static_cast<std::size_t>(s)];
  std::uint64_t v = st.load(std::memory_order_acquire);
  do {
    if (v >= 2 * g) return;  // being committed or committed in this sweep
  } while (
      !st.compare_exchange_weak(v, 2 * g, std::memory_order_acq_rel, std::memory_order_acquire));
  task.commit(task, t.grid.at(s), ws.result(task));
  if (!ws.console.empty()) {
    t.console[static_cast<std::size_t>(s)].swap(ws.console);
    t.any_console.store(true, std::memory_order_relaxed);
  }
  st.store(2 * g + 1, std::memory_order_release);
  // The commit's count is its last touch of the sweep's counts: once the
  // caller sees them complete, it may reset them for the next sweep.
  if (!t.crowded) {
    t.blocks[static_cast<std::size_t>(self)].committed.fetch_add(1, std::memory_order_acq_rel);
  } else if (t.done.fetch_add(1, std::memory_order_acq_rel) == t.n_states - 1) {
    wake_caller(t);  // a late wake, in the next sweep, only makes the caller look again
  }
}

// The same as one copy of the state's work, counted in the thread's busy
// count from its start to its end (its compute, its commit, and a failure
// being kept for the calling thread instead of leaving the parallel region),
// unless the sweep is already closed.
void commit_state(Core& t, const ErasedSweep& task, std::uint64_t g, int s, WorkSpace& ws,
                  int self) {
  std::atomic<int>& copies = t.busy[static_cast<std::size_t>(self)].copies;
  copies.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    std::atomic<int>& copies;
    ~Leave() { copies.fetch_sub(1, std::memory_order_release); }
  } leave{copies};
  if (t.closed.load(std::memory_order_seq_cst) >= g) return;
  try {
    compute_and_commit(t, task, g, s, ws, self);
  } catch (...) {
    bool first = false;
    if (t.failing.compare_exchange_strong(first, true)) {
      t.failure = std::current_exception();
      t.failed.store(true, std::memory_order_release);
      wake_caller(t);
    }
  }
}

// Spins a while for pred() to hold; whether it did.
constexpr int spin_limit = 20000;
template <typename P>
bool spin_for(P&& pred) {
  for (int spins = 0; spins < spin_limit; ++spins) {
    if (pred()) return true;
    _mm_pause();
  }
  return pred();
}

// Waits, spinning and then yielding, until pred() holds.
template <typename P>
void wait_until(P&& pred) {
  if (spin_for(pred)) return;
  while (!pred()) sched_yield();
}

// Closes the team's current sweep and waits until no copy of its work is
// running: none starts after the close, and those that started before it
// (computing, committing, keeping a failure) have ended.
void close_sweep(Core& t) {
  t.closed.store(t.generation.load(std::memory_order_relaxed), std::memory_order_seq_cst);
  for (Core::Busy& b : t.busy) {
    wait_until([&] { return b.copies.load(std::memory_order_seq_cst) == 0; });
  }
}

// Whether every state of the sweep is committed.
bool all_committed(const Core& t) {
  if (t.crowded) return t.done.load(std::memory_order_acquire) == t.n_states;
  int n = 0;
  for (const Block& b : t.blocks) n += b.committed.load(std::memory_order_acquire);
  return n == t.n_states;
}

bool sweep_over(const Core& t) {
  return all_committed(t) || t.failed.load(std::memory_order_acquire) ||
         t.stop.load(std::memory_order_acquire);
}

// The last state still open in sweep g, or -1.
int last_open(const Core& t, std::uint64_t g) {
  for (int s = t.n_states - 1; s >= 0; --s) {
    if (state_is_open(t, g, s)) return s;
  }
  return -1;
}

// A thread's share of sweep g: the states of its own block, then of the
// other blocks, grain at a time; then copies of the states still open, from
// the last one, until all are committed or the sweep is over. In a crowded
// team the thread leaves once no state is open: the states being committed
// can be finished by their committers alone, which may be waiting for this
// very processor.
void run_share_of_sweep(Core& t, const ErasedSweep& task, std::uint64_t g, WorkSpace& ws,
                        int self) {
  const int grain = std::max(task.grain, 1);
  const int n_blocks = static_cast<int>(t.blocks.size());
  for (int v = 0; v < n_blocks; ++v) {
    Block& b = t.blocks[static_cast<std::size_t>((self + v) % n_blocks)];
    for (;;) {
      const std::uint64_t k =
          b.next.fetch_add(static_cast<std::uint64_t>(grain), std::memory_order_acq_rel);
      if ((k >> 32) != g) return;
      const int first = b.lo + static_cast<int>(k & 0xffffffffu);
      if (first >= b.hi) break;
      for (int s = first; s < std::min(first + grain, b.hi); ++s) {
        if (t.failed.load(std::memory_order_relaxed)) return;
        if (state_is_open(t, g, s)) commit_state(t, task, g, s, ws, self);
      }
    }
  }
  while (!sweep_over(t)) {
    const std::uint64_t k = t.help_ticket.fetch_add(1, std::memory_order_acq_rel);
    if ((k >> 32) != g) return;
    const int s = t.n_states - 1 - static_cast<int>((k & 0xffffffffu) % t.n_states);
    const std::uint64_t v = t.state[static_cast<std::size_t>(s)].load(std::memory_order_acquire);
    if (v >= 2 * g && t.crowded) {
      const int o = last_open(t, g);
      if (o < 0) return;
      commit_state(t, task, g, o, ws, self);
    } else if (v == 2 * g) {
      // Being committed by a thread that may be waiting for this very core.
      sched_yield();
    } else if (v > 2 * g) {
      _mm_pause();  // committed: ease off the shared lines
    } else {
      commit_state(t, task, g, s, ws, self);
    }
  }
}

// A worker's wait for the next sweep: spinning at first (sweeps follow each
// other closely), then asleep, so that idle workers leave their cores
// during the serial parts of a run (a pause for the operator, say). In a
// crowded team, asleep at once until woken for a sweep.
std::uint64_t next_sweep(Core& t, std::uint64_t seen) {
  if (t.crowded) {
    for (;;) {
      // call is stored after generation: a sweep called after this load of
      // call changes it.
      const std::uint32_t c = t.call.load(std::memory_order_acquire);
      const std::uint64_t g = t.generation.load(std::memory_order_acquire);
      if (g != seen) return g;
      t.call.wait(c, std::memory_order_acquire);
    }
  }
  if (!spin_for([&] { return t.generation.load(std::memory_order_acquire) != seen; })) {
    t.generation.wait(seen, std::memory_order_acquire);
  }
  return t.generation.load(std::memory_order_acquire);
}

void worker_loop(Core& t, int self) {
  WorkSpace ws;
  std::uint64_t seen = 0;
  for (;;) {
    seen = next_sweep(t, seen);
    if (t.stop.load(std::memory_order_acquire)) return;
    ErasedSweep task;
    if (load_task(t, seen, task)) run_share_of_sweep(t, task, seen, ws, self);
  }
}
}  // namespace

TeamScheduler::TeamScheduler(StateGrid grid, int threads, int processors,
                             const ConsoleSink& console)
    : core(std::make_unique<Core>(grid, threads, processors, console)) {}

TeamScheduler::~TeamScheduler() = default;

int TeamScheduler::threads() const { return core->threads; }

void TeamScheduler::sweep(const ErasedSweep& task) {
  Core& t = *core;
  const std::uint64_t g = t.generation.load(std::memory_order_relaxed) + 1;
  store_task(t, g, task);
  for (Block& b : t.blocks) {
    b.committed.store(0, std::memory_order_relaxed);
    b.next.store(g << 32, std::memory_order_relaxed);
  }
  t.help_ticket.store(g << 32, std::memory_order_relaxed);
  t.done.store(0, std::memory_order_relaxed);
  t.generation.store(g, std::memory_order_release);
  if (t.crowded) {
    t.call.store(static_cast<std::uint32_t>(g), std::memory_order_release);
    for (int i = 0; i < t.wakes; ++i) t.call.notify_one();
  } else {
    t.generation.notify_all();
  }
  run_share_of_sweep(t, task, g, t.own, 0);
  if (t.crowded) {
    for (;;) {
      const std::uint32_t seen = t.ends.load(std::memory_order_acquire);
      if (sweep_over(t)) break;
      t.ends.wait(seen, std::memory_order_acquire);
    }
  } else {
    wait_until([&] { return sweep_over(t); });
  }
  if (t.failed.load(std::memory_order_acquire)) {
    // The failing thread set the flag after keeping its failure. The other
    // threads may still be computing or committing states of the sweep:
    // they write into the caller's arrays, which may be gone once the
    // failure has left, so they are waited for first.
    close_sweep(t);
    std::rethrow_exception(t.failure);
  }
  // The committing threads' stores are seen here through sweep_over().
  if (!t.any_console.load(std::memory_order_relaxed)) return;
  t.any_console.store(false, std::memory_order_relaxed);
  for (std::string& lines : t.console) {
    if (!lines.empty()) {
      t.sink.replay(lines);
      lines.clear();
    }
  }
}

void TeamScheduler::settle() { close_sweep(*core); }

int TeamScheduler::run(const std::function<void()>& body, Team& handle) {
  Core& team = *core;
  team.fp_mode = _mm_getcsr();
  const platform::Placement placement;
  std::exception_ptr error;
  int started = 1;
#pragma omp parallel num_threads(team.threads)
  {
    _mm_setcsr(team.fp_mode);
    placement.enter(omp_get_thread_num());
    Team* const before = bind_thread(&handle);
    if (omp_get_thread_num() == 0) {
      started = omp_get_num_threads();
      try {
        body();
      } catch (...) {
        error = std::current_exception();
      }
      team.stop.store(true, std::memory_order_release);
      // Wakes the workers asleep in their wait for a sweep.
      team.generation.fetch_add(1, std::memory_order_acq_rel);
      team.generation.notify_all();
      team.call.fetch_add(1, std::memory_order_acq_rel);
      team.call.notify_all();
    } else {
      worker_loop(team, omp_get_thread_num());
    }
    bind_thread(before);
    placement.leave();
  }
  if (error) std::rethrow_exception(error);
  return started;
}

}  // namespace lsm::engine
