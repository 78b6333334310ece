// The quantities of one household node and its objective.
#include "model/solvers/household_objective.hpp"

#include "model/solvers/household.hpp"

namespace lsm {

HouseholdNode make_node(const HouseholdInputs& in, int ik, int iz, int iK, int iu,
                        const double* EVnext) {
  return household::node_of(in, ik, iz, iK, iu, EVnext);
}

double bellmanobj(double kp, const HouseholdNode& node) {
  return household::objective(kp, node.wealth, household::capital_grid(node.kgrid, node.nk),
                              node.EVnext, node.rule.beta);
}

}  // namespace lsm
