#pragma once
// The processors a test's threads may run on, narrowed for a while.
#include <sched.h>

#include <cstddef>
#include <vector>

namespace test_util {

// The processors the calling thread may run on.
inline std::vector<int> allowed_processors() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// While alive, the calling thread (a team's caller, and the threads it
// starts) may run on the first n of its processors only (n = 0: on all of
// them, as before); the mask it had is put back at the end. ok() is false
// where it has fewer than n.
class OnProcessors {
 public:
  explicit OnProcessors(int n) {
    if (sched_getaffinity(0, sizeof saved_mask, &saved_mask) != 0) return;
    const std::vector<int> cpus = allowed_processors();
    if (static_cast<int>(cpus.size()) < n) return;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int i = 0; i < (n == 0 ? static_cast<int>(cpus.size()) : n); ++i) {
      CPU_SET(cpus[static_cast<std::size_t>(i)], &some);
    }
    affinity_set = sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~OnProcessors() { sched_setaffinity(0, sizeof saved_mask, &saved_mask); }
  OnProcessors(const OnProcessors&) = delete;
  OnProcessors& operator=(const OnProcessors&) = delete;
  bool ok() const { return affinity_set; }

 private:
  cpu_set_t saved_mask{};
  bool affinity_set = false;
};

}  // namespace test_util
