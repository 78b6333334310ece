#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "model/numerics/anderson.hpp"
#include "model/numerics/maxchange.hpp"
#include "model/output/files.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

// Plain iteration whose errQ grows, or stops halving within this many
// iterations, hands over to damped prices.
constexpr int outer_stall_window = 25;
constexpr double first_price_damping = 0.5;
constexpr double least_price_damping = 1.0 / 32.0;
// A price step under which a tightness or household solve fails is taken
// back and retried at half its weight, down to this weight.
constexpr double least_price_step = 1.0 / 4096.0;
// errQ below its tolerance while the damped tightness still moves, this many
// iterations in a row: tightness cycles.
constexpr int teta_cycle_window = 150;
// errQ above this level, while a state is beyond the bound, this many
// iterations in a row from the third on: the solve with the rates as they
// are runs away. In the convergence maps no solve that converges with the
// rates as they are has errQ above it from its third iteration on, while
// those given up later (on a failed household at the least step, or at a
// tightness too large for teta.txt) stay above it for 5 to 168 iterations in
// a row, and most of their time goes to the solve they give up.
constexpr double runaway_change = 10.0;
constexpr int runaway_window = 3;
constexpr int runaway_from = 3;
// Damped prices whose errQ, still above its tolerance, has not halved in this
// many iterations have stalled: a mode along which the prices' map pushes
// away from its fixed point (a slope above 1) runs away at any weight, and
// the prices move by Anderson mixing from then on, over this many past
// iterations and with this weight on the newest residual. Its history is
// dropped where errQ grows to this multiple of its least since the history
// began (the combination has lost the modes it took out).
constexpr int damped_stall_window = 100;
constexpr int mixing_memory = 5;
constexpr double mixing_weight = 0.5;
constexpr double mixing_growth = 3.0;
// The rigid wage's solve with matching bounded that stops at its cap is
// solved again along a path of the matching elasticity: first from the
// solve's starting values at continuation_elasticity (where the convergence
// maps converge at every point), then towards the calibration's own
// elasticity, each solve started from the last one that converged and mixed
// from its first iteration (a fixed point that the damped map pushes away
// from is still found by secant steps started near it), a step that fails
// halved. The path is geometric in the elasticity: e(s) = from * (to /
// from)^s, s from 0 to 1, the first step half the way, a step that
// converged doubled for the next (up to the end). Each solve on the path has
// the calibration's cap of outer iterations; the path ends, failed, at a
// step below least_continuation_step or after most_continuation_solves
// solves (before a last solve that would stop short of the calibration's
// elasticity). Tightness moves by continuation_teta_weight of its solve in each
// mixed iteration: the least weight of the damped prices, to which the
// damped solves of these points come down (at 1/2 tightness and the
// household's laws of motion cycle).
constexpr double continuation_elasticity = 0.5;
constexpr double first_continuation_step = 0.5;
constexpr double least_continuation_step = 1.0 / 32.0;
constexpr int most_continuation_solves = 6;
constexpr double continuation_teta_weight = least_price_damping;
// The bounded solve goes along the path as soon as its damped prices stall
// (errQ above its tolerance and not halved in damped_stall_window
// iterations, where the mixing would begin), not only at its cap: in the
// convergence maps no bounded solve that converges comes near (its longest
// damped stretch without a halving is 75 iterations), while those that cap
// stall by their 110th and 219th iteration and mixing never takes them to
// the tolerance in the 500 of their cap.
// A solve on the path ends, failed, once its errQ, above its tolerance, has
// not fallen below its least for this many iterations: the solves on the
// path that converge in the maps set a new least at least every 152
// iterations, those that fail stop doing so for the rest of their cap.
constexpr int path_stall_window = 200;

// a moved part of the way to target.
template <typename A>
void move_toward(const A& target, double weight, A& a) {
  for (int i = 0; i < a.size(); ++i) a.flat(i) += weight * (target.flat(i) - a.flat(i));
}

