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
#include "model/solvers/parallel.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

// Local date as "dd-Mon-yy " (10 characters) and time as "hh:mm:ss".
struct Stamp {
  std::string date;
  std::string time;
};

Stamp stampnow() {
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
bool fillstandarddescriptors() {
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

void runsetup(ModelState& m, RunLog& log) {
  const Constants& c = m.c;
  const WageRule& rule = wagerule(m.variant);
  SteadyState& ss = m;
  Grids& g = m;
  Productivity& prod = m;
  ss = steadystate(c);
  logsteadystate(log, ss);
  makeurategrid(c, ss, g);
  writeurategrid(g);
  makekgrid(c, ss, g);
  writekgrid(g);
  makezgrid(c, g);
  logstdz(log, g);
  writezgrids(g);
  firmblock(c, ss, g, rule, m, m);
  if (rule.fixedatsetup()) writesetupwage(m);
  maketrz(c, g, prod);
  writetrz(prod);
  makezpath(c, g, prod);
  writezpath(c, prod);
}

SolveSummary solvecalibration(const Calibration& cal, const StateCheck& check) {
  auto m = makemodelstate(cal);
  RunLog log;
  log.open(outputpath("Logfile.txt"));
  log.setwritethrough(true);  // an operator can follow the run, and see how far a lost one got
  const Stamp start = stampnow();

  runsetup(*m, log);
  SolveSummary summary;
  // One team of threads serves every sweep of the solve; with the threads
  // the system lets it start, if fewer.
  runteam([&] { summary = outerloop(*m, wagerule(cal.wage), log, check); },
          [](const TeamShortfall& s) {
            std::fprintf(stderr,
                         "%s: only %d of %d threads could be started (%s); going on with %d\n",
                         progressname(), s.started, s.wanted, std::strerror(s.error), s.started);
          });
  writeresults(*m, *m);
  simulate(m->c, *m, *m, *m, *m, *m, *m);
  writeseries(m->c, *m);

  const Stamp end = stampnow();
  logtrailer(log, start.date + start.time, end.date + end.time);
  closeallchannels();
  log.close();
  summary.model = std::move(m);
  return summary;
}

bool startprogram(const char* programname) {
  if (!fillstandarddescriptors()) {
    std::fprintf(stderr, "%s: cannot open /dev/null: %s\n", programname, std::strerror(errno));
    return false;
  }
  // A standard stream that is a pipe without a reader fails its writes
  // (EPIPE) instead of ending the process: progress lines are dropped, and
  // lost console lines fail the run at its end.
  std::signal(SIGPIPE, SIG_IGN);
  setfpmode();
  static char stdoutbuffer[1 << 16];
  std::setvbuf(stdout, stdoutbuffer, _IOFBF, sizeof stdoutbuffer);
  setprogressname(programname);
  if (!choosekernel()) {
    std::fprintf(stderr, "%s: SOLVERS_KERNEL must be portable or wide\n", programname);
    return false;
  }
  if (!choosescheduler()) {
    std::fprintf(stderr, "%s: SOLVERS_SCHEDULER must be team or openmp\n", programname);
    return false;
  }
  return true;
}

bool lockoutput(const char* programname) {
  // One run at a time in an output folder. A missing folder (or a file in
  // its place) is reported by the open of the log.
  const int lockerr = lockoutputfolder();
  if (lockerr == EWOULDBLOCK) {
    std::fprintf(stderr, "%s: the output folder %s is in use by another run\n", programname,
                 outputfolder().c_str());
    return false;
  }
  if (lockerr != 0 && lockerr != ENOENT && lockerr != ENOTDIR) {
    std::fprintf(stderr, "%s: cannot lock the output folder %s: %s\n", programname,
                 outputfolder().c_str(), std::strerror(lockerr));
    return false;
  }
  return true;
}

int runprogram(Variant variant, const char* programname) {
  if (!startprogram(programname) || !lockoutput(programname)) return 1;
  try {
    solvecalibration(builtincalibration(variant), {});
    if (!consoleflush()) {
      std::fprintf(stderr, "%s: cannot write standard output\n", programname);
      return 1;
    }
    return 0;
  } catch (const FileError& e) {
    consoleflush();
    std::fprintf(stderr, "%s: %s\n", programname, e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    // Anywhere in the run, the team's threads included (their failures come
    // out of the team on this thread).
    consoleflush();
    std::fprintf(stderr, "%s: out of memory\n", programname);
    return 1;
  }
}

}  // namespace lsm
