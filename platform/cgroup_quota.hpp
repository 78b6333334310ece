#pragma once
// The CPU quota of the process's control groups.

namespace lsm {

// The processors the CPU quota of the process's control groups allows,
// rounded up: the smallest quota of its group and of the groups above it, as
// cgroup v2 cpu.max or cgroup v1 cpu.cfs_quota_us over cpu.cfs_period_us;
// 0 where no quota applies or the files cannot be read. The two files say
// where the process's control groups are and where they are mounted.
int cgroup_cpus(const char* cgroup_file = "/proc/self/cgroup",
                const char* mountinfo_file = "/proc/self/mountinfo");

}  // namespace lsm
