#pragma once
// Views of ModelState arrays for the interpolation routines: whole grids, and
// the (aggregate capital, unemployment) sections of the larger arrays.
#include "model/numerics/interp.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

inline GridView grid_view(const Array<double, 1>& g) { return {g.data(), g.size(), 1}; }

// X(iz, 1..nK, 1..nu) of a per-state array.
inline TableView<2> section(const StateArr& X, int iz) {
  return {&X(iz, 1, 1), {X.extent(1), X.extent(2)}, {X.stride(1), X.stride(2)}};
}

// X(ik, iz, 1..nK, 1..nu) of a household array.
inline TableView<2> section(const NodeArr& X, int ik, int iz) {
  return {&X(ik, iz, 1, 1), {X.extent(2), X.extent(3)}, {X.stride(2), X.stride(3)}};
}

// Q(izp, iz, 1..nK, 1..nu) of the price array.
inline TableView<2> section(const PriceArr& X, int izp, int iz) {
  return {&X(izp, iz, 1, 1), {X.extent(2), X.extent(3)}, {X.stride(2), X.stride(3)}};
}

// The point (aggregate capital, unemployment rate) on kgrid x urategrid.
inline Point2 locate_state(const Grids& g, double K, double u) {
  return locate2(K, u, grid_view(g.kgrid), grid_view(g.urategrid));
}

}  // namespace lsm
