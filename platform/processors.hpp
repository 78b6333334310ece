#pragma once
// The processors the process may use.

namespace lsm {

// The processors the process may run on: those of its affinity mask (of any
// size), no more than the CPU quota of its control groups allows (rounded
// up), at least 1. The two files say where the process's control groups are
// and where they are mounted (see cgroup_cpus).
int usable_processors(const char* cgroup_file = "/proc/self/cgroup",
                      const char* mountinfo_file = "/proc/self/mountinfo");

}  // namespace lsm
