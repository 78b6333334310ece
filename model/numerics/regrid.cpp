/*
 * Moves a table to another grid in two stages: axis_map finds an old interval and weight for each
 * new point, and regrid_axis blends the table's slices with them along one axis. A map depends on
 * the grids alone, so it can serve several tables. Several axes are changed by feeding each result
 * into the next call.
 */
#include "model/numerics/regrid.hpp"

#include <algorithm>
#include <cstddef>

namespace lsm {

AxisMap axis_map(const double* from, int n_from, const double* to, int n_to, Placement placement) {
  AxisMap map;
  map.n_from = n_from;
  map.cell.resize(static_cast<std::size_t>(n_to));
  map.weight.resize(static_cast<std::size_t>(n_to));
  const double a0 = from[0];
  const double a1 = from[n_from - 1];
  const double b0 = to[0];
  const double b1 = to[n_to - 1];
  for (int j = 0; j < n_to; ++j) {
    double x = a0;
    if (placement == Placement::by_value) {
      x = std::clamp(to[j], a0, a1);
    } else if (j == n_to - 1) {
      // The ends map onto the ends exactly; between them the same place.
      x = a1;
    } else if (j > 0) {
      // With an old grid from 0 to 10 and a new one from 2 to 6, to[j] = 3 lies a quarter of the
      // way, so x = 2.5.
      x = a0 + (to[j] - b0) / (b1 - b0) * (a1 - a0);
    }
    // The interval [from[i], from[i + 1]] that holds x, the last one for
    // the top end.
    const double* upper = std::upper_bound(from, from + n_from, x);
    const int i = std::clamp(static_cast<int>(upper - from) - 1, 0, n_from - 2);
    const double w = (x - from[i]) / (from[i + 1] - from[i]);
    map.cell[static_cast<std::size_t>(j)] = i;
    // Rounding in x can push w slightly past 0 or 1, which would extrapolate.
    map.weight[static_cast<std::size_t>(j)] = std::clamp(w, 0.0, 1.0);
  }
  return map;
}

Table4 regrid_axis(const Table4& table, int axis, const AxisMap& map) {
  Table4 out;
  out.n = table.n;
  const int n_to = static_cast<int>(map.cell.size());
  out.n[axis] = n_to;
  // Strides: the axes before this one (inner) and after it (outer).
  int inner = 1;
  for (int d = 0; d < axis; ++d) inner *= table.n[d];
  int outer = 1;
  for (int d = axis + 1; d < 4; ++d) outer *= table.n[d];
  const int n_from = table.n[axis];
  out.values.assign(static_cast<std::size_t>(inner) * n_to * outer, 0.0);
  for (int o = 0; o < outer; ++o) {
    for (int j = 0; j < n_to; ++j) {
      const int i = map.cell[static_cast<std::size_t>(j)];
      const double w = map.weight[static_cast<std::size_t>(j)];
      // Entries adjacent along the axis are inner values apart, so lo and hi are whole runs
      // blended with one weight.
      const double* lo = &table.values[(static_cast<std::size_t>(o) * n_from + i) * inner];
      const double* hi = lo + inner;
      double* dst = &out.values[(static_cast<std::size_t>(o) * n_to + j) * inner];
      for (int k = 0; k < inner; ++k) dst[k] = (1.0 - w) * lo[k] + w * hi[k];
    }
  }
  return out;
}

}  // namespace lsm
