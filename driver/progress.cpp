#include "driver/progress.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

const char* progname = "solver";

// Whether standard error has refused a status line: the later ones are not
// tried (a run whose standard error is a closed pipe, say, goes on quietly).
bool statuslost = false;

// Writes one status line to standard error, or drops it; n is what its
// snprintf returned (negative: no line).
void statusline(const char* text, int n) {
  if (statuslost || n < 0) return;
  const std::size_t size = std::strlen(text);  // a line cut to its buffer included
  if (std::fwrite(text, 1, size, stderr) != size || std::fflush(stderr) != 0) {
    statuslost = true;
    std::clearerr(stderr);
  }
}

long long nowns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProgressClock::ProgressClock() : startns_(nowns()) {}
double ProgressClock::seconds() const { return static_cast<double>(nowns() - startns_) * 1e-9; }

void setprogressname(const char* name) { progname = name; }
const char* progressname() { return progname; }

void reportiteration(const LoopResult& outer, int householdsweeps, int tightnesssweeps,
                     const ProgressClock& clock) {
  char line[256];
  const int n = std::snprintf(
      line, sizeof line,
      "%s: outer iteration %d  errQ %.6e  household sweeps %d  tightness sweeps %d  "
      "%.1f s\n",
      progname, outer.iterations, outer.change, householdsweeps, tightnesssweeps, clock.seconds());
  statusline(line, n);
}

void reportend(const LoopResult& outer, const ProgressClock& clock) {
  char line[256];
#ifdef SOLVERS_COUNT_EVALS
  statusline(line, std::snprintf(line, sizeof line, "%s: household objective evaluations %lld\n",
                                 progname, objectiveevaluations()));
#endif
  int n = 0;
  if (outer.converged) {
    n = std::snprintf(line, sizeof line,
                      "%s: converged after %d outer iterations (errQ %.6e) in %.1f s\n", progname,
                      outer.iterations, outer.change, clock.seconds());
  } else {
    n = std::snprintf(line, sizeof line,
                      "%s: not converged: stopped at the cap of %d outer iterations (errQ %.6e) "
                      "in %.1f s\n",
                      progname, outer.iterations, outer.change, clock.seconds());
  }
  statusline(line, n);
}

}  // namespace lsm
