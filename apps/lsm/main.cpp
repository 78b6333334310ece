// lsm: the labour-search model for any calibration.
//   lsm solve [FILE.toml] [--wage rigid|bargained] [--set KEY=VALUE]... [--out DIR] [--threads N]
//             [--start DIR]
//   lsm resolve [FILE.toml] [--wage rigid|bargained] [--set KEY=VALUE]...
//   lsm calibration [--wage rigid|bargained]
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
#include <omp.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "driver/calibration_file.hpp"
#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "driver/run_files.hpp"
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
#ifndef LSM_REVISION
#define LSM_REVISION "unknown"
#endif

namespace {

using namespace lsm;

constexpr const char* program = "lsm";

// The solution stopped being finite: which block, where, in which iteration.
class NotFinite : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string state_name(int s) {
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
      state_entry("the tightness loop", "teta", m.teta);
    } else if (b == "household") {
      node_entry("the household problem", "Val", m.Val);
      node_entry("the household problem", "Kdec", m.Kdec);
      state_entry("the household problem", "KLOM", m.KLOM);
      state_entry("the household problem", "CLOM", m.CLOM);
    } else {
      const int i = first_non_finite(m.Q);
      if (i >= 0) {
        fault("the new prices", "Q", m.Q.flat(i),
              "next state izp " + std::to_string(i % nz + 1) + ", state " + state_name(i / nz));
      }
      ++finished_iterations;
    }
  }

 private:
  void state_entry(const char* loop, const char* name, const StateArr& a) {
    const int i = first_non_finite(a);
    if (i >= 0) fault(loop, name, a.flat(i), "state " + state_name(i));
  }
  void node_entry(const char* loop, const char* name, const NodeArr& a) {
    const int i = first_non_finite(a);
    if (i >= 0) {
      fault(loop, name, a.flat(i),
            "own capital ik " + std::to_string(i % nk + 1) + ", state " + state_name(i / nk));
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
  std::string file;
  std::string wage;
  std::vector<std::string> sets;
  std::string out = "Output";
  int threads = 0;
  std::string start;  // folder of the solution.nc to start from
};

Variant wage_named(const std::string& name) {
  return name == "bargained" ? Variant::bargained : Variant::rigid;
}

// The calibration of the command line: the built-in one of the wage rule
// named last (default rigid, then the file, --wage, --set wage=...), the
// file's keys over it, then every --set in order.
CalibrationBuild resolve_calibration(const SolveOptions& o) {
  Variant wage = Variant::rigid;
  KeyOrigin wage_origin{"built-in calibration", 0};
  if (!o.file.empty() && file_wage(o.file, wage)) wage_origin = {o.file, 0};
  if (!o.wage.empty()) {
    wage = wage_named(o.wage);
    wage_origin = {"--wage", 0};
  }
  for (const std::string& s : o.sets) {
    if (override_wage(s, wage)) wage_origin = {"--set", 0};
  }
  CalibrationBuild b;
  b.cal = builtin_calibration(wage);
  if (!o.file.empty()) apply_file(b, o.file);
  b.cal.wage = wage;
  b.origin["wage"] = wage_origin;
  for (const std::string& s : o.sets) apply_override(b, s);
  validate(b);
  return b;
}

// The calibration of the command line into b; false (with its message) when
// it cannot be used.
bool resolved(const SolveOptions& o, CalibrationBuild& b) {
  try {
    b = resolve_calibration(o);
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

// A run whose loops did not all converge: its files are written, but they
// hold no solution.
constexpr int not_converged_status = 4;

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
  set_output_dir(o.out);
  if (!lock_output(program)) return 1;
  if (o.threads > 0) set_solver_threads(o.threads);
  const int threads = o.threads > 0 ? o.threads : omp_get_max_threads();
  const auto start = std::chrono::steady_clock::now();
  bool converged = false;
  try {
    write_text_file("calibration.toml", calibration_toml(cal, false));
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
        cal, [&check](const char* block, const ModelState& m) { check(block, m); }, start_values);
    SolutionFacts solution;
    solution.calibration = calibration_toml(cal, false);
    solution.program = program;
    solution.version = LSM_VERSION;
    solution.revision = LSM_REVISION;
    solution.errQ = s.outer.change;
    solution.iterations = s.outer.iterations;
    solution.converged = s.outer.converged;
    write_solution_file(output_path("solution.nc"), *s.model, solution);
    const AccuracyReport accuracy = measure_accuracy(*s.model, wage_rule(cal.wage), s.outer.change);
    write_text_file("accuracy.toml", accuracy_toml(accuracy));
    RunFacts facts;
    facts.version = LSM_VERSION;
    facts.revision = LSM_REVISION;
    facts.kernel = search_kernel() == SearchKernel::wide ? "wide" : "portable";
    facts.threads = threads;
    facts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    facts.start = o.start;
    facts.start_change = start_header.facts.errQ;
    write_text_file("run.toml", run_toml(cal, s, facts));
    report_caps(program, cal, s);
    converged = capped_loops(s).empty();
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
  return converged ? 0 : not_converged_status;
}

int run_command_line(int argc, char** argv) {
  if (!start_program(program)) return 1;

  CLI::App app{"lsm: solves and simulates the labour-search model for any calibration"};
  app.set_version_flag("--version", std::string("lsm ") + LSM_VERSION + " (" + LSM_REVISION + ")");
  app.require_subcommand(1);

  SolveOptions o;
  CLI::App* solve_cmd = app.add_subcommand("solve", "Solve a calibration and write its files");
  solve_cmd->add_option("FILE", o.file, "calibration file (TOML) over the built-in calibration")
      ->check(CLI::ExistingFile);
  solve_cmd->add_option("--wage", o.wage, "wage rule of the built-in calibration (default rigid)")
      ->check(CLI::IsMember({"rigid", "bargained"}));
  solve_cmd->add_option("--set", o.sets, "KEY=VALUE over the calibration (repeatable)");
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
  resolve_cmd->add_option("FILE", r.file, "calibration file (TOML) over the built-in calibration")
      ->check(CLI::ExistingFile);
  resolve_cmd->add_option("--wage", r.wage, "wage rule of the built-in calibration (default rigid)")
      ->check(CLI::IsMember({"rigid", "bargained"}));
  resolve_cmd->add_option("--set", r.sets, "KEY=VALUE over the calibration (repeatable)");

  std::string template_wage = "rigid";
  CLI::App* cal_cmd =
      app.add_subcommand("calibration", "Print the built-in calibration as a template to edit");
  cal_cmd->add_option("--wage", template_wage, "wage rule (default rigid)")
      ->check(CLI::IsMember({"rigid", "bargained"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  try {
    if (*resolve_cmd) {
      CalibrationBuild b;
      if (!resolved(r, b)) return 2;
      std::fputs(calibration_toml(b.cal, false).c_str(), stdout);
      return console_flush() ? 0 : 1;
    }
    if (*cal_cmd) {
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
