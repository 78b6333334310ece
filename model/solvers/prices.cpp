/*
 * Computes the state prices and dividends exchanged between the firm and household sides.
 * initial_prices gives a Q that needs no consumption, next_prices derives one from the household's
 * laws of motion, and dividends reads the firm side alone. Each writes only its last argument.
 */
#include "model/numerics/views.hpp"
#include "model/solvers/interp_notice.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

void initial_prices(const Constants& c, const Productivity& prod, PriceArr& Q) {
  const int nu = prod.shape.nu;
  const int nK = prod.shape.nK;
  const int nz = prod.shape.nz;
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz)
        for (int izp = 1; izp <= nz; ++izp) Q(izp, iz, iK, iu) = c.beta * prod.trZ(iz, izp);
}

void dividends(const SteadyState& ss, const Grids& g, const Prices& prices, const Wages& wages,
               const Tightness& tightness, StateArr& div) {
  const int nu = g.shape.nu;
  const int nK = g.shape.nK;
  const int nz = g.shape.nz;
  for (int iu = 1; iu <= nu; ++iu) {
    // The state's own unemployment rate, not uratep.
    const double u = g.urategrid(iu);
    // With u = 0.1, a margin Yv - wage of 0.5, teta 1 and kappa 0.2, the dividend is 0.9 * 0.5 - 1
    // * 0.2 * 0.1 = 0.43.
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz)
        div(iz, iK, iu) = (1.0 - u) * (prices.Yv(iz, iK, iu) - wages.wage(iz, iK, iu)) -
                          tightness.teta(iz, iK, iu) * ss.kappa * u;
  }
}

void next_prices(const Constants& c, const Grids& g, const Productivity& prod,
                 const HouseholdSolution& hh, const StateArr& uratep, PriceArr& Qnew) {
  const int nu = g.shape.nu;
  const int nK = g.shape.nK;
  const int nz = g.shape.nz;
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz) {
        // Next period's (K, u) point does not depend on izp, so one lookup serves every izp.
        const Point2 p = locate_state(g, hh.KLOM(iz, iK, iu), uratep(iz, iK, iu));
        for (int izp = 1; izp <= nz; ++izp) {
          const double Cnext = blend2(p, section(hh.CLOM, izp));
          // Higher consumption next period lowers the price; a ratio of 1 gives back the value of
          // initial_prices.
          Qnew(izp, iz, iK, iu) = prod.trZ(iz, izp) * c.beta * hh.CLOM(iz, iK, iu) / Cnext;
        }
      }
}

}  // namespace lsm
