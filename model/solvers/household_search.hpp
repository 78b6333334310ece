#pragma once
// The golden-section searches of the household nodes: the log memo they read
// and keep, and the two kernels that search the nodes of a whole aggregate
// state (the portable one and the wide one) with the same results to the bit.
#include <cmath>

#include "model/solvers/household.hpp"
#include "model/solvers/household_objective.hpp"

namespace lsm::household {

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
inline constexpr int memo_evals = 48;  // covers a bracket of 100 down to goldtol
// The nodes of a state that the wide kernel is made for; other sizes take
// the portable kernel.
inline constexpr int widen_k = 11;
inline constexpr int memo_slots = 16;  // the wide kernel's two registers of nodes
struct LogMemo {
  struct alignas(64) Eval {
    double arg[memo_slots];
    double log[memo_slots];
  };
  Eval eval[memo_evals];
};
// The memo serves states of at most memo_slots nodes (of nk capital points).
inline bool memo_fits(int nk) { return nk <= memo_slots; }

// A memo whose arguments match nothing (they are NaN).
void clear_memo(LogMemo& memo);

// The slot of node l (from 0) of nk: the first (nk + 1) / 2 nodes fill the
// first eight slots, the others the next eight, as in the wide kernel's
// registers.
inline int memo_slot(int l, int nk) { return l < (nk + 1) / 2 ? l : 8 + l - (nk + 1) / 2; }

// log(x) for evaluation e of the node in slot: from seen where it holds x,
// else taken afresh; either way kept in kept. No memo when seen is null.
inline double memo_log(double x, int slot, int e, const LogMemo* seen, LogMemo* kept) {
  if (seen == nullptr || e >= memo_evals) return std::log(x);
  const LogMemo::Eval& before = seen->eval[e];
  const double y = before.arg[slot] == x ? before.log[slot] : std::log(x);
  kept->eval[e].arg[slot] = x;
  kept->eval[e].log[slot] = y;
  return y;
}

// The golden-section searches of the nk nodes of one aggregate state, node l
// with wealth[l] over [kgrid(1), top[l]], its choice into out[l]. The logs
// come from seen where they can and go to kept (no memo when seen is null).
// Both return the number of objective evaluations.
//
// The portable kernel: the nodes' searches advanced together step by step.
long long golden_portable(const SearchRule& rule, const double* wealth, const double* top,
                          const double* kgrid, int nk, const double* EVnext, Choice* out,
                          const LogMemo* seen = nullptr, LogMemo* kept = nullptr);
// The wide kernel: about half of the nodes in each of two 512-bit registers;
// each node's arithmetic is that of the portable kernel. Only where
// wide_kernel_available(), and for widen_k nodes (nk is widen_k).
long long golden_wide(const SearchRule& rule, const double* wealth, const double* top,
                      const double* kgrid, int nk, const double* EVnext, Choice* out,
                      const LogMemo* seen = nullptr, LogMemo* kept = nullptr);

// Whether this processor has the 512-bit registers of the wide kernel.
bool wide_kernel_available();

// Adds to the objective evaluations that objective_evaluations() reports
// (counted only in benchmark builds).
#ifdef SOLVERS_COUNT_EVALS
void count_evaluations(long long n);
#else
inline void count_evaluations(long long /*n*/) {}
#endif

}  // namespace lsm::household
