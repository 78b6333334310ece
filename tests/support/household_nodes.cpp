// The household problem taken apart: a node, a state, a sweep on its own.
#include "household_nodes.hpp"

#include "model/solvers/household_lanes.hpp"
#include "model/solvers/household_objective.hpp"
#include "model/solvers/household_sweep.hpp"

namespace lsm {

HouseholdNode make_node(const HouseholdInputs& in, int ik, int iz, int iK, int iu,
                        const double* EVnext) {
  return household::node_of(in, ik, iz, iK, iu, EVnext);
}

double bellmanobj(double kp, const HouseholdNode& node) {
  return household::objective(kp, node.wealth, household::capital_grid(node.kgrid, node.nk),
                              node.EVnext, node.rule.beta);
}

// One lane of the portable search, on its own.
Choice goldenmax(const HouseholdNode& node) {
  Choice ch;
  household::count_evaluations(household::golden_lanes<max_nk>(
      1, node.rule, &node.wealth, &node.top, node.kgrid, node.nk, node.EVnext, &ch));
  return ch;
}

void optimize_state(const HouseholdInputs& in, int iz, int iK, int iu, const double* EVnext,
                    NodeArr& Val, NodeArr& Kdec, NodeArr& Cdec) {
  household::StateChoices r;
  household::count_evaluations(household::solve_state(in, iz, iK, iu, EVnext, r));
  household::store_state(Val, Kdec, Cdec, iz, iK, iu, r);
}

namespace {

// A single sweep on its own: the choices stored, KLOM and CLOM kept.
struct StepSweep : household::HouseholdSweep {
  void commit(const AggregateState& at, household::StateChoices& r) const { store(at, r); }
};

}  // namespace

SweepChange household_step(const HouseholdInputs& in, HouseholdSolution& sol, HouseholdWork& arrays,
                           const NodeArr& from, NodeArr& to) {
  const household::SweepPart measures =
      household::run_household_sweep<StepSweep>(in, sol, arrays, from, to);
  settle();
  return {measures.change[0], measures.change[1], measures.change[2]};
}

}  // namespace lsm
