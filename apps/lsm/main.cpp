// lsm: the labour-search model for any calibration.
//   lsm solve [FILE.toml] [--wage rigid|bargained] [--set KEY=VALUE]... [--out DIR] [--threads N]
//             [--start DIR]
//   lsm resolve [FILE.toml] [--wage rigid|bargained] [--set KEY=VALUE]...
//   lsm calibration [--wage rigid|bargained]
// The calibration: the built-in one of --wage (else of the file's wage, else
// rigid), the file's keys over it as written, then each --set (one key
// each); docs/lsm.md has the rules and the notes.
// solve writes solution.nc (NetCDF-4) beside the text files; --start DIR
// starts every loop from DIR/solution.nc of an earlier solve of the same grid
// sizes (any calibration; DIR may be the --out folder itself) instead of the
// built-in starting values.
// Exit status: 0 a converged run, 1 a file error (also a --start file that
// cannot be read once the solve has begun), 2 a usage or calibration error
// (nothing written; also a --start file that is missing, unreadable, not a
// solution file, or of other grid sizes), 3 a solution that is not finite,
// 4 a run in which a loop stopped at its cap (files written, run.toml says
// which).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/calibration_file.hpp"
#include "driver/digest.hpp"
#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "driver/run_files.hpp"
#include "lsm_revision.hpp"  // LSM_REVISION, renewed by every build
#include "model/output/channels.hpp"
#include "model/output/console.hpp"
#include "model/output/files.hpp"
#include "model/output/solution_file.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"

#ifndef LSM_VERSION
#define LSM_VERSION "unknown"
#endif

namespace {

using namespace lsm;

constexpr const char* program = "lsm";

// The solution stopped being finite: which block, where, in which iteration.
class NotFinite : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string state_name(const Shape& shape, int s) {
  const int nz = shape.nz;
  const int nK = shape.nK;
  std::ostringstream out;
  out << "(iz " << s % nz + 1 << ", iK " << (s / nz) % nK + 1 << ", iu " << s / (nz * nK) + 1
      << ")";
  return out.str();
}

// The first entry of an array that is not a finite number, or -1.
template <typename A>
int first_non_finite(const A& a) {
  for (int i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a.flat(i))) return i;
  }
  return -1;
}

class FiniteCheck {
 public:
  void operator()(const char* block, const ModelState& m) {
    const std::string b(block);
    if (b == "tightness") {
      state_entry("the tightness loop", "teta", m.teta, m.shape);
    } else if (b == "household") {
      node_entry("the household problem", "Val", m.Val, m.shape);
      node_entry("the household problem", "Kdec", m.Kdec, m.shape);
      state_entry("the household problem", "KLOM", m.KLOM, m.shape);
      state_entry("the household problem", "CLOM", m.CLOM, m.shape);
    } else {
      const int i = first_non_finite(m.Q);
      if (i >= 0) {
        const int nz = m.shape.nz;
        fault("the new prices", "Q", m.Q.flat(i),
              "next state izp " + std::to_string(i % nz + 1) + ", state " +
                  state_name(m.shape, i / nz));
      }
      ++finished_iterations;
    }
  }

 private:
  void state_entry(const char* loop, const char* name, const StateArr& a, const Shape& shape) {
    const int i = first_non_finite(a);
    if (i >= 0) fault(loop, name, a.flat(i), "state " + state_name(shape, i));
  }
  void node_entry(const char* loop, const char* name, const NodeArr& a, const Shape& shape) {
    const int i = first_non_finite(a);
    if (i >= 0) {
      const int nk = shape.nk;
      fault(
          loop, name, a.flat(i),
          "own capital ik " + std::to_string(i % nk + 1) + ", state " + state_name(shape, i / nk));
    }
  }
  [[noreturn]] void fault(const char* loop, const char* name, double v,
                          const std::string& at) const {
    std::ostringstream out;
    out << "the solution is not finite: " << loop << " gave " << name << " = " << v << " at " << at
        << " in outer iteration " << finished_iterations + 1;
    throw NotFinite(out.str());
  }
  // Counted at the prices, the last check of an iteration: a retried price
  // step checks its tightness again.
  int finished_iterations = 0;
};

struct SolveOptions {
  CalibrationSources calibration;  // the file, --wage and each --set
  std::string out = "Output";
  int threads = 0;
  std::string start;  // folder of the solution.nc to start from
};

