// lsm: the labour-search model for any calibration.
//   lsm solve [FILE.toml] [--wage rigid|bargained] [--set KEY=VALUE]... [--out DIR] [--threads N]
//   lsm resolve [FILE.toml] [--wage rigid|bargained] [--set KEY=VALUE]...
//   lsm calibration [--wage rigid|bargained]
// Exit status: 0 a completed run (also one that stopped at a cap), 1 a file
// error, 2 a usage or calibration error (nothing written), 3 a solution that
// is not finite.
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

std::string statename(int s) {
  std::ostringstream out;
  out << "(iz " << s % nz + 1 << ", iK " << (s / nz) % nK + 1 << ", iu " << s / (nz * nK) + 1
      << ")";
  return out.str();
}

// The first entry of an array that is not a finite number, or -1.
template <typename A>
int firstnonfinite(const A& a) {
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
      ++iteration_;
      stateentry("the tightness loop", "teta", m.teta);
    } else if (b == "household") {
      nodeentry("the household problem", "Val", m.Val);
      nodeentry("the household problem", "Kdec", m.Kdec);
      stateentry("the household problem", "KLOM", m.KLOM);
      stateentry("the household problem", "CLOM", m.CLOM);
    } else {
      const int i = firstnonfinite(m.Q);
      if (i >= 0) {
        fault("the new prices", "Q", m.Q.flat(i),
              "next state izp " + std::to_string(i % nz + 1) + ", state " + statename(i / nz));
      }
    }
  }

 private:
  void stateentry(const char* loop, const char* name, const StateArr& a) {
    const int i = firstnonfinite(a);
    if (i >= 0) fault(loop, name, a.flat(i), "state " + statename(i));
  }
  void nodeentry(const char* loop, const char* name, const NodeArr& a) {
    const int i = firstnonfinite(a);
    if (i >= 0) {
      fault(loop, name, a.flat(i),
            "own capital ik " + std::to_string(i % nk + 1) + ", state " + statename(i / nk));
    }
  }
  [[noreturn]] void fault(const char* loop, const char* name, double v,
                          const std::string& at) const {
    std::ostringstream out;
    out << "the solution is not finite: " << loop << " gave " << name << " = " << v << " at " << at
        << " in outer iteration " << iteration_;
    throw NotFinite(out.str());
  }
  int iteration_ = 0;
};

// Caps hit, said on standard error.
void reportcaps(const Calibration& cal, const SolveSummary& s) {
  if (!s.outer.converged) {
    std::fprintf(stderr, "%s: the outer loop stopped at its cap of %d iterations (errQ %.6e)\n",
                 program, cal.max_outer, s.outer.change);
  }
  if (s.tightness.capped > 0) {
    std::fprintf(stderr, "%s: %d tightness solves stopped at their cap of %d sweeps\n", program,
                 s.tightness.capped, cal.max_teta);
  }
  if (s.household.capped > 0) {
    std::fprintf(stderr, "%s: %d household solves stopped at their cap of %d sweeps\n", program,
                 s.household.capped, cal.max_V);
  }
}

struct SolveOptions {
  std::string file;
  std::string wage;
  std::vector<std::string> sets;
  std::string out = "Output";
  int threads = 0;
};

Variant wagenamed(const std::string& name) {
  return name == "bargained" ? Variant::bargained : Variant::rigid;
}

// The calibration of the command line: the built-in one of the wage rule
// named last (default rigid, then the file, --wage, --set wage=...), the
// file's keys over it, then every --set in order.
CalibrationBuild resolve(const SolveOptions& o) {
  Variant wage = Variant::rigid;
  KeyOrigin wageorigin{"built-in calibration", 0};
  if (!o.file.empty() && filewage(o.file, wage)) wageorigin = {o.file, 0};
  if (!o.wage.empty()) {
    wage = wagenamed(o.wage);
    wageorigin = {"--wage", 0};
  }
  for (const std::string& s : o.sets) {
    if (overridewage(s, wage)) wageorigin = {"--set", 0};
  }
  CalibrationBuild b;
  b.cal = builtincalibration(wage);
  if (!o.file.empty()) applyfile(b, o.file);
  b.cal.wage = wage;
  b.origin["wage"] = wageorigin;
  for (const std::string& s : o.sets) applyoverride(b, s);
  validate(b);
  return b;
}

