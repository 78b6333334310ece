/*
 * Runs a sweep as an OpenMP loop in which the thread that computes a state also commits it.
 * Console lines are stored by state index and replayed after the loop, so their order does not
 * depend on the threads' timing.
 */
#include "engine/omp_scheduler.hpp"

#include <omp.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "engine/team.hpp"
#include "engine/workspace.hpp"

namespace lsm::engine {

void omp_sweep(const ErasedSweep& task, int threads, unsigned int fp_mode,
               const ConsoleSink& console, Team& handle) {
  const int n_states = task.grid.states();
  std::vector<std::string> lines_of(static_cast<std::size_t>(n_states));
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
#pragma omp parallel num_threads(threads)
  {
    _mm_setcsr(fp_mode);
    Team* const before = bind_thread(&handle);
    WorkSpace ws;
#pragma omp for schedule(dynamic, 1)
    for (int s = 0; s < n_states; ++s) {
      // An OpenMP loop cannot be left early, so after a failure the remaining states are passed
      // over.
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        compute_state(task, s, ws, console);
        task.commit(task, task.grid.at(s), ws.result(task));
        lines_of[static_cast<std::size_t>(s)].swap(ws.console);
      } catch (...) {
#pragma omp critical(lsm_ompsweep_failure)
        {
          if (!failure) failure = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
    bind_thread(before);
  }
  // Comes before the replay, so a failed sweep writes none of its captured lines.
  if (failure) std::rethrow_exception(failure);
  for (const std::string& lines : lines_of) {
    if (!lines.empty()) console.replay(lines);
  }
}

}  // namespace lsm::engine