Variant wage_named(const std::string& name) {
  return name == "bargained" ? Variant::bargained : Variant::rigid;
}

// The calibration of the command line into b (its note, if any, on
// standard error); false (with its message) when it cannot be used.
bool resolved(const SolveOptions& o, CalibrationBuild& b) {
  try {
    ResolvedCalibration r = resolve_calibration(o.calibration);
    if (!r.note.empty()) std::fprintf(stderr, "%s: note: %s\n", program, r.note.c_str());
    b = std::move(r.build);
    return true;
  } catch (const CalibrationError& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return false;
  }
}

// The solution file of --start DIR, checked before anything is written: one
// of this calibration's grid sizes holding every array a start reads. False
// (with its message) when it cannot be used.
bool usable_start(const std::string& file, const Calibration& cal, SolutionHeader& h) {
  try {
    h = read_solution_header(file);
  } catch (const SolutionFileError& e) {
    std::fprintf(stderr, "%s: --start %s\n", program, e.what());
    return false;
  }
  if (h.nk != cal.nk || h.nu != cal.nu || h.nz != cal.nz) {
    std::fprintf(stderr,
                 "%s: --start %s: its grids are nk %d, nu %d, nz %d; this calibration's are nk "
                 "%d, nu %d, nz %d\n",
                 program, file.c_str(), h.nk, h.nu, h.nz, cal.nk, cal.nu, cal.nz);
    return false;
  }
  return true;
}

// The files by which an earlier run into the folder says it completed,
// removed before anything is written: a run that dies before its end leaves no
// run.toml, and no accuracy.toml or solution.nc of another run. A
// solution.nc that is the --start file stays until this run's replaces it.
void remove_earlier_run(const OutputSink& out, const std::string& start_file) {
  remove_output_file(out, "run.toml");
  remove_output_file(out, "accuracy.toml");
  std::error_code ec;
  const std::string solution = out.path("solution.nc");
  if (start_file.empty() || !std::filesystem::equivalent(start_file, solution, ec)) {
    remove_output_file(out, "solution.nc");
  }
}

// A run whose loops did not all converge: its files are written, but they
// hold no solution.
constexpr int not_converged_status = 4;
// A run that wrote a number too wide for its field (asterisks in its place):
// its files are written, but cannot be read back.
constexpr int overflow_status = 5;

int solve(const SolveOptions& o) {
  CalibrationBuild b;
  if (!resolved(o, b)) return 2;
  const Calibration& cal = b.cal;
  std::string start_file;
  SolutionHeader start_header;
  if (!o.start.empty()) {
    start_file = (std::filesystem::path(o.start) / "solution.nc").string();
    if (!usable_start(start_file, cal, start_header)) return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot create folder %s: %s\n", program, o.out.c_str(),
                 ec.message().c_str());
    return 1;
  }
  // The solve's files, none written through a link planted in the folder;
  // whatever its channels hold when the solve ends on an error is flushed
  // when it goes, at the return.
  OutputSink out(o.out, Links::replace);
  if (!lock_output(out, program)) return 1;
  if (o.threads > 0) set_solver_threads(o.threads);
  const int threads = solver_threads();
  const auto start = std::chrono::steady_clock::now();
  bool converged = false;
  std::vector<std::string> overflowed;
  try {
    remove_earlier_run(out, start_file);
    const std::string calibration_text = calibration_toml(cal, false);
    write_text_file(out, "calibration.toml", calibration_text);
    FiniteCheck check;
    StartValues start_values;
    if (!start_file.empty()) {
      // The flows follow the loaded tightness, as at the end of the earlier
      // solve; the wage and the dividends are this calibration's own.
      // A solution of another calibration may lie on another capital grid:
      // its capital values move with the grid.
      start_values = [&start_file](ModelState& m) {
        std::vector<double> kgrid_from;
        read_solution_start(start_file, m, m, kgrid_from);
        carry_capital(kgrid_from, m.kgrid, m.Kdec, m.KLOM);
        refresh_flows(m.c, m, m);
      };
    }
    const SolveSummary s = solve_calibration(
        out, cal, [&check](const char* block, const ModelState& m) { check(block, m); },
        start_values);
    SolutionFacts solution;
    solution.calibration = calibration_text;
    solution.program = program;
    solution.version = LSM_VERSION;
    solution.revision = LSM_REVISION;
    solution.errQ = s.outer.change;
    solution.iterations = s.outer.iterations;
    solution.converged = s.outer.converged;
    write_solution_file(out.path("solution.nc"), *s.model, solution);
    const AccuracyReport accuracy = measure_accuracy(*s.model, wage_rule(cal.wage), s.outer.change);
    write_text_file(out, "accuracy.toml", accuracy_toml(accuracy));
    RunFacts facts;
    facts.version = LSM_VERSION;
    facts.revision = LSM_REVISION;
    const ProgramIdentity identity = program_identity();
    facts.program_path = identity.path;
    facts.program_sha256 = identity.sha256;
    facts.calibration_sha256 = sha256_hex(calibration_text);
    facts.kernel = kernel_name(state_kernel(cal.nk));
    facts.threads = threads;
    facts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    facts.start = o.start;
    facts.start_change = start_header.facts.errQ;
    write_text_file(out, "run.toml", run_toml(cal, s, facts));
    report_caps(program, cal, s);
    converged = capped_loops(s).empty();
    overflowed = s.overflowed;
  } catch (const FileError& e) {
    console_flush();
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  } catch (const SolutionFileError& e) {
    console_flush();
    std::fprintf(stderr, "%s: --start %s\n", program, e.what());
    return 1;
  } catch (const NotFinite& e) {
    console_flush();
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 3;
  }
  if (!console_flush()) {
    std::fprintf(stderr, "%s: cannot write standard output\n", program);
    return 1;
  }
  if (!overflowed.empty()) {
    std::string more;
    if (overflowed.size() > 1)
      more = " (and in " + std::to_string(overflowed.size() - 1) + " more files)";
    std::fprintf(
        stderr,
        "%s: %s holds asterisks in place of a number too wide for its fixed-width field%s; "
        "the calibration's figures do not fit the files\n",
        program, overflowed.front().c_str(), more.c_str());
    return overflow_status;
  }
  return converged ? 0 : not_converged_status;
}

