// The files, console, standard error and exit status of one run of each
// program, as left in its run folder: which files exist and how long they
// are, the layout of every line, the set-up files' contents, the run log and
// the console's completion lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runfiles.hpp"

namespace {

using runs::Program;

// These names drive two checks: the line counts, where 385 is the default that some files
// override, and the check of the 15-column layout. A name added here comes under both.
const std::vector<std::string> result_files = {
    "Val.txt", "Kdec.txt",    "Cdec.txt",    "teta.txt", "div.txt",
    "Yv.txt",  "lambdaw.txt", "lambdaf.txt", "wage.txt", "uratep.txt",
    "Q.txt",   "irate.txt",   "vac.txt",     "KLOM.txt", "CLOM.txt"};
// Unlike the list above, these files all share one length, 1500 lines, so no name here needs an
// override.
const std::vector<std::string> series_files = {
    "Kdata.txt", "Udata.txt",    "tetadata.txt", "Qdata.txt",     "Idata.txt",
    "ddata.txt", "wagedata.txt", "vdata.txt",    "iratedata.txt", "Cdata.txt",
    "Ldata.txt", "Ydata.txt",    "proddata.txt"};

// Lines of the program's console (standard output, LF line ends).
std::vector<std::string> console_lines(const Program& p) {
  const std::string text = runs::read_file(runs::run_dir(p) + "/console.txt");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line end is still kept: "a\nb" gives two lines. After a closing line
    // end the loop stops, so "a\n" gives one line and no empty one, and an empty file gives none.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A bad line end is reported without stopping, so the caller still gets the lines. Each test that
// reads the log through here reports the fault again under its own name.
std::vector<std::string> log_lines(const Program& p) {
  bool clean = false;
  std::vector<std::string> lines = runs::crlf_lines(runs::read_output(p, "Logfile.txt"), &clean);
  EXPECT_TRUE(clean) << p.name << ": Logfile.txt has a line without CR LF";
  return lines;
}

// The steady-state and stdz entries that open every log.
const std::vector<std::string> log_header = {
    "", "lambdafss =     0.450000", "", "lambdawss =     0.450000", "", "uratess =     0.070248",
    "", "iratess =     0.008016",   "", "kss =   628.826858",       "", "yss =     8.132364",
    "", "bval =     3.252946",      "", "kappa =     1.698286",     "", "wss =     7.988893",
    "", "dss =     0.014092",       "", "stdz =   0.020617"};

// errQ of each iteration block of the log, after checking the block layout.
std::vector<double> log_blocks(const Program& p) {
  // Walks the log from the end of its 22 header lines in steps of five: two blank lines, the
  // numbered title, a blank line and the errQ line. Layout faults are reported without ending the
  // walk, so the callers must check the size of what they get.
  const std::vector<std::string> lines = log_lines(p);
  std::vector<double> errQ;
  std::size_t i = log_header.size();
  // The length test comes first because the body reads up to lines[i + 4]. The title sits two
  // lines into the block, after its blanks, so that is the line that tells a block from the
  // trailer.
  while (i + 5 <= lines.size() && lines[i + 2].rfind("Errors in Iteration ", 0) == 0) {
    char number[16];
    // The expected number comes from the blocks read so far, so a skipped or repeated block number
    // fails. The first block must read "  1", padded to three columns.
    std::snprintf(number, sizeof number, "%3d", static_cast<int>(errQ.size()) + 1);
    EXPECT_EQ(lines[i], "");
    EXPECT_EQ(lines[i + 1], "");
    EXPECT_EQ(lines[i + 2], std::string("Errors in Iteration ") + number);
    EXPECT_EQ(lines[i + 3], "");
    const std::string& e = lines[i + 4];
    EXPECT_EQ(e.rfind("errQ = ", 0), 0u) << e;
    // Seven characters of label and a number ten columns wide.
    EXPECT_EQ(e.size(), 7u + 10u) << e;
    errQ.push_back(std::strtod(e.c_str() + 7, nullptr));
    i += 5;
  }
  // Exactly the trailer's four lines must remain: two blanks, the start stamp and the finish
  // stamp. A block with a damaged title ends the loop early and shows up here as surplus lines.
  EXPECT_EQ(lines.size(), i + 4) << p.name << ": unexpected lines after the iteration blocks";
  return errQ;
}

bool is_stamp(const std::string& s) {
  // "dd-Mon-yy hh:mm:ss": the 10-character date (its blank included) and the time.
  static const std::set<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // This must come first: the tests below read fixed positions up to index 17 without looking at
  // the length again.
  if (s.size() != 18) return false;
  // The cast is needed because isdigit is undefined for negative values, which a plain char above
  // 127 can have.
  auto digits = [&](std::size_t at) {
    return std::isdigit(static_cast<unsigned char>(s[at])) &&
           std::isdigit(static_cast<unsigned char>(s[at + 1]));
  };
  // The order matters: each pair is known to be two digits before stoi sees it, so stoi can't
  // throw. Seconds may reach 60, which leaves room for a leap second.
  return digits(0) && s[2] == '-' && months.count(s.substr(3, 3)) == 1 && s[6] == '-' &&
         digits(7) && s[9] == ' ' && digits(10) && s[12] == ':' && digits(13) && s[15] == ':' &&
         digits(16) && std::stoi(s.substr(0, 2)) >= 1 && std::stoi(s.substr(0, 2)) <= 31 &&
         std::stoi(s.substr(10, 2)) <= 23 && std::stoi(s.substr(13, 2)) <= 59 &&
         std::stoi(s.substr(16, 2)) <= 60;
}

// The fixture holds no state. It only carries the program as parameter, so each TEST_P below runs
// once per program on files that already exist.
class Run : public ::testing::TestWithParam<Program> {};

TEST_P(Run, ExitStatusIsZero) {
  EXPECT_EQ(runs::read_file(runs::run_dir(GetParam()) + "/status.txt"), "0\n");
}

TEST_P(Run, OutputHoldsExactlyTheExpectedFilesWithTheirLineCounts) {
  const Program& p = GetParam();
  std::map<std::string, std::size_t> expect;
  // The default goes in first; the assignments after it overwrite single entries, so they must
  // stay below this loop.
  for (const std::string& f : result_files) expect[f] = 385;
  // 4235 is 11 times 385, and 385 is itself 7 x 11 x 5, the line counts of zgrid, kgrid and
  // urategrid.
  expect["Val.txt"] = expect["Kdec.txt"] = expect["Cdec.txt"] = 4235;
  // 2695 is 7 times 385.
  expect["Q.txt"] = 2695;
  // solver_a's set-up block of Yv and wage is continued by the result writer.
  expect["Yv.txt"] = expect["wage.txt"] = p.rigid ? 770 : 385;
  for (const std::string& f : series_files) expect[f] = 1500;
  expect["Zdata.txt"] = expect["iZdata.txt"] = 2001;
  expect["urategrid.txt"] = 5;
  expect["kgrid.txt"] = 11;
  expect["zgrid.txt"] = expect["lzgrid.txt"] = 7;
  expect["trZ.txt"] = expect["CtrZ.txt"] = 7;
  std::set<std::string> present;
  for (const auto& e : std::filesystem::directory_iterator(runs::run_dir(p) + "/Output")) {
    present.insert(e.path().filename().string());
  }
  // The log is wanted but has no entry in expect, because its length depends on the number of
  // iterations. Its layout is checked by LogLayout.
  std::set<std::string> wanted = {"Logfile.txt"};
  for (const auto& [name, count] : expect) wanted.insert(name);
  // Comparing whole sets catches a missing file and an extra one alike.
  EXPECT_EQ(present, wanted);
  for (const auto& [name, count] : expect) {
    bool clean = false;
    const auto lines = runs::crlf_lines(runs::read_output(p, name), &clean);
    EXPECT_EQ(lines.size(), count) << name;
    EXPECT_TRUE(clean) << name << ": a line without CR LF";
  }
}

TEST_P(Run, ResultAndSeriesLinesAreFifteenColumnFixedPoint) {
  const Program& p = GetParam();
  std::vector<std::string> files = result_files;
  files.insert(files.end(), series_files.begin(), series_files.end());
  for (const std::string& name : files) {
    const std::string text = runs::read_output(p, name);
    const auto lines = runs::crlf_lines(text);
    // Fifteen columns plus CR LF make 17 bytes a line. Lines whose wrong lengths cancel out in
    // this total are caught one by one below.
    EXPECT_EQ(text.size(), lines.size() * 17) << name << ": lines of other lengths";
    int bad = 0;
    // Stops after five bad lines in a file, so that a wrong format doesn't flood the report with
    // up to thousands of failures.
    for (std::size_t n = 0; n < lines.size() && bad < 5; ++n) {
      // The text printf %15.6f gives for the number it shows: blanks, an
      // optional sign, digits, a point and six decimals, no asterisks.
      char again[64];
      std::snprintf(again, sizeof again, "%15.6f", std::strtod(lines[n].c_str(), nullptr));
      // In 15 columns with six decimals the point has index 15 - 6 - 1 = 8. The reprint alone
      // would accept a number that overflows the field: 123456789.500000 reprints as itself, but
      // its point is at 9. Text without a point, such as a padded "nan", fails here too.
      const std::size_t point = lines[n].find('.');
      if (lines[n] != again || point != 8) {
        ++bad;
        ADD_FAILURE() << name << " line " << n + 1 << ": \"" << lines[n] << "\"";
      }
    }
  }
}

// The expected values hang together with the log's header. kgrid steps by 10 around kss,
// 628.826858, and urategrid is centred on uratess, 0.070248. lzgrid steps by stdz, 0.020617, so
// its ends are three steps out at 0.061851, and zgrid is its exponential: exp(0.020617) =
// 1.020831.
TEST_P(Run, GridFiles) {
  const Program& p = GetParam();
  const std::map<std::string, std::vector<std::string>> expect = {
      {"kgrid.txt",
       {"  578.826858", "  588.826858", "  598.826858", "  608.826858", "  618.826858",
        "  628.826858", "  638.826858", "  648.826858", "  658.826858", "  668.826858",
        "  678.826858"}},
      {"urategrid.txt",
       p.rigid ? std::vector<std::string>{"    0.000248", "    0.035248", "    0.070248",
                                          "    0.105248", "    0.140248"}
               : std::vector<std::string>{"    0.040248", "    0.055248", "    0.070248",
                                          "    0.085248", "    0.100248"}},
      {"zgrid.txt",
       {"    0.940023", "    0.959605", "    0.979594", "    1.000000", "    1.020831",
        "    1.042096", "    1.063803"}},
      {"lzgrid.txt",
       {"   -0.061851", "   -0.041234", "   -0.020617", "    0.000000", "    0.020617",
        "    0.041234", "    0.061851"}},
  };
  // The comparison is of text, so the 12-column width and the six decimals are checked along with
  // the values.
  for (const auto& [name, lines] : expect) {
    EXPECT_EQ(runs::crlf_lines(runs::read_output(p, name)), lines) << name;
  }
}

TEST_P(Run, ProductivityChainAndPath) {
  const Program& p = GetParam();
  // The matrix is symmetric about its middle state: row 1 read backwards is row 7, and row 4 is
  // its own mirror image.
  const std::vector<std::string> trZ = {
      "    0.864470    0.135521    0.000010    0.000000    0.000000    0.000000    0.000000",
      "    0.028103    0.868492    0.103400    0.000005    0.000000    0.000000    0.000000",
      "    0.000000    0.040260    0.882538    0.077200    0.000002    0.000000    0.000000",
      "    0.000000    0.000001    0.056379    0.887241    0.056379    0.000001    0.000000",
      "    0.000000    0.000000    0.000002    0.077200    0.882538    0.040260    0.000000",
      "    0.000000    0.000000    0.000000    0.000005    0.103400    0.868492    0.028103",
      "    0.000000    0.000000    0.000000    0.000000    0.000010    0.135521    0.864470"};
  EXPECT_EQ(runs::crlf_lines(runs::read_output(p, "trZ.txt")), trZ);

  const auto t = runs::matrix_file(p, "trZ.txt");
  const auto c = runs::matrix_file(p, "CtrZ.txt");
  const auto c_text = runs::crlf_lines(runs::read_output(p, "CtrZ.txt"));
  ASSERT_EQ(c.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_EQ(c[i].size(), 7u);
    EXPECT_EQ(c_text[i].size(), 84u);
    // Twelve columns a number put the seventh at offset 72. The last cumulative entry must print
    // as exactly one, so it is compared as text here and left out of the sum below.
    EXPECT_EQ(c_text[i].substr(72), "    1.000000") << "row " << i + 1;
    double sum = 0.0;
    for (std::size_t j = 0; j < 6; ++j) {
      // In row 1 the printed terms add up to 0.864470, 0.999991 and 1.000001. The third sum has
      // three rounded terms and one rounded total, hence the allowance of four half units, 2e-6,
      // at j = 2.
      sum += t[i][j];
      // Sums of printed terms: each term and the printed sum are off by at
      // most half a unit of the sixth decimal.
      EXPECT_NEAR(c[i][j], sum, 5e-7 * (j + 2)) << "CtrZ(" << i + 1 << "," << j + 1 << ")";
      if (j > 0) {
        EXPECT_GE(c[i][j], c[i][j - 1]);
      }
    }
  }
  // The printed terms of row 7 add up to 0.000010 + 0.135521 = 0.135531, one unit more. The file
  // must therefore hold the sum of the unrounded terms.
  EXPECT_EQ(c_text[6].substr(60, 12), "    0.135530");  // CtrZ(7,6)

  const auto z = runs::crlf_lines(runs::read_output(p, "Zdata.txt"));
  const auto iz = runs::crlf_lines(runs::read_output(p, "iZdata.txt"));
  const auto zgrid = runs::crlf_lines(runs::read_output(p, "zgrid.txt"));
  ASSERT_EQ(z.size(), 2001u);
  ASSERT_EQ(iz.size(), 2001u);
  ASSERT_EQ(zgrid.size(), 7u);
  // The path starts in the highest state, 7, whose grid value is the last line of zgrid.txt.
  EXPECT_EQ(z[0], "    1.063803");
  EXPECT_EQ(iz[0], "  7");
  for (std::size_t n = 0; n < 2001; ++n) {
    ASSERT_EQ(iz[n].size(), 3u) << "iZdata line " << n + 1;
    const int state = std::atoi(iz[n].c_str());
    // This must stop the test, since the state is the index into zgrid on the next line.
    ASSERT_TRUE(state >= 1 && state <= 7) << "iZdata line " << n + 1 << ": " << iz[n];
    // States count from 1 and the vector from 0. Both files print in the same format, so equal
    // values have equal text.
    ASSERT_EQ(z[n], zgrid[static_cast<std::size_t>(state - 1)]) << "Zdata line " << n + 1;
  }
}

TEST_P(Run, LogLayout) {
  const Program& p = GetParam();
  const std::vector<std::string> lines = log_lines(p);
  // Header and trailer alone make 26 lines. One more is required, which also keeps the iterators
  // and the n - 4 index below in range.
  ASSERT_GT(lines.size(), log_header.size() + 4);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + log_header.size()), log_header);

