#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "model/output/channels.hpp"
#include "model/output/console.hpp"
#include "model/output/results.hpp"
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

}  // namespace

void runsetup(ModelState& m, RunLog& log) {
  steadystate(m, log);
  makeurategrid(m);
  makekgrid(m);
  makezgrid(m, log);
  firmblock(m);
  maketrz(m);
  makezpath(m);
}

int runprogram(Variant variant, const char* programname) {
  setfpmode();
  static char stdoutbuffer[1 << 16];
  std::setvbuf(stdout, stdoutbuffer, _IOFBF, sizeof stdoutbuffer);
  setprogressname(programname);
  if (!choosekernel()) {
    std::fprintf(stderr, "%s: SOLVERS_KERNEL must be portable or wide\n", programname);
    return 1;
  }
  try {
    auto m = makemodelstate(variant);
    RunLog log;
    log.open(outputpath("Logfile.txt"));
    const Stamp start = stampnow();

    runsetup(*m, log);
    // One team of threads serves every sweep of the solve; with the threads
    // the system lets it start, if fewer.
    runteam([&] { outerloop(*m, log); },
            [&](const TeamShortfall& s) {
              std::fprintf(stderr,
                           "%s: only %d of %d threads could be started (%s); going on with %d\n",
                           programname, s.started, s.wanted, std::strerror(s.error), s.started);
            });
    writeresults(*m);
    simulate(*m);

    const Stamp end = stampnow();
    log.writeline("");
    log.writeline("");
    log.writeline("The program started at " + start.date + start.time);
    log.writeline("The program finished at " + end.date + end.time);
    closeallchannels();
    log.close();
    if (!consoleflush()) {
      std::fprintf(stderr, "%s: cannot write standard output\n", programname);
      return 1;
    }
    return 0;
  } catch (const FileError& e) {
    consoleflush();
    std::fprintf(stderr, "%s: %s\n", programname, e.what());
    return 1;
  }
}

}  // namespace lsm
