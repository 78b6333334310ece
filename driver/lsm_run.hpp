#pragma once
// The run of `lsm solve` once its calibration is resolved and its folder
// locked: calibration.toml, the model's files, solution.nc, accuracy.toml and
// run.toml, in that order; shared by the program and the Python module, so
// that both write the same files.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "driver/digest.hpp"
#include "driver/driver.hpp"
#include "model/output/channels.hpp"
#include "model/output/solution_file.hpp"
#include "model/state/calibration.hpp"

namespace lsm {

// The solution stopped being finite: which block, which array, where, in
// which outer iteration; what() says all of it in one line.
class NotFiniteError : public std::runtime_error {
 public:
  NotFiniteError(const std::string& what, std::string block_name, std::string array_name,
                 std::string state_name, int outer_iteration)
      : std::runtime_error(what),
        block(std::move(block_name)),
        array(std::move(array_name)),
        state(std::move(state_name)),
        iteration(outer_iteration) {}
  std::string block, array, state;
  int iteration;
};

// What a run records of who made it and how it started.
struct RunRequest {
  std::string program = "lsm";
  std::string version, revision;
  ProgramIdentity binary;  // the program's path and its SHA-256
  int threads = 0;         // the solve's threads, as run.toml records them
  // The folder of the solution.nc to start from, as given (empty: the
  // built-in starting values), and that file's header (its run's errQ and
  // grid sizes).
  std::string start;
  SolutionHeader start_header;
};

struct RunOutcome {
  SolveSummary summary;  // the model among it
  std::string calibration_text;
  bool converged = false;  // no loop stopped at its cap
};

// The solution.nc of a start folder.
std::string start_file_of(const std::string& start_folder);

// The header of the solution file of a start, checked before anything is
// written: one holding every array a start reads and the grids they lie on,
// of at least two points each where it is to be interpolated onto cal's
// grids. Throws SolutionFileError with the reason.
SolutionHeader usable_start_header(const std::string& file, const Calibration& cal);

// Starting values from the solution file at path (checked beforehand with
// usable_start_header), interpolated onto the model's grids when its grid
// sizes are others; interpolated, if given, says whether they were.
StartValues start_from_file(const std::string& path, bool* interpolated = nullptr);

// Removes the files by which an earlier run into the folder says it
// completed (run.toml, accuracy.toml, solution.nc unless it is the start's
// own), then solves cal into out and writes every file of the run. Throws
// FileError, SolutionFileError (of the start), NotFiniteError, and
// engine::SolveCancelled where the solve's team carries a cancel flag.
RunOutcome solve_run(OutputSink& out, const Calibration& cal, const RunRequest& request);

}  // namespace lsm