  const std::vector<double> errQ = log_blocks(p);
  ASSERT_FALSE(errQ.empty());
  // The loop stops at the first errQ below 1e-5 (printed, that is at most
  // 0.000010), or after 500 blocks.
  for (std::size_t k = 0; k + 1 < errQ.size(); ++k) {
    EXPECT_GE(errQ[k], 0.00001) << "block " << k + 1;
  }
  // Equality has to pass both here and above, because the log rounds: 0.0000098 and 0.0000104 both
  // print as 0.000010, though only the first is below the limit.
  EXPECT_TRUE(errQ.back() <= 0.00001 || errQ.size() == 500) << errQ.back();

  const std::size_t n = lines.size();
  EXPECT_EQ(lines[n - 4], "");
  EXPECT_EQ(lines[n - 3], "");
  const std::string started = "The program started at ";
  const std::string finished = "The program finished at ";
  // A fatal check, because substr below throws if the line is shorter than the label.
  ASSERT_EQ(lines[n - 2].rfind(started, 0), 0u) << lines[n - 2];
  ASSERT_EQ(lines[n - 1].rfind(finished, 0), 0u) << lines[n - 1];
  EXPECT_TRUE(is_stamp(lines[n - 2].substr(started.size()))) << lines[n - 2];
  EXPECT_TRUE(is_stamp(lines[n - 1].substr(finished.size()))) << lines[n - 1];
}

