#pragma once
// The scalar pieces of the household objective, shared by the search kernels.
#include <algorithm>
#include <cmath>

#include "model/numerics/interp.hpp"
#include "model/solvers/household.hpp"
#include "model/state/params.hpp"

namespace lsm::household {

// The household's view of kgrid: the points and the inverse of the first
// step, which only serves to guess an interval (the guess is then corrected).
struct CapitalGrid {
  const double* g;
  double invstep;
};

inline CapitalGrid capitalgrid(const double* kgrid) { return {kgrid, 1.0 / (kgrid[1] - kgrid[0])}; }

// The continuation value of kp, interpolated along kgrid. Inside the grid the
// interval is guessed from the step and corrected by comparisons, which gives
// exactly the index of the bisection (g(j) <= kp < g(j + 1), the last interval
// at g(n)) with branches that are almost never taken. An argument outside the
// grid (or NaN) goes through lininterp1 for its notice and pause.
inline double continuation(double kp, CapitalGrid k, const double* EVnext) {
  const double* g = k.g;
  if (!(kp >= g[0] && kp <= g[nk - 1])) [[unlikely]] {
    return lininterp1(kp, {g, nk, 1}, {EVnext, nk, 1});
  }
  // kp >= g(1) here, so the guess is at least 1.
  int j = std::min(1 + static_cast<int>((kp - g[0]) * k.invstep), nk - 1);
  while (j > 1 && kp < g[j - 1]) --j;
  while (j < nk - 1 && kp >= g[j]) ++j;
  const double w = (kp - g[j - 1]) / (g[j] - g[j - 1]);
  return (1.0 - w) * EVnext[j - 1] + EVnext[j] * w;
}

// Rounding may put a candidate just below the grid: it is taken at kgrid(1).
inline double guarded(double kp, const double* kgrid) { return std::max(kp, kgrid[0]); }

// Consumption at kp, at least cfloor: the argument of the utility's log.
inline double consumed(double wealth, double kp) { return std::max(wealth - kp, cfloor); }

inline double utility(double wealth, double kp) { return std::log(consumed(wealth, kp)); }

inline double objective(double kp, double wealth, CapitalGrid k, const double* EVnext) {
  kp = guarded(kp, k.g);
  return -(utility(wealth, kp) + beta * continuation(kp, k, EVnext));
}

// The logs of consumption that the searches of one aggregate state took in a
// sweep, by node and evaluation (the first four evaluations start a search,
// one follows per step). Within a solve of the household problem the prices
// are fixed, so a node's wealth is too, and a search that takes the same
// steps as in the last sweep values the same points: most logs of a sweep
// are the last sweep's. A memo that a sweep reads holds only arguments with
// the platform's log of them (how the sweeps keep it so is told with the
// memos' owners), so taking the log from an entry whose argument is equal
// (the arguments are positive or NaN, and NaN equals nothing, so equal means
// the same bits) gives the log of that argument; a search past the last
// entry, or without a memo, takes every log afresh.
inline constexpr int memoevals = 48;  // covers a bracket of 100 down to goldtol
inline constexpr int memoslots = 16;  // the wide kernel's two registers of nodes
struct LogMemo {
  struct alignas(64) Eval {
    double arg[memoslots];
    double log[memoslots];
  };
  Eval eval[memoevals];
};
static_assert(nk <= memoslots, "a memo entry holds a state's nodes");

// A memo whose arguments match nothing (they are NaN).
void clearmemo(LogMemo& memo);

// The slot of node l (from 0): the first (nk + 1) / 2 nodes fill the first
// eight slots, the others the next eight, as in the wide kernel's registers.
inline constexpr int memoslot(int l) { return l < (nk + 1) / 2 ? l : 8 + l - (nk + 1) / 2; }

// log(x) for evaluation e of the node in slot: from seen where it holds x,
// else taken afresh; either way kept in kept. No memo when seen is null.
inline double memolog(double x, int slot, int e, const LogMemo* seen, LogMemo* kept) {
  if (seen == nullptr || e >= memoevals) return std::log(x);
  const LogMemo::Eval& before = seen->eval[e];
  const double y = before.arg[slot] == x ? before.log[slot] : std::log(x);
  kept->eval[e].arg[slot] = x;
  kept->eval[e].log[slot] = y;
  return y;
}

// Whether this processor has the 512-bit registers of the wide kernel.
bool widekernelavailable();

// The golden-section searches of the nk nodes of one aggregate state, about
// half of them in each of two 512-bit registers; each node's arithmetic is
// that of the portable kernel, so the results are the same to the bit. The
// logs come from seen where they can and go to kept (no memo when seen is
// null). Returns the number of objective evaluations.
long long goldenwide(const double* wealth, const double* top, const double* kgrid,
                     const double* EVnext, Choice* out, const LogMemo* seen = nullptr,
                     LogMemo* kept = nullptr);

// EVnext(ik) = sum over izp of trz(izp) times the bilinear blend, with
// weights w1 (capital) and w2 (unemployment), of Val(ik, izp, .) around
// corner = &Val(1, 1, c1, c2); sK and su are the strides of the aggregate
// dimensions. The same sums as the portable loop, eight nodes at a time.
void expectwide(const double* corner, int sK, int su, const double* trz, double w1, double w2,
                double* EVnext);

}  // namespace lsm::household