// The records of the market the outer loop rewrites (the prices of the firm
// block stay as set-up left them): what a retried price step, or a solve
// started again, puts back.
struct MarketCopy {
  explicit MarketCopy(const Shape& s)
      : wages(s), tightness(s), dividends(s), flows(s), state_prices(s) {}
  void take(const ModelState& m) {
    wages = m.wages;
    tightness = m.tightness;
    dividends = m.dividends;
    flows = m.flows;
    state_prices = m.state_prices;
  }
  void put(ModelState& m) const {
    m.wages = wages;
    m.tightness = tightness;
    m.dividends = dividends;
    m.flows = flows;
    m.state_prices = state_prices;
  }
  Wages wages;
  Tightness tightness;
  Dividends dividends;
  Flows flows;
  StatePrices state_prices;
};

// What one solve of the outer loop records in the summary: a solve started
// again begins from nothing, and a solve kept aside is put back whole.
struct SolveRecord {
  LoopResult outer;
  InnerLoops teta, household;
  int retried_steps = 0;
  int first_retried_iteration = 0;
  int full_find_solves = 0;
  int first_full_find_iteration = 0;
  int mixed_from = 0;
  int mixing_restarts = 0;
  double level_shift = 0.0;
  void take(const SolveSummary& s) { copy_fields(s, *this); }
  void put(SolveSummary& s) const { copy_fields(*this, s); }
  // The fields above, from one to the other (a record or a summary).
  template <typename From, typename To>
  static void copy_fields(const From& f, To& t) {
    t.outer = f.outer;
    t.teta = f.teta;
    t.household = f.household;
    t.retried_steps = f.retried_steps;
    t.first_retried_iteration = f.first_retried_iteration;
    t.full_find_solves = f.full_find_solves;
    t.first_full_find_iteration = f.first_full_find_iteration;
    t.mixed_from = f.mixed_from;
    t.mixing_restarts = f.mixing_restarts;
    t.level_shift = f.level_shift;
  }
};

// The matching elasticity e of the constants, with the tightness at which
// every unemployed worker is matched, amatch^(-1 / (1 - e)), as the bound in
// force.
void set_bounded_elasticity(Constants& c, double e) {
  set_match_exponents(c, e);
  c.matching_bound = full_find_tightness(c);
  c.full_find_teta = c.matching_bound;
}

// The continuation of a capped bounded solve (see continuation_elasticity):
// where the path stands, the last solve on it that converged, and the
// capped solve, which stays the result where the path fails.
struct ElasticityPath {
  ElasticityPath(const ModelState& m, const SolveSummary& s)
      : target(m.c),
        from(continuation_elasticity),
        good_market(m.shape),
        good_household(m.shape),
        capped_market(m.shape),
        capped_household(m.hh) {
    capped_market.take(m);
    capped.take(s);
  }
  double elasticity(double at) const {
    if (at >= 1.0) return target.eta_exp;
    if (at <= 0.0) return from;
    return from * std::pow(target.eta_exp / from, at);
  }
  bool at_target() const { return next >= 1.0; }
  // What the path does after one of its solves ended: the calibration's
  // elasticity reached (the result, its files still to write), the path
  // lost (the capped solve put back as the result), or a next solve to set
  // up (begin_next). The solves before the result count as the path's.
  enum class Turn { reached, lost, next };
  Turn after_solve(SolveSummary& summary, long long discarded_before, ModelState& m);
  // The next solve on the path: its elasticity in the constants (the
  // calibration's own, exactly, for the last), its record empty.
  void begin_next(ModelState& m, SolveSummary& summary);
  Constants target;  // the calibration's own
  double from;
  double done = 0.0;  // where the last solve that converged stands (0 before any)
  double next = 0.0;  // where the solve under way stands
  double step = first_continuation_step;
  int solves = 0;  // begun, the first from the starting values among them
  MarketCopy good_market;
  HouseholdSolution good_household;
  MarketCopy capped_market;
  HouseholdSolution capped_household;
  SolveRecord capped;
};

