#include <cmath>

#include "model/output/channels.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

void refreshflows(ModelState& m) {
  for (int iu = 1; iu <= nu; ++iu) {
    const double u = m.urategrid(iu);
    for (int iK = 1; iK <= nK; ++iK) {
      for (int iz = 1; iz <= nz; ++iz) {
        const double theta = m.teta(iz, iK, iu);
        m.vac(iz, iK, iu) = u * theta;
        const double lw = clamp01(findrate(theta));
        m.lambdaw(iz, iK, iu) = lw;
        m.lambdaf(iz, iK, iu) = clamp01(fillrate(theta));
        m.uratep(iz, iK, iu) =
            std::max(m.urategrid(1), std::min(m.urategrid(nu), nexturate(u, lw)));
      }
    }
  }
}

void firmblock(ModelState& m) {
  for (int iu = 1; iu <= nu; ++iu) {
    const double u = m.urategrid(iu);
    for (int iK = 1; iK <= nK; ++iK) {
      const double K = m.kgrid(iK);
      const double x = K / (1.0 - u);  // capital per employed worker
      const double xrent = std::pow(x, -0.6);
      const double xprod = std::pow(x, alpha);
      for (int iz = 1; iz <= nz; ++iz) {
        const double z = m.zgrid(iz);
        m.teta(iz, iK, iu) = 1.0;
        m.div(iz, iK, iu) = 0.0;
        const double r = (alpha * z) * xrent;
        m.irate(iz, iK, iu) = r;
        m.Yv(iz, iK, iu) = z * xprod - r * x;
        if (m.variant == Variant::rigid) m.wage(iz, iK, iu) = std::min(m.wss, m.Yv(iz, iK, iu));
        m.KLOM(iz, iK, iu) = K;
        m.CLOM(iz, iK, iu) = (r - delta) * K;
        for (int ik = 1; ik <= nk; ++ik) {
          m.Val(ik, iz, iK, iu) = 0.0;
          m.Kdec(ik, iz, iK, iu) = m.kgrid(ik);
          m.Cdec(ik, iz, iK, iu) = m.kgrid(ik) * (r - delta);
        }
      }
    }
  }
  refreshflows(m);

  if (m.variant == Variant::rigid) {
    openchannel(6, "Yv.txt");
    openchannel(9, "wage.txt");
    for (int n = 0; n < StateArr::size; ++n) {
      writevalue(6, m.Yv.flat(n));
      writevalue(9, m.wage.flat(n));
    }
  }
}

}  // namespace lsm
