#pragma once
// solution.nc: the solved model in one NetCDF-4 file, every array at full
// double precision, with the grids as coordinates and the resolved
// calibration as an attribute; and reading one back as the starting values
// of another solve (of the same grid sizes, or of others through its grids).
// docs/output.md describes the file.
//
// Each array is stored in NetCDF's C order with its dimensions named after
// the model's indices in reverse (Val(ik, iz, iK, iu) is the variable Val of
// dimensions (iu, iK, iz, ik)), so that the file's bytes are the model's
// memory layout, first index fastest.
#include <stdexcept>
#include <string>
#include <vector>

#include "model/state/model_state.hpp"

namespace lsm {

// What the file says about the run besides its arrays.
struct SolutionFacts {
  std::string calibration;  // the resolved calibration, as calibration.toml holds it
  std::string program, version, revision;
  double errQ = 0.0;  // the outer loop's last change of the prices
  int iterations = 0;
  bool converged = false;  // the outer loop's
};

// Writes the file at path (to a temporary name, renamed when complete, so
// that it is whole or absent). Throws FileError naming the file.
void write_solution_file(const std::string& path, const ModelState& m, const SolutionFacts& facts);

// A solution file that cannot be used as a start; io: an error of reading
// a file that opened and looked sound (the others are a missing file or one
// that is not a solution file).
class SolutionFileError : public std::runtime_error {
 public:
  SolutionFileError(const std::string& what, bool io) : std::runtime_error(what), read_error(io) {}
  bool io() const noexcept { return read_error; }

 private:
  bool read_error;
};

// A solution file's grid sizes and its run's facts, read without its arrays.
struct SolutionHeader {
  int nk = 0, nu = 0, nz = 0;
  SolutionFacts facts;
};

// Opens the file and checks that it holds every array a start needs, the
// grids among them, of the type and dimensions of the file's own sizes. Throws SolutionFileError.
SolutionHeader read_solution_header(const std::string& path);

// The starting values of a solve from the file: Val, Kdec, Cdec, KLOM, CLOM,
// teta and Q (the arrays' sizes must be the file's). Throws SolutionFileError.
// kgrid_from: the capital grid the file's arrays belong to.
void read_solution_start(const std::string& path, Tightness& tightness, StatePrices& state_prices,
                         HouseholdSolution& hh, std::vector<double>& kgrid_from);

// The file's start arrays and the grids they lie on, into records in the
// file's own shape (the header's sizes): kgrid, urategrid, lzgrid, zgrid,
// trZ, Val, Kdec, Cdec, KLOM, CLOM, teta and Q. Throws SolutionFileError.
void read_solution_arrays(const std::string& path, Grids& g, Productivity& prod,
                          Tightness& tightness, StatePrices& state_prices, HouseholdSolution& hh);

}  // namespace lsm
