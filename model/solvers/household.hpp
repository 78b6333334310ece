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

// Expected continuation values EVnext(1..nk) of one aggregate state, from
// the value function Val at next period's aggregate capital (by KLOM) and
// unemployment rate.
void expectnext(const HouseholdInputs& in, const StateArr& KLOM, const NodeArr& Val, int iz, int iK,
                int iu, double* EVnext);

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
// The kernel's name, as SOLVERS_KERNEL and run.toml give it.
const char* kernel_name(SearchKernel k);

// Objective evaluations so far (counted only in benchmark builds).
long long objective_evaluations();

}  // namespace lsm
