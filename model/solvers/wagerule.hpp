#pragma once
// The wage rule of a run, chosen once at start-up: what differs between the
// rigid wage (fixed at set-up at min(wss, Yv)) and the bargained one (set
// from tightness after every tightness solve). The firm block, the tightness
// loop and the outer loop ask it; nothing else tells the two apart.
#include "model/solvers/flows.hpp"
#include "model/solvers/interp_notice.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

class WageRule {
 public:
  virtual ~WageRule() = default;

  // Whether the wage is fixed at set-up (then its set-up block is written
  // to Yv.txt and wage.txt).
  virtual bool fixed_at_setup() const = 0;

  // The wage at set-up from output per worker; the bargained rule leaves it.
  virtual void setup_wage(const SteadyState& ss, const StateArr& Yv, StateArr& wage) const = 0;

  // The wage after a tightness solve; the rigid rule keeps it.
  virtual void update_wage(const Constants& c, const SteadyState& ss, const StateArr& Yv,
                           const StateArr& teta, StateArr& wage) const = 0;

  // The Q-weighted value of a filled job next period, S, of state (iz, iK,
  // iu), from next period's values at p (the point (KLOM, uratep) of the
  // state), the tightness teta (of the previous sweep) and the state prices.
  // The bargaining form is that value divided by the firms' share.
  virtual double filled_job_value(const Constants& c, const SteadyState& ss, const Prices& prices,
                                  const Wages& wages, const StatePrices& state_prices,
                                  const StateArr& teta, const Point2& p, int iz, int iK,
                                  int iu) const = 0;

  // The weight of the job-filling rate in the free-entry condition
  // kappa / (weight * teta^-e) = S: amatch, or in the bargaining form the
  // firms' share of it.
  virtual double fill_weight(const Constants& c) const = 0;

  // The free-entry condition solved for the tightness of the state.
  double new_teta(const Constants& c, const SteadyState& ss, const Prices& prices,
                  const Wages& wages, const StatePrices& state_prices, const StateArr& teta,
                  const Point2& p, int iz, int iK, int iu) const {
    return teta_from_value(
        c, ss.kappa, fill_weight(c),
        filled_job_value(c, ss, prices, wages, state_prices, teta, p, iz, iK, iu),
        c.full_find_teta);
  }
};

const WageRule& wage_rule(Variant kind);

}  // namespace lsm
