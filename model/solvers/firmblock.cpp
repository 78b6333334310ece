#include <cmath>

#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

void refreshflows(const Constants& c, const Grids& g, Market& mkt) {
  for (int iu = 1; iu <= nu; ++iu) {
    const double u = g.urategrid(iu);
    for (int iK = 1; iK <= nK; ++iK) {
      for (int iz = 1; iz <= nz; ++iz) {
        const double theta = mkt.teta(iz, iK, iu);
        // A tightness that is not a number takes both rates to 1: each
        // clamp's bound wins a comparison with a NaN.
        mkt.vac(iz, iK, iu) = u * theta;
        const double lw = clamp01(findrate(c, theta));
        mkt.lambdaw(iz, iK, iu) = lw;
        mkt.lambdaf(iz, iK, iu) = clamp01(fillrate(c, theta));
        mkt.uratep(iz, iK, iu) =
            std::max(g.urategrid(1), std::min(g.urategrid(nu), nexturate(c, u, lw)));
      }
    }
  }
}

void firmblock(const Constants& c, const SteadyState& ss, const Grids& g, const WageRule& rule,
               Market& mkt, HouseholdSolution& hh) {
  for (int iu = 1; iu <= nu; ++iu) {
    const double u = g.urategrid(iu);
    for (int iK = 1; iK <= nK; ++iK) {
      const double K = g.kgrid(iK);
      const double x = K / (1.0 - u);  // capital per employed worker
      const double xrent = std::pow(x, c.rentexp);
      const double xprod = std::pow(x, c.alpha);
      for (int iz = 1; iz <= nz; ++iz) {
        const double z = g.zgrid(iz);
        mkt.teta(iz, iK, iu) = 1.0;
        mkt.div(iz, iK, iu) = 0.0;
        const double r = (c.alpha * z) * xrent;
        mkt.irate(iz, iK, iu) = r;
        mkt.Yv(iz, iK, iu) = z * xprod - r * x;
        hh.KLOM(iz, iK, iu) = K;
        hh.CLOM(iz, iK, iu) = (r - c.delta) * K;
        for (int ik = 1; ik <= nk; ++ik) {
          hh.Val(ik, iz, iK, iu) = 0.0;
          hh.Kdec(ik, iz, iK, iu) = g.kgrid(ik);
          hh.Cdec(ik, iz, iK, iu) = g.kgrid(ik) * (r - c.delta);
        }
      }
    }
  }
  rule.setupwage(ss, mkt.Yv, mkt.wage);
  refreshflows(c, g, mkt);
}

}  // namespace lsm
