/*
 * Formats the solver's progress and outcome messages and sends each to standard error or to a
 * redirect installed on the calling thread. The iteration, end, restart and continuation reports
 * build a line in a fixed buffer and pass it to status_line, which picks the destination. The
 * thread shortfall report takes its own route, as a notice. The redirect pointer is per thread,
 * while the program name and the lost-output flag are shared by the whole process.
 */
#include "driver/progress.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

// Only the pointer is kept, so a string given to set_progress_name must outlive every later
// report.
const char* prog_name = "solver";

// Whether standard error has refused a status line: the later ones are not
// tried (a run whose standard error is a closed pipe, say, goes on quietly).
bool status_lost = false;

// The StatusRedirect alive on this thread (null: standard error).
thread_local const StatusRedirect* redirect = nullptr;

// A redirect's name takes precedence over the program name, so lines from a redirected thread
// carry their own prefix.
const char* line_name() { return redirect != nullptr ? redirect->name() : prog_name; }

// Writes one status line to standard error, or drops it; n is what its
// snprintf returned (negative: no line).
void status_line(const char* text, int n) {
  if (n < 0) return;
  // The redirect is tested before status_lost, so a failed standard error does not silence
  // redirected threads.
  if (redirect != nullptr) {
    redirect->write(text);
    return;
  }
  if (status_lost) return;
  // n cannot serve as the length: snprintf returns the uncut length, so 300 for a 256-byte buffer
  // that holds only 255 characters.
  const std::size_t size = std::strlen(text);  // a line cut to its buffer included
  // The flush makes a write failure show up at this line even if the stream is buffered.
  if (std::fwrite(text, 1, size, stderr) != size || std::fflush(stderr) != 0) {
    status_lost = true;
    // Clears the stream's error flag, so later users of stderr do not find this failure in ferror.
    std::clearerr(stderr);
  }
}

// The steady clock never goes backwards, so elapsed times are unaffected by changes to the system
// time.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProgressClock::ProgressClock() : start_ns(now_ns()) {}
// A difference of 2,500,000,000 ns gives 2.5 s.
double ProgressClock::seconds() const { return static_cast<double>(now_ns() - start_ns) * 1e-9; }

StatusRedirect::StatusRedirect(const char* name, std::function<void(std::string_view)> write,
                               std::function<void(std::string_view)> notice)
    : line_name(name),
      writer(std::move(write)),
      notice_writer(std::move(notice)),
      previous(redirect) {
  // previous has already saved the outer redirect in the initializer list, so redirects can nest.
  redirect = this;
}
// Restores the outer redirect, which is right only if redirects end in reverse order of creation,
// on the thread that created them.
StatusRedirect::~StatusRedirect() { redirect = previous; }

void set_progress_name(const char* name) { prog_name = name; }
const char* progress_name() { return prog_name; }

void report_iteration(const LoopResult& outer, int household_sweeps, int teta_sweeps,
                      const ProgressClock& clock) {
  char line[256];
  const int n = std::snprintf(
      line, sizeof line,
      "%s: outer iteration %d  errQ %.6e  household sweeps %d  tightness sweeps %d  "
      "%.1f s\n",
      line_name(), outer.iterations, outer.change, household_sweeps, teta_sweeps, clock.seconds());
  status_line(line, n);
}

void report_end(const LoopResult& outer, bool stalled, const ProgressClock& clock) {
  char line[256];
#ifdef SOLVERS_COUNT_EVALS
  status_line(line, std::snprintf(line, sizeof line, "%s: household objective evaluations %lld\n",
                                  line_name(), objective_evaluations()));
#endif
  int n = 0;
  // Convergence is tested first, so stalled matters only for an unconverged run; with neither set,
  // the cap is reported as the reason.
  if (outer.converged) {
    n = std::snprintf(line, sizeof line,
                      "%s: converged after %d outer iterations (errQ %.6e) in %.1f s\n",
                      line_name(), outer.iterations, outer.change, clock.seconds());
  } else if (stalled) {
    n = std::snprintf(line, sizeof line,
                      "%s: not converged: stopped where the damped prices stalled, after %d outer "
                      "iterations (errQ %.6e) in %.1f s\n",
                      line_name(), outer.iterations, outer.change, clock.seconds());
  } else {
    n = std::snprintf(line, sizeof line,
                      "%s: not converged: stopped at the cap of %d outer iterations (errQ %.6e) "
                      "in %.1f s\n",
                      line_name(), outer.iterations, outer.change, clock.seconds());
  }
  status_line(line, n);
}

void report_bounded_restart(int after, const char* why, double bound) {
  char line[320];
  const int n = std::snprintf(
      line, sizeof line,
      "%s: outer iteration %d: %s with the matching rates as they are; again from the start with "
      "matching bounded by the unemployed (tightness above %g)\n",
      line_name(), after, why, bound);
  status_line(line, n);
}

void report_continuation_start(int after, bool stalled, double from, double to) {
  char line[320];
  const int n = std::snprintf(
      line, sizeof line,
      "%s: outer iteration %d: the bounded solve %s; again along a path of the matching "
      "elasticity from %g to %g\n",
      line_name(), after, stalled ? "stalled before its cap" : "stopped at its cap", from, to);
  status_line(line, n);
}

void report_continuation_solve(double elasticity, const LoopResult& outer) {
  char line[320];
  const int n = std::snprintf(line, sizeof line,
                              "%s: the path at match_elasticity %.6g: %s after %d outer iterations "
                              "(errQ %.6e)\n",
                              line_name(), elasticity, outer.converged ? "converged" : "failed",
                              outer.iterations, outer.change);
  status_line(line, n);
}

void report_shortfall(int wanted, int started, int error) {
  // Built as a string, so the system's error text is never cut to a buffer size.
  const std::string line = std::string(line_name()) + ": only " + std::to_string(started) + " of " +
                           std::to_string(wanted) + " threads could be started (" +
                           std::strerror(error) + "); going on with " + std::to_string(started) +
                           "\n";
  // A redirect that takes no notices is passed over: the message goes to standard error, still
  // under the redirect's name.
  if (redirect != nullptr && redirect->takes_notices()) {
    redirect->notice(line);
    return;
  }
  // Bypasses status_line, so this is tried even after status_lost is set, and a failure here does
  // not set it.
  std::fputs(line.c_str(), stderr);
}

}  // namespace lsm
