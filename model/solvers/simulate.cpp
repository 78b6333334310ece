#include <algorithm>
#include <cmath>

#include "model/numerics/views.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/interp_notice.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

void simulate(const Constants& c, const SteadyState& ss, const Grids& g, const Productivity& prod,
              const Prices& prices, const Wages& wages, const Tightness& tightness,
              const Dividends& dividends, const Flows& flows, const StatePrices& state_prices,
              const HouseholdSolution& hh, Series& sim) {
  sim.Kdata(1) = ss.kss;
  sim.Udata(1) = ss.uratess;
  for (int t = 1; t <= c.periods; ++t) {
    // Capital and unemployment enter each month clamped to their grids, so no
    // interpolation below leaves them (a NaN is taken to the bottom).
    sim.Kdata(t) = std::min(g.kgrid(g.shape.nK), std::max(g.kgrid(1), sim.Kdata(t)));
    sim.Udata(t) = std::min(g.urategrid(g.shape.nu), std::max(g.urategrid(1), sim.Udata(t)));
    const double K = sim.Kdata(t);
    const double U = sim.Udata(t);
    const int i = prod.iZdata(t);
    const Point2 p = locate_state(g, K, U);
    sim.Kdata(t + 1) = blend2(p, section(hh.KLOM, i));
    sim.Cdata(t) = blend2(p, section(hh.CLOM, i));
    sim.iratedata(t) = blend2(p, section(prices.irate, i));
    sim.wagedata(t) = blend2(p, section(wages.wage, i));
    sim.tetadata(t) = blend2(p, section(tightness.teta, i));
    // The job-finding term is used unclamped here; only the grid bounds the rate.
    sim.Udata(t + 1) = std::min(
        g.urategrid(g.shape.nu),
        std::max(g.urategrid(1), next_urate_along_path(c, U, find_rate(c, sim.tetadata(t)))));
    sim.Ldata(t) = 1.0 - U;
    sim.Ydata(t) = (prod.Zdata(t) * std::pow(K, c.alpha)) * std::pow(sim.Ldata(t), c.labor_share);
    sim.proddata(t) = sim.Ydata(t) / sim.Ldata(t);
    sim.Qdata(t) = blend2(p, section(state_prices.Q, prod.iZdata(t + 1), i));
    sim.vdata(t) = blend2(p, section(flows.vac, i));
    sim.ddata(t) = blend2(p, section(dividends.div, i));
  }
}

}  // namespace lsm
