#include "model/solvers/parallel.hpp"

#include <immintrin.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <type_traits>
#include <vector>

#include "model/output/console.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

int requestedthreads = 0;

// The aggregate states of the process's model.
int statecount() { return nz * nK * nu; }

void stateindices(int s, int& iz, int& iK, int& iu) {
  iz = s % nz + 1;
  iK = (s / nz) % nK + 1;
  iu = s / (nz * nK) + 1;
}

// One state's work: computed with its console captured.
void computestate(const SweepTask& task, int s, StateResult& r) {
  int iz, iK, iu;
  stateindices(s, iz, iK, iu);
  r.console.clear();
  ConsoleCapture capture(r.console);
  task.compute(task, iz, iK, iu, r);
}

// Sweep g of a team. Each state s holds 2g while its result is being
// committed and 2g + 1 once it is; a lower value means still open in sweep
// g. Counters carry the sweep in their upper half, so that a thread still in
// an earlier sweep sees that it is late.
constexpr int taskwords = (sizeof(SweepTask) + 7) / 8;
static_assert(std::is_trivially_copyable_v<SweepTask>, "tasks are copied word by word");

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

struct alignas(64) Team {
  explicit Team(int threads)
      : nstates(statecount()),
        blocks(static_cast<std::size_t>(threads)),
        state(std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>(nstates))),
        console(static_cast<std::size_t>(nstates)) {
    for (int i = 0; i < threads; ++i) {
      blocks[static_cast<std::size_t>(i)].lo = i * nstates / threads;
      blocks[static_cast<std::size_t>(i)].hi = (i + 1) * nstates / threads;
    }
  }
  const int nstates;
  alignas(64) std::atomic<std::uint64_t> generation{0};
  std::vector<Block> blocks;
  alignas(64) std::atomic<std::uint64_t> helpticket{0};
  alignas(64) std::atomic<bool> stop{false};
  // A failure inside a state's work (an allocation, say) on any thread: the
  // sweep is abandoned and the calling thread rethrows it.
  alignas(64) std::atomic<bool> failed{false};
  std::atomic<bool> failing{false};  // taken by the first failure
  std::exception_ptr failure;
  // The current task, under a sequence lock: taskgen is the sweep whose task
  // the words hold, 0 while they are being written.
  alignas(64) std::atomic<std::uint64_t> taskgen{0};
  std::array<std::atomic<std::uint64_t>, taskwords> task{};
  std::unique_ptr<std::atomic<std::uint64_t>[]> state;
  std::vector<std::string> console;     // committed console lines
  std::atomic<bool> anyconsole{false};  // whether a state of the sweep has any
  StateResult ownresult;                // the calling thread's work space
  unsigned int fpmode = 0;
};

Team* running = nullptr;  // the team of the solve in progress, if any

void storetask(Team& t, std::uint64_t g, const SweepTask& task) {
  std::uint64_t w[taskwords] = {};
  std::memcpy(w, &task, sizeof task);
  t.taskgen.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < taskwords; ++i) t.task[i].store(w[i], std::memory_order_relaxed);
  t.taskgen.store(g, std::memory_order_release);
}

