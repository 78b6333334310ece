#include <cmath>

#include "model/numerics/maxchange.hpp"
#include "model/numerics/views.hpp"
#include "model/output/channels.hpp"
#include "model/output/console.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/parallel.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

// The new tightness of one aggregate state from the previous sweep's teta.
double newtightness(const ModelState& m, int iz, int iK, int iu) {
  const Point2 p = locatestate(m, m.KLOM(iz, iK, iu), m.uratep(iz, iK, iu));
  double S = 0.0;
  if (m.variant == Variant::rigid) {
    for (int izp = 1; izp <= nz; ++izp) {
      const double thetap = blend2(p, section(m.teta, izp));
      const double yp = blend2(p, section(m.Yv, izp));
      const double wp = blend2(p, section(m.wage, izp));
      const double qp = fillrate(thetap);
      const double term = (yp - wp) + (survival * m.kappa) / qp;
      S += term * m.Q(izp, iz, iK, iu);
    }
    return std::pow((S * amatch) / m.kappa, invfillexp);
  }
  for (int izp = 1; izp <= nz; ++izp) {
    const double thetap = blend2(p, section(m.teta, izp));
    const double yp = blend2(p, section(m.Yv, izp));
    const double fp = bargainedfindrate(thetap);
    const double qp = bargainedfillrate(thetap);
    const double term = (yp - m.bval) + ((survival - fp) * m.kappa) / qp;
    S += term * m.Q(izp, iz, iK, iu);
  }
  return std::pow((S * bargfillweight) / m.kappa, invfillexp);
}

void tightnesscompute(const SweepTask& task, int iz, int iK, int iu, StateResult& r) {
  r.scalar = newtightness(*task.m, iz, iK, iu);
}

void tightnesscommit(const SweepTask& task, int iz, int iK, int iu, StateResult& r) {
  task.m->tetanew(iz, iK, iu) = r.scalar;
}

}  // namespace

void tetaloop(ModelState& m) {
  int n = 1;
  for (;;) {
    // One sweep over the aggregate states; console notices come in the
    // order of a serial sweep.
    // A state's tightness is light work: states go out eight at a time.
    runsweep({tightnesscompute, tightnesscommit, &m, nullptr, nullptr, nullptr, 8});
    m.errteta = maxchange(m.tetanew.data(), m.teta.data(), StateArr::size);
    m.teta = m.tetanew;
    if (tightnessconverged(m.errteta)) {
      consoleline("Teta loop is done at iteration ", static_cast<long>(n));
      consoleline(" ");
      break;
    }
    if (n % progressperiod == 0) {
      consoleline("---------SolveValueFunction iteration------ ", static_cast<long>(n));
      consoleline("errteta = ", m.errteta);
      consoleline(" ");
    }
    ++n;
    if (n > maxiterteta) {
      n = maxiterteta;
      break;
    }
  }
  m.lastsweepsteta = n;

  openchannel(1, "teta.txt");
  for (int s = 0; s < StateArr::size; ++s) writevalue(1, m.teta.flat(s));
}

}  // namespace lsm
