#include "model/solvers/parallel.hpp"

#include <immintrin.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "model/output/console.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

int requested_threads = 0;
Scheduler chosen = Scheduler::team;

// The threads of an OpenMP-scheduled solve in progress (0 for none), and the
// floating-point mode they compute in.
int omp_threads = 0;
unsigned int omp_fp_mode = 0;

// Aggregate state s (from 0, iz fastest) of a model of this shape.
AggregateState state_at(const Shape& shape, int s) {
  AggregateState at{0, 0, 0, s};
  at.iz = s % shape.nz + 1;
  at.iK = (s / shape.nz) % shape.nK + 1;
  at.iu = s / (shape.nz * shape.nK) + 1;
  return at;
}

// A thread's work space for the states it computes: room for a result of
// any task (grown when a task's result is larger, by the thread itself), and
// the state's console lines.
class WorkSpace {
 public:
  WorkSpace() = default;
  WorkSpace(const WorkSpace&) = delete;
  WorkSpace& operator=(const WorkSpace&) = delete;
  ~WorkSpace() { ::operator delete (room, std::align_val_t{64}); }

  void* result(const engine::ErasedSweep& sweep) {
    if (sweep.result_bytes > bytes) {
      void* more = ::operator new (sweep.result_bytes, std::align_val_t{64});
      ::operator delete (room, std::align_val_t{64});
      room = more;
      bytes = sweep.result_bytes;
    }
    return room;
  }

  std::string console;

 private:
  void* room = nullptr;
  std::size_t bytes = 0;
};

// One state's work: computed with its console captured.
void compute_state(const engine::ErasedSweep& task, int s, WorkSpace& ws) {
  ws.console.clear();
  ConsoleCapture capture(ws.console);
  task.compute(task, state_at(task.shape, s), ws.result(task));
}

// Sweep g of a team. Each state s holds 2g while its result is being
// committed and 2g + 1 once it is; a lower value means still open in sweep
// g. Counters carry the sweep in their upper half, so that a thread still in
// an earlier sweep sees that it is late.
constexpr int task_words = (sizeof(engine::ErasedSweep) + 7) / 8;
static_assert(std::is_trivially_copyable_v<engine::ErasedSweep>, "tasks are copied word by word");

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
struct alignas(64) Team {
  Team(int n_states, int threads, int processors)
      : n_states(n_states),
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

// Wakes the caller of a crowded team, asleep until its sweep has ended.
void wake_caller(Team& t) {
  t.ends.fetch_add(1, std::memory_order_acq_rel);
  t.ends.notify_one();
}

Team* running = nullptr;  // the team of the solve in progress, if any

void store_task(Team& t, std::uint64_t g, const engine::ErasedSweep& task) {
  std::uint64_t w[task_words] = {};
  std::memcpy(w, &task, sizeof task);
  t.task_gen.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < task_words; ++i) t.task[i].store(w[i], std::memory_order_relaxed);
  t.task_gen.store(g, std::memory_order_release);
}

