#include "driver/run_files.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace lsm {

namespace {

std::string boolean(bool b) { return b ? "true" : "false"; }

// A double as TOML: 17 significant digits; nan and inf as TOML spells them.
std::string number(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  std::string s(buf);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string innertable(const char* name, const InnerLoops& l, int cap) {
  std::ostringstream out;
  out << "\n[" << name << "]\n"
      << "solves = " << l.solves << "\n"
      << "sweeps = " << l.sweeps << "\n"
      << "most_sweeps = " << l.most << "\n"
      << "cap = " << cap << "\n"
      << "capped_solves = " << l.capped << "\n"
      << "converged = " << boolean(l.capped == 0) << "\n";
  return out.str();
}

std::string eulertable(const char* name, const EulerSummary& e) {
  std::ostringstream out;
  out << "\n[" << name << "]\n"
      << "points = " << e.points << "\n"
      << "used = " << e.points - e.leftfloor - e.leftbound << "\n"
      << "left_out_consumption_floor = " << e.leftfloor << "\n"
      << "left_out_policy_at_bound = " << e.leftbound << "\n"
      << "max_log10 = " << number(e.maxlog10) << "\n"
      << "mean_log10 = " << number(e.meanlog10) << "\n"
      << "p99_log10 = " << number(e.p99log10) << "\n";
  return out.str();
}

// The seeds of den Haan's paths: the run's own and two more.
std::vector<std::array<std::uint32_t, 2>> denhaanseeds(const Constants& c) {
  return {c.seed, {c.seed[0] + 1u, c.seed[1] + 7u}, {c.seed[0] + 2u, c.seed[1] + 11u}};
}

}  // namespace

std::string runtoml(const Calibration& cal, const SolveSummary& s, const RunFacts& facts) {
  std::ostringstream out;
  out << "program = \"lsm\"\n"
      << "version = \"" << facts.version << "\"\n"
      << "revision = \"" << facts.revision << "\"\n"
      << "threads = " << facts.threads << "\n"
      << "kernel = \"" << facts.kernel << "\"\n"
      << "wall_seconds = " << number(facts.seconds) << "\n"
      << "errQ = " << number(s.outer.change) << "\n"
      << "\n[outer]\n"
      << "iterations = " << s.outer.iterations << "\n"
      << "cap = " << cal.max_outer << "\n"
      << "converged = " << boolean(s.outer.converged) << "\n"
      << innertable("tightness", s.tightness, cal.max_teta)
      << innertable("household", s.household, cal.max_V);
  return out.str();
}

AccuracyReport measureaccuracy(const ModelState& m, const WageRule& rule, double errQ) {
  const Solution s = solutionof(m);
  AccuracyReport a;
  a.between = 10;
  a.grid = eulergrid(s, a.between);
  a.path = eulerpath(s, m);
  a.denhaan = denhaan(s, 10000, denhaanseeds(m.c));
  a.freeentry = freeentryresidual(s, rule);
  a.errQ = errQ;
  const int iK = (nK + 1) / 2;
  const int iu = (nu + 1) / 2;
  for (int iz = 1; iz <= nz; ++iz) {
    std::vector<double> line;
    eulerline(s, iz, iK, iu, a.between, a.linek, line);
    a.lines.push_back(line);
  }
  return a;
}

std::string accuracytoml(const AccuracyReport& a) {
  std::ostringstream out;
  const DenHaan& d = a.denhaan;
  out << "# Accuracy of the solution. Euler errors are log10 |1 - (beta E[R'/c'])^-1 / c|\n"
         "# with consumption from the budget and the capital policy interpolated in own\n"
         "# capital, aggregate capital and unemployment. Points are left out where\n"
         "# consumption this month or next is at the floor (1e-10) or below, and where\n"
         "# the policy is at an end of the search's bracket (the Euler equation need not\n"
         "# hold there).\n"
      << "fine_points_between_nodes = " << a.between << "\n"
      << eulertable("euler_grid", a.grid)
      << "\n# Along the simulated months after the burn-in, own capital at aggregate capital.\n"
      << eulertable("euler_simulation", a.path)
      << "\n# den Haan: the laws KLOM and CLOM fed their own predictions, against the\n"
         "# household's policy at k = K (and the budget's consumption), from the steady\n"
         "# state along the same productivity paths; unemployment follows the flow\n"
         "# equation on each path's own tightness. Errors are 100 |log law - log policy|.\n"
      << "\n[den_haan]\n"
      << "months = " << d.months << "\n"
      << "seeds = [";
  for (std::size_t i = 0; i < d.seeds.size(); ++i) {
    out << (i > 0 ? ", " : "") << "[" << d.seeds[i][0] << ", " << d.seeds[i][1] << "]";
  }
  out << "]\n"
      << "capital_max_pct = " << number(d.capitalmax) << "\n"
      << "capital_mean_pct = " << number(d.capitalmean) << "\n"
      << "consumption_max_pct = " << number(d.consumptionmax) << "\n"
      << "consumption_mean_pct = " << number(d.consumptionmean) << "\n"
      << "one_step_capital_max_pct = " << number(d.onestepcapitalmax) << "\n"
      << "one_step_capital_mean_pct = " << number(d.onestepcapitalmean) << "\n"
      << "one_step_consumption_max_pct = " << number(d.onestepconsumptionmax) << "\n"
      << "one_step_consumption_mean_pct = " << number(d.onestepconsumptionmean) << "\n"
      << "\n# The months of the laws' paths whose capital or unemployment left its grid\n"
         "# and was clamped (the first path is the run's own productivity path).\n"
      << "\n[residuals]\n"
      << "free_entry_max_relative = " << number(a.freeentry) << "\n"
      << "errQ = " << number(a.errQ) << "\n"
      << "clamped_capital_share = " << number(d.clampedcapital) << "\n"
      << "clamped_unemployment_share = " << number(d.clampedunemployment) << "\n"
      << "\n# log10 |EE| across own capital at the steady-state aggregate point (middle\n"
         "# capital and unemployment points), one row per productivity state; nan where\n"
         "# left out.\n"
      << "\n[euler_steady_point]\n"
      << "k = [";
  for (std::size_t i = 0; i < a.linek.size(); ++i) out << (i > 0 ? ", " : "") << number(a.linek[i]);
  out << "]\nlog10 = [\n";
  for (const auto& line : a.lines) {
    out << "  [";
    for (std::size_t i = 0; i < line.size(); ++i) out << (i > 0 ? ", " : "") << number(line[i]);
    out << "],\n";
  }
  out << "]\n";
  return out.str();
}

}  // namespace lsm
