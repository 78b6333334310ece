#pragma once
// Reading the folder of one program run: its Output files, console, standard
// error and exit status, as the run left them. Numbers are parsed from the
// printed text, so every check built on them sees what a user of the files
// sees.
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace runs {

struct Program {
  const char* name;  // "solver_a" or "solver_b"
  bool rigid;        // rigid wage (solver_a) or bargained wage (solver_b)
};

inline constexpr Program solver_a{"solver_a", true};
inline constexpr Program solver_b{"solver_b", false};

// How test names and messages show a program.
void PrintTo(const Program& p, std::ostream* os);

// The run folder of a program, left by the run_<program> test.
std::string run_dir(const Program& p);

// Whole file as bytes; empty with a test failure if it cannot be read.
std::string read_file(const std::string& path);
std::string read_output(const Program& p, const std::string& name);

// Lines of a text whose every line must end with CR LF. A text with a stray
// CR or LF, or whose last line lacks its CR LF, sets `clean` to false.
std::vector<std::string> crlf_lines(const std::string& text, bool* clean = nullptr);

// The values of a one-number-per-line Output file (cached per process).
const std::vector<double>& values(const Program& p, const std::string& name);

// Output files with their last block of 385 per-state values, indexed
// (iz, iK, iu) from 1, first index fastest.
struct StateTable {
  std::vector<double> v;  // 385 values
  double operator()(int iz, int iK, int iu) const {
    return v[static_cast<std::size_t>((iz - 1) + 7 * (iK - 1) + 77 * (iu - 1))];
  }
};
StateTable state_table(const Program& p, const std::string& name);

// Position (0-based) of (ik, iz, iK, iu) in Val/Kdec/Cdec and of
// (izp, iz, iK, iu) in Q.
inline std::size_t node_index(int ik, int iz, int iK, int iu) {
  return static_cast<std::size_t>((ik - 1) + 11 * (iz - 1) + 77 * (iK - 1) + 847 * (iu - 1));
}
inline std::size_t price_index(int izp, int iz, int iK, int iu) {
  return static_cast<std::size_t>((izp - 1) + 7 * (iz - 1) + 49 * (iK - 1) + 539 * (iu - 1));
}

// trZ.txt or CtrZ.txt: 7 rows of seven %12.6f fields; m[i][j] 0-based.
std::vector<std::vector<double>> matrix_file(const Program& p, const std::string& name);

// Bilinear interpolation of table(iK', iu') = t(izp, iK', iu') on kgrid x
// urategrid, written here independently of the library: the cell holding
// the point (the last cell for the last grid point), weights within it.
struct Bilinear {
  std::vector<double> kgrid, ugrid;
  double at(const StateTable& t, int izp, double K, double u) const;
  // Largest |slope| of the table along each grid within the cell of (K, u).
  void slopes(const StateTable& t, int izp, double K, double u, double* sK, double* su) const;
};
Bilinear grids_of(const Program& p);

}  // namespace runs
