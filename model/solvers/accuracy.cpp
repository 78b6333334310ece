#include "model/solvers/accuracy.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/sweep.hpp"
#include "model/numerics/views.hpp"
#include "model/setup/setup.hpp"
#include "model/solvers/budget.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/interp_notice.hpp"
#include "platform/thread_start.hpp"

namespace lsm {

namespace {

double clamp_to(double x, double lo, double hi) { return std::min(hi, std::max(lo, x)); }

// The measures interpolate only inside the grids (no console notices).
double inK(const Grids& g, double K) { return clamp_to(K, g.kgrid(1), g.kgrid(g.shape.nK)); }
double inu(const Grids& g, double u) {
  return clamp_to(u, g.urategrid(1), g.urategrid(g.shape.nu));
}

double at_state(const Grids& g, const StateArr& a, int iz, double K, double u) {
  return blend2(locate_state(g, K, u), section(a, iz));
}

// Kdec(k, iz, K, u), trilinear in own capital, aggregate capital and
// unemployment.
double capital_policy(const Solution& s, double k, int iz, double K, double u) {
  const NodeArr& X = s.hh.Kdec;
  const TableView<3> t{
      &X(1, iz, 1, 1), {X.extent(0), X.extent(2), X.extent(3)}, {1, X.stride(2), X.stride(3)}};
  return lininterp3(inK(s.g, k), K, u, grid_view(s.g.kgrid), grid_view(s.g.kgrid),
                    grid_view(s.g.urategrid), t);
}

struct PricesAt {
  double R, w, d;
};

PricesAt prices_at(const Solution& s, int iz, double K, double u) {
  const Point2 p = locate_state(s.g, K, u);
  return {s.c.gross_return + blend2(p, section(s.prices.irate, iz)),
          blend2(p, section(s.wages.wage, iz)), blend2(p, section(s.dividends.div, iz))};
}

// Consumption from the budget at own capital k choosing kp.
double consumption(const Solution& s, const PricesAt& p, double k, double u, double kp) {
  return budget(p.R, k, u, p.w, s.ss.bval, p.d) - kp;
}

// What the tallies keep of a point.
struct EulerOutcome {
  double error;
  LeftOut left;
};

// Running statistics of log10 errors, and where the largest lies (the
// first of equal ones).
struct Tally {
  std::vector<double> values;
  EulerSummary sum;
  void add(const EulerOutcome& e, const EulerWorst& at) {
    ++sum.points;
    if (e.left == LeftOut::consumption_floor) {
      ++sum.left_floor;
    } else if (e.left == LeftOut::policy_bound) {
      ++sum.left_bound;
    } else {
      const double v = log10_error(e.error);
      if (values.empty() || v > sum.max_log10) {
        sum.max_log10 = v;
        sum.worst = at;
      }
      values.push_back(v);
    }
  }
  EulerSummary done() {
    if (values.empty()) return sum;
    double total = 0.0;
    for (double v : values) total += v;
    sum.mean_log10 = total / static_cast<double>(values.size());
    std::sort(values.begin(), values.end());
    sum.max_log10 = values.back();
    const auto i =
        static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size()))) - 1;
    sum.p99_log10 = values[std::min(i, values.size() - 1)];
    return sum;
  }
};

// A point of the fine own-capital grid, in [kgrid(ik), kgrid(ik + 1)].
struct FinePoint {
  double k;
  int ik;
};

// The fine own-capital points: each node and `between` points inside each
// interval.
std::vector<FinePoint> fine_grid(const Grids& g, int between) {
  std::vector<FinePoint> k;
  const int nk = g.shape.nk;
  for (int i = 1; i < nk; ++i) {
    const double a = g.kgrid(i);
    const double step = (g.kgrid(i + 1) - a) / static_cast<double>(between + 1);
    for (int j = 0; j <= between; ++j) k.push_back({a + step * static_cast<double>(j), i});
  }
  k.push_back({g.kgrid(nk), nk - 1});
  return k;
}

// The own-capital interval [kgrid(ik), kgrid(ik + 1)] that holds k, the
// first or last one beyond the grid's ends.
int interval_of(const Grids& g, double k) {
  int ik = 1;
  const int nk = g.shape.nk;
  while (ik < nk - 1 && k >= g.kgrid(ik + 1)) ++ik;
  return ik;
}

}  // namespace

double log10_error(double error) {
  const double a = std::fabs(error);
  return a > 1e-17 ? std::log10(a) : -17.0;
}

