/*
 * Turns the text files of a run folder into numbers and interpolates in the tables made from them.
 * A file passes through read_file and crlf_lines, then values or matrix_file parses it;
 * state_table and grids_of build on values. A read or parse fault is recorded as a test failure
 * and the reader still returns, so callers check sizes before they index.
 */
#include "runfiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace runs {

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

std::string run_dir(const Program& p) { return std::string(SOLVER_RUNS_DIR) + "/" + p.name; }

std::string read_file(const std::string& path) {
  // Binary mode keeps the CR LF pairs as they are on disk, for crlf_lines to judge.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_output(const Program& p, const std::string& name) {
  return read_file(run_dir(p) + "/Output/" + name);
}

std::vector<std::string> crlf_lines(const std::string& text, bool* clean) {
  std::vector<std::string> out;
  bool ok = true;
  std::size_t start = 0;
  // Text ending in CR LF leaves start at the size, so no empty last line is added; empty text
  // gives no lines and counts as clean.
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ok = false;  // last line without CR LF
      out.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, end - start);
    // The search stops only at a full pair, so "1\n2\r\n" gives the single line "1\n2", caught
    // here.
    if (line.find_first_of("\r\n") != std::string::npos) ok = false;
    out.push_back(std::move(line));
    start = end + 2;
  }
  if (clean != nullptr) *clean = ok;
  return out;
}

const std::vector<double>& values(const Program& p, const std::string& name) {
  static std::map<std::string, std::vector<double>> cache;
  const std::string key = std::string(p.name) + "/" + name;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::vector<double> v;
  for (const std::string& line : crlf_lines(read_output(p, name))) {
    char* end = nullptr;
    const double x = std::strtod(line.c_str(), &end);
    if (end == line.c_str() || *end != '\0') {
      ADD_FAILURE() << key << ": not a number: \"" << line << "\"";
    }
    // Pushed even after a failure, so that index n stays line n + 1.
    v.push_back(x);
  }
  // Map nodes do not move, so references handed out earlier survive later insertions.
  return cache.emplace(key, std::move(v)).first->second;
}

StateTable state_table(const Program& p, const std::string& name) {
  const std::vector<double>& all = values(p, name);
  StateTable t;
  if (all.size() < 385) {
    ADD_FAILURE() << name << " has " << all.size() << " values";
    // NaN filler keeps every table index in range.
    t.v.assign(385, std::nan(""));
    return t;
  }
  t.v.assign(all.end() - 385, all.end());
  return t;
}

std::vector<std::vector<double>> matrix_file(const Program& p, const std::string& name) {
  std::vector<std::vector<double>> m;
  for (const std::string& line : crlf_lines(read_output(p, name))) {
    std::vector<double> row;
    // Fields are cut by width, not by blanks: seven take 84 characters, and a tail shorter than 12
    // is dropped.
    for (std::size_t j = 0; j + 12 <= line.size(); j += 12) {
      row.push_back(std::strtod(line.substr(j, 12).c_str(), nullptr));
    }
    m.push_back(std::move(row));
  }
  return m;
}

namespace {

// Cell c (0-based, c .. c + 1) of x on g: g(c) <= x < g(c + 1), the last
// cell for the last point, the end cells outside the grid.
std::size_t cell_of(const std::vector<double>& g, double x) {
  // Stops at size - 2 at the latest, so c + 1 is a valid index on grids of two or more points.
  std::size_t c = 0;
  while (c + 2 < g.size() && x >= g[c + 1]) ++c;
  return c;
}

}  // namespace

double Bilinear::at(const StateTable& t, int izp, double K, double u) const {
  const std::size_t i = cell_of(kgrid, K);
  const std::size_t j = cell_of(ugrid, u);
  // On the grid 1, 2, 4, K = 3 gives 0.5 and K = 4 gives 1 in the same cell; points outside
  // extrapolate.
  const double w1 = (K - kgrid[i]) / (kgrid[i + 1] - kgrid[i]);
  const double w2 = (u - ugrid[j]) / (ugrid[j + 1] - ugrid[j]);
  auto T = [&](std::size_t a, std::size_t b) {
    return t(izp, static_cast<int>(a) + 1, static_cast<int>(b) + 1);
  };
  return (1 - w1) * (1 - w2) * T(i, j) + w1 * (1 - w2) * T(i + 1, j) + (1 - w1) * w2 * T(i, j + 1) +
         w1 * w2 * T(i + 1, j + 1);
}

void Bilinear::slopes(const StateTable& t, int izp, double K, double u, double* sK,
                      double* su) const {
  const std::size_t i = cell_of(kgrid, K);
  const std::size_t j = cell_of(ugrid, u);
  auto T = [&](std::size_t a, std::size_t b) {
    return t(izp, static_cast<int>(a) + 1, static_cast<int>(b) + 1);
  };
  // Within a cell the slope along one grid lies between those on its two opposite edges, so the
  // larger edge slope bounds it.
  const double hK = kgrid[i + 1] - kgrid[i];
  const double hu = ugrid[j + 1] - ugrid[j];
  *sK = std::max(std::fabs(T(i + 1, j) - T(i, j)), std::fabs(T(i + 1, j + 1) - T(i, j + 1))) / hK;
  *su = std::max(std::fabs(T(i, j + 1) - T(i, j)), std::fabs(T(i + 1, j + 1) - T(i + 1, j))) / hu;
}

Bilinear grids_of(const Program& p) { return {values(p, "kgrid.txt"), values(p, "urategrid.txt")}; }

}  // namespace runs
