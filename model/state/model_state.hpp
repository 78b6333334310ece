#pragma once
// The one record of all model data. Every field is zero before set-up.
#include <cstdint>
#include <memory>

#include "model/state/array.hpp"
#include "model/state/params.hpp"

namespace lsm {

// The two programs differ only in the wage rule; this is the one switch the
// differing steps read.
enum class Variant : int {
  rigid = 0,     // solver_a: wage fixed at set-up, min(wss, Yv)
  bargained = 1  // solver_b: wage bargained after every tightness solve
};

using ZArr = Array<double, nz>;
using KArr = Array<double, nk>;
using UArr = Array<double, nu>;
using ZZArr = Array<double, nz, nz>;
using PathArr = Array<double, nT>;
using StateArr = Array<double, nz, nK, nu>;      // (iz, iK, iu)
using PriceArr = Array<double, nz, nz, nK, nu>;  // (izp, iz, iK, iu)
using NodeArr = Array<double, nk, nz, nK, nu>;   // (ik, iz, iK, iu)

struct ModelState {
  Variant variant;

  // Steady state.
  double lambdafss, lambdawss, uratess, iratess, kss, yss, bval, kappa, wss, dss;

  // Grids.
  KArr kgrid;
  UArr urategrid;
  ZArr lzgrid, zgrid;
  double lzmin, lzmax;

  // Productivity chain and path.
  ZZArr trZ, CtrZ;
  PathArr Zdata;
  Array<std::int32_t, nT> iZdata;

  // Per-state prices and labour market.
  StateArr irate, Yv, wage, teta, div, vac, lambdaw, lambdaf, uratep, KLOM, CLOM;

  // Household solution.
  NodeArr Val, Kdec, Cdec;

  // State prices.
  PriceArr Q;

  // Error measures and counters.
  double errQ, errteta, errV, errC, errK;
  int iterQ;
  int lastsweepsteta;  // sweeps of the last tightness solve
  int lastsweepsV;     // sweeps of the last household solve

  // Simulated series.
  PathArr Kdata, Udata, Cdata, iratedata, wagedata, tetadata, Ldata, Ydata, proddata, Qdata, vdata,
      ddata;

  // Work arrays of the loops, allocated once with the record.
  PriceArr Qnew;
  StateArr tetanew, KLOMnew, CLOMnew;
  NodeArr Valnew, Kdecnew, Cdecnew;
};

// A zero-initialised record on the heap (it is far too large for a stack).
std::unique_ptr<ModelState> makemodelstate(Variant variant);

}  // namespace lsm