ElasticityPath::Turn ElasticityPath::after_solve(SolveSummary& summary, long long discarded_before,
                                                 ModelState& m) {
  const LoopResult& result = summary.outer;
  const double at = elasticity(next);
  report_continuation_solve(at, result);
  if (result.converged) {
    ++summary.continuation_steps;
    summary.continuation_closest = at;
  } else {
    ++summary.continuation_failed_steps;
  }
  if (result.converged && at_target()) {
    // The result: the capped solve's sweeps discarded.
    summary.continuation_reached = true;
    summary.discarded_sweeps += capped.teta.sweeps + capped.household.sweeps;
    return Turn::reached;
  }
  // Its sweeps are the path's.
  summary.continuation_iterations += result.iterations;
  summary.continuation_sweeps += summary.teta.sweeps + summary.household.sweeps +
                                 (summary.discarded_sweeps - discarded_before);
  summary.discarded_sweeps = discarded_before;
  const double taken = next - done;
  if (result.converged) {
    done = next;
    good_market.take(m);
    good_household = m.hh;
    if (solves > 1) step = 2.0 * taken;
  } else if (solves > 1) {
    step = 0.5 * taken;
    good_market.put(m);
    m.hh = good_household;
  }
  // A last solve short of the calibration's elasticity could not end the
  // path there, converged or not: the path ends before it.
  const bool last_short = solves + 1 >= most_continuation_solves && done + step < 1.0;
  const bool lost = (!result.converged && solves == 1) || step < least_continuation_step ||
                    solves >= most_continuation_solves || last_short;
  if (lost) {
    // The capped solve stays the result; its files are as it left them.
    m.c = target;
    capped_market.put(m);
    m.hh = capped_household;
    capped.put(summary);
    return Turn::lost;
  }
  next = std::min(1.0, done + step);
  return Turn::next;
}

void ElasticityPath::begin_next(ModelState& m, SolveSummary& summary) {
  ++solves;
  set_bounded_elasticity(m.c, elasticity(next));
  if (at_target()) m.c = target;
  SolveRecord{}.put(summary);
}

// Whether the rigid wage's solve with the rates as they are is given up for
// one with matching bounded, after an outer iteration that did not end it:
// the reason, or nullptr to go on. Its prices not numbers, an errQ too wide
// for Logfile.txt, and, with some state's tightness beyond the bound, errQ
// below its tolerance while the damped tightness still moves for
// teta_cycle_window iterations in a row (tightness cycles), or above
// runaway_change for runaway_window in a row from runaway_from on.
class RatesWatch {
 public:
  const char* give_up(int iter, double change, double tol_Q, bool prices_finite, bool beyond) {
    cycling = below_tolerance(change, tol_Q) ? cycling + 1 : 0;
    runaway = iter >= runaway_from && change > runaway_change && beyond ? runaway + 1 : 0;
    if (!prices_finite) return "prices not finite";
    if (!price_change_fits(change)) return "errQ too large for Logfile.txt";
    if (cycling >= teta_cycle_window && beyond) return "tightness cycles";
    if (runaway >= runaway_window) return "errQ stays large";
    return nullptr;
  }

 private:
  int cycling = 0;  // iterations in a row with errQ below tolerance
  int runaway = 0;  // iterations in a row with errQ above runaway_change
};

// The outer loop's step on the prices: the new prices whole (plain
// iteration, and the last step), part of the way with an adapted weight
// (damped), or Anderson mixing (once the damped prices stall); and a step
// under which an inner solve failed, taken back and retried at half its
// weight from the prices it started from.
class PriceStep {
 public:
  explicit PriceStep(const Shape& shape) : from(shape), toward(shape) {}

  // Whether the last step can still be taken back: there was one, and half
  // its weight is not below least_price_step.
  bool left() const { return taken && 0.5 * last_weight >= least_price_step; }
  bool mixed() const { return mixing != nullptr; }
  void start_mixing(int n) {
    mixing = std::make_unique<AndersonMixing>(n, mixing_memory, mixing_weight);
  }

  // The last step taken back and retried at half its weight, into Q. Mixed
  // prices go on mixed, from a fresh history; damped ones go on from the
  // weight the retry took (returned; 0 for mixed prices).
  double retry(PriceArr& Q) {
    last_weight *= 0.5;
    Q = from;
    move_toward(toward, last_weight, Q);
    if (mixing) {
      forget_mixing();
      return 0.0;
    }
    weight = DampingWeight(last_weight, std::min(last_weight, least_price_damping));
    return last_weight;
  }

