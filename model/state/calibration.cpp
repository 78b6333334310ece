#include "model/state/calibration.hpp"

namespace lsm {

Calibration builtincalibration(Variant wage) {
  Calibration cal;
  cal.wage = wage;
  cal.urategrid_halfwidth = wage == Variant::rigid ? 0.07 : 0.03;
  return cal;
}

double single(double x) { return static_cast<double>(static_cast<float>(x)); }

Constants deriveconstants(const Calibration& cal) {
  const bool mixed = cal.precision == Precision::mixed;
  const auto narrow = [mixed](double x) { return mixed ? single(x) : x; };
  Constants c{};
  c.beta = narrow(cal.beta);
  c.delta = cal.delta;
  c.grossreturn = 1.0 - cal.delta;
  c.alpha = cal.alpha;
  c.laborshare = 1.0 - cal.alpha;
  c.rentexp = cal.alpha - 1.0;
  c.srate = cal.srate;
  c.survival = 1.0 - cal.srate;
  c.amatch = narrow(cal.amatch);
  c.eta = cal.eta;
  c.oneminuseta = 1.0 - cal.eta;
  c.etaexp = narrow(cal.eta);
  c.findexp = 1.0 - c.etaexp;
  c.fillexp = -c.etaexp;
  c.invfillexp = 1.0 / c.etaexp;
  c.bargfindweight = c.eta * c.amatch;
  c.bargfillweight = c.oneminuseta * c.amatch;
  c.brate = cal.brate;
  c.rhoz = narrow(cal.rhoz);
  c.sigmae = narrow(cal.sigmae);
  c.tauchen_width = cal.tauchen_width;
  c.zmiddle = (cal.nz + 1) / 2;
  c.kgrid_halfwidth = cal.kgrid_halfwidth;
  c.urategrid_halfwidth = narrow(cal.urategrid_halfwidth);
  c.tol_Q = cal.tol_Q;
  c.tol_teta = cal.tol_teta;
  c.tol_V = cal.tol_V;
  c.golden_tol = cal.golden_tol;
  c.max_outer = cal.max_outer;
  c.max_teta = cal.max_teta;
  c.max_V = cal.max_V;
  c.periods = cal.periods;
  c.firstwritten = cal.burn_in + 1;
  c.seed = cal.seed;
  return c;
}

}  // namespace lsm