// One outer iteration as the console shows it: the tightness loop's progress
// blocks and completion line, then the household's.
struct ConsoleIteration {
  // Zero means not completed yet; parse_console relies on that to know which of the two loops it
  // is in.
  long teta = 0, household = 0;  // sweeps at completion
  std::vector<long> teta_progress_numbers, household_progress;
};

// Reads the console as a small state machine. While cur.teta is zero the tightness loop is
// running; its completion line sets it, and the household's completion line stores the iteration
// and clears it. Lines out of order are reported but parsing goes on, and each branch moves i
// forward, so the loop ends on any input.
std::vector<ConsoleIteration> parse_console(const Program& p) {
  const std::vector<std::string> lines = console_lines(p);
  std::vector<ConsoleIteration> out;
  ConsoleIteration cur;
  const std::string header = "---------SolveValueFunction iteration------ ";
  const std::string teta_done_label = "Teta loop is done at iteration ";
  const std::string hh_done = "Individual Optimization is done at iteration ";
  auto starts_with = [](const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
  };
  for (std::size_t i = 0; i < lines.size();) {
    const std::string& l = lines[i];
    // atol skips the padding blanks after the prefix and stops at the first character that is no
    // digit.
    auto number = [&](const std::string& prefix) { return std::atol(l.c_str() + prefix.size()); };
    auto expect_line = [&](std::size_t at, const std::string& prefix) {
      // The bounds test comes first, so a block cut off by the end of the console is reported and
      // not read past.
      EXPECT_TRUE(at < lines.size() && starts_with(lines[at], prefix))
          << p.name << " console line " << at + 1 << ": expected \"" << prefix << "\"";
    };
    // Both loops print the same header, so only the following line tells them apart: "errteta = "
    // marks a three-line tightness block. Any other header falls to the next branch as a five-line
    // household block.
    if (starts_with(l, header) && i + 1 < lines.size() && starts_with(lines[i + 1], "errteta = ")) {
      EXPECT_EQ(cur.teta, 0) << "tightness progress after its completion, line " << i + 1;
      cur.teta_progress_numbers.push_back(number(header));
      expect_line(i + 2, " ");
      i += 3;
    } else if (starts_with(l, header)) {
      EXPECT_NE(cur.teta, 0) << "household progress before the tightness loop ended";
      cur.household_progress.push_back(number(header));
      expect_line(i + 1, "errV = ");
      expect_line(i + 2, "errC = ");
      expect_line(i + 3, "errK = ");
      expect_line(i + 4, " ");
      i += 5;
    } else if (starts_with(l, teta_done_label)) {
      EXPECT_EQ(cur.teta, 0) << "two tightness completions in a row, line " << i + 1;
      cur.teta = number(teta_done_label);
      expect_line(i + 1, " ");
      i += 2;
    } else if (starts_with(l, hh_done)) {
      EXPECT_NE(cur.teta, 0) << "household completion before the tightness one, line " << i + 1;
      cur.household = number(hh_done);
      expect_line(i + 1, " ");
      out.push_back(cur);
      // The reset puts teta back to zero, without which the next iteration's tightness lines would
      // be reported as out of order.
      cur = ConsoleIteration{};
      i += 2;
    } else {
      // Moves on by a single line, so parsing can pick up again at the next line it knows.
      ADD_FAILURE() << p.name << " console line " << i + 1 << " unexpected: \"" << l << "\"";
      ++i;
    }
  }
  EXPECT_EQ(cur.teta, 0) << "the console ends inside an outer iteration";
  return out;
}

