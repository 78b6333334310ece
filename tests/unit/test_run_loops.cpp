// run.toml's loop figures: how a loop's solves add up, and which figure of
// the solve's summary and which cap of the calibration each key of the outer,
// tightness and household tables writes (on a summary whose every figure
// differs from the others).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "driver/run_files.hpp"

namespace {

using namespace lsm;

// The text after "key = " on the key's line in a table of a TOML text ("":
// the keys before the first table); "(none)" when the table lacks the key.
std::string value_in(const std::string& toml, const std::string& table, const std::string& key) {
  std::size_t from = 0;
  if (!table.empty()) {
    // The leading newline and the brackets make this match a whole header line only. The offset of
    // size + 3 lands on the newline that ends the header: for "outer" the pattern has 9 characters
    // and from moves 8. The search for the next header can then reuse that newline, so a table
    // with no keys ends at once.
    from = toml.find("\n[" + table + "]\n");
    // A text of its own, so a failed expectation tells a missing table from a missing key.
    if (from == std::string::npos) return "(no table)";
    from += table.size() + 3;
  }
  // The next header bounds the search, so a key of a later table is not taken for this one's. For
  // the last table find gives npos, which min turns into the text's length.
  const std::size_t end = std::min(toml.find("\n[", from), toml.size());
  std::size_t at = from;
  while (at < end) {
    const std::size_t eol = std::min(toml.find('\n', at), toml.size());
    const std::string line = toml.substr(at, eol - at);
    // rfind with position 0 tests the start of the line only, so "sweeps" does not match
    // "most_sweeps = 41". The value keeps its quotes or brackets, as the expected texts do.
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
    at = eol + 1;
  }
  return "(none)";
}

TEST(RunLoops, ALoopsSolvesAddUp) {
  // Solves at outer iterations 1 to 4: sweeps, the most of one solve, those
  // that stopped at the cap, those whose safeguard engaged and the outer
  // iteration of the first of them, and their wall time.
  const struct {
    int outer;
    LoopResult r;
    double seconds;
  } solves[] = {
      {1, {5, 0.0, true, 0, 1.0}, 0.5},
      {2, {9, 0.0, false, 3, 0.5}, 0.25},
      {3, {7, 0.0, true, 0, 1.0}, 0.125},
      {4, {2, 0.0, false, 1, 0.25}, 2.0},
  };
  InnerLoops l;
  // Iterations give 5 + 9 + 7 + 2 = 23 sweeps with 9 the most, and the two unconverged solves, at
  // 2 and 4, count as capped.
  for (const auto& s : solves) l.add(s.r, s.outer, s.seconds);
  EXPECT_EQ(l.solves, 4);
  EXPECT_EQ(l.sweeps, 23);
  EXPECT_EQ(l.most, 9);
  EXPECT_EQ(l.capped, 2);
  EXPECT_EQ(l.safeguarded, 2);
  // The outer iteration of the second solve, not the 3 at which its own safeguard engaged; the
  // later solve at 4 must not replace it.
  EXPECT_EQ(l.first_safeguarded, 2);
  // The times are sums of powers of two, so 2.875 is exact and needs no tolerance.
  EXPECT_EQ(l.seconds, 2.875);
}

TEST(RunLoops, EachTableWritesItsOwnLoopsFiguresAndCap) {
  Calibration cal = builtin_calibration(Variant::rigid);
  cal.max_outer = 321;
  cal.max_teta = 4321;
  cal.max_V = 54321;
  SolveSummary s;
  s.outer = {37, 0.0009765625, true, 12, 0.25};
  // The order is solves, most sweeps of one solve, total sweeps, capped, safeguarded, first
  // safeguarded. The seconds are left out, and the table is expected to write 0.0.
  s.teta = {38, 41, 900, 0, 3, 5};
  // Two capped solves must make both the household table and the top-level converged key false,
  // although the outer loop itself converged.
  s.household = {39, 611, 12345, 2, 0, 0, 1.5};
  s.level_shift = 0.125;
  s.stalled_households = 4;
  s.first_stalled_household_iteration = 7;
  s.runaway_teta_solves = 6;
  s.continuation_closest = 0.375;
  const std::string toml = run_toml(cal, s, RunFacts{});
  const struct {
    const char* table;
    const char* key;
    const char* want;
  } keys[] = {
      {"", "errQ", "0.0009765625"},
      {"", "converged", "false"},
      {"", "capped", "[\"household\"]"},
      {"outer", "iterations", "37"},
      {"outer", "cap", "321"},
      {"outer", "converged", "true"},
      {"outer", "safeguard_from", "12"},
      {"outer", "damping", "0.25"},
      {"tightness", "solves", "38"},
      {"tightness", "sweeps", "900"},
      {"tightness", "most_sweeps", "41"},
      {"tightness", "cap", "4321"},
      {"tightness", "capped_solves", "0"},
      {"tightness", "converged", "true"},
      {"tightness", "safeguarded_solves", "3"},
      {"tightness", "first_safeguarded_outer_iteration", "5"},
      {"household", "solves", "39"},
      {"household", "sweeps", "12345"},
      {"household", "most_sweeps", "611"},
      {"household", "cap", "54321"},
      {"household", "capped_solves", "2"},
      {"household", "converged", "false"},
      {"household", "safeguard", "\"damped laws of motion\""},
      {"household", "safeguarded_solves", "0"},
      {"household", "seconds", "1.5"},
      {"tightness", "seconds", "0.0"},
      {"household", "level_shift", "0.125"},
      {"household", "stalled_solves", "4"},
      {"household", "first_stalled_outer_iteration", "7"},
      {"tightness", "runaway_solves", "6"},
      {"outer", "continuation_closest", "0.375"},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(value_in(toml, k.table, k.key), k.want) << "[" << k.table << "] " << k.key;
  }
}

TEST(RunLoops, TheCapsReportSaysHowTheOuterLoopEndedAndHowNearThePathCame) {
  Calibration cal = builtin_calibration(Variant::rigid);
  cal.max_outer = 321;
  // The target that the closest line names; the case that reached the path's end has the same
  // value as its closest.
  cal.eta = 0.05;
  const std::string capped = "lsm: the outer loop stopped at its cap of 321 iterations";
  const std::string stalled = "lsm: the outer loop stopped where its damped prices stalled";
  const std::string closest =
      "lsm: the path of the matching elasticity converged down to 0.118569, not to 0.05 "
      "(match_elasticity = 0.118569 solves)";
  const struct {
    const char* what;
    bool converged;
    const char* trigger;
    bool reached;
    double closest;
    std::vector<std::string> want;
  } cases[] = {
      {"converged", true, "", false, 0.0, {}},
      {"converged along the path", true, "stall", true, 0.05, {}},
      {"capped, no path", false, "", false, 0.0, {capped}},
      {"capped, the path's first solve failed", false, "cap", false, 0.0, {capped}},
      {"stalled, the path failed partway", false, "stall", false, 0.118569, {stalled, closest}},
      {"capped, the path failed partway", false, "cap", false, 0.118569, {capped, closest}},
  };
  for (const auto& c : cases) {
    SolveSummary s;
    s.outer = {110, 0.0442, c.converged, 1, 0.03125};
    s.continuation_trigger = c.trigger;
    s.continuation_reached = c.reached;
    s.continuation_closest = c.closest;
    const std::string report = caps_report("lsm", cal, s);
    std::vector<std::string> lines;
    // An empty report gives no lines, which is what the converged cases want. The stepping relies
    // on each line ending in a newline.
    for (std::size_t at = 0; at < report.size();) {
      const std::size_t eol = report.find('\n', at);
      lines.push_back(report.substr(at, eol - at));
      at = eol + 1;
    }
    // Stops the test on a missing or extra line, so the loop below indexes want within its range.
    ASSERT_EQ(lines.size(), c.want.size()) << c.what << ":\n" << report;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Only the start of each line is compared, so whatever follows the expected text is left
      // open.
      EXPECT_EQ(lines[i].substr(0, c.want[i].size()), c.want[i]) << c.what;
    }
  }
}

}  // namespace
