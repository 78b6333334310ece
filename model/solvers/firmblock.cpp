#include <cmath>

#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

void refresh_flows(const Constants& c, const Grids& g, const Tightness& tightness, Flows& flows) {
  const int nu = g.shape.nu;
  const int nK = g.shape.nK;
  const int nz = g.shape.nz;
  for (int iu = 1; iu <= nu; ++iu) {
    const double u = g.urategrid(iu);
    for (int iK = 1; iK <= nK; ++iK) {
      for (int iz = 1; iz <= nz; ++iz) {
        const double teta = tightness.teta(iz, iK, iu);
        // A tightness that is not a number takes both rates to 1: each
        // clamp's bound wins a comparison with a NaN.
        flows.vac(iz, iK, iu) = u * teta;
        const double lw = clamp01(find_rate(c, teta));
        flows.lambdaw(iz, iK, iu) = lw;
        // The filling rate free entry used: bounded by the unemployed where
        // the bound is in force.
        flows.lambdaf(iz, iK, iu) = clamp01(bounded_fill_rate(c, teta));
        flows.uratep(iz, iK, iu) =
            std::max(g.urategrid(1), std::min(g.urategrid(nu), next_urate(c, u, lw)));
      }
    }
  }
}

void firmblock(const Constants& c, const SteadyState& ss, const Grids& g, const WageRule& rule,
               Prices& prices, Wages& wages, Tightness& tightness, Dividends& dividends,
               Flows& flows) {
  const int nu = g.shape.nu;
  const int nK = g.shape.nK;
  const int nz = g.shape.nz;
  for (int iu = 1; iu <= nu; ++iu) {
    const double u = g.urategrid(iu);
    for (int iK = 1; iK <= nK; ++iK) {
      const double K = g.kgrid(iK);
      const double x = K / (1.0 - u);  // capital per employed worker
      const double x_rent = std::pow(x, c.rent_exp);
      const double x_prod = std::pow(x, c.alpha);
      for (int iz = 1; iz <= nz; ++iz) {
        const double z = g.zgrid(iz);
        tightness.teta(iz, iK, iu) = 1.0;
        dividends.div(iz, iK, iu) = 0.0;
        const double r = (c.alpha * z) * x_rent;
        prices.irate(iz, iK, iu) = r;
        prices.Yv(iz, iK, iu) = z * x_prod - r * x;
      }
    }
  }
  rule.setup_wage(ss, prices.Yv, wages.wage);
  refresh_flows(c, g, tightness, flows);
}

}  // namespace lsm