TEST_P(Run, ConsoleShowsOnePairOfCompletionLinesPerOuterIteration) {
  const Program& p = GetParam();
  const std::vector<ConsoleIteration> its = parse_console(p);
  // The console and the log must agree on the number of outer iterations: by the lists below, 11
  // for the rigid program and 5 for the other.
  EXPECT_EQ(its.size(), log_blocks(p).size());
  // The sweep counts of the independent reference solution.
  const std::vector<long> teta =
      p.rigid ? std::vector<long>{254, 227, 167, 129, 119, 82, 78, 41, 42, 22, 13}
              : std::vector<long>{15, 10, 8, 4, 3};
  const std::vector<long> household =
      p.rigid ? std::vector<long>{2554, 798, 870, 729, 475, 283, 156, 29, 2, 2, 2}
              : std::vector<long>{2551, 257, 29, 2, 1};
  std::vector<long> got_teta, got_household;
  for (const ConsoleIteration& it : its) {
    got_teta.push_back(it.teta);
    got_household.push_back(it.household);
    // Progress every 200 sweeps, never for the sweep that converges.
    std::vector<long> expect_teta, expect_hh;
    // The bound is strict. 254 sweeps give one progress number, 200, and 167 give none; a loop
    // done at exactly 400 would give only 200.
    for (long s = 200; s < it.teta; s += 200) expect_teta.push_back(s);
    for (long s = 200; s < it.household; s += 200) expect_hh.push_back(s);
    EXPECT_EQ(it.teta_progress_numbers, expect_teta);
    EXPECT_EQ(it.household_progress, expect_hh);
  }
  // Comparing whole vectors also fixes how many iterations there are, even if the log had the same
  // wrong number.
  EXPECT_EQ(got_teta, teta);
  EXPECT_EQ(got_household, household);
}

