/*
 * Computes the steady state in closed form at job rates equal to amatch, each value feeding the
 * next: unemployment and return, capital, output, then kappa, the wage and dividends.
 */
#include <cmath>

#include "model/setup/setup.hpp"

namespace lsm {

SteadyState steadystate(const Constants& c) {
  SteadyState s{};
  s.lambdafss = c.amatch;
  s.lambdawss = c.amatch;
  // Inflow equals outflow: srate 0.02 and lambdawss 0.38 give 0.05.
  s.uratess = c.srate / (c.srate + s.lambdawss);
  s.iratess = 1.0 / c.beta - c.gross_return;
  const double L = 1.0 - s.uratess;
  s.kss = std::pow(s.iratess / c.alpha, 1.0 / c.rent_exp) * L;
  s.yss = std::pow(s.kss / L, c.alpha) * c.labor_share;
  s.bval = c.brate * s.yss;
  const double D = 1.0 - c.beta * (c.survival - c.eta * s.lambdawss);
  s.kappa = (((c.beta * (s.yss - s.bval)) * c.one_minus_eta) * s.lambdafss) / D;
  s.wss = ((s.yss - s.bval) + s.kappa) * c.eta + s.bval;
  s.dss = (s.yss - s.wss) * L - s.kappa * s.uratess;
  return s;
}

}  // namespace lsm