// The names a command line may use where a word is unknown: the commands,
// or the options of the command given.
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
    for (const std::string& n : opt->get_snames()) names.push_back("-" + n);
  }
  return names;
}

// An unknown option of a command: the command whose option it is, or the
// nearest option of this one.
std::string unknown_option(const CLI::App& app, const CLI::App& command, const std::string& name) {
  std::string message = &command == &app ? "" : command.get_name() + ": ";
  message += "unknown option '" + name + "' (";
  for (const CLI::App* other : app.get_subcommands([](const CLI::App*) { return true; })) {
    const std::vector<std::string> theirs = option_names(*other);
    if (other != &command && std::find(theirs.begin(), theirs.end(), name) != theirs.end()) {
      message += "an option of ";
      message += other->get_name();
      message += ")";
      return message;
    }
  }
  message += "did you mean '" + nearest_name(name, option_names(command)) + "'?)";
  return message;
}

// The first word of a command line that is neither a command nor an option
// of its command, with the nearest known one; empty when every word is known
// (the fault lies elsewhere, and the parser's message says where).
std::string unknown_word(CLI::App& app, int argc, char** argv) {
  std::vector<std::string> commands;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(sub->get_name());
  }
  const CLI::App* command = &app;
  int i = 1;
  if (argc > 1 && argv[1][0] != '-') {
    const std::string first = argv[1];
    if (std::find(commands.begin(), commands.end(), first) == commands.end()) {
      return "unknown command '" + first + "' (did you mean '" + nearest_name(first, commands) +
             "'?)";
    }
    command = app.get_subcommand(first);
    i = 2;
  }
  const std::vector<std::string> names = option_names(*command);
  for (; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.size() < 2 || word[0] != '-') continue;
    const std::string name = word.substr(0, word.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return unknown_option(app, *command, name);
    }
    // An option's value is no option, whatever it looks like.
    if (name == word && name != "--help" && name != "-h" && name != "--version") ++i;
  }
  return "";
}

// The options of solve and resolve that put a calibration together; each
// --set takes one KEY=VALUE, so that the file may stand anywhere.
void calibration_options(CLI::App* cmd, CalibrationSources& c) {
  cmd->add_option("FILE", c.file,
                  "calibration file (TOML; a regular file or a pipe) over the built-in "
                  "calibration");
  cmd->add_option("--wage", c.wage,
                  "the built-in calibration the file and --set go over (default: the file's "
                  "wage, else rigid)")
      ->check(CLI::IsMember({"rigid", "bargained"}));
  cmd->add_option("--set", c.sets, "KEY=VALUE over the calibration (one per --set, repeatable)")
      ->allow_extra_args(false);
}

