#pragma once
// Piecewise-linear transfer of a table from one tensor grid to another of
// other sizes, one axis at a time. A point of the new grid is taken either at
// its place between its grid's ends, on the old grid at the same place (grids
// with the same ends meet point for point, and grids around other centres,
// another calibration's, map end to end), or at its own value, held at the
// old grid's nearest end beyond it. Nothing is extrapolated and nothing is
// reported.
#include <array>
#include <vector>

namespace lsm {

// Where each point of a new grid falls on an old one: the old interval
// (0-based, 0 .. n_from - 2) and the weight of its upper end (0 .. 1).
struct AxisMap {
  int n_from = 0;
  std::vector<int> cell;
  std::vector<double> weight;
};

// How a new grid's points are placed on the old grid.
enum class Placement { between_ends, by_value };

// The map from the ascending grid from (n_from points, at least 2) to the
// ascending grid to (n_to points).
AxisMap axis_map(const double* from, int n_from, const double* to, int n_to,
                 Placement placement = Placement::between_ends);

// A table of up to four axes, first axis fastest (the model's layout).
struct Table4 {
  std::array<int, 4> n{1, 1, 1, 1};
  std::vector<double> values;
};

// The table with its axis interpolated along map (table.n[axis] must be
// map.n_from); the other axes unchanged.
Table4 regrid_axis(const Table4& table, int axis, const AxisMap& map);

}  // namespace lsm
