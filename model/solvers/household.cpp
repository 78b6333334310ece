/*
 * Solves the household's saving problem by value iteration, with prices, wages, dividends and
 * unemployment flows held fixed. For each aggregate state a sweep forms the expected next value at
 * the own-capital nodes, then searches for the best next-period capital from each node. The
 * aggregate laws are read off the policy where own and aggregate capital coincide. The changes are
 * measured and the new arrays replace the old ones, which the next sweep reads.
 */
#include "model/solvers/household.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "model/numerics/maxchange.hpp"
#include "model/numerics/views.hpp"
#include "model/output/console.hpp"
#include "model/solvers/parallel.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

namespace {

#ifdef SOLVERS_COUNT_EVALS
// Atomic because bellmanobj is reached from inside parallelstates; relaxed order is enough, as
// only the total matters.
std::atomic<long long> evaluations{0};
inline void countevaluation() { evaluations.fetch_add(1, std::memory_order_relaxed); }
#else
inline void countevaluation() {}
#endif

}  // namespace

// A result of 0 can also mean that counting was not compiled in.
long long objectiveevaluations() {
#ifdef SOLVERS_COUNT_EVALS
  return evaluations.load();
#else
  return 0;
#endif
}

HouseholdNode makenode(const ModelState& m, int ik, int iz, int iK, int iu, const double* EVnext) {
  const double k = m.kgrid(ik);
  const double u = m.urategrid(iu);
  const double w = m.wage(iz, iK, iu);
  const double d = m.div(iz, iK, iu);
  const double R = grossreturn + m.irate(iz, iK, iu);
  HouseholdNode node;
  node.wealth = R * k + (1.0 - u) * w + u * m.bval + d;
  // The search's upper end stays topmargin below the last node. It can exceed wealth, which the
  // consumption floor in bellmanobj absorbs.
  node.top = std::min(m.kgrid(nk) - topmargin,
                      std::max(m.kgrid(1), R * (((u * m.bval + k) + (1.0 - u) * w) + d)));
  node.kgrid = m.kgrid.data();
  node.EVnext = EVnext;
  return node;
}

double bellmanobj(double kp, const HouseholdNode& node) {
  countevaluation();
  kp = std::max(kp, node.kgrid[0]);  // rounding may put a candidate just below the grid
  const double c = node.wealth - kp;
  // With wealth 5 and kp 6, c is -1 and the floor replaces it, so the log stays defined.
  const double utility = std::log(std::max(c, cfloor));
  const double continuation = lininterp1(kp, {node.kgrid, nk, 1}, {node.EVnext, nk, 1});
  // Negated, so goldenmax looks for the smallest value and flips the sign back on return.
  return -(utility + beta * continuation);
}

Choice goldenmax(const HouseholdNode& node) {
  double a = node.kgrid[0];
  double b = node.top;
  const double c = (a + b) * 0.5;
  const double fa = bellmanobj(a, node);
  const double fc = bellmanobj(c, node);
  const double fb = bellmanobj(b, node);
  // A midpoint worse than both ends brackets no optimum, so the better end is taken: fa = 3, fc =
  // 4, fb = 2 gives b with value -2.
  if (fc > std::max(fa, fb)) {
    const double end = fa > fb ? b : a;
    return {end, -bellmanobj(end, node)};
  }
  double x1 = c;
  double f1 = fc;
  double x2 = goldlong * c + goldshort * b;
  double f2 = bellmanobj(x2, node);
  for (;;) {
    // The bracket drops the part beyond the worse point; the surviving point and its value are
    // reused, so each pass costs one evaluation.
    if (f1 > f2) {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = goldshort * b + goldlong * x1;
      f2 = bellmanobj(x2, node);
    } else {  // also when the comparison is undecided (NaN)
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = goldshort * a + goldlong * x2;
      f1 = bellmanobj(x1, node);
    }
    const double width = std::fabs(b - a);
    // A NaN width would never fall below the tolerance: stop there too.
    if (width < goldtol || std::isnan(width)) break;
  }
  return f2 > f1 ? Choice{x1, -f1} : Choice{x2, -f2};
}

