// The portable search kernel of the household nodes and the
// choice of the kernel that the sweeps run.
#include "model/solvers/household_search.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/team.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/household_lanes.hpp"
#include "model/solvers/household_objective.hpp"
#include "model/state/params.hpp"

namespace lsm {

namespace {

#ifdef SOLVERS_COUNT_EVALS
std::atomic<long long> evaluations{0};
#endif

// The widest kernel this processor runs.
SearchKernel best_kernel() {
  if (household::wide_kernel_available()) return SearchKernel::wide;
  if (household::avx2_kernel_available()) return SearchKernel::avx2;
  return SearchKernel::portable;
}

// The kernel of a team that has chosen none: the widest one that can run.
SearchKernel default_kernel() {
  static const SearchKernel best = best_kernel();
  return best;
}

}  // namespace

#ifdef SOLVERS_COUNT_EVALS
void household::count_evaluations(long long n) {
  evaluations.fetch_add(n, std::memory_order_relaxed);
}
#endif

long long objective_evaluations() {
#ifdef SOLVERS_COUNT_EVALS
  return evaluations.load();
#else
  return 0;
#endif
}

SearchKernel set_search_kernel(SearchKernel k) {
  // A vector kernel this processor lacks gives way to the next narrower one.
  SearchKernel in_use = k;
  if (in_use == SearchKernel::wide && !household::wide_kernel_available()) {
    in_use = SearchKernel::avx2;
  }
  if (in_use == SearchKernel::avx2 && !household::avx2_kernel_available()) {
    in_use = SearchKernel::portable;
  }
  engine::current().settings().kernel = in_use;
  return in_use;
}

SearchKernel search_kernel() {
  return engine::current().settings().kernel.value_or(default_kernel());
}

const char* kernel_name(SearchKernel k) {
  switch (k) {
    case SearchKernel::wide:
      return "wide";
    case SearchKernel::avx2:
      return "avx2";
    case SearchKernel::portable:
      break;
  }
  return "portable";
}

void household::clear_memo(LogMemo& memo) {
  std::fill(memo.rows.begin(), memo.rows.end(), std::numeric_limits<double>::quiet_NaN());
}

household::MemoRows household::memo_rows(const LogMemo* seen, LogMemo* kept, int nk) {
  if (kept == nullptr) return {};
  const int slots = memo_slots(nk);
  if (kept->slots != slots) {
    kept->slots = slots;
    kept->rows.assign(2 * static_cast<std::size_t>(memo_evals) * slots,
                      std::numeric_limits<double>::quiet_NaN());
  }
  const bool read = seen != nullptr && seen->slots == slots;
  return {read ? seen->rows.data() : nullptr, kept->rows.data(), slots};
}

long long household::golden_portable(const SearchRule& rule, const double* wealth,
                                     const double* top, const double* kgrid, int nk,
                                     const double* EVnext, Choice* out, const LogMemo* seen,
                                     LogMemo* kept) {
  return golden_lanes<max_nk>(nk, rule, wealth, top, kgrid, nk, EVnext, out, seen, kept);
}

}  // namespace lsm
