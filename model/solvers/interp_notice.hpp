#pragma once
// The blocks' interpolation with the notices of the reference algorithm: an
// argument out of range (see model/numerics/interp.hpp) is reported on the
// console of the team the calling thread works for (engine::current()), at
// most once per call, and the one-dimensional notice is followed by a pause
// for the operator. A team given no console reports nothing.
#include "model/numerics/interp.hpp"

namespace lsm {

// "out of bound in lininterp1", then the pause.
void notice_out_of_bound();
// "the <dim-th> argment is out of range in lininterp<rank>".
void notice_out_of_range(int dim, int rank);

inline double lininterp1(double x, GridView grid, GridView values) {
  const Interpolated r = interp1(x, grid, values);
  if (r.out_dim != 0) [[unlikely]]
    notice_out_of_bound();
  return r.value;
}

// Blends a table at a located point (see locate2).
inline double blend2(const Point2& p, const TableView<2>& table) {
  if (p.out_dim != 0) [[unlikely]]
    notice_out_of_range(p.out_dim, 2);
  return blend(p, table);
}

inline double lininterp3(double x1, double x2, double x3, GridView grid1, GridView grid2,
                         GridView grid3, const TableView<3>& table) {
  const Interpolated r = interpn<3>({x1, x2, x3}, {grid1, grid2, grid3}, table);
  if (r.out_dim != 0) [[unlikely]]
    notice_out_of_range(r.out_dim, 3);
  return r.value;
}

}  // namespace lsm
