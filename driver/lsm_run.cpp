/*
 * Carries one solve from a resolved calibration to its full set of output files. solve_run clears
 * what an earlier run left, writes the calibration, solves with a FiniteCheck that the outer loop
 * calls, then writes the solution, its accuracy and, last, run.toml. The check throws on a value
 * that is not finite, which ends the solve before those later files are written. A start file is
 * read only inside the solve, through the StartValues callback, so the clean-up before it has to
 * spare that file.
 */
#include "driver/lsm_run.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "driver/calibration_file.hpp"
#include "driver/run_files.hpp"
#include "model/output/files.hpp"
#include "model/output/solution_file.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/team.hpp"

namespace lsm {

namespace {

// The indices are printed as at() gives them, with no offset added, unlike ik and izp in the
// messages below.
std::string state_name(const Shape& shape, int s) {
  const AggregateState at = model_grid(shape).at(s);
  std::ostringstream out;
  out << "(iz " << at.iz << ", iK " << at.iK << ", iu " << at.iu << ")";
  return out.str();
}

// The first entry of an array that is not a finite number, or -1.
template <typename A>
int first_non_finite(const A& a) {
  // Scans in storage order, so the entry reported is the one with the lowest flat index, which the
  // callers split back into its indices.
  for (int i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a.flat(i))) return i;
  }
  return -1;
}

