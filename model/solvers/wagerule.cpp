/*
 * Supplies the two wage rules behind WageRule and the lookup that picks one. The tightness solve
 * calls filled_job_value, which sums next period's job value over productivity states weighted by
 * state prices, and pairs it with fill_weight in free entry. One rule writes the wage array once
 * and reads it back there; the other works from the benefit and tightness and only writes the
 * array afterwards.
 */
#include "model/solvers/wagerule.hpp"

#include <algorithm>

#include "model/numerics/views.hpp"
#include "model/solvers/flows.hpp"

namespace lsm {

namespace {

// The wage array must have been filled by setup_wage before filled_job_value reads it, since
// update_wage leaves it alone.
class RigidWage final : public WageRule {
 public:
  bool fixed_at_setup() const override { return true; }

  void setup_wage(const SteadyState& ss, const StateArr& Yv, StateArr& wage) const override {
    // Capping at output keeps the flow profit from going negative at a grid point: with wss 0.9
    // and Yv 0.8 the wage is 0.8 and the profit 0.
    for (int s = 0; s < wage.size(); ++s) wage.flat(s) = std::min(ss.wss, Yv.flat(s));
  }

  void update_wage(const Constants&, const SteadyState&, const StateArr&, const StateArr&,
                   StateArr&) const override {}

  // The value of a filled job at the rigid wage.
  double filled_job_value(const Constants& c, const SteadyState& ss, const Prices& prices,
                          const Wages& wages, const StatePrices& state_prices, const StateArr& teta,
                          const Point2& p, int iz, int iK, int iu) const override {
    double S = 0.0;
    for (int izp = 1; izp <= prices.shape.nz; ++izp) {
      const double teta_p = blend2(p, section(teta, izp));
      const double yp = blend2(p, section(prices.Yv, izp));
      const double wp = blend2(p, section(wages.wage, izp));
      const double qp = bounded_fill_rate(c, teta_p);
      // A job that survives separation is worth kappa / qp, the expected cost of filling a
      // vacancy.
      const double term = (yp - wp) + (c.survival * ss.kappa) / qp;
      S += term * state_prices.Q(izp, iz, iK, iu);
    }
    return S;
  }

  double fill_weight(const Constants& c) const override { return c.amatch; }
};

// The wage array is output only here, so tightness can be solved before the wage is updated.
class BargainedWage final : public WageRule {
 public:
  bool fixed_at_setup() const override { return false; }

  void setup_wage(const SteadyState&, const StateArr&, StateArr&) const override {}

  void update_wage(const Constants& c, const SteadyState& ss, const StateArr& Yv,
                   const StateArr& teta, StateArr& wage) const override {
    for (int s = 0; s < wage.size(); ++s) {
      // With bval 0.4, eta 0.72, Yv 1 and kappa * teta 0.1 the wage is 0.4 + 0.72 * (0.6 + 0.1) =
      // 0.904.
      wage.flat(s) = ss.bval + c.eta * ((Yv.flat(s) - ss.bval) + ss.kappa * teta.flat(s));
    }
  }

  // The bargaining form: the wage does not enter, the benefit and the
  // workers' share of the matching rates do.
  double filled_job_value(const Constants& c, const SteadyState& ss, const Prices& prices,
                          const Wages&, const StatePrices& state_prices, const StateArr& teta,
                          const Point2& p, int iz, int iK, int iu) const override {
    double S = 0.0;
    for (int izp = 1; izp <= prices.shape.nz; ++izp) {
      const double teta_p = blend2(p, section(teta, izp));
      const double yp = blend2(p, section(prices.Yv, izp));
      const double fp = bounded_bargained_find_rate(c, teta_p);
      const double qp = bounded_bargained_fill_rate(c, teta_p);
      // The second part turns negative once the weighted finding rate fp exceeds the survival
      // rate.
      const double term = (yp - ss.bval) + ((c.survival - fp) * ss.kappa) / qp;
      S += term * state_prices.Q(izp, iz, iK, iu);
    }
    return S;
  }

  // Must stay paired with the bargaining form above: that sum is already divided by the firms'
  // share, so the share belongs in this weight.
  double fill_weight(const Constants& c) const override { return c.barg_fill_weight; }
};

const RigidWage rigid_wage;
const BargainedWage bargained_wage;

}  // namespace

const WageRule& wage_rule(Variant kind) {
  // References to constant objects at namespace scope, so callers may keep them but must not
  // delete them.
  if (kind == Variant::rigid) return rigid_wage;
  return bargained_wage;
}

}  // namespace lsm
