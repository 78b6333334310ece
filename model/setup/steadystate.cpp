#include <cmath>

#include "model/output/format.hpp"
#include "model/setup/setup.hpp"

namespace lsm {

void logentry(RunLog& log, const char* label, double value, int width) {
  std::string line = label;
  appendfixed(line, value, width, 6);
  log.writeline("");
  log.writeline(line);
}

void steadystate(ModelState& m, RunLog& log) {
  m.lambdafss = amatch;
  m.lambdawss = amatch;
  m.uratess = srate / (srate + m.lambdawss);
  m.iratess = 1.0 / beta - grossreturn;
  const double L = 1.0 - m.uratess;
  m.kss = std::pow(m.iratess / alpha, 1.0 / (alpha - 1.0)) * L;
  m.yss = std::pow(m.kss / L, alpha) * (1.0 - alpha);
  m.bval = brate * m.yss;
  const double D = 1.0 - beta * ((1.0 - srate) - etass * m.lambdawss);
  m.kappa = (((beta * (m.yss - m.bval)) * oneminusetass) * m.lambdafss) / D;
  m.wss = ((m.yss - m.bval) + m.kappa) * etass + m.bval;
  m.dss = (m.yss - m.wss) * L - m.kappa * m.uratess;

  logentry(log, "lambdafss = ", m.lambdafss, 12);
  logentry(log, "lambdawss = ", m.lambdawss, 12);
  logentry(log, "uratess = ", m.uratess, 12);
  logentry(log, "iratess = ", m.iratess, 12);
  logentry(log, "kss = ", m.kss, 12);
  logentry(log, "yss = ", m.yss, 12);
  logentry(log, "bval = ", m.bval, 12);
  logentry(log, "kappa = ", m.kappa, 12);
  logentry(log, "wss = ", m.wss, 12);
  logentry(log, "dss = ", m.dss, 12);
}

}  // namespace lsm
