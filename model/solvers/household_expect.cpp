// The expected continuation values of one aggregate state: last sweep's value
// interpolated at next period's aggregate capital and unemployment rate, then
// the expectation over next productivity.
#include "model/solvers/household_expect.hpp"

#include <cstddef>
#include <vector>

#include "model/numerics/views.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/interp_notice.hpp"
#include "model/solvers/team.hpp"
#include "model/state/params.hpp"

namespace lsm {

void expectnext(const HouseholdInputs& in, const StateArr& KLOM, const NodeArr& Val, int iz, int iK,
                int iu, double* EVnext) {
  const Productivity& prod = *in.prod;
  const int nk = in.g->shape.nk;
  const int nz = in.g->shape.nz;
  const Point2 p = locate_state(*in.g, shared_load(KLOM(iz, iK, iu)), in.flows->uratep(iz, iK, iu));
  // The four corners of the cell, every node and productivity: read in
  // place, or, where copies of a state's work may race (a late copy may read
  // Val while the next sweep's commits write it), gathered first. Corner
  // (dK, du) holds Val(ik, izp, c1 + dK, c2 + du) at ik - 1 + sz * (izp - 1)
  // from first + dK * sK + du * su.
  const double* first = &Val(1, 1, p.c1, p.c2);
  int sz = Val.stride(1);
  int sK = Val.stride(2);
  int su = Val.stride(3);
  if (copies_may_race()) {
    const int block = nk * nz;
    thread_local std::vector<double> corners;
    corners.resize(4 * static_cast<std::size_t>(block));
    for (int du = 0; du < 2; ++du) {
      for (int dK = 0; dK < 2; ++dK) {
        const double* from = first + dK * sK + du * su;
        double* to = corners.data() + dK * block + du * 2 * block;
        for (int izp = 0; izp < nz; ++izp) {
          for (int ik = 0; ik < nk; ++ik) to[ik + nk * izp] = shared_load(from[ik + sz * izp]);
        }
      }
    }
    first = corners.data();
    sz = nk;
    sK = block;
    su = 2 * block;
  }
  const SearchKernel kernel = search_kernel();
  if (kernel != SearchKernel::portable && p.out_dim == 0) {
    double trz[max_nz];
    for (int izp = 1; izp <= nz; ++izp) trz[izp - 1] = prod.trZ(iz, izp);
    if (kernel == SearchKernel::wide) {
      household::expect_wide(first, nk, sz, sK, su, trz, nz, p.w1, p.w2, EVnext);
    } else {
      household::expect_avx2(first, nk, sz, sK, su, trz, nz, p.w1, p.w2, EVnext);
    }
    return;
  }
  // The same point on the cell.
  const Point2 cell{1, 1, p.w1, p.w2, p.out_dim};
  double Vnext[max_nk * max_nz];
  for (int izp = 1; izp <= nz; ++izp) {
    for (int ik = 1; ik <= nk; ++ik) {
      const TableView<2> t{first + (ik - 1) + sz * (izp - 1), {2, 2}, {sK, su}};
      Vnext[(ik - 1) + nk * (izp - 1)] = blend2(cell, t);
    }
  }
  for (int ik = 1; ik <= nk; ++ik) {
    double ev = 0.0;
    for (int izp = 1; izp <= nz; ++izp) ev += prod.trZ(iz, izp) * Vnext[(ik - 1) + nk * (izp - 1)];
    EVnext[ik - 1] = ev;
  }
}

}  // namespace lsm
