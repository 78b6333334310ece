// The portable search kernel of the household nodes and the
// choice of the kernel that the sweeps run.
#include "model/solvers/household_search.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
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

// The kernel of a team that has chosen none: the wide one where it can run.
SearchKernel default_kernel() {
  static const SearchKernel best =
      household::wide_kernel_available() ? SearchKernel::wide : SearchKernel::portable;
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
  const SearchKernel in_use =
      k == SearchKernel::wide && !household::wide_kernel_available() ? SearchKernel::portable : k;
  engine::current().settings().kernel = in_use;
  return in_use;
}

SearchKernel search_kernel() {
  return engine::current().settings().kernel.value_or(default_kernel());
}

SearchKernel state_kernel(int nk) {
  // The wide kernel is made for states of widen_k nodes.
  return nk == household::widen_k ? search_kernel() : SearchKernel::portable;
}

void household::clear_memo(LogMemo& memo) {
  for (LogMemo::Eval& e : memo.eval) {
    std::fill(std::begin(e.arg), std::end(e.arg), std::numeric_limits<double>::quiet_NaN());
    std::fill(std::begin(e.log), std::end(e.log), std::numeric_limits<double>::quiet_NaN());
  }
}

long long household::golden_portable(const SearchRule& rule, const double* wealth,
                                     const double* top, const double* kgrid, int nk,
                                     const double* EVnext, Choice* out, const LogMemo* seen,
                                     LogMemo* kept) {
  return golden_lanes<max_nk>(nk, rule, wealth, top, kgrid, nk, EVnext, out, seen, kept);
}

}  // namespace lsm
