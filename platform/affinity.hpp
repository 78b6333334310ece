#pragma once
// The processors a thread may run on, and the placement of a team's threads
// on them.
#include <sched.h>

#include <cstddef>

namespace lsm::platform {

// The processors the calling thread may run on, as a set of whatever size
// the system needs (more than 1024 processors, too); empty if the system
// does not say.
class CpuMask {
 public:
  CpuMask();
  ~CpuMask();
  CpuMask(const CpuMask&) = delete;
  CpuMask& operator=(const CpuMask&) = delete;

  int count() const;

  // The processor of the i-th entry of the set, or -1.
  int nth(int i) const;

  // Lets the calling thread run on the processors of the set.
  void bind_calling_thread() const;

 private:
  cpu_set_t* mask = nullptr;
  std::size_t stored_size = 0;
};

// Puts the calling thread on processor cpu alone.
void pin_to(int cpu);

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
  Placement();

  // Puts the calling thread, number i of the team, on its processor.
  void enter(int i) const;

  // Lets the calling thread run on any processor the team's caller could.
  void leave() const;

 private:
  // Whether the team the calling thread is in takes every processor.
  bool pins() const;

  bool user_bound;
  CpuMask allowed;
  int mask_cpus = 0;  // processors in the mask; 0 when the team is left free
};

}  // namespace lsm::platform
