#pragma once
// The household's Bellman problem at one node (own capital k, aggregate state).
#include "engine/settings.hpp"
#include "model/solvers/solvers.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

// The discount factor of the objective and the final bracket width of the
// search, from the calibration.
struct SearchRule {
  double beta;
  double tol;
};

struct HouseholdNode {
  double wealth;         // R*k + (1 - u)*w + u*bval + d, summed in this order
  double top;            // upper end of the capital bracket
  const double* kgrid;   // own capital, nk points
  int nk;                // the points of kgrid
  const double* EVnext;  // expected continuation value at each kgrid point
  SearchRule rule;
};

// The search rule of a model's calibration.
inline SearchRule search_rule(const Constants& c) { return {c.beta, c.golden_tol}; }

struct Choice {
  double kp;     // next-period capital
  double value;  // the objective at kp (not negated)
};

HouseholdNode make_node(const HouseholdInputs& in, int ik, int iz, int iK, int iu,
                        const double* EVnext);

// Negated objective of the next-period capital kp (the maximiser minimises it).
double bellmanobj(double kp, const HouseholdNode& node);

// Golden-section search over [kgrid(1), top].
Choice goldenmax(const HouseholdNode& node);

// Expected continuation values EVnext(1..nk) of one aggregate state, from
// the value function Val at next period's aggregate capital (by KLOM) and
// unemployment rate.
void expectnext(const HouseholdInputs& in, const StateArr& KLOM, const NodeArr& Val, int iz, int iK,
                int iu, double* EVnext);

// Solves the nodes ik = 1..nk of one aggregate state: their values into
// Val, choices of capital into Kdec and consumption into Cdec.
void optimize_state(const HouseholdInputs& in, int iz, int iK, int iu, const double* EVnext,
                    NodeArr& Val, NodeArr& Kdec, NodeArr& Cdec);

// One sweep of the household problem over all aggregate states, from the
// value function from into to, with the choices into arrays' Kdecnew and
// Cdecnew and next period's aggregate capital and consumption into its
// KLOMnew and CLOMnew (the solve's own sweeps keep them in sol's KLOM and
// CLOM instead). Returns the sweep's change measures (V, C, K).
struct SweepChange {
  double errV, errC, errK;
};
SweepChange household_step(const HouseholdInputs& in, HouseholdSolution& sol, HouseholdWork& arrays,
                           const NodeArr& from, NodeArr& to);

// The searches of a whole aggregate state run on one of three kernels with
// the same results to the bit: the portable one, the wide one on processors
// with 512-bit vector registers, or the AVX2 one on processors with 256-bit
// ones (the default is the widest there is). The choice is the team's that
// the calling thread works for (engine::current()), and the teams it starts
// take it over.
using SearchKernel = engine::Kernel;
// Selects a kernel (one the processor cannot run gives way to the next
// narrower: wide to AVX2 to portable); returns the one in use.
SearchKernel set_search_kernel(SearchKernel k);
SearchKernel search_kernel();
// The kernel the states of a grid of nk capital points run on: the one in
// use (every kernel serves every size).
SearchKernel state_kernel(int nk);
// The kernel's name, as SOLVERS_KERNEL and run.toml give it.
const char* kernel_name(SearchKernel k);

// Objective evaluations so far (counted only in benchmark builds).
long long objective_evaluations();

}  // namespace lsm
