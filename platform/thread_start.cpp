#include "platform/thread_start.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/omp_env.hpp"

namespace lsm::platform {

namespace {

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

}  // namespace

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

}  // namespace lsm::platform
