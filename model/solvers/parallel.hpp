#pragma once
// Sweeps over the 385 aggregate states, run by a team of threads that lasts
// a whole solve. Each state's work within a sweep is independent of the
// others'; its console lines are captured and replayed in the state order of
// a serial sweep (iu outermost, iK, iz innermost), so the output never
// depends on the number of threads. Each thread starts every sweep on the
// same block of states, so that the data a state's work keeps between sweeps
// stays in that thread's caches, and then takes states from other blocks.
//
// A thread can be held up in the middle of a state for far longer than a
// sweep lasts (on a shared machine its processor may be taken away). So that
// the sweep need not wait for it, a thread with nothing left to do computes
// again a state that is still open; the first result to be committed is
// kept, the others are discarded. The results are the same whichever copy
// wins: a state's result is a function of the sweep's inputs alone.
#include <atomic>
#include <functional>
#include <string>

#include "model/state/model_state.hpp"

namespace lsm {

// What the work on one aggregate state leaves for its commit.
struct StateResult {
  double kp[maxnk];     // household: next-period capital at each own-capital node
  double value[maxnk];  //   the value there
  double cons[maxnk];   //   consumption
  double change[3];     //   the state's change of V, C and K over the sweep
  double scalar;        // tightness: the state's new teta
  long long evals;      // objective evaluations made
  std::string console;
};

// One sweep, as plain data. compute reads the model and the arrays given
// and writes only its result and its own thread's work space. It may run
// more than once for a state, and a copy that was held up may still run
// after the sweep has ended, so it must read nothing but memory that
// outlives the team (such a late copy may read the model while the next step
// changes it, and a copy that loses may read the state's own entries while
// the winner's commit writes them; the result of either is discarded, and
// what it left in its work space must not reach a later result).
// commit stores one result per state into the model. A failure thrown by
// either ends the sweep and comes out of runsweep on the calling thread.
struct SweepTask {
  void (*compute)(const SweepTask& task, int iz, int iK, int iu, StateResult& r);
  void (*commit)(const SweepTask& task, int iz, int iK, int iu, StateResult& r);
  ModelState* m;
  const NodeArr* from;
  NodeArr* to;
  void* data;  // for other callers' own records
  int grain;   // states handed out together (at least 1): more for light work
};

// A value that another thread may be writing while a losing or late copy
// of a state's work reads it: both go through these (relaxed atomic access,
// the plain load and store of the processor).
inline double sharedload(const double& x) {
  return std::atomic_ref<double>(const_cast<double&>(x)).load(std::memory_order_relaxed);
}
inline void sharedstore(double& x, double v) {
  std::atomic_ref<double>(x).store(v, std::memory_order_relaxed);
}

// Runs one sweep: every state computed and committed, then the states'
// console lines in the order of a serial sweep. Inside runteam the team's
// threads share the states; elsewhere the calling thread alone sweeps them
// in order.
void runsweep(const SweepTask& task);

// Whether copies of a state's work may run at the same time as commits or
// the steps after a sweep (a team's sweeps are in progress): only then must
// the shared reads go through sharedload.
bool copiesmayrace();

// Who runs the sweeps inside runteam: the team (the default), or, as the
// reference it is compared with, a plain OpenMP parallel for over the
// states, each computed once and committed by the thread that computed it,
// the console replayed in the same serial order. Both give the same results
// to the bit. Chosen before runteam.
enum class Scheduler { team, openmp };
void setscheduler(Scheduler s);
Scheduler scheduler();

// The number of threads of the team in progress (1 outside runteam); each
// computes as the thread of that number in its team (omp_get_thread_num).
int teamsize();

// The threads a team could not start: those it asked for, those it has (the
// calling thread among them) and the system's error for the next one.
struct TeamShortfall {
  int wanted;
  int started;
  int error;
};

// Runs body with a team of solverthreads() threads for its sweeps. Every
// thread computes in the caller's floating-point mode. Where the system
// cannot give the team all its threads (a limit on processes or on the
// address space), the team has those it could start, down to the calling
// thread alone; shortfall, if given, is told so once, before body runs.
//
// A team larger than the processors the process may use (usableprocessors)
// does not spin while it waits: its threads sleep between sweeps, and for
// each sweep only as many of them are woken as there are processors.
void runteam(const std::function<void()>& body,
             const std::function<void(const TeamShortfall&)>& shortfall = nullptr);

// The processors the process may run on: those of its affinity mask (of any
// size), no more than the CPU quota of its control groups allows (rounded
// up), at least 1. The two files say where the process's control groups are
// and where they are mounted.
int usableprocessors(const char* cgroupfile = "/proc/self/cgroup",
                     const char* mountinfofile = "/proc/self/mountinfo");

// The processors the CPU quota of the process's control groups allows,
// rounded up: the smallest quota of its group and of the groups above it, as
// cgroup v2 cpu.max or cgroup v1 cpu.cfs_quota_us over cpu.cfs_period_us;
// 0 where no quota applies or the files cannot be read.
int cgroupcpus(const char* cgroupfile, const char* mountinfofile);

}  // namespace lsm
