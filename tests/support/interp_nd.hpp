#pragma once
// The interpolation in two, four and five dimensions with the blocks'
// notices (see model/solvers/interp_notice.hpp), for the tests of the
// numerics: the model interpolates in one, two (at a located point) and
// three dimensions only.
#include "model/numerics/interp.hpp"
#include "model/solvers/interp_notice.hpp"

namespace lsm {

inline double lininterp2(double x1, double x2, GridView grid1, GridView grid2,
                         const TableView<2>& table) {
  return blend2(locate2(x1, x2, grid1, grid2), table);
}

inline double lininterp4(double x1, double x2, double x3, double x4, GridView grid1, GridView grid2,
                         GridView grid3, GridView grid4, const TableView<4>& table) {
  const Interpolated r = interpn<4>({x1, x2, x3, x4}, {grid1, grid2, grid3, grid4}, table);
  if (r.out_dim != 0) notice_out_of_range(r.out_dim, 4);
  return r.value;
}

inline double lininterp5(double x1, double x2, double x3, double x4, double x5, GridView grid1,
                         GridView grid2, GridView grid3, GridView grid4, GridView grid5,
                         const TableView<5>& table) {
  const Interpolated r =
      interpn<5>({x1, x2, x3, x4, x5}, {grid1, grid2, grid3, grid4, grid5}, table);
  if (r.out_dim != 0) notice_out_of_range(r.out_dim, 5);
  return r.value;
}

}  // namespace lsm
