#pragma once
// The reference scheduler: a sweep as a plain OpenMP parallel for.
#include "engine/console_sink.hpp"
#include "engine/sweep.hpp"

namespace lsm::engine {

class Team;

// Each state of task computed once by one of threads threads (each working
// for handle, in floating-point mode fp_mode), with its console captured,
// and committed by its thread; then the lines in state order. The first
// failure is kept and rethrown once the loop is over.
void omp_sweep(const ErasedSweep& task, int threads, unsigned int fp_mode,
               const ConsoleSink& console, Team& handle);

}  // namespace lsm::engine