TEST_P(Run, StatusLinesOnStandardError) {
  const Program& p = GetParam();
  const std::string text = runs::read_file(runs::run_dir(p) + "/stderr.txt");
  const std::vector<double> log_err = log_blocks(p);
  const std::vector<ConsoleIteration> its = parse_console(p);
  // One status line per outer iteration, the summary last; other lines (a
  // counting build adds one) are not looked at.
  const std::string iter_prefix = std::string(p.name) + ": outer iteration ";
  std::vector<std::string> lines;
  std::string last;
  // The end e is set in the body before the step uses it. After the loop, last holds the final
  // line, whether or not the text closes with a line end.
  for (std::size_t s = 0, e; s < text.size(); s = e + 1) {
    e = text.find('\n', s);
    if (e == std::string::npos) e = text.size();
    last = text.substr(s, e - s);
    if (last.rfind(iter_prefix, 0) == 0) lines.push_back(last);
  }
  ASSERT_EQ(lines.size(), log_err.size());
  for (std::size_t k = 0; k < log_err.size(); ++k) {
    int iter = 0, hh = 0, th = 0;
    double err = 0.0;
    // The name becomes part of a scanf format, so it must not contain a percent sign. A blank in
    // the format matches any run of blanks, so column padding is not checked here.
    const std::string format = std::string(p.name) +
                               ": outer iteration %d  errQ %lf  household sweeps %d  tightness "
                               "sweeps %d";
    ASSERT_EQ(std::sscanf(lines[k].c_str(), format.c_str(), &iter, &err, &hh, &th), 4) << lines[k];
    EXPECT_EQ(iter, static_cast<int>(k) + 1);
    // The log shows six decimals, so it may be off by half a unit, 5e-7. The tiny extra term
    // covers rounding in the comparison itself.
    EXPECT_NEAR(err, log_err[k], 5e-7 + 1e-12);
    // Parsing faults on the console don't stop the test, so its can be shorter than the log's
    // list.
    if (k < its.size()) {
      EXPECT_EQ(hh, its[k].household);
      EXPECT_EQ(th, its[k].teta);
    }
    // The stop: every iteration but the last has errQ of at least 1e-5.
    if (k + 1 < log_err.size()) {
      EXPECT_GE(err, 1e-5) << lines[k];
    }
  }
  EXPECT_EQ(last.rfind(std::string(p.name) + ": converged after " + std::to_string(log_err.size()) +
                           " outer iterations (errQ ",
                       0),
            0u)
      << last;
  double final = 1.0;
  // The label "(errQ " has six characters, so the reading starts right at the number.
  ASSERT_EQ(std::sscanf(last.c_str() + last.find("(errQ ") + 6, "%lf", &final), 1);
  // Strict, unlike the check of the log, where a value just under the limit can print as 0.000010.
  EXPECT_LT(final, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Program, Run, ::testing::Values(runs::solver_a, runs::solver_b),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           // The name becomes the suffix of the test's name, so googletest needs
                           // it to be unique and made of letters, digits and underscores only.
                           return std::string(info.param.name);
                         });