bool loadtask(Team& t, std::uint64_t g, SweepTask& task) {
  if (t.taskgen.load(std::memory_order_acquire) != g) return false;
  std::uint64_t w[taskwords];
  for (int i = 0; i < taskwords; ++i) w[i] = t.task[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (t.taskgen.load(std::memory_order_relaxed) != g) return false;
  std::memcpy(&task, w, sizeof task);
  return true;
}

bool open(const Team& t, std::uint64_t g, int s) {
  return t.state[static_cast<std::size_t>(s)].load(std::memory_order_acquire) < 2 * g;
}

// Computes state s for sweep g and commits it unless another copy was first;
// the commit counts on the block of the committing thread, self.
void commitstate(Team& t, const SweepTask& task, std::uint64_t g, int s, StateResult& r, int self) {
  computestate(task, s, r);
  std::atomic<std::uint64_t>& st = t.state[static_cast<std::size_t>(s)];
  std::uint64_t v = st.load(std::memory_order_acquire);
  do {
    if (v >= 2 * g) return;  // being committed or committed in this sweep
  } while (
      !st.compare_exchange_weak(v, 2 * g, std::memory_order_acq_rel, std::memory_order_acquire));
  int iz, iK, iu;
  stateindices(s, iz, iK, iu);
  task.commit(task, iz, iK, iu, r);
  if (!r.console.empty()) {
    t.console[static_cast<std::size_t>(s)].swap(r.console);
    t.anyconsole.store(true, std::memory_order_relaxed);
  }
  st.store(2 * g + 1, std::memory_order_release);
  t.blocks[static_cast<std::size_t>(self)].committed.fetch_add(1, std::memory_order_acq_rel);
}

// The same, with a failure kept for the calling thread instead of leaving
// the parallel region.
void execute(Team& t, const SweepTask& task, std::uint64_t g, int s, StateResult& r, int self) {
  try {
    commitstate(t, task, g, s, r, self);
  } catch (...) {
    bool first = false;
    if (t.failing.compare_exchange_strong(first, true)) {
      t.failure = std::current_exception();
      t.failed.store(true, std::memory_order_release);
    }
  }
}

// Whether every state of the sweep is committed.
bool complete(const Team& t) {
  int n = 0;
  for (const Block& b : t.blocks) n += b.committed.load(std::memory_order_acquire);
  return n == t.nstates;
}

bool ended(const Team& t) {
  return complete(t) || t.failed.load(std::memory_order_acquire) ||
         t.stop.load(std::memory_order_acquire);
}

// A thread's share of sweep g: the states of its own block, then of the
// other blocks, grain at a time; then copies of the states still open, from
// the last one, until all are committed or the sweep is over.
void work(Team& t, const SweepTask& task, std::uint64_t g, StateResult& r, int self) {
  const int grain = std::max(task.grain, 1);
  const int nblocks = static_cast<int>(t.blocks.size());
  for (int v = 0; v < nblocks; ++v) {
    Block& b = t.blocks[static_cast<std::size_t>((self + v) % nblocks)];
    for (;;) {
      const std::uint64_t k =
          b.next.fetch_add(static_cast<std::uint64_t>(grain), std::memory_order_acq_rel);
      if ((k >> 32) != g) return;
      const int first = b.lo + static_cast<int>(k & 0xffffffffu);
      if (first >= b.hi) break;
      for (int s = first; s < std::min(first + grain, b.hi); ++s) {
        if (t.failed.load(std::memory_order_relaxed)) return;
        if (open(t, g, s)) execute(t, task, g, s, r, self);
      }
    }
  }
  while (!ended(t)) {
    const std::uint64_t k = t.helpticket.fetch_add(1, std::memory_order_acq_rel);
    if ((k >> 32) != g) return;
    const int s = t.nstates - 1 - static_cast<int>((k & 0xffffffffu) % t.nstates);
    const std::uint64_t v = t.state[static_cast<std::size_t>(s)].load(std::memory_order_acquire);
    if (v == 2 * g) {
      // Being committed by a thread that may be waiting for this very core.
      sched_yield();
    } else if (v > 2 * g) {
      _mm_pause();  // committed: ease off the shared lines
    } else {
      execute(t, task, g, s, r, self);
    }
  }
}

// Spins a while for pred() to hold; whether it did.
constexpr int spinlimit = 20000;
template <typename P>
bool spinfor(P&& pred) {
  for (int spins = 0; spins < spinlimit; ++spins) {
    if (pred()) return true;
    _mm_pause();
  }
  return pred();
}

// Waits, spinning and then yielding, until pred() holds.
template <typename P>
void waituntil(P&& pred) {
  if (spinfor(pred)) return;
  while (!pred()) sched_yield();
}

// A worker's wait for the next sweep: spinning at first (sweeps follow each
// other closely), then asleep, so that idle workers leave their cores
// during the serial parts of a run (a pause for the operator, say).
std::uint64_t nextsweep(Team& t, std::uint64_t seen) {
  if (!spinfor([&] { return t.generation.load(std::memory_order_acquire) != seen; })) {
    t.generation.wait(seen, std::memory_order_acquire);
  }
  return t.generation.load(std::memory_order_acquire);
}

void workerloop(Team& t, int self) {
  StateResult r;
  std::uint64_t seen = 0;
  for (;;) {
    seen = nextsweep(t, seen);
    if (t.stop.load(std::memory_order_acquire)) return;
    SweepTask task;
    if (loadtask(t, seen, task)) work(t, task, seen, r, self);
  }
}

void serialsweep(const SweepTask& task) {
  // In state order with the console direct: the order of the lines (and of
  // any pause) is that of the sweep itself.
  StateResult r;
  const int nstates = statecount();
  for (int s = 0; s < nstates; ++s) {
    int iz, iK, iu;
    stateindices(s, iz, iK, iu);
    task.compute(task, iz, iK, iu, r);
    task.commit(task, iz, iK, iu, r);
  }
}

// The processors a team runs its threads on, one each. A team that takes
// every processor the process may run on (as many threads as processors in
// its mask, and no more than 1024 of them) has thread i on the i-th of them:
// a thread that stays on its processor keeps its caches (a state's memo
// among them), and the system never puts two threads on one processor
// while another idles. A smaller team (one that OpenMP gave fewer threads
// than asked for, too) is left to the system, so that runs with fewer
// threads than processors can share the machine; so is a team whose user
// has asked OpenMP for a binding of its own.
class Placement {
 public:
  Placement() {
    if (std::getenv("OMP_PROC_BIND") != nullptr || std::getenv("OMP_PLACES") != nullptr) return;
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    cpus_ = CPU_COUNT(&allowed_);
  }

  // Puts the calling thread, number i of the team, on its processor.
  void enter(int i) const {
    if (!pins()) return;
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed_)) continue;
      if (n++ == i) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
      }
    }
  }

  // Lets the calling thread run on any processor the team's caller could.
  void leave() const {
    if (pins()) sched_setaffinity(0, sizeof allowed_, &allowed_);
  }

 private:
  // Whether the team the calling thread is in takes every processor.
  bool pins() const { return cpus_ > 1 && omp_get_num_threads() == cpus_; }

  cpu_set_t allowed_{};
  int cpus_ = 0;  // processors in the mask; 0 when the team is left free
};

}  // namespace

