#pragma once
// The household objective in its scalar pieces, inline for the search kernels
// (each search evaluates it about forty times per node): the continuation
// value along kgrid, the guard at kgrid(1), consumption and its utility; and
// the quantities of a node.
#include <algorithm>
#include <cmath>

#include "model/solvers/budget.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/interp_notice.hpp"
#include "model/state/params.hpp"

namespace lsm::household {

// The household's view of kgrid: the points and the inverse of the first
// step, which only serves to guess an interval (the guess is then corrected).
struct CapitalGrid {
  const double* g;
  double inv_step;
  int n;  // points
};

inline CapitalGrid capital_grid(const double* kgrid, int nk) {
  return {kgrid, 1.0 / (kgrid[1] - kgrid[0]), nk};
}

// The continuation value of kp, interpolated along kgrid. Inside the grid the
// interval is guessed from the step and corrected by comparisons, which gives
// exactly the index of the bisection (g(j) <= kp < g(j + 1), the last interval
// at g(n)) with branches that are almost never taken. An argument outside the
// grid (or NaN) goes through lininterp1 for its notice and pause (see interp_notice.hpp).
inline double continuation(double kp, CapitalGrid k, const double* EVnext) {
  const double* g = k.g;
  const int n = k.n;
  if (!(kp >= g[0] && kp <= g[n - 1])) [[unlikely]] {
    return lininterp1(kp, {g, n, 1}, {EVnext, n, 1});
  }
  // kp >= g(1) here, so the guess is at least 1.
  int j = std::min(1 + static_cast<int>((kp - g[0]) * k.inv_step), n - 1);
  while (j > 1 && kp < g[j - 1]) --j;
  while (j < n - 1 && kp >= g[j]) ++j;
  const double w = (kp - g[j - 1]) / (g[j] - g[j - 1]);
  return (1.0 - w) * EVnext[j - 1] + EVnext[j] * w;
}

// Rounding may put a candidate just below the grid: it is taken at kgrid(1).
inline double at_least_grid_start(double kp, const double* kgrid) { return std::max(kp, kgrid[0]); }

// Consumption at kp, at least c_floor: the argument of the utility's log.
inline double consumed(double wealth, double kp) { return std::max(wealth - kp, c_floor); }

inline double utility(double wealth, double kp) { return std::log(consumed(wealth, kp)); }

// The negated objective at kp (guarded here) of a node with this wealth.
inline double objective(double kp, double wealth, CapitalGrid k, const double* EVnext,
                        double beta) {
  kp = at_least_grid_start(kp, k.g);
  return -(utility(wealth, kp) + beta * continuation(kp, k, EVnext));
}

// The quantities of node (ik, iz, iK, iu), inline for the
// sweeps, which make every node of a state.
inline HouseholdNode node_of(const HouseholdInputs& in, int ik, int iz, int iK, int iu,
                             const double* EVnext) {
  const Grids& g = *in.g;
  const double bval = in.ss->bval;
  const double k = g.kgrid(ik);
  const double u = g.urategrid(iu);
  const double w = in.wages->wage(iz, iK, iu);
  const double d = in.dividends->div(iz, iK, iu);
  const double R = in.c->gross_return + in.prices->irate(iz, iK, iu);
  HouseholdNode node;
  node.wealth = budget(R, k, u, w, bval, d);
  node.top = std::min(g.kgrid(g.shape.nk) - top_margin,
                      std::max(g.kgrid(1), R * (((u * bval + k) + (1.0 - u) * w) + d)));
  node.kgrid = g.kgrid.data();
  node.nk = g.shape.nk;
  node.EVnext = EVnext;
  node.rule = search_rule(*in.c);
  return node;
}

}  // namespace lsm::household