int run_command_line(int argc, char** argv) {
  if (!start_program(program)) return 1;
  // A file beyond the size limit (ulimit -f) fails its write (EFBIG), which
  // is reported naming the file, instead of ending the process unannounced.
  std::signal(SIGXFSZ, SIG_IGN);

  CLI::App app{"lsm: solves and simulates the labour-search model for any calibration"};
  app.set_version_flag("--version", std::string("lsm ") + LSM_VERSION + " (" + LSM_REVISION + ")");
  app.require_subcommand(1);

  SolveOptions o;
  CLI::App* solve_cmd = app.add_subcommand("solve", "Solve a calibration and write its files");
  calibration_options(solve_cmd, o.calibration);
  solve_cmd->add_option("--out", o.out, "output folder, created if missing (default Output)");
  solve_cmd->add_option("--threads", o.threads, "threads of the solve (default: all)")
      ->check(CLI::Range(1, 4096));
  solve_cmd->add_option("--start", o.start,
                        "folder of an earlier solve (same grid sizes) whose solution.nc gives "
                        "every loop's starting values");

  SolveOptions r;
  CLI::App* resolve_cmd = app.add_subcommand(
      "resolve",
      "Check a calibration and print it resolved, every key, as solve would write it to "
      "calibration.toml (nothing is solved or written)");
  calibration_options(resolve_cmd, r.calibration);
  std::string resolve_format = "toml";
  resolve_cmd
      ->add_option("--format", resolve_format,
                   "toml (calibration.toml's text) or json (the values, that text, the derived "
                   "constants and the steady state)")
      ->check(CLI::IsMember({"toml", "json"}));
  std::string points_file;
  resolve_cmd->add_option("--points", points_file,
                          "TOML file of [[point]] tables, each set = [\"KEY=VALUE\", ...]: "
                          "each point resolved over the calibration, as json (--format json)");

  std::string template_wage = "rigid";
  CLI::App* cal_cmd =
      app.add_subcommand("calibration", "Print the built-in calibration as a template to edit");
  cal_cmd->add_option("--wage", template_wage, "wage rule (default rigid)")
      ->check(CLI::IsMember({"rigid", "bargained"}));
  std::string table_format = "toml";
  cal_cmd
      ->add_option("--format", table_format,
                   "toml (a template to edit) or json (the key table: kinds, built-in values of "
                   "both wage rules, limits, units, meanings)")
      ->check(CLI::IsMember({"toml", "json"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) {
      const std::string unknown = unknown_word(app, argc, argv);
      if (!unknown.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, unknown.c_str());
        return 2;
      }
    }
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  try {
    if (*resolve_cmd) {
      if (!points_file.empty()) {
        if (resolve_format != "json") {
          std::fprintf(stderr, "%s: resolve: --points needs --format json\n", program);
          return 2;
        }
        std::string text;
        try {
          text = resolved_points_json(r.calibration, points_file);
        } catch (const CalibrationError& e) {
          std::fprintf(stderr, "%s: %s\n", program, e.what());
          return 2;
        }
        std::fputs(text.c_str(), stdout);
        return console_flush() ? 0 : 1;
      }
      if (resolve_format == "json") {
        ResolvedCalibration rc;
        try {
          rc = resolve_calibration(r.calibration);
          if (!rc.note.empty()) std::fprintf(stderr, "%s: note: %s\n", program, rc.note.c_str());
        } catch (const CalibrationError& e) {
          std::fprintf(stderr, "%s: %s\n", program, e.what());
          return 2;
        }
        std::fputs(resolved_json(rc).c_str(), stdout);
        return console_flush() ? 0 : 1;
      }
      CalibrationBuild b;
      if (!resolved(r, b)) return 2;
      std::fputs(calibration_toml(b.cal, false).c_str(), stdout);
      return console_flush() ? 0 : 1;
    }
    if (*cal_cmd) {
      if (table_format == "json") {
        std::fputs(calibration_keys_json().c_str(), stdout);
        return console_flush() ? 0 : 1;
      }
      std::fputs(calibration_toml(builtin_calibration(wage_named(template_wage)), true).c_str(),
                 stdout);
      return console_flush() ? 0 : 1;
    }
    return solve(o);
  } catch (const std::bad_alloc&) {
    console_flush();
    std::fprintf(stderr, "%s: out of memory\n", program);
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_command_line(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}