// Keeps a count between calls, so one object has to serve the whole solve; solve_run hands it over
// by reference for that reason.
class FiniteCheck {
 public:
  // The names must match those outerloop passes: any name other than "tightness" or "household" is
  // taken as the prices and advances the iteration count.
  void operator()(const char* block, const ModelState& m) {
    const std::string b(block);
    if (b == "tightness") {
      state_entry("the tightness loop", "teta", m.tightness.teta, m.shape);
    } else if (b == "household") {
      node_entry("the household problem", "Val", m.hh.Val, m.shape);
      node_entry("the household problem", "Kdec", m.hh.Kdec, m.shape);
      state_entry("the household problem", "KLOM", m.hh.KLOM, m.shape);
      state_entry("the household problem", "CLOM", m.hh.CLOM, m.shape);
    } else {
      // The next state runs fastest in Q: with nz = 2, flat entry 5 is izp 5 % 2 + 1 = 2 of state
      // 5 / 2 = 2.
      const int i = first_non_finite(m.state_prices.Q);
      if (i >= 0) {
        const int nz = m.shape.nz;
        fault("the new prices", "Q", m.state_prices.Q.flat(i),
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
  // Own capital runs fastest in these arrays: with nk = 50, flat entry 120 is ik 21 of state index
  // 2.
  void node_entry(const char* loop, const char* name, const NodeArr& a, const Shape& shape) {
    const int i = first_non_finite(a);
    if (i >= 0) {
      const int nk = shape.nk;
      fault(
          loop, name, a.flat(i),
          "own capital ik " + std::to_string(i % nk + 1) + ", state " + state_name(shape, i / nk));
    }
  }
  // The exception carries the parts of the message as well, so a caller can use them without
  // parsing the text.
  [[noreturn]] void fault(const char* loop, const char* name, double v,
                          const std::string& at) const {
    std::ostringstream out;
    out << "the solution is not finite: " << loop << " gave " << name << " = " << v << " at " << at
        << " in outer iteration " << finished_iterations + 1;
    throw NotFiniteError(out.str(), loop, name, at, finished_iterations + 1);
  }
  // Counted at the prices, the last check of an iteration: a retried price
  // step checks its tightness again.
  int finished_iterations = 0;
};

// The files by which an earlier run into the folder says it completed,
// removed before anything is written: a run that dies before its end leaves no
// run.toml, and no accuracy.toml or solution.nc of another run. A
// solution.nc that is the start file stays until this run's replaces it.
// The temporary files of a run killed while writing one of them go too.
void remove_earlier_run(const OutputSink& out, const std::string& start_file) {
  for (const char* name : {"calibration.toml", "run.toml", "accuracy.toml", "solution.nc"}) {
    remove_stale_temporaries(out, name);
  }
  remove_output_file(out, "run.toml");
  remove_output_file(out, "accuracy.toml");
  // With an error code the comparison returns false instead of throwing, for instance when no
  // solution.nc exists yet, and the removal goes ahead. It compares the files and not their names,
  // so a start folder reached by another path or a link is still recognised.
  std::error_code ec;
  const std::string solution = out.path("solution.nc");
  if (start_file.empty() || !std::filesystem::equivalent(start_file, solution, ec)) {
    remove_output_file(out, "solution.nc");
  }
}

}  // namespace

// Only joins the names; whether the file exists shows when its header is read.
std::string start_file_of(const std::string& start_folder) {
  return (std::filesystem::path(start_folder) / "solution.nc").string();
}

// Equal grid sizes need no interpolation, so the minimum of two points applies only when a size
// differs.
SolutionHeader usable_start_header(const std::string& file, const Calibration& cal) {
  SolutionHeader h = read_solution_header(file);
  const bool same = h.nk == cal.nk && h.nu == cal.nu && h.nz == cal.nz;
  if (!same && (h.nk < 2 || h.nu < 2 || h.nz < 2)) {
    throw SolutionFileError(file + ": its grids are nk " + std::to_string(h.nk) + ", nu " +
                                std::to_string(h.nu) + ", nz " + std::to_string(h.nz) +
                                ", too few points to interpolate from",
                            false);
  }
  return h;
}

// The path is copied into the callback but interpolated is kept as a pointer, so its target must
// live until the solve has called it.
StartValues start_from_file(const std::string& path, bool* interpolated) {
  return [path, interpolated](ModelState& m) {
    const bool moved = start_from_solution(path, m);
    if (interpolated != nullptr) *interpolated = moved;
  };
}

RunOutcome solve_run(OutputSink& out, const Calibration& cal, const RunRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string start_file = request.start.empty() ? "" : start_file_of(request.start);
  remove_earlier_run(out, start_file);
  RunOutcome outcome;
  // One text serves calibration.toml, the solution file and the hash in run.toml, so the three
  // agree.
  outcome.calibration_text = calibration_toml(cal, false);
  write_text_file(out, "calibration.toml", outcome.calibration_text);
  FiniteCheck check;
  bool interpolated = false;
  outcome.summary = solve_calibration(
      out, cal, [&check](const char* block, const ModelState& m) { check(block, m); },
      start_file.empty() ? StartValues{} : start_from_file(start_file, &interpolated));
  const SolveSummary& s = outcome.summary;
  SolutionFacts solution;
  solution.calibration = outcome.calibration_text;
  solution.program = request.program;
  solution.version = request.version;
  solution.revision = request.revision;
  solution.errQ = s.outer.change;
  solution.iterations = s.outer.iterations;
  // This is the outer loop's result alone; outcome.converged below is stricter, as one capped
  // tightness or household solve makes it false.
  solution.converged = s.outer.converged;
  write_solution_file(out.path("solution.nc"), *s.model, solution);
  const AccuracyReport accuracy =
      measure_accuracy(*s.model, wage_rule(cal.wage), s.outer.change, request.threads);
  write_text_file(out, "accuracy.toml", accuracy_toml(accuracy));
  RunFacts facts;
  facts.version = request.version;
  facts.revision = request.revision;
  facts.program_path = request.binary.path;
  facts.program_sha256 = request.binary.sha256;
  facts.calibration_sha256 = sha256_hex(outcome.calibration_text);
  facts.kernel = kernel_name(search_kernel());
  facts.threads = request.threads;
  // Taken here, the time covers the clean-up, the solve, solution.nc and the accuracy measures,
  // but not the writing of run.toml.
  facts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  facts.start = request.start;
  facts.start_change = request.start_header.facts.errQ;
  facts.start_nk = request.start_header.nk;
  facts.start_nu = request.start_header.nu;
  facts.start_nz = request.start_header.nz;
  facts.start_interpolated = interpolated;
  // Has to stay the last file written, since its presence says that the run completed.
  write_text_file(out, "run.toml", run_toml(cal, s, facts));
  outcome.converged = capped_loops(s).empty();
  return outcome;
}

}  // namespace lsm
