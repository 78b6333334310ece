// The expected continuation values of one aggregate state: last sweep's value
// interpolated at next period's aggregate capital and unemployment rate, then
// the expectation over next productivity.
#include "model/solvers/household_expect.hpp"

#include "model/numerics/interp.hpp"
#include "model/numerics/views.hpp"
#include "model/solvers/household.hpp"
#include "model/state/params.hpp"

namespace lsm {

void expectnext(const ModelState& m, int iz, int iK, int iu, double* EVnext) {
  expectnext(m, m.Val, iz, iK, iu, EVnext);
}

void expectnext(const ModelState& m, const NodeArr& Val, int iz, int iK, int iu, double* EVnext) {
  const Point2 p = locatestate(m, m.KLOM(iz, iK, iu), m.uratep(iz, iK, iu));
  if (searchkernel() == SearchKernel::wide && p.outdim == 0) {
    double trz[maxnz];
    for (int izp = 1; izp <= nz; ++izp) trz[izp - 1] = m.trZ(iz, izp);
    household::expectwide(&Val(1, 1, p.c1, p.c2), Val.stride(2), Val.stride(3), trz, p.w1, p.w2,
                          EVnext);
    return;
  }
  double Vnext[maxnk * maxnz];
  for (int izp = 1; izp <= nz; ++izp) {
    for (int ik = 1; ik <= nk; ++ik) {
      Vnext[(ik - 1) + nk * (izp - 1)] = blend2(p, section(Val, ik, izp));
    }
  }
  for (int ik = 1; ik <= nk; ++ik) {
    double ev = 0.0;
    for (int izp = 1; izp <= nz; ++izp) ev += m.trZ(iz, izp) * Vnext[(ik - 1) + nk * (izp - 1)];
    EVnext[ik - 1] = ev;
  }
}

}  // namespace lsm
