#include <memory>
#include <vector>

#include "driver/driver.hpp"
#include "model/output/solution_file.hpp"
#include "model/setup/setup.hpp"
#include "model/solvers/flows.hpp"

namespace lsm {

namespace {

// An earlier solution on its own grids.
struct GivenSolution {
  explicit GivenSolution(const Shape& s) : grids(s), prod(s), market(s), household(s) {}
  Grids grids;
  Productivity prod;
  Market market;
  HouseholdSolution household;
};

}  // namespace

bool start_from_solution(const std::string& path, ModelState& m) {
  const SolutionHeader h = read_solution_header(path);
  std::vector<double> kgrid_from;
  const bool same = h.nk == m.shape.nk && h.nu == m.shape.nu && h.nz == m.shape.nz;
  if (same) {
    read_solution_start(path, m, m, kgrid_from);
  } else {
    const auto given = std::make_unique<GivenSolution>(make_shape(h.nk, h.nu, h.nz));
    read_solution_arrays(path, given->grids, given->prod, given->market, given->household);
    interpolate_start(given->grids, given->prod, given->market, given->household, m.c, m, m, m, m);
    const KArr& k = given->grids.kgrid;
    kgrid_from.assign(k.data(), k.data() + k.size());
  }
  // A solution of another calibration lies on another capital grid: its
  // capital values move with the grid. The flows follow the tightness, as at
  // the end of the earlier solve; the wage and the dividends are this
  // calibration's own.
  carry_capital(kgrid_from, m.kgrid, m.Kdec, m.KLOM);
  refresh_flows(m.c, m, m);
  return !same;
}

}  // namespace lsm
