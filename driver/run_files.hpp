#pragma once
// The TOML files that lsm writes beside the model's files: run.toml (what
// the run did) and accuracy.toml (how accurate its solution is).
#include <string>

#include "driver/driver.hpp"
#include "model/solvers/accuracy.hpp"

namespace lsm {

struct RunFacts {
  // revision: `git describe --always --dirty` of the build.
  std::string version, revision, kernel;
  // The program that made the run (its absolute path and the SHA-256 of its
  // binary), and the SHA-256 of the calibration.toml this run wrote.
  std::string program_path, program_sha256, calibration_sha256;
  int threads = 0;
  double seconds = 0.0;
  // The folder of the solution.nc the solve started from, as given (empty:
  // the built-in starting values), and that run's errQ.
  std::string start;
  double start_change = 0.0;
  // The start's grid sizes, and whether its arrays were interpolated onto
  // this run's grids (the sizes differ).
  int start_nk = 0, start_nu = 0, start_nz = 0;
  bool start_interpolated = false;
};

std::string run_toml(const Calibration& cal, const SolveSummary& s, const RunFacts& facts);

// The accuracy measures of a solved model: Euler errors on a fine grid
// (`between` points inside each capital interval) and along the simulated
// months, den Haan's statistics over the given seeds, and the residuals.
struct AccuracyReport {
  int between = 0;
  EulerGrid grid;
  EulerSummary path;
  DenHaan den_haan;
  FreeEntry free_entry;
  double errQ = 0.0;
  // log10 |EE| across own capital at the steady-state aggregate point, one
  // line per productivity state.
  std::vector<double> line_k;
  std::vector<std::vector<double>> lines;
};

AccuracyReport measure_accuracy(const ModelState& m, const WageRule& rule, double errQ,
                                int threads = 1);
std::string accuracy_toml(const AccuracyReport& a);

}  // namespace lsm