// The calibration of the command line into b; false (with its message) when
// it cannot be used.
bool resolved(const SolveOptions& o, CalibrationBuild& b) {
  try {
    b = resolve(o);
    return true;
  } catch (const CalibrationError& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return false;
  }
}

int solve(const SolveOptions& o) {
  CalibrationBuild b;
  if (!resolved(o, b)) return 2;
  const Calibration& cal = b.cal;
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot create folder %s: %s\n", program, o.out.c_str(),
                 ec.message().c_str());
    return 1;
  }
  setoutputdir(o.out);
  if (!lockoutput(program)) return 1;
  if (o.threads > 0) setsolverthreads(o.threads);
  const int threads = o.threads > 0 ? o.threads : omp_get_max_threads();
  const auto start = std::chrono::steady_clock::now();
  try {
    writetextfile("calibration.toml", calibrationtoml(cal, false));
    FiniteCheck check;
    const SolveSummary s = solvecalibration(
        cal, [&check](const char* block, const ModelState& m) { check(block, m); });
    const AccuracyReport accuracy = measureaccuracy(*s.model, wagerule(cal.wage), s.outer.change);
    writetextfile("accuracy.toml", accuracytoml(accuracy));
    RunFacts facts;
    facts.version = LSM_VERSION;
    facts.revision = LSM_REVISION;
    facts.kernel = searchkernel() == SearchKernel::wide ? "wide" : "portable";
    facts.threads = threads;
    facts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writetextfile("run.toml", runtoml(cal, s, facts));
    reportcaps(cal, s);
  } catch (const FileError& e) {
    consoleflush();
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  } catch (const NotFinite& e) {
    consoleflush();
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 3;
  }
  if (!consoleflush()) {
    std::fprintf(stderr, "%s: cannot write standard output\n", program);
    return 1;
  }
  return 0;
}

int run(int argc, char** argv) {
  if (!startprogram(program)) return 1;

  CLI::App app{"lsm: solves and simulates the labour-search model for any calibration"};
  app.set_version_flag("--version", std::string("lsm ") + LSM_VERSION + " (" + LSM_REVISION + ")");
  app.require_subcommand(1);

  SolveOptions o;
  CLI::App* solvecmd = app.add_subcommand("solve", "Solve a calibration and write its files");
  solvecmd->add_option("FILE", o.file, "calibration file (TOML) over the built-in calibration")
      ->check(CLI::ExistingFile);
  solvecmd->add_option("--wage", o.wage, "wage rule of the built-in calibration (default rigid)")
      ->check(CLI::IsMember({"rigid", "bargained"}));
  solvecmd->add_option("--set", o.sets, "KEY=VALUE over the calibration (repeatable)");
  solvecmd->add_option("--out", o.out, "output folder, created if missing (default Output)");
  solvecmd->add_option("--threads", o.threads, "threads of the solve (default: all)")
      ->check(CLI::Range(1, 4096));

  SolveOptions r;
  CLI::App* resolvecmd = app.add_subcommand(
      "resolve",
      "Check a calibration and print it resolved, every key, as solve would write it to "
      "calibration.toml (nothing is solved or written)");
  resolvecmd->add_option("FILE", r.file, "calibration file (TOML) over the built-in calibration")
      ->check(CLI::ExistingFile);
  resolvecmd->add_option("--wage", r.wage, "wage rule of the built-in calibration (default rigid)")
      ->check(CLI::IsMember({"rigid", "bargained"}));
  resolvecmd->add_option("--set", r.sets, "KEY=VALUE over the calibration (repeatable)");

  std::string templatewage = "rigid";
  CLI::App* calcmd =
      app.add_subcommand("calibration", "Print the built-in calibration as a template to edit");
  calcmd->add_option("--wage", templatewage, "wage rule (default rigid)")
      ->check(CLI::IsMember({"rigid", "bargained"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  try {
    if (*resolvecmd) {
      CalibrationBuild b;
      if (!resolved(r, b)) return 2;
      std::fputs(calibrationtoml(b.cal, false).c_str(), stdout);
      return consoleflush() ? 0 : 1;
    }
    if (*calcmd) {
      std::fputs(calibrationtoml(builtincalibration(wagenamed(templatewage)), true).c_str(),
                 stdout);
      return consoleflush() ? 0 : 1;
    }
    return solve(o);
  } catch (const std::bad_alloc&) {
    consoleflush();
    std::fprintf(stderr, "%s: out of memory\n", program);
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}
