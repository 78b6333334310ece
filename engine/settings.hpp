#pragma once
// The choices a solve's sweeps are run with: who schedules them, which of
// the model's two inner kernels they run, how many threads.
#include <atomic>
#include <optional>
#include <stdexcept>

namespace lsm {

// Who runs the sweeps of a team: the team's own threads (the default), or,
// as the reference it is compared with, a plain OpenMP parallel for over the
// states, each computed once and committed by the thread that computed it,
// the console replayed in the same serial order. Both give the same results
// to the bit.
enum class Scheduler { team, openmp };

namespace engine {

// The model's inner kernels, which give the same results to the bit: the
// portable one, the wide one and the AVX2 one (what they are is the model's;
// the engine carries the choice with the solve).
enum class Kernel { portable, wide, avx2 };

struct Settings {
  Scheduler scheduler = Scheduler::team;
  std::optional<Kernel> kernel;  // none: the model's default
  int threads = 0;               // the team's size; 0: as solver_threads() finds
  // Set by whoever owns the solve to end it: looked at before every sweep,
  // which then throws SolveCancelled instead of running (null: never).
  const std::atomic<bool>* cancel = nullptr;
};

// A solve ended by its cancel flag, between two sweeps.
class SolveCancelled : public std::runtime_error {
 public:
  SolveCancelled() : std::runtime_error("the solve was cancelled") {}
};

}  // namespace engine

}  // namespace lsm
