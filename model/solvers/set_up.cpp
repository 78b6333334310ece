// The set-up steps in their order, the firm block and the household's start
// among them.
#include "model/setup/setup.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

void set_up_model(const Constants& c, const WageRule& rule, SteadyState& ss, Grids& g,
                  Productivity& prod, Prices& prices, Wages& wages, Tightness& tightness,
                  Dividends& dividends, Flows& flows, HouseholdSolution& hh) {
  ss = steadystate(c);
  makeurategrid(c, ss, g);
  makekgrid(c, ss, g);
  makezgrid(c, g);
  firmblock(c, ss, g, rule, prices, wages, tightness, dividends, flows);
  initial_household(c, g, prices, hh);
  maketrz(c, g, prod);
  makezpath(c, g, prod);
}

}  // namespace lsm
