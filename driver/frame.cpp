#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "model/output/channels.hpp"
#include "model/output/console.hpp"
#include "model/output/files.hpp"
#include "model/setup/setup.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/team.hpp"

namespace lsm {

namespace {

// Local date as "dd-Mon-yy " (10 characters) and time as "hh:mm:ss".
struct Stamp {
  std::string date;
  std::string time;
};

Stamp stamp_now() {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char date[16];
  char time[16];
  std::snprintf(date, sizeof date, "%02d-%s-%02d ", t.tm_mday % 100, months[t.tm_mon % 12],
                t.tm_year % 100);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour % 100, t.tm_min % 100,
                t.tm_sec % 100);
  return {date, time};
}

// Puts /dev/null on each of the descriptors 0, 1 and 2 that the program was
// started without, so that no file opened later takes the number of a
// standard stream (and receives its lines). It is opened for reading only:
// input is at its end at once, and writing fails as on the closed descriptor,
// so that a closed standard output still fails the run. False if /dev/null
// cannot be opened.
bool fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = ::open("/dev/null", O_RDONLY);  // the lowest free number: fd
    if (got < 0) return false;
    if (got != fd) {
      const bool moved = ::dup2(got, fd) == fd;
      ::close(got);
      if (!moved) return false;
    }
  }
  return true;
}

}  // namespace

void run_setup(OutputSink& out, ModelState& m, const WageRule& rule, RunLog& log) {
  // Computed first, then logged and written in the order of the steps.
  set_up_model(m.c, rule, m.ss, m.grids, m.prod, m.prices, m.wages, m.tightness, m.dividends,
               m.flows, m.hh);
  log_steadystate(log, m.ss);
  write_urategrid(out, m.grids);
  write_kgrid(out, m.grids);
  log_stdz(log, m.grids);
  write_zgrids(out, m.grids);
  if (rule.fixed_at_setup()) write_setup_wage(out, m.prices, m.wages);
  write_trz(out, m.prod);
  write_zpath(out, m.c, m.prod);
}

SolveSummary solve_calibration(OutputSink& out, const Calibration& cal, const StateCheck& check,
                               const StartValues& start_values) {
  const ModelConsole console;  // the notices of the set-up and the simulation
  auto m = make_model_state(cal);
  RunLog log;
  out.open(log, "Logfile.txt");
  log.set_write_through(true);  // an operator can follow the run, and see how far a lost one got
  const Stamp start = stamp_now();

  const WageRule& rule = wage_rule(cal.wage);
  run_setup(out, *m, rule, log);
  if (start_values) start_values(*m);
  SolveSummary summary;
  // One team of threads serves every sweep of the solve; with the threads
  // the system lets it start, if fewer. The arrays its sweeps write outlive
  // it.
  const auto work = std::make_unique<LoopWork>(m->shape);
  run_team(
      m->shape,
      [&] {
        summary = outerloop(out, *m, rule, log, check, *work, static_cast<bool>(start_values));
      },
      [](const TeamShortfall& s) { report_shortfall(s.wanted, s.started, s.error); });
  writeresults(out, m->prices, m->wages, m->tightness, m->dividends, m->flows, m->state_prices,
               m->hh);
  simulate(m->c, m->ss, m->grids, m->prod, m->prices, m->wages, m->tightness, m->dividends,
           m->flows, m->state_prices, m->hh, m->sim);
  writeseries(out, m->c, m->sim);

  const Stamp end = stamp_now();
  log_trailer(log, start.date + start.time, end.date + end.time);
  out.close_all_channels();
  log.close();
  summary.overflowed = log.overflowed();
  for (const std::string& f : out.channel_overflows()) summary.overflowed.push_back(f);
  summary.model = std::move(m);
  return summary;
}

bool start_program(const char* program_name) {
  if (!fill_standard_descriptors()) {
    std::fprintf(stderr, "%s: cannot open /dev/null: %s\n", program_name, std::strerror(errno));
    return false;
  }
  // A standard stream that is a pipe without a reader fails its writes
  // (EPIPE) instead of ending the process: progress lines are dropped, and
  // lost console lines fail the run at its end.
  std::signal(SIGPIPE, SIG_IGN);
  set_fp_mode();
  static char stdout_buffer[1 << 16];
  std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  set_progress_name(program_name);
  if (!choose_kernel()) {
    std::fprintf(stderr, "%s: SOLVERS_KERNEL must be portable, wide or avx2\n", program_name);
    return false;
  }
  if (!choose_scheduler()) {
    std::fprintf(stderr, "%s: SOLVERS_SCHEDULER must be team or openmp\n", program_name);
    return false;
  }
  return true;
}

