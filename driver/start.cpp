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
  explicit GivenSolution(const Shape& s)
      : grids(s), prod(s), tightness(s), state_prices(s), household(s) {}
  Grids grids;
  Productivity prod;
  Tightness tightness;
  StatePrices state_prices;
  HouseholdSolution household;
};

}  // namespace

bool start_from_solution(const std::string& path, ModelState& m) {
  const SolutionHeader h = read_solution_header(path);
  std::vector<double> kgrid_from;
  const bool same = h.nk == m.shape.nk && h.nu == m.shape.nu && h.nz == m.shape.nz;
  if (same) {
    read_solution_start(path, m.tightness, m.state_prices, m.hh, kgrid_from);
  } else {
    const auto given = std::make_unique<GivenSolution>(make_shape(h.nk, h.nu, h.nz));
    read_solution_arrays(path, given->grids, given->prod, given->tightness, given->state_prices,
                         given->household);
    interpolate_start(given->grids, given->prod, given->tightness, given->state_prices,
                      given->household, m.c, m.grids, m.prod, m.tightness, m.state_prices, m.hh);
    const KArr& k = given->grids.kgrid;
    kgrid_from.assign(k.data(), k.data() + k.size());
  }
  // A solution of another calibration lies on another capital grid: its
  // capital values move with the grid. The flows follow the tightness, as at
  // the end of the earlier solve; the wage and the dividends are this
  // calibration's own.
  carry_capital(kgrid_from, m.grids.kgrid, m.hh.Kdec, m.hh.KLOM);
  refresh_flows(m.c, m.grids, m.tightness, m.flows);
  return !same;
}

}  // namespace lsm
