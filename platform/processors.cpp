/*
 * Takes the smaller of the affinity mask's count and the control-group quota: 8 and 3 give 3.
 */
#include "platform/processors.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/affinity.hpp"
#include "platform/cgroup_quota.hpp"

namespace lsm {

int usable_processors(const char* cgroup_file, const char* mountinfo_file) {
  int n = platform::CpuMask().count();
  // sysconf may return -1, so the fallback is floored at 1.
  if (n <= 0) n = static_cast<int>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
  const int quota = cgroup_cpus(cgroup_file, mountinfo_file);
  if (quota > 0) n = std::min(n, quota);
  return std::max(n, 1);
}

}  // namespace lsm