bool lock_output(OutputSink& out, const char* program_name) {
  // One run at a time in an output folder. A missing folder (or a file in
  // its place) is reported by the open of the log.
  const int lock_err = out.lock_folder();
  if (lock_err == EWOULDBLOCK) {
    std::fprintf(stderr, "%s: the output folder %s is in use by another run\n", program_name,
                 out.folder().c_str());
    return false;
  }
  if (lock_err != 0 && lock_err != ENOENT && lock_err != ENOTDIR) {
    std::fprintf(stderr, "%s: cannot lock the output folder %s: %s\n", program_name,
                 out.folder().c_str(), std::strerror(lock_err));
    return false;
  }
  return true;
}

std::vector<std::string> capped_loops(const SolveSummary& s) {
  std::vector<std::string> capped;
  if (!s.outer.converged) capped.emplace_back("outer");
  if (s.teta.capped > 0) capped.emplace_back("tightness");
  if (s.household.capped > 0) capped.emplace_back("household");
  return capped;
}

std::string caps_report(const char* program, const Calibration& cal, const SolveSummary& s) {
  std::string lines;
  char line[256];
  if (s.stalled_unsolved()) {
    // The rigid wage's bounded solve, stopped where its damped prices stalled
    // (before its cap), whose path of the elasticity failed.
    std::snprintf(line, sizeof line,
                  "%s: the outer loop stopped where its damped prices stalled, after %d iterations "
                  "(errQ %.6e)\n",
                  program, s.outer.iterations, s.outer.change);
    lines += line;
  } else if (!s.outer.converged) {
    std::snprintf(line, sizeof line,
                  "%s: the outer loop stopped at its cap of %d iterations (errQ %.6e)\n", program,
                  cal.max_outer, s.outer.change);
    lines += line;
  }
  if (!s.outer.converged && s.continuation_closest > 0.0) {
    // The path failed short of the calibration's elasticity: say how near it
    // came, a calibration the user can solve.
    std::snprintf(line, sizeof line,
                  "%s: the path of the matching elasticity converged down to %.6g, not to %.6g "
                  "(match_elasticity = %.6g solves)\n",
                  program, s.continuation_closest, match_elasticity_of(cal),
                  s.continuation_closest);
    lines += line;
  }
  if (s.teta.capped > 0) {
    std::snprintf(line, sizeof line, "%s: %d tightness solves stopped at their cap of %d sweeps\n",
                  program, s.teta.capped, cal.max_teta);
    lines += line;
  }
  if (s.household.capped > 0) {
    std::snprintf(line, sizeof line, "%s: %d household solves stopped at their cap of %d sweeps\n",
                  program, s.household.capped, cal.max_V);
    lines += line;
  }
  return lines;
}

// Caps hit, said on standard error.
void report_caps(const char* program, const Calibration& cal, const SolveSummary& s) {
  std::fputs(caps_report(program, cal, s).c_str(), stderr);
}

int run_program(Variant variant, const char* program_name) {
  if (!start_program(program_name)) return 1;
  // The run's files: ./Output, links at their names followed. Whatever its
  // channels hold when the run ends on an error is flushed when it goes.
  OutputSink out;
  if (!lock_output(out, program_name)) return 1;
  try {
    const Calibration cal = builtin_calibration(variant);
    const SolveSummary summary = solve_calibration(out, cal, {});
    report_caps(program_name, cal, summary);
    if (!console_flush()) {
      std::fprintf(stderr, "%s: cannot write standard output\n", program_name);
      return 1;
    }
    return 0;
  } catch (const FileError& e) {
    console_flush();
    std::fprintf(stderr, "%s: %s\n", program_name, e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    // Anywhere in the run, the team's threads included (their failures come
    // out of the team on this thread).
    console_flush();
    std::fprintf(stderr, "%s: out of memory\n", program_name);
    return 1;
  }
}

}  // namespace lsm
