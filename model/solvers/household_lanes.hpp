#pragma once
// The portable golden-section search of up to L household nodes at once
// (golden_portable runs it on the nodes of an aggregate state).
#include <algorithm>
#include <cmath>

#include "model/solvers/household.hpp"
#include "model/solvers/household_objective.hpp"
#include "model/solvers/household_search.hpp"
#include "model/state/params.hpp"

namespace lsm::household {

// Golden-section searches of up to L nodes that share kgrid and EVnext,
// advanced together step by step so that the processor overlaps their
// latencies. Each node's arithmetic is that of a search on its own. A node
// keeps its bracket as the four points (a, x1, x2, b) and the two values
// (f1, f2); a step moves the bracket towards the lower value by choosing the
// points through an index (0 or 1) rather than a branch:
//   f1 > f2: a <- x1, x1 <- x2, x2 <- 0.382 b + 0.618 x1 (the new x1), f1 <- f2
//   else:    b <- x2, x2 <- x1, x1 <- 0.382 a + 0.618 x2 (the new x2), f2 <- f1
// A comparison that is undecided (NaN) takes the second form. Each step values
// the new points of all nodes still searching in passes of independent work.
// The logs come from seen where they can and go to kept (see LogMemo).
template <int L>
inline long long golden_lanes(int lanes, const SearchRule& rule, const double* wealth,
                              const double* top, const double* kgrid, int nk, const double* EVnext,
                              Choice* out, const LogMemo* seen = nullptr, LogMemo* kept = nullptr) {
  const CapitalGrid k = capital_grid(kgrid, nk);
  const double beta = rule.beta;
  const MemoRows memo = memo_rows(seen, kept, nk);
  // Utility at kp (guarded) for node l's evaluation e.
  const auto util = [&](double kp, int l, int e) {
    return memo_log(consumed(wealth[l], kp), l, e, memo);
  };
  // The objective at kp for node l's evaluation e.
  const auto value = [&](double kp, int l, int e) {
    kp = at_least_grid_start(kp, kgrid);
    return -(util(kp, l, e) + beta * continuation(kp, k, EVnext));
  };
  double X[L][4];  // a, x1, x2, b
  double F[L][2];  // f1, f2
  int live[L];     // nodes still searching
  int n_live = 0;
  long long evals = 0;
  for (int l = 0; l < lanes; ++l) {
    const double a = kgrid[0];
    const double b = top[l];
    const double c = (a + b) * 0.5;
    const double fa = value(a, l, 0);
    const double fc = value(c, l, 1);
    const double fb = value(b, l, 2);
    evals += 3;
    if (fc > std::max(fa, fb)) {
      // Lower in the middle than at both ends: take an end (a on a tie).
      const double end = fa > fb ? b : a;
      out[l] = {end, -objective(end, wealth[l], k, EVnext, beta)};
      ++evals;
      continue;
    }
    // The first interior point is the midpoint.
    const double x2 = gold_long * c + gold_short * b;
    X[l][0] = a;
    X[l][1] = c;
    X[l][2] = x2;
    X[l][3] = b;
    F[l][0] = fc;
    F[l][1] = value(x2, l, 3);
    ++evals;
    live[n_live++] = l;
  }
  int up[L];
  double xn[L], kp[L], cont[L], ut[L];
  // Move node l's bracket towards its lower value and place its new point.
  const auto advance = [&](int l) {
    const int u = F[l][0] > F[l][1] ? 1 : 0;
    up[l] = u;
    const double na = X[l][u];         // up: x1, else a
    const double nb = X[l][2 + u];     // up: b, else x2
    const double keep = X[l][1 + u];   // up: x2, else x1
    const double other = X[l][3 * u];  // up: b, else a
    xn[l] = gold_short * other + gold_long * keep;
    kp[l] = at_least_grid_start(xn[l], kgrid);
    X[l][0] = na;
    X[l][3] = nb;
    X[l][2 - u] = keep;  // up: the new x1; else the new x2
  };
  for (int i = 0; i < n_live; ++i) advance(live[i]);
  for (int e = 4; n_live > 0; ++e) {
    evals += n_live;
    for (int i = 0; i < n_live; ++i) {
      const int l = live[i];
      cont[l] = continuation(kp[l], k, EVnext);
    }
    for (int i = 0; i < n_live; ++i) {
      const int l = live[i];
      ut[l] = util(kp[l], l, e);
    }
    int still = 0;
    for (int i = 0; i < n_live; ++i) {
      const int l = live[i];
      const int u = up[l];
      const double f_keep = F[l][u];
      X[l][1 + u] = xn[l];
      F[l][u] = -(ut[l] + beta * cont[l]);
      F[l][1 - u] = f_keep;
      const double width = std::fabs(X[l][3] - X[l][0]);
      // A width that is not a finite number (a NaN or an infinite top) would
      // never fall below the tolerance: stop there too.
      if (width < rule.tol || !std::isfinite(width)) {
        // Equal values at the two points select x2, the larger.
        out[l] = F[l][1] > F[l][0] ? Choice{X[l][1], -F[l][0]} : Choice{X[l][2], -F[l][1]};
      } else {
        live[still++] = l;
        advance(l);
      }
    }
    n_live = still;
  }
  return evals;
}

}  // namespace lsm::household