void setsolverthreads(int n) { requestedthreads = n; }

int solverthreads() { return requestedthreads > 0 ? requestedthreads : omp_get_max_threads(); }

void runsweep(const SweepTask& task) {
  if (running == nullptr) {
    serialsweep(task);
    return;
  }
  Team& t = *running;
  const std::uint64_t g = t.generation.load(std::memory_order_relaxed) + 1;
  storetask(t, g, task);
  for (Block& b : t.blocks) {
    b.committed.store(0, std::memory_order_relaxed);
    b.next.store(g << 32, std::memory_order_relaxed);
  }
  t.helpticket.store(g << 32, std::memory_order_relaxed);
  t.generation.store(g, std::memory_order_release);
  t.generation.notify_all();
  work(t, task, g, t.ownresult, 0);
  waituntil([&] { return ended(t); });
  if (t.failed.load(std::memory_order_acquire)) {
    // The failing thread set the flag after keeping its failure.
    std::rethrow_exception(t.failure);
  }
  // The committing threads' stores are seen here through ended().
  if (!t.anyconsole.load(std::memory_order_relaxed)) return;
  t.anyconsole.store(false, std::memory_order_relaxed);
  for (std::string& lines : t.console) {
    if (!lines.empty()) {
      consolereplay(lines);
      lines.clear();
    }
  }
}

int teamsize() { return running == nullptr ? 1 : static_cast<int>(running->blocks.size()); }

void runteam(const std::function<void()>& body) {
  const int threads = solverthreads();
  if (threads <= 1 || running != nullptr) {
    body();
    return;
  }
  Team team(threads);
  team.fpmode = _mm_getcsr();
  const Placement placement;
  std::exception_ptr error;
  running = &team;
#pragma omp parallel num_threads(threads)
  {
    _mm_setcsr(team.fpmode);
    placement.enter(omp_get_thread_num());
    if (omp_get_thread_num() == 0) {
      try {
        body();
      } catch (...) {
        error = std::current_exception();
      }
      team.stop.store(true, std::memory_order_release);
      // Wakes the workers asleep in their wait for a sweep.
      team.generation.fetch_add(1, std::memory_order_acq_rel);
      team.generation.notify_all();
    } else {
      workerloop(team, omp_get_thread_num());
    }
    placement.leave();
  }
  running = nullptr;
  if (error) std::rethrow_exception(error);
}

}  // namespace lsm
