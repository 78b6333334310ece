#include "driver/progress.hpp"

#include <chrono>
#include <cstdio>

#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

const char* progname = "solver";

long long nowns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProgressClock::ProgressClock() : startns_(nowns()) {}
double ProgressClock::seconds() const { return static_cast<double>(nowns() - startns_) * 1e-9; }

void setprogressname(const char* name) { progname = name; }

void reportiteration(const LoopResult& outer, int householdsweeps, int tightnesssweeps,
                     const ProgressClock& clock) {
  std::fprintf(stderr,
               "%s: outer iteration %d  errQ %.6e  household sweeps %d  tightness sweeps %d  "
               "%.1f s\n",
               progname, outer.iterations, outer.change, householdsweeps, tightnesssweeps,
               clock.seconds());
}

void reportend(const LoopResult& outer, const ProgressClock& clock) {
#ifdef SOLVERS_COUNT_EVALS
  std::fprintf(stderr, "%s: household objective evaluations %lld\n", progname,
               objectiveevaluations());
#endif
  if (outer.converged) {
    std::fprintf(stderr, "%s: converged after %d outer iterations (errQ %.6e) in %.1f s\n",
                 progname, outer.iterations, outer.change, clock.seconds());
  } else {
    std::fprintf(stderr,
                 "%s: not converged: stopped at the cap of %d outer iterations (errQ %.6e) "
                 "in %.1f s\n",
                 progname, outer.iterations, outer.change, clock.seconds());
  }
}

}  // namespace lsm