EulerPoint euler_at(const Solution& s, double k, int iz, double K, double u) {
  const Grids& g = s.g;
  K = inK(g, K);
  u = inu(g, u);
  EulerPoint e{};
  e.kp = capital_policy(s, k, iz, K, u);
  e.c = consumption(s, prices_at(s, iz, K, u), k, u, e.kp);
  const double Kn = inK(g, at_state(g, s.hh.KLOM, iz, K, u));
  const double un = inu(g, at_state(g, s.flows.uratep, iz, K, u));
  double sum = 0.0;
  bool floor = !(e.c > c_floor);
  for (int izp = 1; izp <= g.shape.nz; ++izp) {
    const double pi = s.prod.trZ(iz, izp);
    if (pi == 0.0) continue;
    const PricesAt next = prices_at(s, izp, Kn, un);
    const double cn = consumption(s, next, e.kp, un, capital_policy(s, e.kp, izp, Kn, un));
    if (!(cn > c_floor)) floor = true;
    sum += pi * next.R / cn;
  }
  e.expectation = s.c.beta * sum;
  e.error = 1.0 - 1.0 / (e.expectation * e.c);
  // At the ends of the search's bracket the Euler equation need not hold.
  const double low = g.kgrid(1) + s.c.golden_tol;
  const double high = g.kgrid(g.shape.nk) - top_margin - s.c.golden_tol;
  if (floor) {
    e.left = LeftOut::consumption_floor;
  } else if (e.kp <= low || e.kp >= high) {
    e.left = LeftOut::policy_bound;
  } else {
    e.left = LeftOut::none;
  }
  return e;
}

EulerGrid euler_grid(const Solution& s, int between, int threads) {
  const std::vector<FinePoint> fine = fine_grid(s.g, between);
  const int nu = s.g.shape.nu;
  const int nK = s.g.shape.nK;
  const int nz = s.g.shape.nz;
  const double low = s.g.kgrid(2);  // nk is at least 3
  const double high = s.g.kgrid(s.g.shape.nk - 1);
  const int n_fine = static_cast<int>(fine.size());
  // One unemployment rate's points at a time: computed by threads, each
  // (iK, iz) row into its own slice, then tallied in the order of the grid,
  // so the tables do not depend on the number of threads.
  std::vector<EulerOutcome> row(static_cast<std::size_t>(nK) * static_cast<std::size_t>(nz) *
                                fine.size());
  const unsigned int fp_mode = _mm_getcsr();
  // OpenMP ends the run when it cannot start a thread: ask it for no more
  // than the system lets the process have now.
  const int team = threads > 1 ? 1 + platform::try_start(threads - 1).started : 1;
  const engine::StateGrid rows{nz, nK, 1};  // one unemployment rate's states
  Tally all, interior, edges;
  for (int iu = 1; iu <= nu; ++iu) {
    const double u = s.g.urategrid(iu);
#pragma omp parallel num_threads(team)
    {
      _mm_setcsr(fp_mode);
#pragma omp for schedule(dynamic, 1)
      for (int j = 0; j < rows.states(); ++j) {
        const AggregateState at = rows.at(j);
        const double K = s.g.kgrid(at.iK);
        EulerOutcome* out = &row[static_cast<std::size_t>(j) * fine.size()];
        for (int p = 0; p < n_fine; ++p) {
          const EulerPoint e = euler_at(s, fine[p].k, at.iz, K, u);
          out[p] = {e.error, e.left};
        }
      }
    }
    for (int j = 0; j < rows.states(); ++j) {
      const AggregateState state = rows.at(j);
      const double K = s.g.kgrid(state.iK);
      for (int p = 0; p < n_fine; ++p) {
        const FinePoint& f = fine[p];
        const EulerOutcome& e = row[static_cast<std::size_t>(j) * fine.size() + p];
        const EulerWorst at{state.iz, state.iK, iu, 0, K, u, f.k, f.ik};
        all.add(e, at);
        (f.k >= low && f.k <= high ? interior : edges).add(e, at);
      }
    }
  }
  return {all.done(), interior.done(), edges.done()};
}

EulerSummary euler_path(const Solution& s, const Series& sim) {
  Tally t;
  for (int m = s.c.first_written; m <= s.c.periods; ++m) {
    const double K = sim.Kdata(m);
    const double u = sim.Udata(m);
    const int iz = s.prod.iZdata(m);
    const EulerPoint e = euler_at(s, K, iz, K, u);
    t.add({e.error, e.left}, {iz, 0, 0, m, K, u, K, interval_of(s.g, K)});
  }
  return t.done();
}

void euler_line(const Solution& s, int iz, int iK, int iu, int between, std::vector<double>& k,
                std::vector<double>& log10_err) {
  k.clear();
  log10_err.clear();
  for (const FinePoint& p : fine_grid(s.g, between)) {
    k.push_back(p.k);
    const EulerPoint e = euler_at(s, p.k, iz, s.g.kgrid(iK), s.g.urategrid(iu));
    log10_err.push_back(e.left == LeftOut::none ? log10_error(e.error)
                                                : std::numeric_limits<double>::quiet_NaN());
  }
}

