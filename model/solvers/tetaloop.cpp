#include "model/numerics/maxchange.hpp"
#include "model/numerics/views.hpp"
#include "model/solvers/parallel.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

// The new tightness of one aggregate state from the previous sweep's teta.
void tightnesscompute(const SweepTask& task, int iz, int iK, int iu, StateResult& r) {
  const TightnessWork& w = *static_cast<const TightnessWork*>(task.data);
  const Point2 p = locatestate(*w.g, (*w.KLOM)(iz, iK, iu), w.mkt->uratep(iz, iK, iu));
  r.scalar = w.rule->newtightness(*w.c, *w.ss, *w.mkt, w.mkt->teta, p, iz, iK, iu);
}

void tightnesscommit(const SweepTask& task, int iz, int iK, int iu, StateResult& r) {
  static_cast<TightnessWork*>(task.data)->tetanew(iz, iK, iu) = r.scalar;
}

}  // namespace

LoopResult tetaloop(const Constants& c, const SteadyState& ss, const Grids& g, const WageRule& rule,
                    const StateArr& KLOM, Market& mkt, TightnessWork& work,
                    const TightnessProgress& progress) {
  work.c = &c;
  work.ss = &ss;
  work.g = &g;
  work.rule = &rule;
  work.KLOM = &KLOM;
  work.mkt = &mkt;
  LoopResult result;
  for (int n = 1;; ++n) {
    // One sweep over the aggregate states; console notices come in the
    // order of a serial sweep. A state's tightness is light work: states go
    // out eight at a time.
    runsweep({tightnesscompute, tightnesscommit, nullptr, nullptr, nullptr, &work, 8});
    result.iterations = n;
    result.change = maxchange(work.tetanew.data(), mkt.teta.data(), mkt.teta.size());
    mkt.teta = work.tetanew;
    if (belowtolerance(result.change, c.tol_teta)) {
      result.converged = true;
      break;
    }
    if (n % progressperiod == 0 && progress) progress(n, result.change);
    if (n >= c.max_teta) break;
  }
  return result;
}

}  // namespace lsm