bool load_task(Team& t, std::uint64_t g, engine::ErasedSweep& task) {
  if (t.task_gen.load(std::memory_order_acquire) != g) return false;
  std::uint64_t w[task_words];
  for (int i = 0; i < task_words; ++i) w[i] = t.task[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (t.task_gen.load(std::memory_order_relaxed) != g) return false;
  std::memcpy(&task, w, sizeof task);
  return true;
}

bool state_is_open(const Team& t, std::uint64_t g, int s) {
  return t.state[static_cast<std::size_t>(s)].load(std::memory_order_acquire) < 2 * g;
}

// Computes state s for sweep g and commits it unless another copy was first;
// the commit counts on the block of the committing thread, self (in a
// crowded team, on the team's one count).
void compute_and_commit(Team& t, const engine::ErasedSweep& task, std::uint64_t g, int s,
                        WorkSpace& ws, int self) {
  compute_state(task, s, ws);
  std::atomic<std::uint64_t>& st = t.state[static_cast<std::size_t>(s)];
  std::uint64_t v = st.load(std::memory_order_acquire);
  do {
    if (v >= 2 * g) return;  // being committed or committed in this sweep
  } while (
      !st.compare_exchange_weak(v, 2 * g, std::memory_order_acq_rel, std::memory_order_acquire));
  task.commit(task, state_at(task.shape, s), ws.result(task));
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
void commit_state(Team& t, const engine::ErasedSweep& task, std::uint64_t g, int s, WorkSpace& ws,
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
void close_sweep(Team& t) {
  t.closed.store(t.generation.load(std::memory_order_relaxed), std::memory_order_seq_cst);
  for (Team::Busy& b : t.busy) {
    wait_until([&] { return b.copies.load(std::memory_order_seq_cst) == 0; });
  }
}

// Whether every state of the sweep is committed.
bool all_committed(const Team& t) {
  if (t.crowded) return t.done.load(std::memory_order_acquire) == t.n_states;
  int n = 0;
  for (const Block& b : t.blocks) n += b.committed.load(std::memory_order_acquire);
  return n == t.n_states;
}

bool sweep_over(const Team& t) {
  return all_committed(t) || t.failed.load(std::memory_order_acquire) ||
         t.stop.load(std::memory_order_acquire);
}

// The last state still open in sweep g, or -1.
int last_open(const Team& t, std::uint64_t g) {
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
void run_share_of_sweep(Team& t, const engine::ErasedSweep& task, std::uint64_t g, WorkSpace& ws,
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
std::uint64_t next_sweep(Team& t, std::uint64_t seen) {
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

void worker_loop(Team& t, int self) {
  WorkSpace ws;
  std::uint64_t seen = 0;
  for (;;) {
    seen = next_sweep(t, seen);
    if (t.stop.load(std::memory_order_acquire)) return;
    engine::ErasedSweep task;
    if (load_task(t, seen, task)) run_share_of_sweep(t, task, seen, ws, self);
  }
}

void serial_sweep(const engine::ErasedSweep& task) {
  // In state order with the console direct: the order of the lines (and of
  // any pause) is that of the sweep itself.
  thread_local WorkSpace ws;
  void* r = ws.result(task);
  const int n_states = task.shape.states();
  for (int s = 0; s < n_states; ++s) {
    const AggregateState at = state_at(task.shape, s);
    task.compute(task, at, r);
    task.commit(task, at, r);
  }
}

// The processors the calling thread may run on, as a set of whatever size
// the system needs (more than 1024 processors, too); empty if the system
// does not say.
class CpuMask {
 public:
  CpuMask() {
    for (int n = CPU_SETSIZE; n <= (1 << 22); n *= 2) {
      cpu_set_t* set = CPU_ALLOC(n);
      if (set == nullptr) return;
      const std::size_t size = CPU_ALLOC_SIZE(n);
      if (sched_getaffinity(0, size, set) == 0) {
        mask = set;
        stored_size = size;
        return;
      }
      CPU_FREE(set);
      if (errno != EINVAL) return;  // EINVAL: the set is too small
    }
  }
  ~CpuMask() {
    if (mask != nullptr) CPU_FREE(mask);
  }
  CpuMask(const CpuMask&) = delete;
  CpuMask& operator=(const CpuMask&) = delete;

  int count() const { return mask == nullptr ? 0 : CPU_COUNT_S(stored_size, mask); }

  // The processor of the i-th entry of the set, or -1.
  int nth(int i) const {
    const int limit = static_cast<int>(8 * stored_size);
    for (int cpu = 0, n = 0; cpu < limit; ++cpu) {
      if (CPU_ISSET_S(cpu, stored_size, mask) && n++ == i) return cpu;
    }
    return -1;
  }

  // Lets the calling thread run on the processors of the set.
  void bind_calling_thread() const {
    if (mask != nullptr) sched_setaffinity(0, stored_size, mask);
  }

 private:
  cpu_set_t* mask = nullptr;
  std::size_t stored_size = 0;
};

// Puts the calling thread on processor cpu alone.
void pin_to(int cpu) {
  const int n = cpu + 1;
  cpu_set_t* one = CPU_ALLOC(n);
  if (one == nullptr) return;
  const std::size_t size = CPU_ALLOC_SIZE(n);
  CPU_ZERO_S(size, one);
  CPU_SET_S(cpu, size, one);
  sched_setaffinity(0, size, one);
  CPU_FREE(one);
}

// The processors a team runs its threads on, one each. A team that takes
// every processor the process may run on (as many threads as processors in
// its mask) has thread i on the i-th of them: a thread that stays on its
// processor keeps its caches (a state's memo among them), and the system
// never puts two threads on one processor while another idles. A smaller
// team (one that OpenMP gave fewer threads than asked for, or one that a CPU
// quota keeps below the mask, too) is left to the system, so that runs with
// fewer threads than processors can share the machine; so is a team whose
// user has asked OpenMP for a binding of its own.
class Placement {
 public:
  Placement()
      : user_bound(std::getenv("OMP_PROC_BIND") != nullptr ||
                   std::getenv("OMP_PLACES") != nullptr) {
    if (!user_bound) mask_cpus = allowed.count();
  }

  // Puts the calling thread, number i of the team, on its processor.
  void enter(int i) const {
    if (!pins()) return;
    const int cpu = allowed.nth(i);
    if (cpu >= 0) pin_to(cpu);
  }

  // Lets the calling thread run on any processor the team's caller could.
  void leave() const {
    if (pins()) allowed.bind_calling_thread();
  }

 private:
  // Whether the team the calling thread is in takes every processor.
  bool pins() const { return mask_cpus > 1 && omp_get_num_threads() == mask_cpus; }

  bool user_bound;
  CpuMask allowed;
  int mask_cpus = 0;  // processors in the mask; 0 when the team is left free
};

// Whether s lists word among its comma-separated words.
bool listed(const std::string& s, const std::string& word) {
  std::istringstream in(s);
  std::string w;
  while (std::getline(in, w, ',')) {
    if (w == word) return true;
  }
  return false;
}

// A path of mountinfo with its octal escapes (\040 for a blank) decoded.
std::string unescaped(const std::string& s) {
  const auto octal = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Where a control-group hierarchy is mounted: the group that is its root,
// and the folder.
struct CgroupMount {
  std::string root;
  std::string folder;
};

// The mount of the cgroup v2 hierarchy (v2) or of the v1 hierarchy with the
// cpu controller, from a file laid out as /proc/self/mountinfo: mount id,
// parent id, device, root, mount point, options, optional fields, "-", file
// system type, source, super options.
bool find_mount(const char* mountinfo_file, bool v2, CgroupMount& mount) {
  std::ifstream in(mountinfo_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (dash - f.begin() < 6 || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (v2 ? type != "cgroup2" : type != "cgroup" || !listed(dash[3], "cpu")) continue;
    mount = {unescaped(f[3]), unescaped(f[4])};
    return true;
  }
  return false;
}

// The whole numbers of a file, in order (as many as can be read).
std::vector<long long> numbers_in(const std::string& file, bool max_is_none) {
  std::ifstream in(file);
  std::vector<long long> v;
  std::string w;
  while (in >> w) {
    if (max_is_none && w == "max") {
      v.push_back(-1);
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(w.c_str(), &end, 10);
    if (end == w.c_str() || *end != '\0' || errno != 0) break;
    v.push_back(n);
  }
  return v;
}

// The processors the quota of the group in folder allows, rounded up; 0 for
// none. cgroup v2 writes "quota period" (quota "max" for none) into
// cpu.max; v1 writes the quota (-1 for none) and the period into files of
// their own.
int quota_cpus(const std::string& folder, bool v2) {
  long long quota = -1;
  long long period = 0;
  if (v2) {
    const std::vector<long long> v = numbers_in(folder + "/cpu.max", true);
    if (v.size() < 2) return 0;
    quota = v[0];
    period = v[1];
  } else {
    const std::vector<long long> q = numbers_in(folder + "/cpu.cfs_quota_us", false);
    const std::vector<long long> p = numbers_in(folder + "/cpu.cfs_period_us", false);
    if (q.empty() || p.empty()) return 0;
    quota = q[0];
    period = p[0];
  }
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<int>(std::min<long long>(cpus, std::numeric_limits<int>::max()));
}

// Whether OMP_NUM_THREADS gives a thread count: a positive whole number, or
// a list whose first entry is one.
bool user_thread_count() {
  const char* v = std::getenv("OMP_NUM_THREADS");
  if (v == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*v)) != 0) ++v;
  if (std::isdigit(static_cast<unsigned char>(*v)) == 0) return false;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  while (std::isspace(static_cast<unsigned char>(*end)) != 0) ++end;
  return errno == 0 && n > 0 && (*end == '\0' || *end == ',');
}

// The stack size OpenMP gives the threads it starts, as it reads it from
// OMP_STACKSIZE or else GOMP_STACKSIZE (kilobytes, or with a suffix B, K, M
// or G bytes, kilobytes, megabytes or gigabytes); 0 for the system's
// default.
std::size_t omp_stack_size() {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    while (std::isspace(static_cast<unsigned char>(*v)) != 0) ++v;
    if (std::isdigit(static_cast<unsigned char>(*v)) == 0) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (errno != 0 || n == 0) continue;
    while (std::isspace(static_cast<unsigned char>(*end)) != 0) ++end;
    unsigned long long unit = 1024;
    const char* const suffixes = "bkmg";
    const char* suffix = std::strchr(suffixes, std::tolower(static_cast<unsigned char>(*end)));
    if (*end != '\0' && suffix != nullptr) {
      unit = 1ULL << (10 * (suffix - suffixes));
      ++end;
    }
    while (std::isspace(static_cast<unsigned char>(*end)) != 0) ++end;
    if (*end != '\0' || n > std::numeric_limits<std::size_t>::max() / unit) continue;
    return static_cast<std::size_t>(n * unit);
  }
  return 0;
}

// The address space the solve needs besides its threads' stacks, beyond what
// it holds when the team starts (the sweeps' per-state scratch, some 5 MB for
// the log memo, the console lines, the series): kept free by the threads of a
// team.
constexpr std::size_t spare_address_space = std::size_t{16} << 20;

// What a thread of a team allocates on its own at first: enough for the
// memory allocator to give it an arena of its own, as a worker's first
// allocation does.
constexpr std::size_t thread_allocation = std::size_t{64} << 10;

// One thread of a trial start: it allocates what a worker would, says so,
// and waits until the trial ends.
struct TrialThread {
  pthread_t handle{};
  void* block = nullptr;  // written by the thread before it counts itself up
  std::atomic<int>* up = nullptr;
  std::atomic<std::uint32_t>* end = nullptr;
};

void* trial_thread(void* arg) {
  auto& t = *static_cast<TrialThread*>(arg);
  t.block = std::malloc(thread_allocation);
  t.up->fetch_add(1, std::memory_order_release);
  t.up->notify_all();
  t.end->wait(0, std::memory_order_acquire);
  return nullptr;
}

// The threads of the process as the system counts them, or -1.
int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = -1;
      in >> n;
      return n;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// Whether the address space has room for n more bytes.
bool address_room(std::size_t n) {
  void* p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, n);
  return true;
}

// How many of n more threads the system lets the process have now: threads
// started as OpenMP starts its own (with its stack size), all of them alive
// at once, each with its first allocation made and the spare address space
// still free; then ended. OpenMP ends the run with a message of its own
// when it cannot start a thread of a team, so a team asks it for no more
// than this. (Between the trial and the team another process of the user
// could take the last of a limit on processes; the window is a few
// microseconds.)
struct TrialStart {
  int started = 0;
  int error = 0;  // why the next one could not be started
};

TrialStart try_start(int n) {
  TrialStart result;
  const int before = threads_now();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return {0, EAGAIN};
  const std::size_t stack = omp_stack_size();
  if (stack != 0) pthread_attr_setstacksize(&attr, stack);
  std::vector<TrialThread> threads(static_cast<std::size_t>(n));
  std::atomic<int> up{0};
  std::atomic<std::uint32_t> end{0};
  int created = 0;
  for (TrialThread& t : threads) {
    t.up = &up;
    t.end = &end;
    const int err = pthread_create(&t.handle, &attr, trial_thread, &t);
    if (err != 0) {
      result.error = err;
      break;
    }
    ++created;
    for (int seen = up.load(std::memory_order_acquire); seen < created;
         seen = up.load(std::memory_order_acquire)) {
      up.wait(seen, std::memory_order_acquire);
    }
    if (t.block == nullptr || !address_room(spare_address_space)) {
      result.error = ENOMEM;
      break;
    }
    ++result.started;
  }
  end.store(1, std::memory_order_release);
  end.notify_all();
  for (int i = 0; i < created; ++i) {
    pthread_join(threads[static_cast<std::size_t>(i)].handle, nullptr);
    std::free(threads[static_cast<std::size_t>(i)].block);
  }
  // A joined thread still counts against a limit on processes until the
  // system has released it, a little later.
  for (int i = 0; i < 10000 && before > 0 && threads_now() > before; ++i) sched_yield();
  pthread_attr_destroy(&attr);
  return result;
}

// The workers OpenMP keeps from the last team, for the next one: the
// threads of a team that it need not start again.
int kept_workers = 0;

}  // namespace

void set_solver_threads(int n) { requested_threads = n; }

int solver_threads() {
  if (requested_threads > 0) return requested_threads;
  // OpenMP read OMP_NUM_THREADS when the program started.
  if (user_thread_count()) return omp_get_max_threads();
  return usable_processors();
}

int cgroup_cpus(const char* cgroup_file, const char* mountinfo_file) {
  // Lines "hierarchy:controllers:group": hierarchy 0 with no controllers is
  // cgroup v2; a v1 hierarchy counts where cpu is among its controllers.
  // Every group from the process's own up to the root of its mount may
  // hold a quota; the smallest applies.
  std::ifstream in(cgroup_file);
  std::string line;
  int fewest = 0;
  while (std::getline(in, line)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    if (!v2 && !listed(controllers, "cpu")) continue;
    CgroupMount mount;
    if (!find_mount(mountinfo_file, v2, mount)) continue;
    std::string group = line.substr(b + 1);
    // The group's path below the mount's root; a group outside it (or a
    // root the file does not show) is taken as the root itself.
    if (mount.root != "/") {
      const bool inside = group.compare(0, mount.root.size(), mount.root) == 0 &&
                          (group.size() == mount.root.size() || group[mount.root.size()] == '/');
      group = inside ? group.substr(mount.root.size()) : "";
    }
    while (!group.empty() && group.back() == '/') group.pop_back();
    for (;;) {
      const int n = quota_cpus(mount.folder + group, v2);
      if (n > 0 && (fewest == 0 || n < fewest)) fewest = n;
      if (group.empty()) break;
      group.erase(group.rfind('/'));
    }
  }
  return fewest;
}

int usable_processors(const char* cgroup_file, const char* mountinfo_file) {
  int n = CpuMask().count();
  if (n <= 0) n = static_cast<int>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
  const int quota = cgroup_cpus(cgroup_file, mountinfo_file);
  if (quota > 0) n = std::min(n, quota);
  return std::max(n, 1);
}

namespace {

// A sweep as a plain OpenMP parallel for: each state computed once, with its
// console captured, and committed by its thread; then the lines in state
// order. The first failure is kept and rethrown once the loop is over.
void omp_sweep(const engine::ErasedSweep& task) {
  const int n_states = task.shape.states();
  std::vector<std::string> console(static_cast<std::size_t>(n_states));
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
#pragma omp parallel num_threads(omp_threads)
  {
    _mm_setcsr(omp_fp_mode);
    WorkSpace ws;
#pragma omp for schedule(dynamic, 1)
    for (int s = 0; s < n_states; ++s) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        compute_state(task, s, ws);
        task.commit(task, state_at(task.shape, s), ws.result(task));
        console[static_cast<std::size_t>(s)].swap(ws.console);
      } catch (...) {
#pragma omp critical(lsm_ompsweep_failure)
        {
          if (!failure) failure = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  for (const std::string& lines : console) {
    if (!lines.empty()) console_replay(lines);
  }
}

}  // namespace

void set_scheduler(Scheduler s) { chosen = s; }

Scheduler scheduler() { return chosen; }

void engine::run_erased(const ErasedSweep& task) {
  if (omp_threads > 0) {
    omp_sweep(task);
    return;
  }
  if (running == nullptr) {
    serial_sweep(task);
    return;
  }
  Team& t = *running;
  if (task.shape.states() != t.n_states) {
    throw std::invalid_argument("a sweep over other aggregate states than its team's");
  }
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
      console_replay(lines);
      lines.clear();
    }
  }
}

bool copies_may_race() { return running != nullptr; }

void settle() {
  if (running != nullptr) close_sweep(*running);
}

int team_size() {
  if (omp_threads > 0) return omp_threads;
  return running == nullptr ? 1 : running->threads;
}

void run_team(const Shape& shape, const std::function<void()>& body,
              const std::function<void(const TeamShortfall&)>& shortfall) {
  int threads = std::min(solver_threads(), omp_get_thread_limit());
  if (threads <= 1 || running != nullptr || omp_threads > 0) {
    body();
    return;
  }
  // The workers kept from the last team serve again; the others must be
  // started, and there may be room for fewer of them.
  const int fresh = threads - 1 - kept_workers;
  if (fresh > 0) {
    const TrialStart trial = try_start(fresh);
    if (trial.started < fresh) {
      const int wanted = threads;
      threads = 1 + kept_workers + trial.started;
      if (shortfall) shortfall({wanted, threads, trial.error});
      if (threads <= 1) {
        body();
        return;
      }
    }
  }
  if (chosen == Scheduler::openmp) {
    // The threads OpenMP keeps from the last region serve again.
    omp_threads = threads;
    omp_fp_mode = _mm_getcsr();
    try {
      body();
    } catch (...) {
      omp_threads = 0;
      kept_workers = std::max(kept_workers, threads - 1);
      throw;
    }
    omp_threads = 0;
    kept_workers = std::max(kept_workers, threads - 1);
    return;
  }
  Team team(shape.states(), threads, usable_processors());
  team.fp_mode = _mm_getcsr();
  const Placement placement;
  std::exception_ptr error;
  int started = 1;
  running = &team;
#pragma omp parallel num_threads(threads)
  {
    _mm_setcsr(team.fp_mode);
    placement.enter(omp_get_thread_num());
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
    placement.leave();
  }
  running = nullptr;
  // OpenMP keeps the workers of this team (and ends any beyond them).
  kept_workers = started - 1;
  if (error) std::rethrow_exception(error);
}

}  // namespace lsm