// -------------------------------------------------------- both programs

// The kind of a log line: its text with the numbers taken out.
std::string kind_of(const std::string& line) {
  // The trailer's stamps differ from run to run (their layout is checked
  // with each log).
  for (const char* label : {"The program started at ", "The program finished at "}) {
    // Returning the bare label drops the stamp from the kind.
    if (line.rfind(label, 0) == 0) return label;
  }
  std::string k;
  for (char ch : line) {
    if (std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '*') {
      // A whole run of number characters becomes one mark, so "kss =   628.826858" turns into "kss
      // =   #". The blanks stay, so a changed padding still shows.
      if (k.empty() || k.back() != '#') k += '#';
    } else {
      k += ch;
    }
  }
  return k;
}

TEST(BothPrograms, SteadyStateLogEntriesAreIdentical) {
  const auto a = log_lines(runs::solver_a);
  const auto b = log_lines(runs::solver_b);
  // Fatal, since the iterators below step over the full header length in both logs.
  ASSERT_GE(a.size(), log_header.size());
  ASSERT_GE(b.size(), log_header.size());
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + log_header.size()),
            std::vector<std::string>(b.begin(), b.begin() + log_header.size()));
}

TEST(BothPrograms, LogsHaveTheSameLineKindsAndLayout) {
  // Collapse the iteration blocks to one: what is left must be the same
  // sequence of line kinds and lengths in both logs.
  auto shape = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The length is added because the kind hides how many digits a number has: an errQ line
      // becomes "errQ =   #/17" when its value has one digit before the point.
      const std::string k = kind_of(lines[i]) + "/" + std::to_string(lines[i].size());
      const bool block_start = i + 2 < lines.size() &&
                               lines[i + 2].rfind("Errors in Iteration ", 0) == 0 &&
                               i >= log_header.size() + 5;
      if (block_start) {
        // Four here and one from the loop's own step skip the five lines of a block.
        i += 4;  // a block after the first
        continue;
      }
      out.push_back(k);
    }
    return out;
  };
  // With the repeated blocks gone, the two logs can be compared although the programs take
  // different numbers of outer iterations.
  EXPECT_EQ(shape(log_lines(runs::solver_a)), shape(log_lines(runs::solver_b)));
}

}  // namespace
