/*
 * Reads the calling thread's affinity mask and pins a full-size team's threads to one processor
 * each. Placement takes the mask when it is constructed, so build it before the calling thread is
 * pinned. Both enter and leave test pins() inside the parallel region, where the team's size is
 * known.
 */
#include "platform/affinity.hpp"

#include <omp.h>

#include <cerrno>
#include <cstdlib>

namespace lsm::platform {

CpuMask::CpuMask() {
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

CpuMask::~CpuMask() {
  if (mask != nullptr) CPU_FREE(mask);
}

int CpuMask::count() const { return mask == nullptr ? 0 : CPU_COUNT_S(stored_size, mask); }

int CpuMask::nth(int i) const {
  const int limit = static_cast<int>(8 * stored_size);
  for (int cpu = 0, n = 0; cpu < limit; ++cpu) {
    // n counts the members passed so far: with processors 2, 5 and 7 allowed, nth(1) skips 2 and
    // returns 5.
    if (CPU_ISSET_S(cpu, stored_size, mask) && n++ == i) return cpu;
  }
  return -1;
}

void CpuMask::bind_calling_thread() const {
  if (mask != nullptr) sched_setaffinity(0, stored_size, mask);
}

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

Placement::Placement()
    : user_bound(std::getenv("OMP_PROC_BIND") != nullptr || std::getenv("OMP_PLACES") != nullptr) {
  if (!user_bound) mask_cpus = allowed.count();
}

void Placement::enter(int i) const {
  if (!pins()) return;
  const int cpu = allowed.nth(i);
  if (cpu >= 0) pin_to(cpu);
}

void Placement::leave() const {
  if (pins()) allowed.bind_calling_thread();
}

// A mask of one processor, or a count left at 0 for a user's own binding, never pins.
bool Placement::pins() const { return mask_cpus > 1 && omp_get_num_threads() == mask_cpus; }

}  // namespace lsm::platform