void expectnext(const ModelState& m, int iz, int iK, int iu, double* EVnext) {
  // Next period's capital and unemployment do not depend on own capital, so one location serves
  // every ik and izp.
  const Point2 p = locatestate(m, m.KLOM(iz, iK, iu), m.uratep(iz, iK, iu));
  double Vnext[nk * nz];
  for (int izp = 1; izp <= nz; ++izp) {
    for (int ik = 1; ik <= nk; ++ik) {
      Vnext[(ik - 1) + nk * (izp - 1)] = blend2(p, section(m.Val, ik, izp));
    }
  }
  for (int ik = 1; ik <= nk; ++ik) {
    double ev = 0.0;
    for (int izp = 1; izp <= nz; ++izp) ev += m.trZ(iz, izp) * Vnext[(ik - 1) + nk * (izp - 1)];
    EVnext[ik - 1] = ev;
  }
}

void optimizestate(ModelState& m, int iz, int iK, int iu, const double* EVnext) {
  const double K = m.kgrid(iK);
  const double u = m.urategrid(iu);
  const double w = m.wage(iz, iK, iu);
  const double d = m.div(iz, iK, iu);
  const double R = grossreturn + m.irate(iz, iK, iu);
  for (int ik = 1; ik <= nk; ++ik) {
    const Choice ch = goldenmax(makenode(m, ik, iz, iK, iu, EVnext));
    m.Kdecnew(ik, iz, iK, iu) = ch.kp;
    m.Valnew(ik, iz, iK, iu) = ch.value;
    m.Cdecnew(ik, iz, iK, iu) = R * K + (1.0 - u) * w + u * m.bval + d - ch.kp;
  }
}

void solvehousehold(ModelState& m) {
  int iterV = 1;
  for (;;) {
    parallelstates([&](int iz, int iK, int iu) {
      double EVnext[nk];
      expectnext(m, iz, iK, iu, EVnext);
      optimizestate(m, iz, iK, iu, EVnext);
    });
    for (int iu = 1; iu <= nu; ++iu) {
      for (int iK = 1; iK <= nK; ++iK) {
        for (int iz = 1; iz <= nz; ++iz) {
          m.KLOMnew(iz, iK, iu) = m.Kdecnew(iK, iz, iK, iu);
          m.CLOMnew(iz, iK, iu) = m.Cdecnew(iK, iz, iK, iu);
        }
      }
    }
    // Measured before the copies below, after which old and new would be equal and the errors 0.
    m.errV = maxchange(m.Valnew.data(), m.Val.data(), NodeArr::size);
    m.errC = maxchange(m.CLOMnew.data(), m.CLOM.data(), StateArr::size);
    m.errK = maxchange(m.KLOMnew.data(), m.KLOM.data(), StateArr::size);
    m.Val = m.Valnew;
    m.CLOM = m.CLOMnew;
    m.KLOM = m.KLOMnew;
    m.Cdec = m.Cdecnew;
    m.Kdec = m.Kdecnew;
    // A NaN sum fails this test, so the sweeps then run on to maxiterV.
    if (m.errV + m.errC + m.errK < tolV) {
      consoleline("Individual Optimization is done at iteration ", static_cast<long>(iterV));
      consoleline(" ");
      break;
    }
    if (iterV % progressperiod == 0) {
      consoleline("---------SolveValueFunction iteration------ ", static_cast<long>(iterV));
      consoleline("errV = ", m.errV);
      consoleline("errC = ", m.errC);
      consoleline("errK = ", m.errK);
      consoleline(" ");
    }
    ++iterV;
    if (iterV > maxiterV) {
      // iterV has stepped one past the sweeps done. Converging in the very last sweep leaves the
      // same count, so lastsweepsV alone does not tell the two apart.
      iterV = maxiterV;
      break;
    }
  }
  m.lastsweepsV = iterV;
}

}  // namespace lsm
