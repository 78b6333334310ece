#include "model/numerics/maxchange.hpp"
#include "model/numerics/views.hpp"
#include "model/solvers/parallel.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

// A sweep of the new tightness of every aggregate state from the previous
// sweep's teta.
struct TetaSweep {
  struct Result {
    double teta;
  };
  const Constants* c;
  const SteadyState* ss;
  const Grids* g;
  const WageRule* rule;
  const StateArr* KLOM;
  const Market* mkt;
  StateArr* tetanew;

  // A state's tightness is light work: states go out eight at a time.
  int grain() const { return 8; }

  void compute(const AggregateState& at, Result& r) const {
    const Point2 p =
        locate_state(*g, (*KLOM)(at.iz, at.iK, at.iu), mkt->uratep(at.iz, at.iK, at.iu));
    r.teta = rule->new_teta(*c, *ss, *mkt, mkt->teta, p, at.iz, at.iK, at.iu);
  }
  void commit(const AggregateState& at, Result& r) const {
    (*tetanew)(at.iz, at.iK, at.iu) = r.teta;
  }
};

}  // namespace

LoopResult tetaloop(const Constants& c, const SteadyState& ss, const Grids& g, const WageRule& rule,
                    const StateArr& KLOM, Market& mkt, TetaWork& teta_work,
                    const TetaProgress& progress) {
  const TetaSweep sweep{&c, &ss, &g, &rule, &KLOM, &mkt, &teta_work.tetanew};
  LoopResult result;
  for (int n = 1;; ++n) {
    // One sweep over the aggregate states; console notices come in the
    // order of a serial sweep. Then teta is rewritten, which no late copy
    // may still be reading.
    run_sweep(sweep);
    settle();
    result.iterations = n;
    result.change = max_change(teta_work.tetanew.data(), mkt.teta.data(), mkt.teta.size());
    mkt.teta = teta_work.tetanew;
    if (below_tolerance(result.change, c.tol_teta)) {
      result.converged = true;
      break;
    }
    if (n % progress_period == 0 && progress) progress(n, result.change);
    if (n >= c.max_teta) break;
  }
  return result;
}

}  // namespace lsm