DenHaan den_haan(const Solution& s, int months,
                 const std::vector<std::array<std::uint32_t, 2>>& seeds) {
  const Grids& g = s.g;
  DenHaan r;
  r.months = months;
  r.seeds = seeds;
  double sumK = 0.0, sumC = 0.0, sum1K = 0.0, sum1C = 0.0;
  long n = 0, clampK = 0, clampU = 0;
  // Next month's rate from the flow equation, unclamped: each month counts
  // whether its state left the grids before it is clamped to them.
  const auto next_u = [&](int iz, double K, double U) {
    const double teta = at_state(g, s.tightness.teta, iz, K, U);
    return next_urate_along_path(s.c, U, find_rate(s.c, teta));
  };
  for (const auto& seed : seeds) {
    Uniform gen;
    gen.seed(seed[0], seed[1]);
    int iz = g.shape.nz;
    double Klaw = s.ss.kss, Ulaw = s.ss.uratess;  // the laws on their own predictions
    double K = s.ss.kss, U = s.ss.uratess;        // the household's policy at k = K
    for (int t = 1; t <= months; ++t) {
      if (Klaw < g.kgrid(1) || Klaw > g.kgrid(g.shape.nK)) ++clampK;
      if (Ulaw < g.urategrid(1) || Ulaw > g.urategrid(g.shape.nu)) ++clampU;
      Klaw = inK(g, Klaw);
      Ulaw = inu(g, Ulaw);
      K = inK(g, K);
      U = inu(g, U);
      const double Claw = at_state(g, s.hh.CLOM, iz, Klaw, Ulaw);
      const double Kpolicy = capital_policy(s, K, iz, K, U);
      const double Cpolicy = consumption(s, prices_at(s, iz, K, U), K, U, Kpolicy);
      const double dK = 100.0 * std::fabs(std::log(Klaw) - std::log(K));
      const double dC = 100.0 * std::fabs(std::log(Claw) - std::log(Cpolicy));
      const double d1K =
          100.0 * std::fabs(std::log(at_state(g, s.hh.KLOM, iz, K, U)) - std::log(Kpolicy));
      const double d1C =
          100.0 * std::fabs(std::log(at_state(g, s.hh.CLOM, iz, K, U)) - std::log(Cpolicy));
      r.capital_max = std::max(r.capital_max, dK);
      r.consumption_max = std::max(r.consumption_max, dC);
      r.one_step_capital_max = std::max(r.one_step_capital_max, d1K);
      r.one_step_consumption_max = std::max(r.one_step_consumption_max, d1C);
      sumK += dK;
      sumC += dC;
      sum1K += d1K;
      sum1C += d1C;
      ++n;
      const double Klaw_next = at_state(g, s.hh.KLOM, iz, Klaw, Ulaw);
      const double Ulaw_next = next_u(iz, Klaw, Ulaw);
      const double Unext = next_u(iz, K, U);
      Klaw = Klaw_next;
      Ulaw = Ulaw_next;
      K = Kpolicy;
      U = Unext;
      // The next month's productivity, drawn as the run's own path is.
      iz = next_zstate(s.prod.CtrZ, iz, gen.draw());
    }
  }
  if (n > 0) {
    const double dn = static_cast<double>(n);
    r.capital_mean = sumK / dn;
    r.consumption_mean = sumC / dn;
    r.one_step_capital_mean = sum1K / dn;
    r.one_step_consumption_mean = sum1C / dn;
    r.clamped_capital = static_cast<double>(clampK) / dn;
    r.clamped_unemployment = static_cast<double>(clampU) / dn;
  }
  return r;
}

FreeEntry free_entry(const Solution& s, const WageRule& rule) {
  const double weight = rule.fill_weight(s.c);
  const double full = s.c.full_find_teta;
  FreeEntry f;
  f.full_find_teta = full;
  const int nu = s.g.shape.nu;
  const int nK = s.g.shape.nK;
  const int nz = s.g.shape.nz;
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz) {
        const Point2 p = locate_state(s.g, s.hh.KLOM(iz, iK, iu), s.flows.uratep(iz, iK, iu));
        const double teta = s.tightness.teta(iz, iK, iu);
        const double S = rule.filled_job_value(s.c, s.ss, s.prices, s.wages, s.state_prices,
                                               s.tightness.teta, p, iz, iK, iu);
        const double next = teta_from_value(s.c, s.ss.kappa, weight, S, full);
        // At the corner (no vacancies) the condition holds when the value
        // of a filled job is not positive, which the update gives as 0; a
        // corner state that free entry would open counts by its tightness.
        f.relative =
            std::max(f.relative, teta > 0.0 ? std::fabs(next / teta - 1.0) : std::fabs(next));
        const double cost = value_from_teta(s.c, s.ss.kappa, weight, teta, full);
        f.value = std::max(f.value, std::fabs(std::max(S, 0.0) - cost) * weight / s.ss.kappa);
        if (teta > full) ++f.full_find_states;
        if (teta == 0.0) {
          f.corner.push_back({iz, iK, iu});
          f.corner_value = std::max(f.corner_value, S);
        }
      }
  return f;
}

}  // namespace lsm