  // The step from Q, whose household implied Qnew (errQ change between the
  // two), into Q: whole, or as the safeguard in force takes it, the damped
  // weight into damping. Where steps may be retried (guarded) it is kept.
  void take(const PriceArr& Qnew, double change, bool whole, bool guarded, PriceArr& Q,
            double& damping, int& mixing_restarts) {
    if (guarded) {
      from = Q;
      toward = Qnew;
      taken = true;
    }
    if (whole) {
      Q = Qnew;
      last_weight = 1.0;
    } else if (mixing) {
      if (change > mixing_growth * least_mixed_change) {
        forget_mixing();
        ++mixing_restarts;
      }
      least_mixed_change = std::min(least_mixed_change, change);
      mixing->step(Q.data(), Qnew.data(), Q.data());
      // A step retried goes back towards the mixed prices.
      toward = Q;
      last_weight = 1.0;
    } else {
      damping = weight.next(change);
      move_toward(Qnew, damping, Q);
      last_weight = damping;
    }
  }

 private:
  // The mixing starts a fresh history, and its least errQ with it.
  void forget_mixing() {
    mixing->forget();
    least_mixed_change = std::numeric_limits<double>::infinity();
  }

  PriceArr from;    // the prices the last step started from
  PriceArr toward;  // those it went towards
  double last_weight = 1.0;
  bool taken = false;
  DampingWeight weight{first_price_damping, least_price_damping};
  std::unique_ptr<AndersonMixing> mixing;  // once the damped prices stall
  double least_mixed_change = std::numeric_limits<double>::infinity();
};

// The tightness blocks and errQ of a solve whose files wait for its end:
// written if it gives the result.
struct HeldWrites {
  std::vector<StateArr> teta;
  std::vector<double> errQ;
};

}  // namespace

void InnerLoops::add(const LoopResult& r, int outer_iteration, double solve_seconds) {
  ++solves;
  seconds += solve_seconds;
  most = std::max(most, r.iterations);
  sweeps += r.iterations;
  if (!r.converged) ++capped;
  if (r.safeguard_from > 0) {
    if (safeguarded == 0) first_safeguarded = outer_iteration;
    ++safeguarded;
  }
}

