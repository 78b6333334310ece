#include <cstdio>
#include <ctime>
#include <string>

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
  const Stamp start = stampnow();

  runsetup(*m, log);
  SolveSummary summary;
  // One team of threads serves every sweep of the solve.
  runteam([&] { summary = outerloop(*m, wagerule(cal.wage), log, check); });
  writeresults(*m, *m);
  simulate(m->c, *m, *m, *m, *m, *m, *m);
  writeseries(m->c, *m);

  const Stamp end = stampnow();
  logtrailer(log, start.date + start.time, end.date + end.time);
  closeallchannels();
  log.close();
  return summary;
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
  }
}

}  // namespace lsm
