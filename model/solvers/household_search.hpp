#pragma once
// The golden-section searches of the household nodes: the log memo they read
// and keep, and the kernels that search the nodes of a whole aggregate state
// (the portable one and the vector ones) with the same results to the bit.
#include <cmath>
#include <cstddef>
#include <vector>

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
// A memo's row of one evaluation holds a slot per node (node l in slot l),
// rounded up to whole groups of eight (a 512-bit register of nodes). A
// group's eight arguments are followed by their eight logs, and the row's
// groups by the next evaluation's: a search reads and writes its memo from
// start to end, so that the processor can fetch it ahead.
inline int memo_slots(int nk) { return (nk + 7) / 8 * 8; }
inline std::size_t memo_at(int e, int slot, int slots) {
  return 2 * (static_cast<std::size_t>(e) * slots + static_cast<std::size_t>(slot & ~7)) +
         static_cast<std::size_t>(slot & 7);
}
inline constexpr int memo_log_offset = 8;  // from an argument to its log
struct LogMemo {
  int slots = 0;  // per evaluation; 0: empty, holds nothing
  // The argument of evaluation e in slot at rows[memo_at(e, slot, slots)],
  // its log memo_log_offset later.
  std::vector<double> rows;
};
// The memos of a sweep, one per aggregate state, take at most this much
// memory; beyond it (a fine grid of many states) the sweeps take every log
// afresh, which gives the same bits.
inline constexpr std::size_t memo_budget = std::size_t{1} << 30;
inline std::size_t memo_bytes(int nk) {
  return sizeof(double) * 2 * memo_evals * static_cast<std::size_t>(memo_slots(nk));
}
inline bool memo_fits(int nk, long long states) {
  return static_cast<std::size_t>(states) * memo_bytes(nk) <= memo_budget;
}

// A memo whose arguments match nothing (they are NaN), of the size it had.
void clear_memo(LogMemo& memo);

// What a search of nk nodes reads and keeps: the rows of the last sweep's
// memo (null: nothing seen) and of this sweep's, which has room for nk nodes
// (null: no memo, every log taken afresh).
struct MemoRows {
  const double* seen = nullptr;
  double* kept = nullptr;
  int slots = 0;
};
// The rows of seen and kept for nk nodes: kept sized (and cleared) for them
// if it was not; seen read only if it was sized so. No memo when kept is null.
MemoRows memo_rows(const LogMemo* seen, LogMemo* kept, int nk);

// log(x) for evaluation e of the node in slot: from the seen row where it
// holds x, else taken afresh; either way kept in the kept row.
inline double memo_log(double x, int slot, int e, const MemoRows& memo) {
  if (memo.kept == nullptr || e >= memo_evals) return std::log(x);
  const std::size_t at = memo_at(e, slot, memo.slots);
  const double y =
      memo.seen != nullptr && memo.seen[at] == x ? memo.seen[at + memo_log_offset] : std::log(x);
  memo.kept[at] = x;
  memo.kept[at + memo_log_offset] = y;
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
// The vector kernels: the nodes in the lanes of registers, eight nodes to a
// 512-bit register (the wide kernel) or four to a 256-bit one (the AVX2
// kernel), the last register's lanes past nk idle; each node's arithmetic is
// that of the portable kernel. Only where wide_kernel_available(), or
// avx2_kernel_available().
long long golden_wide(const SearchRule& rule, const double* wealth, const double* top,
                      const double* kgrid, int nk, const double* EVnext, Choice* out,
                      const LogMemo* seen = nullptr, LogMemo* kept = nullptr);
long long golden_avx2(const SearchRule& rule, const double* wealth, const double* top,
                      const double* kgrid, int nk, const double* EVnext, Choice* out,
                      const LogMemo* seen = nullptr, LogMemo* kept = nullptr);

// Whether this processor has the 512-bit registers of the wide kernel, and
// the 256-bit ones (AVX2) of the AVX2 kernel.
bool wide_kernel_available();
bool avx2_kernel_available();

// Adds to the objective evaluations that objective_evaluations() reports
// (counted only in benchmark builds).
#ifdef SOLVERS_COUNT_EVALS
void count_evaluations(long long n);
#else
inline void count_evaluations(long long /*n*/) {}
#endif

}  // namespace lsm::household