SolveSummary outerloop(OutputSink& out, ModelState& m, const WageRule& rule, RunLog& log,
                       const StateCheck& check, LoopWork& work, bool prices_given) {
  const Constants& c = m.c;
  const SteadyState& ss = m.ss;
  const Grids& g = m.grids;
  const Productivity& prod = m.prod;
  const Prices& prices = m.prices;
  StateArr& teta = m.tightness.teta;
  PriceArr& Q = m.state_prices.Q;
  HouseholdSolution& hh = m.hh;
  const bool guarded = c.method == Method::automatic;
  // The new prices, and the solved tightness of a damped step, for the
  // whole solve.
  const auto Qnew = std::make_unique<PriceArr>(m.shape);
  const auto teta_solved = std::make_unique<StateArr>(m.shape);
  // What a retried price step starts again from, beside its prices: the
  // market and the household's solution as the iteration found them.
  const auto market_start = std::make_unique<MarketCopy>(m.shape);
  const auto household_start = std::make_unique<HouseholdSolution>(m.shape);
  if (!prices_given) initial_prices(c, prod, Q);
  // The rigid wage under method auto: where the matching rates as they are
  // fail (values that are not numbers, an inner solve that fails with no
  // step to take back, the cap, tightness that cycles), free entry asks for
  // more vacancies than the unemployed can fill, and the solve starts again
  // from its starting values with matching bounded by the unemployed.
  const bool may_bound = guarded && m.c.matching_bound < std::numeric_limits<double>::infinity();
  // The path of the elasticity is the last remedy of that fallback (not of
  // matching bounded from the start, "always").
  const bool may_continue =
      may_bound && !(m.c.full_find_teta < std::numeric_limits<double>::infinity());
  std::unique_ptr<MarketCopy> market_first;
  std::unique_ptr<HouseholdSolution> household_first;
  // Where the files stood when the solve began: a solve given up takes back
  // what it wrote (its tightness blocks, its lines of the run log), so that
  // they hold only the solve that gives the result.
  OutputSink::Mark files_first;
  RunLog::Mark log_first;
  if (may_bound) {
    market_first = std::make_unique<MarketCopy>(m.shape);
    market_first->take(m);
    household_first = std::make_unique<HouseholdSolution>(hh);
    files_first = out.mark();
    log_first = log.mark();
  }
  const auto beyond_bound = [&](const StateArr& teta) {
    return std::any_of(teta.data(), teta.data() + teta.size(),
                       [&](double t) { return !(t <= m.c.matching_bound); });
  };
  // The path of the matching elasticity, once the bounded solve has capped,
  // and the files of its solve at the calibration's elasticity, held until
  // that solve ends.
  std::unique_ptr<ElasticityPath> path;
  HeldWrites held;
  ProgressClock clock;
  SolveSummary summary;
  LoopResult& result = summary.outer;
  for (;;) {
    const bool bounded = c.full_find_teta < std::numeric_limits<double>::infinity();
    // This solve, with the rates as they are, may still be given up for
    // one with matching bounded.
    const bool may_give_up = may_bound && !bounded;
    // A solve on the path writes no files (its solve at the calibration's
    // elasticity holds them until it converges) and is not checked: values
    // that are not numbers end it, failed. After the first, each starts from
    // the last that converged, and mixes its prices from the first iteration.
    const bool on_path = path != nullptr;
    const bool hold = on_path && path->at_target();
    const bool warm = on_path && path->solves > 1;
    const long long discarded_before = summary.discarded_sweeps;
    held = HeldWrites{};
    const char* give_up = nullptr;  // why the solve with the rates as they are stops
    const auto step = std::make_unique<PriceStep>(m.shape);
    StallWatch plain_watch(outer_stall_window);
    double last_errQ = std::numeric_limits<double>::infinity();
    RatesWatch rates_watch;
    StallWatch damped_watch(damped_stall_window);
    // The bounded solve that may go along the path stops where its damped
    // prices stall; a solve on the path stops where its least errQ stays.
    const bool path_on_stall =
        !on_path && may_continue && bounded && c.eta_exp != continuation_elasticity;
    bool stalled = false;
    double least_path_change = std::numeric_limits<double>::infinity();
    int least_path_at = 0;
    if (warm) {
      step->start_mixing(Q.size());
      summary.mixed_from = 1;
      result.safeguard_from = 1;
      result.damping = continuation_teta_weight;
    }
    for (int iter = 1;; ++iter) {
      if (guarded) {
        market_start->take(m);
        *household_start = hh;
      }
      // Under prices that value a filled job beyond any finite level the
      // tightness loop has no fixed point, and the household's laws of motion
      // can fail as well: the last price step is then taken back and retried
      // at half its weight, from the prices it started from, with the
      // iteration's tightness and household as they were.
      const auto retry_step = [&](const LoopResult& failed) {
        if (!guarded || !step->left()) return false;
        // The market as the iteration found it, then the step's prices.
        market_start->put(m);
        hh = *household_start;
        const double weight = step->retry(Q);
        if (summary.retried_steps == 0) summary.first_retried_iteration = iter;
        ++summary.retried_steps;
        summary.discarded_sweeps += failed.iterations;
        // The step stays damped: from the previous iteration on, as far as
        // the record goes, with the weight that its retry took. Mixed
        // prices go on mixed, from a fresh history, and tightness keeps its
        // weight.
        if (result.safeguard_from == 0) result.safeguard_from = iter - 1;
        if (!step->mixed()) result.damping = weight;
        return true;
      };
      LoopResult teta_result;
      HouseholdResult household;
      double teta_step = 0.0;  // the largest move of tightness the damped step makes
      double teta_seconds = 0.0;
      double household_seconds = 0.0;
      bool damped = false;
      for (;;) {
        // Once the prices are damped, so is tightness, which with the
        // household's laws of motion can cycle whatever the prices do.
        damped = result.safeguard_from > 0;
        const double teta_began = clock.seconds();
        // A tightness solve that runs away geometrically ends early where
        // its failure takes the step back or gives the solve up: there it
        // would end failed later (values that are not numbers, or the cap),
        // at a tightness beyond any bound, with the same consequence.
        const bool may_end_running_away = guarded && (step->left() || may_give_up);
        teta_result = tetaloop(c, ss, g, rule, hh.KLOM, prices, m.wages, m.flows, m.state_prices,
                               teta, work.teta, teta_progress, may_end_running_away);
        teta_seconds = clock.seconds() - teta_began;
        if (teta_result.diverged) ++summary.runaway_teta_solves;
        // A loop whose values are not numbers can still pass its own test.
        const bool teta_failed = !teta_result.converged || !all_finite(teta);
        if (teta_failed && retry_step(teta_result)) continue;
        // A failure that no step can be taken back from: values that are
        // not numbers, or no step left to take back (the first iteration's,
        // or one already taken back to its least weight).
        const bool teta_lost = !all_finite(teta) || !step->left();
        // Only where some state's tightness lies beyond the bound (or is
        // not a number, or runs away) are the rates as they are to blame.
        if (teta_failed && teta_lost && may_give_up &&
            (teta_result.diverged || beyond_bound(teta))) {
          give_up = "tightness solve failed";
          summary.discarded_sweeps += teta_result.iterations;
          break;
        }
        teta_step = 0.0;
        if (damped) {
          teta_step = result.damping *
                      max_change(teta.data(), market_start->tightness.teta.data(), teta.size());
          *teta_solved = teta;
          teta = market_start->tightness.teta;
          move_toward(*teta_solved, result.damping, teta);
        }
        if (may_give_up && !teta_fits(teta)) {
          // Beyond 1e8 vacancies per unemployed worker: given up before
          // teta.txt gets asterisks.
          give_up = "tightness too large for teta.txt";
          summary.discarded_sweeps += teta_result.iterations;
          break;
        }
        if (teta_result.converged) teta_done(teta_result.iterations);
        // A step taken back because of the household takes back its
        // tightness block too.
        const OutputSink::Mark try_began = guarded ? out.mark() : OutputSink::Mark{};
        if (hold) {
          held.teta.push_back(teta);
        } else if (!on_path) {
          write_teta(out, teta);
        }
        if (check && !on_path) check("tightness", m);
        rule.update_wage(c, ss, prices.Yv, teta, m.wages.wage);
        dividends(ss, g, prices, m.wages, m.tightness, m.dividends.div);
        const double household_began = clock.seconds();
        // The household's laws of motion may be damped (method auto), but
        // not in a solve that its failure would give up for one with
        // matching bounded: there that is the remedy. A household whose
        // change stalls there ends as failed, not at the cap, where its
        // failure only takes the price step back: one that would give the
        // solve up sweeps on (a stalled household can still converge).
        const bool fails_to_bound = guarded && may_give_up && beyond_bound(teta);
        const bool damp_laws = guarded && !fails_to_bound;
        household = solvehousehold(household_inputs(m), hh, work.household, household_progress,
                                   prices_given && !warm && iter == 1 && guarded, damp_laws,
                                   fails_to_bound && step->left());
        household_seconds = clock.seconds() - household_began;
        if (household.stalled) {
          if (summary.stalled_households == 0) summary.first_stalled_household_iteration = iter;
          ++summary.stalled_households;
        }
        const bool household_failed = !household.loop.converged || !all_finite(hh.Val) ||
                                      !all_finite(hh.KLOM) || !all_finite(hh.CLOM);
        if (household_failed && retry_step(household.loop)) {
          if (hold) {
            held.teta.pop_back();
          } else {
            out.rewind(try_began);
          }
          summary.discarded_sweeps += teta_result.iterations;
          continue;
        }
        const bool household_lost =
            !all_finite(hh.Val) || !all_finite(hh.KLOM) || !all_finite(hh.CLOM) || !step->left();
        if (household_failed && household_lost && may_give_up && beyond_bound(teta)) {
          give_up = "household solve failed";
          summary.discarded_sweeps += teta_result.iterations + household.loop.iterations;
        }
        break;
      }
      if (give_up != nullptr) {
        summary.bounded_matching_after = iter;
        break;
      }
      if (on_path &&
          !(all_finite(teta) && all_finite(hh.Val) && all_finite(hh.KLOM) && all_finite(hh.CLOM))) {
        break;
      }
      summary.teta.add(teta_result, iter, teta_seconds);
      if (bounded && std::any_of(teta.data(), teta.data() + teta.size(),
                                 [&](double t) { return t > c.full_find_teta; })) {
        if (summary.full_find_solves == 0) summary.first_full_find_iteration = iter;
        ++summary.full_find_solves;
      }
      if (iter == 1) summary.level_shift = household.level_shift;
      if (household.loop.converged) household_done(household.loop.iterations);
      summary.household.add(household.loop, iter, household_seconds);
      if (check && !on_path) check("household", m);
      result.iterations = iter;
      next_prices(c, g, prod, hh, m.flows.uratep, *Qnew);
      if (on_path && !all_finite(*Qnew)) break;
      result.change = max_change(Q.data(), Qnew->data(), Q.size());
      const bool done = below_tolerance(result.change, c.tol_Q) &&
                        (!damped || below_tolerance(teta_step, c.tol_teta));
      if (may_give_up && !done) {
        give_up = rates_watch.give_up(iter, result.change, c.tol_Q, all_finite(*Qnew),
                                      beyond_bound(teta));
        if (give_up != nullptr) {
          summary.bounded_matching_after = iter;
          break;
        }
      }
      const bool grew = result.change > last_errQ;
      last_errQ = result.change;
      if (!done && guarded && result.safeguard_from == 0 &&
          (plain_watch.stalled(result.change, iter) || grew)) {
        // Damped from this iteration's step on.
        result.safeguard_from = iter;
      }
      if (!done && guarded && result.safeguard_from > 0 && result.safeguard_from < iter &&
          !step->mixed() && damped_watch.stalled(result.change, iter) &&
          !below_tolerance(result.change, c.tol_Q)) {
        if (path_on_stall) {
          // This iteration's damped step is its last: the path takes over.
          stalled = true;
        } else {
          // Mixed from this iteration's step on; tightness stays damped with
          // the weight the prices had come to.
          step->start_mixing(Q.size());
          summary.mixed_from = iter;
        }
      }
      if (on_path && !done) {
        if (result.change < least_path_change) {
          least_path_change = result.change;
          least_path_at = iter;
        } else if (iter - least_path_at >= path_stall_window &&
                   !below_tolerance(result.change, c.tol_Q)) {
          stalled = true;
        }
      }
      if (done && damped) {
        // The last tightness solve is taken whole, as the last prices are
        // (it differs from the damped one by less than the tolerance), with
        // the wage and the dividends that follow from it.
        teta = *teta_solved;
        rule.update_wage(c, ss, prices.Yv, teta, m.wages.wage);
        dividends(ss, g, prices, m.wages, m.tightness, m.dividends.div);
      }
      step->take(*Qnew, result.change, done || result.safeguard_from == 0, guarded, Q,
                 result.damping, summary.mixing_restarts);
      if (check && !on_path) check("prices", m);
      refresh_flows(c, g, m.tightness, m.flows);
      if (hold) {
        held.errQ.push_back(result.change);
      } else if (!on_path) {
        log_iteration(log, iter, result.change);
      }
      report_iteration(result, household.loop.iterations, teta_result.iterations, clock);
      if (done) {
        result.converged = true;
        break;
      }
      if (iter >= c.max_outer || stalled) break;
    }
    if (give_up == nullptr) {
      if (!on_path) {
        // The bounded solve that capped goes along the path (the rigid wage
        // under method auto, an elasticity other than the path's first).
        if (result.converged || !may_continue || !bounded || c.eta_exp == continuation_elasticity) {
          break;
        }
        path = std::make_unique<ElasticityPath>(m, summary);
        summary.continuation_from = path->from;
        summary.continuation_trigger = stalled ? "stall" : "cap";
        summary.continuation_after = result.iterations;
        report_continuation_start(result.iterations, stalled, path->from, c.eta_exp);
        market_first->put(m);
        hh = *household_first;
      } else {
        const ElasticityPath::Turn turn = path->after_solve(summary, discarded_before, m);
        if (turn == ElasticityPath::Turn::lost) break;
        if (turn == ElasticityPath::Turn::reached) {
          // Its files written in place of the capped solve's.
          out.rewind(files_first);
          log.rewind(log_first);
          for (const StateArr& block : held.teta) write_teta(out, block);
          for (std::size_t i = 0; i < held.errQ.size(); ++i) {
            log_iteration(log, static_cast<int>(i) + 1, held.errQ[i]);
          }
          break;
        }
      }
      path->begin_next(m, summary);
      continue;
    }
    // Again from the start, with matching bounded; what the given-up solve
    // did counts only as discarded sweeps.
    summary.bounded_matching_reason = give_up;
    summary.discarded_sweeps += summary.teta.sweeps + summary.household.sweeps;
    SolveRecord{}.put(summary);
    market_first->put(m);
    hh = *household_first;
    out.rewind(files_first);
    log.rewind(log_first);
    m.c.full_find_teta = m.c.matching_bound;
    report_bounded_restart(summary.bounded_matching_after, give_up, c.full_find_teta);
  }
  report_end(result, summary.stalled_unsolved(), clock);
  return summary;
}

}  // namespace lsm
