#include "driver/driver.hpp"
#include "driver/progress.hpp"
#include "model/numerics/maxchange.hpp"
#include "model/numerics/views.hpp"
#include "model/output/format.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

void initialprices(ModelState& m) {
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz)
        for (int izp = 1; izp <= nz; ++izp) m.Q(izp, iz, iK, iu) = beta * m.trZ(iz, izp);
}

// Bargained wage from the tightness just solved (solver_b only).
void bargainwage(ModelState& m) {
  for (int s = 0; s < StateArr::size; ++s) {
    m.wage.flat(s) = m.bval + etass * ((m.Yv.flat(s) - m.bval) + m.kappa * m.teta.flat(s));
  }
}

void dividends(ModelState& m) {
  for (int iu = 1; iu <= nu; ++iu) {
    const double u = m.urategrid(iu);
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz)
        m.div(iz, iK, iu) =
            (1.0 - u) * (m.Yv(iz, iK, iu) - m.wage(iz, iK, iu)) - m.teta(iz, iK, iu) * m.kappa * u;
  }
}

void newprices(ModelState& m) {
  for (int iu = 1; iu <= nu; ++iu)
    for (int iK = 1; iK <= nK; ++iK)
      for (int iz = 1; iz <= nz; ++iz) {
        const Point2 p = locatestate(m, m.KLOM(iz, iK, iu), m.uratep(iz, iK, iu));
        for (int izp = 1; izp <= nz; ++izp) {
          const double Cnext = blend2(p, section(m.CLOM, izp));
          m.Qnew(izp, iz, iK, iu) = m.trZ(iz, izp) * beta * m.CLOM(iz, iK, iu) / Cnext;
        }
      }
}

void logiteration(RunLog& log, int iter, double errQ) {
  std::string line = "Errors in Iteration ";
  appendint(line, iter, 3);
  log.writeline("");
  log.writeline("");
  log.writeline(line);
  log.writeline("");
  line = "errQ = ";
  appendfixed(line, errQ, 10, 6);
  log.writeline(line);
}

}  // namespace

void outerloop(ModelState& m, RunLog& log) {
  initialprices(m);
  m.iterQ = 1;
  ProgressClock clock;
  for (;;) {
    tetaloop(m);
    if (m.variant == Variant::bargained) bargainwage(m);
    dividends(m);
    solvehousehold(m);
    newprices(m);
    m.errQ = maxchange(m.Q.data(), m.Qnew.data(), PriceArr::size);
    m.Q = m.Qnew;
    refreshflows(m);
    logiteration(log, m.iterQ, m.errQ);
    reportiteration(m, clock);
    if (pricesconverged(m.errQ)) break;
    ++m.iterQ;
    if (m.iterQ > maxiterQ) {
      m.iterQ = maxiterQ;
      break;
    }
  }
  reportend(m, clock);
}

}  // namespace lsm
