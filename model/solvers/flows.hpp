#pragma once
// The matching-rate formulas and the law of motion of unemployment, shared by
// the firm block, the outer loop, the tightness loop and the simulation.
#include <algorithm>
#include <cmath>

#include "model/state/model_state.hpp"

namespace lsm {

// Job-finding term amatch * theta^(1 - eta), unclamped.
inline double findrate(const Constants& c, double theta) {
  return std::pow(theta, c.findexp) * c.amatch;
}
// Job-filling term amatch * theta^-eta, unclamped (infinite at theta = 0).
inline double fillrate(const Constants& c, double theta) {
  return std::pow(theta, c.fillexp) * c.amatch;
}

// The same terms with the bargaining weights of the free-entry condition in
// its bargaining form (eta and 1 - eta times amatch).
inline double bargainedfindrate(const Constants& c, double theta) {
  return std::pow(theta, c.findexp) * c.bargfindweight;
}
inline double bargainedfillrate(const Constants& c, double theta) {
  return std::pow(theta, c.fillexp) * c.bargfillweight;
}

inline double clamp01(double x) { return std::max(0.0, std::min(1.0, x)); }

// Next-period unemployment rate from this period's rate and job-finding rate.
inline double nexturate(const Constants& c, double u, double lambdaw) {
  return ((1.0 - u) * c.srate + u) - lambdaw * u;
}

// vac, lambdaw, uratep (clamped to the grid) and lambdaf from teta.
void refreshflows(const Constants& c, const Grids& g, Market& mkt);

}  // namespace lsm
