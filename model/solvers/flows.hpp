#pragma once
// The matching-rate formulas and the law of motion of unemployment, shared by
// the firm block, the outer loop, the tightness loop and the simulation.
#include <algorithm>
#include <cmath>

#include "model/state/model_state.hpp"

namespace lsm {

// Job-finding term amatch * teta^(1 - eta), unclamped.
inline double find_rate(const Constants& c, double teta) {
  return std::pow(teta, c.find_exp) * c.amatch;
}
// Job-filling term amatch * teta^-eta, unclamped (infinite at teta = 0).
inline double fill_rate(const Constants& c, double teta) {
  return std::pow(teta, c.fill_exp) * c.amatch;
}

// The same terms with the bargaining weights of the free-entry condition in
// its bargaining form (eta and 1 - eta times amatch).
inline double bargained_find_rate(const Constants& c, double teta) {
  return std::pow(teta, c.find_exp) * c.barg_find_weight;
}
inline double bargained_fill_rate(const Constants& c, double teta) {
  return std::pow(teta, c.fill_exp) * c.barg_fill_weight;
}

// The job-filling term of free entry at the rigid wage, and the job-filling
// rate of the flows (lambdaf.txt): amatch * teta^-e, and beyond
// full_find_teta, where every unemployed worker is matched, 1 / teta.
inline double bounded_fill_rate(const Constants& c, double teta) {
  if (teta > c.full_find_teta) return 1.0 / teta;
  return fill_rate(c, teta);
}

// The bargaining form's terms bounded the same way: beyond full_find_teta
// job finding is 1 (eta of it) and filling 1 / teta ((1 - eta) / teta).
inline double bounded_bargained_find_rate(const Constants& c, double teta) {
  if (teta > c.full_find_teta) return c.eta;
  return bargained_find_rate(c, teta);
}
inline double bounded_bargained_fill_rate(const Constants& c, double teta) {
  if (teta > c.full_find_teta) return c.one_minus_eta / teta;
  return bargained_fill_rate(c, teta);
}

// Free entry kappa / (weight * teta^-e) = S solved for tightness, from the
// value S of a filled job. Free entry is a complementarity: where S is not
// positive no firm posts a vacancy and tightness is 0 (a NaN stays NaN).
// Beyond full the filling term is weight / (amatch * teta) (1 / teta at the
// rigid wage), which meets weight * teta^-e there: tightness then grows in
// proportion to S, not as its power 1 / e.
inline double teta_from_value(const Constants& c, double kappa, double weight, double S,
                              double full) {
  if (S <= 0.0) return 0.0;
  const double teta = std::pow((S * weight) / kappa, c.inv_fill_exp);
  if (teta > full) return (S * weight) / (c.amatch * kappa);
  return teta;
}
// Its inverse: the value of a filled job at which free entry gives teta
// (0 at the corner).
inline double value_from_teta(const Constants& c, double kappa, double weight, double teta,
                              double full) {
  if (!(teta > 0.0)) return 0.0;
  if (teta > full) return (kappa * (c.amatch * teta)) / weight;
  return (kappa * std::pow(teta, c.eta_exp)) / weight;
}

inline double clamp01(double x) { return std::max(0.0, std::min(1.0, x)); }

// Next-period unemployment rate from this period's rate and job-finding
// rate, in two orders of evaluation, each that of the files made with it:
// the grid's law of motion (uratep, from separations first), and the one
// along a simulated path (the series and the accuracy measures).
inline double next_urate(const Constants& c, double u, double lambdaw) {
  return ((1.0 - u) * c.srate + u) - lambdaw * u;
}
inline double next_urate_along_path(const Constants& c, double u, double lambdaw) {
  return (1.0 - lambdaw) * u + (1.0 - u) * c.srate;
}

// vac, lambdaw, uratep (clamped to the grid) and lambdaf from teta.
void refresh_flows(const Constants& c, const Grids& g, const Tightness& tightness, Flows& flows);

}  // namespace lsm
