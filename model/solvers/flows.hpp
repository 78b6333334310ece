#pragma once
// The matching-rate formulas and the law of motion of unemployment, shared by
// the firm block, the outer loop, the tightness loop and the simulation.
#include <algorithm>
#include <cmath>

#include "model/state/model_state.hpp"

namespace lsm {

// Job-finding term amatch * theta^0.28 (single-precision exponents), unclamped.
inline double findrate(double theta) { return std::pow(theta, findexp) * amatch; }
// Job-filling term amatch * theta^-0.72, unclamped (infinite at theta = 0).
inline double fillrate(double theta) { return std::pow(theta, fillexp) * amatch; }

// The same terms with the bargaining weights of the free-entry condition in
// its bargaining form (0.72 and 0.28 times amatch).
inline double bargainedfindrate(double theta) { return std::pow(theta, findexp) * bargfindweight; }
inline double bargainedfillrate(double theta) { return std::pow(theta, fillexp) * bargfillweight; }

inline double clamp01(double x) { return std::max(0.0, std::min(1.0, x)); }

// Next-period unemployment rate from this period's rate and job-finding rate.
inline double nexturate(double u, double lambdaw) { return ((1.0 - u) * srate + u) - lambdaw * u; }

// Refresh vac, lambdaw, uratep (clamped to the grid) and lambdaf from teta.
void refreshflows(ModelState& m);

}  // namespace lsm
