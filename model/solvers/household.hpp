#pragma once
// The household's Bellman problem at one node (own capital k, aggregate state).
#include "model/solvers/parallel.hpp"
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
  const double* kgrid;   // nk points
  const double* EVnext;  // expected continuation value at each kgrid point
  SearchRule rule;
};

// The search rule of a model's calibration.
inline SearchRule searchrule(const Constants& c) { return {c.beta, c.golden_tol}; }

struct Choice {
  double kp;     // next-period capital
  double value;  // the objective at kp (not negated)
};

HouseholdNode makenode(const ModelState& m, int ik, int iz, int iK, int iu, const double* EVnext);

// Negated objective of the next-period capital kp (the maximiser minimises it).
double bellmanobj(double kp, const HouseholdNode& node);

// Golden-section search over [kgrid(1), top].
Choice goldenmax(const HouseholdNode& node);

// Expected continuation values EVnext(1..nk) of one aggregate state.
void expectnext(const ModelState& m, int iz, int iK, int iu, double* EVnext);
// The same from the value function Val in place of m.Val.
void expectnext(const ModelState& m, const NodeArr& Val, int iz, int iK, int iu, double* EVnext);

// Solves the nodes ik = 1..nk of one aggregate state into the sweep arrays.
void optimizestate(ModelState& m, int iz, int iK, int iu, const double* EVnext);
// The same with the values written to Val in place of m.Valnew.
void optimizestate(ModelState& m, int iz, int iK, int iu, const double* EVnext, NodeArr& Val);

// One sweep of the household problem over all aggregate states, from the
// value function from into to (with Kdecnew, Cdecnew, KLOMnew, CLOMnew).
SweepTask householdsweep(ModelState& m, const NodeArr& from, NodeArr& to);

// The searches of a whole aggregate state run on one of two kernels with the
// same results to the bit: the portable one, or the wide one on processors
// with 512-bit vector registers (the default where there are).
enum class SearchKernel { portable, wide };
// Selects a kernel (wide falls back to portable where it cannot run);
// returns the one in use.
SearchKernel setsearchkernel(SearchKernel k);
SearchKernel searchkernel();

// Objective evaluations so far (counted only in benchmark builds).
long long objectiveevaluations();

}  // namespace lsm
