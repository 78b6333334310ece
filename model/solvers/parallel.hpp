#pragma once
// Sweeps over the 385 aggregate states, run in parallel. Each state's work is
// independent within a sweep; its console lines are captured and replayed in
// the state order of a serial sweep (iu outermost, iK, iz innermost), so the
// output never depends on the number of threads.
#include <xmmintrin.h>

#include <array>
#include <string>

#include "model/output/console.hpp"
#include "model/solvers/solvers.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

// Console lines captured per aggregate state during a sweep.
extern std::array<std::string, StateArr::size> capturedconsole;

template <typename F>
void parallelstates(F&& f) {
  auto& captured = capturedconsole;
  // Every thread computes in the caller's floating-point mode (flush to zero,
  // denormals are zero), whatever mode the thread was created with.
  const unsigned int fpmode = _mm_getcsr();
#pragma omp parallel num_threads(solverthreads())
  {
    _mm_setcsr(fpmode);
#pragma omp for schedule(dynamic, 1)
    for (int s = 0; s < StateArr::size; ++s) {
      const int iz = s % nz + 1;
      const int iK = (s / nz) % nK + 1;
      const int iu = s / (nz * nK) + 1;
      std::string& buffer = captured[static_cast<std::size_t>(s)];
      if (!buffer.empty()) buffer.clear();  // no write to a line another thread may hold
      ConsoleCapture capture(buffer);
      f(iz, iK, iu);
    }
  }
  for (const std::string& buffer : captured) {
    if (!buffer.empty()) consolereplay(buffer);
  }
}

}  // namespace lsm
