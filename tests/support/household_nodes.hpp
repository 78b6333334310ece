#pragma once
// The household problem taken apart for the tests and the timers: one node's
// quantities and objective, one aggregate state's nodes solved, one sweep on
// its own. The solve itself runs none of these (see household_sweep.hpp).
#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

HouseholdNode make_node(const HouseholdInputs& in, int ik, int iz, int iK, int iu,
                        const double* EVnext);

// Negated objective of the next-period capital kp (the maximiser minimises it).
double bellmanobj(double kp, const HouseholdNode& node);

// Golden-section search over [kgrid(1), top] of one node on its own.
Choice goldenmax(const HouseholdNode& node);

// Solves the nodes ik = 1..nk of one aggregate state: their values into
// Val, choices of capital into Kdec and consumption into Cdec.
void optimize_state(const HouseholdInputs& in, int iz, int iK, int iu, const double* EVnext,
                    NodeArr& Val, NodeArr& Kdec, NodeArr& Cdec);

// One sweep of the household problem over all aggregate states, from the
// value function from into to, with the choices into arrays' Kdecnew and
// Cdecnew; sol's KLOM and CLOM are read and kept (a sweep on its own leaves
// no next-period aggregate laws: nothing reads them). Returns the sweep's
// change measures (V, C, K).
struct SweepChange {
  double errV, errC, errK;
};
SweepChange household_step(const HouseholdInputs& in, HouseholdSolution& sol, HouseholdWork& arrays,
                           const NodeArr& from, NodeArr& to);

}  // namespace lsm
