// The set-up steps in their order, the firm block among them.
#include "model/setup/setup.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

void set_up_model(const Constants& c, const WageRule& rule, SteadyState& ss, Grids& g,
                  Productivity& prod, Market& mkt, HouseholdSolution& hh) {
  ss = steadystate(c);
  makeurategrid(c, ss, g);
  makekgrid(c, ss, g);
  makezgrid(c, g);
  firmblock(c, ss, g, rule, mkt, hh);
  maketrz(c, g, prod);
  makezpath(c, g, prod);
}

}  // namespace lsm
