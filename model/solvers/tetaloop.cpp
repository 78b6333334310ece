#include <algorithm>
#include <cmath>
#include <limits>

#include "model/numerics/maxchange.hpp"
#include "model/numerics/views.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/team.hpp"

namespace lsm {

namespace {

// What free entry reads of the market besides tightness: the firm block's
// prices, the wage, the state prices and next period's unemployment rate.
struct MarketReads {
  const Prices* prices;
  const Wages* wages;
  const StatePrices* state_prices;
  const Flows* flows;
};

// A sweep of the value of a filled job of every aggregate state, and the
// tightness free entry gives for it, from the tightness in teta (a task is
// small: the market's records are reached through one pointer).
struct TetaSweep {
  struct Result {
    double value;
  };
  const Constants* c;
  const SteadyState* ss;
  const Grids* g;
  const WageRule* rule;
  const StateArr* KLOM;
  const MarketReads* market;
  const StateArr* teta;
  double weight;
  double full;
  StateArr* value;
  StateArr* tetanew;

  // A state's tightness is light work: states go out eight at a time.
  int grain() const { return 8; }

  void compute(const AggregateState& at, Result& r) const {
    const Point2 p =
        locate_state(*g, (*KLOM)(at.iz, at.iK, at.iu), market->flows->uratep(at.iz, at.iK, at.iu));
    r.value = rule->filled_job_value(*c, *ss, *market->prices, *market->wages,
                                     *market->state_prices, *teta, p, at.iz, at.iK, at.iu);
  }
  void commit(const AggregateState& at, Result& r) const {
    (*value)(at.iz, at.iK, at.iu) = r.value;
    (*tetanew)(at.iz, at.iK, at.iu) = teta_from_value(*c, ss->kappa, weight, r.value, full);
  }
};

// A plain sweep that stops halving its change within this many sweeps hands
// over to the safeguard.
constexpr int teta_stall_window = 50;
// The safeguard's first weight, and its least.
constexpr double teta_first_damping = 0.5;
constexpr double teta_least_damping = 1.0 / 64.0;

// A safeguarded solve that runs away: its change grows in every sweep, by at
// least runaway_growth over each runaway_window sweeps, while some state's
// plain update is beyond runaway_teta (teta.txt holds at most 99999999.999999).
// Prices under which the value of a filled job has no finite fixed point (the
// Q-weighted survival of a job above 1) send the damped value off along one
// mode at a steady rate: in the slowest map points 0.46 to 46 decades per 1000
// sweeps, the change a steady 6 % to 98 % of the largest tightness, until the
// values overflow (3000 to 80 000 sweeps) or the cap. The solves that do
// converge after a long damped stretch grow their change by a factor of about
// 2 in 3000 sweeps, at tightness near 1e6. A slower runaway is left to run.
constexpr int runaway_window = 3000;
constexpr double runaway_growth = 10.0;
constexpr double runaway_teta = 1e8;

// Tells a solve that runs away (above), from its change and the largest
// tightness of its plain update, sweep by sweep.
class RunawayWatch {
 public:
  bool running_away(double change, double largest) {
    if (!(change > last_change) || !(largest > runaway_teta)) {
      run = 0;
      block_start = change;
    } else if (++run % runaway_window == 0) {
      if (change >= runaway_growth * block_start) return true;
      block_start = change;
    }
    last_change = change;
    return false;
  }

 private:
  int run = 0;  // sweeps in a row whose change grew, beyond runaway_teta
  double block_start = 0.0;
  double last_change = std::numeric_limits<double>::infinity();
};

double largest(const StateArr& a) {
  double most = -std::numeric_limits<double>::infinity();
  for (int s = 0; s < a.size(); ++s) most = std::max(most, a.flat(s));
  return most;
}

// The safeguard: damped iteration on the value of a filled job, whose plain
// map contracts at about beta * (1 - srate) whatever the elasticity, where
// plain iteration on tightness raises errors to the power 1 / elasticity.
// The value keeps its sign below the corner, where tightness is 0.
class DampedValue {
 public:
  DampedValue(const Constants& c, double kappa, double weight, double full, TetaWork& work)
      : c(c), kappa(kappa), weight(weight), full(full), work(work) {}

  // Starts from the values that give the tightness the loop started from.
  void engage(StateArr& teta) {
    for (int s = 0; s < teta.size(); ++s) {
      work.damped.flat(s) = value_from_teta(c, kappa, weight, work.start.flat(s), full);
      teta.flat(s) = teta_from_value(c, kappa, weight, work.damped.flat(s), full);
    }
  }

  // One damped step towards the sweep's values.
  void step(StateArr& teta) {
    const double w =
        step_weight.next(max_change(work.value.data(), work.damped.data(), work.value.size()));
    for (int s = 0; s < teta.size(); ++s) {
      double& v = work.damped.flat(s);
      v += w * (work.value.flat(s) - v);
      teta.flat(s) = teta_from_value(c, kappa, weight, v, full);
    }
  }

  double damping() const { return step_weight.weight(); }

 private:
  const Constants& c;
  double kappa, weight, full;
  TetaWork& work;
  DampingWeight step_weight{teta_first_damping, teta_least_damping};
};

}  // namespace

LoopResult tetaloop(const Constants& c, const SteadyState& ss, const Grids& g, const WageRule& rule,
                    const StateArr& KLOM, const Prices& prices, const Wages& wages,
                    const Flows& flows, const StatePrices& state_prices, StateArr& teta,
                    TetaWork& teta_work, const TetaProgress& progress, bool may_end_running_away) {
  const double weight = rule.fill_weight(c);
  const double full = c.full_find_teta;
  const MarketReads market{&prices, &wages, &state_prices, &flows};
  const TetaSweep sweep{&c,
                        &ss,
                        &g,
                        &rule,
                        &KLOM,
                        &market,
                        &teta,
                        weight,
                        full,
                        &teta_work.value,
                        &teta_work.tetanew};
  const bool guarded = c.method == Method::automatic;
  if (guarded) teta_work.start = teta;
  StallWatch watch(teta_stall_window);
  DampedValue damped(c, ss.kappa, weight, full, teta_work);
  RunawayWatch runaway;
  LoopResult result;
  for (int n = 1;; ++n) {
    // One sweep over the aggregate states; console notices come in the
    // order of a serial sweep. Then teta is rewritten, which no late copy
    // may still be reading.
    run_sweep(g.shape, sweep);
    settle();
    result.iterations = n;
    // The change of the plain update, also under the safeguard: the loop
    // stops where free entry holds to the tolerance.
    result.change = max_change(teta_work.tetanew.data(), teta.data(), teta.size());
    if (below_tolerance(result.change, c.tol_teta)) {
      teta = teta_work.tetanew;
      result.converged = true;
      break;
    }
    if (result.safeguard_from > 0 && may_end_running_away && guarded &&
        runaway.running_away(result.change, largest(teta_work.tetanew))) {
      result.diverged = true;
      break;
    }
    if (result.safeguard_from > 0) {
      damped.step(teta);
      result.damping = damped.damping();
    } else {
      teta = teta_work.tetanew;
      if (guarded && (watch.stalled(result.change, n) || !all_finite(teta_work.tetanew))) {
        damped.engage(teta);
        result.safeguard_from = n;
      }
    }
    if (n % progress_period == 0 && progress) progress(n, result.change);
    if (n >= c.max_teta) break;
  }
  return result;
}

}  // namespace lsm
