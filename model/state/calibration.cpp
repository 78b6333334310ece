#include "model/state/calibration.hpp"

namespace lsm {

Calibration builtin_calibration(Variant wage) {
  Calibration cal;
  cal.wage = wage;
  cal.urategrid_halfwidth = wage == Variant::rigid ? 0.07 : 0.03;
  return cal;
}

double single_precision(double x) { return static_cast<double>(static_cast<float>(x)); }

Constants derive_constants(const Calibration& cal) {
  const bool mixed = cal.precision == Precision::mixed;
  const auto narrow = [mixed](double x) { return mixed ? single_precision(x) : x; };
  Constants c{};
  c.beta = narrow(cal.beta);
  c.delta = cal.delta;
  c.gross_return = 1.0 - cal.delta;
  c.alpha = cal.alpha;
  c.labor_share = 1.0 - cal.alpha;
  c.rent_exp = cal.alpha - 1.0;
  c.srate = cal.srate;
  c.survival = 1.0 - cal.srate;
  c.amatch = narrow(cal.amatch);
  c.eta = cal.eta;
  c.one_minus_eta = 1.0 - cal.eta;
  c.eta_exp = narrow(match_elasticity_of(cal));
  c.find_exp = 1.0 - c.eta_exp;
  c.fill_exp = -c.eta_exp;
  c.inv_fill_exp = 1.0 / c.eta_exp;
  c.barg_find_weight = c.eta * c.amatch;
  c.barg_fill_weight = c.one_minus_eta * c.amatch;
  c.brate = cal.brate;
  c.rhoz = narrow(cal.rhoz);
  c.sigmae = narrow(cal.sigmae);
  c.tauchen_width = cal.tauchen_width;
  c.z_middle = (cal.nz + 1) / 2;
  c.kgrid_halfwidth = cal.kgrid_halfwidth;
  c.urategrid_halfwidth = narrow(cal.urategrid_halfwidth);
  c.tol_Q = cal.tol_Q;
  c.tol_teta = cal.tol_teta;
  c.tol_V = cal.tol_V;
  c.golden_tol = cal.golden_tol;
  c.max_outer = cal.max_outer;
  c.max_teta = cal.max_teta;
  c.max_V = cal.max_V;
  c.method = cal.method;
  c.periods = cal.periods;
  c.first_written = cal.burn_in + 1;
  c.seed = cal.seed;
  return c;
}

}  // namespace lsm
