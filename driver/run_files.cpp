/*
 * Turns the results of a solve into the text of two TOML documents, and takes the accuracy
 * measures that the second one prints. run_toml formats the summary and facts it is handed;
 * accuracy_toml formats the report that measure_accuracy has to fill beforehand. Both return a
 * string and leave storing it to the caller. A key belongs to the last [table] header printed
 * before it, so the order of the output statements decides where each value lands. Small helpers
 * format numbers, lists and the repeated tables, and nothing is kept between calls.
 */
#include "driver/run_files.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "driver/calibration_file.hpp"
#include "driver/model_console.hpp"

namespace lsm {

namespace {

// TOML's booleans are these lowercase words; a bool streamed directly would print 1 or 0, which
// TOML reads as an integer.
std::string boolean(bool b) { return b ? "true" : "false"; }

// A double as TOML: 17 significant digits; nan and inf as TOML spells them.
std::string number(double x) {
  // Both special cases leave before the suffix step below: "inf" holds neither a point nor an "e"
  // and would come out as "inf.0". The sign of a nan is dropped.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The longest text of a finite double in this format has 24 characters, such as
  // -2.2250738585072014e-308, so 40 bytes hold it with its terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  std::string s(buf);
  // TOML takes a number without point or exponent for an integer, so the key's type would change
  // with its value. 3.0 prints as "3" and becomes "3.0"; 1e20 prints as "1e+20" and stays as it
  // is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// name: what the loop's safeguard does, empty for a loop without one.
std::string inner_table(const char* name, const InnerLoops& l, int cap, const char* safeguard) {
  std::ostringstream out;
  // The blank line and header end the table before this one, and the text closes with no end mark,
  // so keys the caller streams after it still join this table. converged is derived: a single
  // capped solve among hundreds makes it false. The name goes in unescaped and must be a plain
  // TOML key.
  out << "\n[" << name << "]\n"
      << "solves = " << l.solves << "\n"
      << "sweeps = " << l.sweeps << "\n"
      << "most_sweeps = " << l.most << "\n"
      << "cap = " << cap << "\n"
      << "capped_solves = " << l.capped << "\n"
      << "converged = " << boolean(l.capped == 0) << "\n"
      << "# wall time of the solves counted above\n"
      << "seconds = " << number(l.seconds) << "\n";
  // Tests the first character, so safeguard must point to a string and not be null. Its text is
  // put between quotes unescaped and may hold no quote or backslash.
  if (*safeguard != '\0') {
    out << "safeguard = \"" << safeguard << "\"\n"
        << "safeguarded_solves = " << l.safeguarded << "\n"
        << "first_safeguarded_outer_iteration = " << l.first_safeguarded << "\n";
  }
  return out.str();
}

// Where a table's largest error lies: on the fine grid (iz, iK, iu) and own
// capital, along the simulated months the month, its state and own capital;
// nothing when every point was left out.
enum class Where { grid, months };

// Formats one Euler error summary; accuracy_toml calls it for the grid, its two subsets and the
// simulated months. used is derived from the counts, which takes each left-out point to be counted
// under one reason only: 1000 points with 10 at the floor and 40 at a bound give 950.
std::string euler_table(const char* name, const EulerSummary& e, Where where) {
  std::ostringstream out;
  out << "\n[" << name << "]\n"
      << "points = " << e.points << "\n"
      << "used = " << e.points - e.left_floor - e.left_bound << "\n"
      << "left_out_consumption_floor = " << e.left_floor << "\n"
      << "left_out_policy_at_bound = " << e.left_bound << "\n"
      << "max_log10 = " << number(e.max_log10) << "\n"
      << "mean_log10 = " << number(e.mean_log10) << "\n"
      << "p99_log10 = " << number(e.p99_log10) << "\n";
  const EulerWorst& w = e.worst;
  // Indices count from 1, so a zero iz marks a summary that has no worst point. The location keys
  // are then absent instead of showing zeros that could be read as a place.
  if (w.iz == 0) return out.str();
  if (where == Where::months) out << "worst_month = " << w.month << "\n";
  out << "worst_iz = " << w.iz << "\n";
  if (where == Where::grid) {
    out << "worst_iK = " << w.iK << "\n"
        << "worst_iu = " << w.iu << "\n";
  }
  out << "worst_K = " << number(w.K) << "\n"
      << "worst_u = " << number(w.u) << "\n"
      << "worst_k = " << number(w.k) << "\n"
      << "worst_ik = " << w.ik << "\n";
  return out.str();
}

// The seeds of den Haan's paths: the run's own and two more.
std::vector<std::array<std::uint32_t, 2>> den_haan_seeds(const Constants& c) {
  // The run's own pair has to stay first, since the accuracy file tells its reader that the first
  // path is the run's own. A seed of {10, 20} gives {10, 20}, {11, 27} and {12, 31}. The sums are
  // unsigned, so a seed near the top of the range wraps around to a small number.
  return {c.seed, {c.seed[0] + 1u, c.seed[1] + 7u}, {c.seed[0] + 2u, c.seed[1] + 11u}};
}

// Joins the words without the enclosing brackets, which the caller adds, so an empty list becomes
// "[]" there. An empty out marks the first word; that holds even for an empty word, because its
// two quotes are already in out afterwards. Words are not escaped.
std::string quoted_list(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "\"" : ", \"") + w + "\"";
  return out;
}

// Like quoted_list, leaves the outer brackets to the caller: {1, 2, 3} and {1, 2, 4} give "[1, 2,
// 3], [1, 2, 4]", and no states give an empty string.
std::string corner_list(const std::vector<std::array<int, 3>>& at) {
  std::ostringstream out;
  for (std::size_t i = 0; i < at.size(); ++i) {
    out << (i > 0 ? ", " : "") << "[" << at[i][0] << ", " << at[i][1] << ", " << at[i][2] << "]";
  }
  return out.str();
}

}  // namespace

std::string run_toml(const Calibration& cal, const SolveSummary& s, const RunFacts& facts) {
  // Taken once and used for both the top-level converged and the capped list, so the two cannot
  // disagree. The converged of [outer] further down is the outer loop's own flag and can be true
  // while an inner loop was capped.
  const std::vector<std::string> capped = capped_loops(s);
  std::ostringstream out;
  // These keys belong to no table and must come before the first header. Paths and other free text
  // go through quoted_string, while version, kernel and the method names are put between quotes as
  // they are.
  out << "program = \"lsm\"\n"
      << "version = \"" << facts.version << "\"\n"
      << "revision = " << quoted_string(facts.revision) << "\n"
      << "program_path = " << quoted_string(facts.program_path) << "\n"
      << "program_sha256 = " << quoted_string(facts.program_sha256) << "\n"
      << "# the SHA-256 of the bytes of the calibration.toml this run wrote beside it\n"
      << "calibration_sha256 = " << quoted_string(facts.calibration_sha256) << "\n"
      << "threads = " << facts.threads << "\n"
      << "kernel = \"" << facts.kernel << "\"\n"
      << "wall_seconds = " << number(facts.seconds) << "\n"
      << "errQ = " << number(s.outer.change) << "\n"
      << "# false when a loop stopped at its cap: the files hold its last iterate\n"
      << "converged = " << boolean(capped.empty()) << "\n"
      << "capped = [" << quoted_list(capped) << "]\n"
      << "# the folder whose solution.nc gave the starting values (\"\": the built-in ones)\n"
      << "start = " << quoted_string(facts.start) << "\n";
  // Written only for a run that had a start: the defaults of these facts are zeros, and a
  // start_errQ of 0 would read as a perfect start. They too must precede the [outer] header.
  if (!facts.start.empty()) {
    out << "start_errQ = " << number(facts.start_change) << "\n"
        << "# the start's grid sizes [nk, nu, nz]; interpolated onto this run's grids when they\n"
        << "# differ\n"
        << "start_sizes = [" << facts.start_nk << ", " << facts.start_nu << ", " << facts.start_nz
        << "]\n"
        << "start_interpolated = " << boolean(facts.start_interpolated) << "\n";
  }
  // One chain writes three tables. Keys down to continuation_closest fall in [outer]; the
  // full_find and runaway keys follow the first inner_table and so extend [tightness]; level_shift
  // and the stalled keys extend [household]. Moving a line past an inner_table call moves its key
  // into another table.
  out << "\n[outer]\n"
      << "iterations = " << s.outer.iterations << "\n"
      << "cap = " << cal.max_outer << "\n"
      << "converged = " << boolean(s.outer.converged) << "\n"
      << "method = \"" << method_name(cal.method) << "\"\n"
      << "safeguard = \"damped prices\"\n"
      << "safeguard_from = " << s.outer.safeguard_from << "\n"
      << "damping = " << number(s.outer.damping) << "\n"
      << "# price steps taken back and retried at half their weight, a tightness or household\n"
      << "# solve under them having stopped at its cap or given values that are not numbers\n"
      << "retried_steps = " << s.retried_steps << "\n"
      << "first_retried_iteration = " << s.first_retried_iteration << "\n"
      << "# damped prices whose errQ has not halved in 100 iterations: from this iteration\n"
      << "# on the prices move by Anderson mixing (0: never); its history dropped so often\n"
      << "stall_safeguard = \"Anderson mixing\"\n"
      << "stall_safeguard_from = " << s.mixed_from << "\n"
      << "mixing_restarts = " << s.mixing_restarts << "\n"

      << "discarded_sweeps = " << s.discarded_sweeps << "\n"
      << "# job filling bounded by the unemployed: \"auto\" (the rigid wage under method\n"
      << "# auto, where the rates as they are fail), \"never\" or \"always\" (from the start)\n"
      << "matching_bound = \"" << matching_bound_name(cal.matching_bound) << "\"\n"
      << "# the rigid wage: the outer iterations after which the solve with the matching\n"
      << "# rates as they are was given up for one from the start with matching bounded by\n"
      << "# the unemployed (0: not given up), and why\n"
      << "bounded_matching_after = " << s.bounded_matching_after << "\n"
      << "bounded_matching_reason = " << quoted_string(s.bounded_matching_reason) << "\n"
      << "# the bounded solve that stopped at its cap, solved again along a path of the\n"
      << "# matching elasticity from continuation_from (0: none) to the calibration's own,\n"
      << "# each solve started from the last that converged: the solves on the path that\n"
      << "# converged and failed, the iterations and sweeps of those before the result, and\n"
      << "# whether the path reached the calibration's elasticity (else the capped solve is\n"
      << "# the result)\n"
      << "continuation_from = " << number(s.continuation_from) << "\n"
      << "# what sent the bounded solve along the path: \"cap\", or \"stall\" (its damped\n"
      << "# prices stalled before the cap; \"\" for none), and its outer iterations then\n"
      << "continuation_trigger = " << quoted_string(s.continuation_trigger) << "\n"
      << "continuation_after = " << s.continuation_after << "\n"
      << "continuation_steps = " << s.continuation_steps << "\n"
      << "continuation_failed_steps = " << s.continuation_failed_steps << "\n"
      << "continuation_iterations = " << s.continuation_iterations << "\n"
      << "continuation_sweeps = " << s.continuation_sweeps << "\n"
      << "continuation_reached = " << boolean(s.continuation_reached) << "\n"
      << "# the elasticity of the last solve on the path that converged (0: none); where\n"
      << "# the path failed, the nearest elasticity at which this calibration solves (the\n"
      << "# exponent as the solve used it: single precision in mixed precision)\n"
      << "continuation_closest = " << number(s.continuation_closest) << "\n"
      << inner_table("tightness", s.teta, cal.max_teta, "damped value of a filled job")
      << "# solves with a state beyond the tightness at which every unemployed worker is\n"
      << "# matched, there a vacancy filled at the rate 1 / tightness (matching bounded)\n"
      << "full_find_solves = " << s.full_find_solves << "\n"
      << "first_full_find_outer_iteration = " << s.first_full_find_iteration << "\n"
      << "# solves ended early, running away without bound where their failure took a price\n"
      << "# step back or gave the solve up (their sweeps are in discarded_sweeps)\n"
      << "runaway_solves = " << s.runaway_teta_solves << "\n"
      << inner_table("household", s.household, cal.max_V, "damped laws of motion")
      << "# a started solve: the value function's level moved after the first sweep\n"
      << "level_shift = " << number(s.level_shift) << "\n"
      << "# the rigid wage's solve with the matching rates as they are: household solves\n"
      << "# ended where their change stalled (failed, not swept on to the cap), and the\n"
      << "# outer iteration of the first\n"
      << "stalled_solves = " << s.stalled_households << "\n"
      << "first_stalled_outer_iteration = " << s.first_stalled_household_iteration << "\n";
  return out.str();
}

// Gathers the measures in one report, which accuracy_toml then prints without computing more. errQ
// is not measured here but passed through from the solve. threads goes to the fine grid alone, the
// other measures being called without it.
AccuracyReport measure_accuracy(const ModelState& m, const WageRule& rule, double errQ,
                                int threads) {
  // Has to stay alive until the function returns, as the measures below interpolate.
  const ModelConsole console;  // the notices of its interpolation
  const Solution s = solution_of(m);
  AccuracyReport a;
  // Kept in the report because the fine grid and the lines below both use it, and the file states
  // it.
  a.between = 10;
  a.grid = euler_grid(s, a.between, threads);
  a.path = euler_path(s, m.sim);
  // These paths have a length of their own, 10000 months, whereas the Euler errors along the
  // months use the simulation already in the model state.
  a.den_haan = den_haan(s, 10000, den_haan_seeds(m.c));
  a.free_entry = free_entry(s, rule);
  a.errQ = errQ;
  // Middle grid point counted from 1: 5 points give 3, and an even 4 gives the lower middle, 2.
  const int iK = (m.shape.nK + 1) / 2;
  const int iu = (m.shape.nu + 1) / 2;
  for (int iz = 1; iz <= m.shape.nz; ++iz) {
    // A fresh row for each productivity state, while line_k is shared by the calls: the file
    // prints one k array that serves all the rows.
    std::vector<double> line;
    euler_line(s, iz, iK, iu, a.between, a.line_k, line);
    a.lines.push_back(line);
  }
  return a;
}

std::string accuracy_toml(const AccuracyReport& a) {
  std::ostringstream out;
  const DenHaan& d = a.den_haan;
  // The explanations are TOML comments inside adjacent string literals, which join with nothing
  // between them. Each piece therefore needs its own "#" and its closing newline; without the
  // newline, the key or header after it would become part of the comment.
  out << "# Accuracy of the solution. Euler errors are log10 |1 - (beta E[R'/c'])^-1 / c|\n"
         "# with consumption from the budget and the capital policy interpolated in own\n"
         "# capital, aggregate capital and unemployment. Points are left out where\n"
         "# consumption this month or next is at the floor (1e-10) or below, and where\n"
         "# the policy is at an end of the search's bracket (the Euler equation need not\n"
         "# hold there).\n"
         "#\n"
         "# Each table's worst_* keys locate its largest |EE| (absent when every point\n"
         "# was left out): worst_iz the productivity state, worst_iK and worst_iu the\n"
         "# grid points of aggregate capital and unemployment (fine grid), worst_month\n"
         "# the simulated month (simulation), worst_K and worst_u their values,\n"
         "# worst_k own capital, which lies between kgrid(worst_ik) and\n"
         "# kgrid(worst_ik + 1). Indices count from 1.\n"
      << "fine_points_between_nodes = " << a.between << "\n"
      << "\n# Every own-capital node and fine_points_between_nodes points inside each\n"
         "# interval, at every aggregate grid point.\n"
      << euler_table("euler_grid", a.grid.all, Where::grid)
      << "\n# The same points split: the interior of the own-capital grid, k in\n"
         "# [kgrid(2), kgrid(nk - 1)], and its edges, the first and the last interval,\n"
         "# where the policy leaves the range in which it is interpolated.\n"
      << euler_table("euler_grid_interior", a.grid.interior, Where::grid)
      << euler_table("euler_grid_edges", a.grid.edges, Where::grid)
      << "\n# Along the simulated months after the burn-in, own capital at aggregate capital.\n"
      << euler_table("euler_simulation", a.path, Where::months)
      << "\n# den Haan: the laws KLOM and CLOM fed their own predictions, against the\n"
         "# household's policy at k = K (and the budget's consumption), from the steady\n"
         "# state along the same productivity paths; unemployment follows the flow\n"
         "# equation on each path's own tightness. Errors are 100 |log law - log policy|.\n"
      << "\n[den_haan]\n"
      << "months = " << d.months << "\n"
      << "seeds = [";
  // Prints the seeds held in the den Haan result itself, as months is, so the file shows what
  // belongs to these statistics.
  for (std::size_t i = 0; i < d.seeds.size(); ++i) {
    out << (i > 0 ? ", " : "") << "[" << d.seeds[i][0] << ", " << d.seeds[i][1] << "]";
  }
  out << "]\n"
      << "capital_max_pct = " << number(d.capital_max) << "\n"
      << "capital_mean_pct = " << number(d.capital_mean) << "\n"
      << "consumption_max_pct = " << number(d.consumption_max) << "\n"
      << "consumption_mean_pct = " << number(d.consumption_mean) << "\n"
      << "one_step_capital_max_pct = " << number(d.one_step_capital_max) << "\n"
      << "one_step_capital_mean_pct = " << number(d.one_step_capital_mean) << "\n"
      << "one_step_consumption_max_pct = " << number(d.one_step_consumption_max) << "\n"
      << "one_step_consumption_mean_pct = " << number(d.one_step_consumption_mean) << "\n"
      << "\n# The months of the laws' paths whose capital or unemployment left its grid\n"
         "# and was clamped (the first path is the run's own productivity path).\n"
      << "\n[residuals]\n"
      << "free_entry_max_relative = " << number(a.free_entry.relative) << "\n"
      << "# The same condition in values: the largest gap between a filled job's value and\n"
      << "# a vacancy's expected cost, in units of that cost at tightness 1; it stays small\n"
      << "# near the corner, where tightness is a high power of a small value.\n"
      << "free_entry_max_value = " << number(a.free_entry.value) << "\n"
      << "errQ = " << number(a.errQ) << "\n"
      << "# States where no firm posts a vacancy (tightness 0), as [iz, iK, iu].\n"
      << "corner_states = " << a.free_entry.corner.size() << "\n"
      << "corner = [" << corner_list(a.free_entry.corner) << "]\n"
      << "# Their largest value of a filled job: not positive where free entry holds.\n"
      << "corner_max_value = " << number(a.free_entry.corner_value) << "\n"
      << "# States beyond the tightness at which every unemployed worker is matched\n"
      << "# (matching_bound \"always\", or \"auto\" where the rigid wage's solve took the\n"
      << "# bound up; inf: matching not bounded), where a vacancy is\n"
      << "# filled at the rate 1 / tightness.\n"
      << "full_find_teta = " << number(a.free_entry.full_find_teta) << "\n"
      << "full_find_states = " << a.free_entry.full_find_states << "\n"
      << "clamped_capital_share = " << number(d.clamped_capital) << "\n"
      << "clamped_unemployment_share = " << number(d.clamped_unemployment) << "\n"
      << "\n# log10 |EE| across own capital at the steady-state aggregate point (middle\n"
         "# capital and unemployment points), one row per productivity state; nan where\n"
         "# left out.\n"
      << "\n[euler_steady_point]\n"
      << "k = [";
  for (std::size_t i = 0; i < a.line_k.size(); ++i)
    out << (i > 0 ? ", " : "") << number(a.line_k[i]);
  out << "]\nlog10 = [\n";
  // One row per productivity state. Each ends in a comma, the last included, which TOML allows in
  // an array, so only the values inside a row need the first-element test. A row of -3.5 and a
  // left-out point prints as "[-3.5, nan],".
  for (const auto& line : a.lines) {
    out << "  [";
    for (std::size_t i = 0; i < line.size(); ++i) out << (i > 0 ? ", " : "") << number(line[i]);
    out << "],\n";
  }
  out << "]\n";
  return out.str();
}

}  // namespace lsm
