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

void reportiteration(const ModelState& m, const ProgressClock& clock) {
  std::fprintf(stderr,
               "%s: outer iteration %d  errQ %.6e  household sweeps %d  tightness sweeps %d  "
               "%.1f s\n",
               progname, m.iterQ, m.errQ, m.lastsweepsV, m.lastsweepsteta, clock.seconds());
}

void reportend(const ModelState& m, const ProgressClock& clock) {
#ifdef SOLVERS_COUNT_EVALS
  std::fprintf(stderr, "%s: household objective evaluations %lld\n", progname,
               objectiveevaluations());
#endif
  if (pricesconverged(m.errQ)) {
    std::fprintf(stderr, "%s: converged after %d outer iterations (errQ %.6e) in %.1f s\n",
                 progname, m.iterQ, m.errQ, clock.seconds());
  } else {
    std::fprintf(stderr,
                 "%s: not converged: stopped at the cap of %d outer iterations (errQ %.6e) "
                 "in %.1f s\n",
                 progname, m.iterQ, m.errQ, clock.seconds());
  }
}

}  // namespace lsm
