#pragma once
// The team's own scheduler: threads that last the whole solve share each
// sweep's states, start on blocks of their own, and compute again states
// that a held-up thread keeps open (see team.hpp).
#include <functional>
#include <memory>

#include "engine/console_sink.hpp"
#include "engine/sweep.hpp"

namespace lsm::engine {

class Team;

class TeamScheduler {
 public:
  // A team of threads (the calling thread among them) for the states of
  // grid, on a process that may use processors of them.
  TeamScheduler(StateGrid grid, int threads, int processors, const ConsoleSink& console);
  ~TeamScheduler();
  TeamScheduler(const TeamScheduler&) = delete;
  TeamScheduler& operator=(const TeamScheduler&) = delete;

  // Runs body on the calling thread while the team's other threads serve its
  // sweeps, every one of them working for handle (see current()) and
  // computing in the caller's floating-point mode. Returns the threads
  // OpenMP gave the team; a failure of body comes out once they have left.
  int run(const std::function<void()>& body, Team& handle);

  // One sweep, by the thread that runs body.
  void sweep(const ErasedSweep& task);

  // Waits until no copy of a sweep's work is running.
  void settle();

  int threads() const;

  struct Core;  // the team's state, shared by its threads
 private:
  std::unique_ptr<Core> core;
};

}  // namespace lsm::engine
