#pragma once
// The model's data, in records named after the parts of the model. Each block
// takes the records it reads as const and writes its own; ModelState gathers
// one of each for a run (every field zero before set-up).
#include <cstdint>
#include <memory>

#include "model/state/array.hpp"
#include "model/state/calibration.hpp"
#include "model/state/params.hpp"
#include "model/state/path.hpp"

namespace lsm {

// The model's shapes, each made in the sizes of the process's model.
struct ZArr : Array<double, 1> {
  ZArr() : Array({nz}) {}
};
struct KArr : Array<double, 1> {
  KArr() : Array({nk}) {}
};
struct UArr : Array<double, 1> {
  UArr() : Array({nu}) {}
};
struct ZZArr : Array<double, 2> {  // (iz, izp)
  ZZArr() : Array({nz, nz}) {}
};
struct StateArr : Array<double, 3> {  // (iz, iK, iu)
  StateArr() : Array({nz, nK, nu}) {}
};
struct PriceArr : Array<double, 4> {  // (izp, iz, iK, iu)
  PriceArr() : Array({nz, nz, nK, nu}) {}
};
struct NodeArr : Array<double, 4> {  // (ik, iz, iK, iu)
  NodeArr() : Array({nk, nz, nK, nu}) {}
};
using PathArr = Path<double>;  // months 1 .. periods + 1

struct SteadyState {
  double lambdafss, lambdawss, uratess, iratess, kss, yss, bval, kappa, wss, dss;
};

struct Grids {
  KArr kgrid;      // own and aggregate capital
  UArr urategrid;  // unemployment rate
  ZArr lzgrid, zgrid;
  double lzmin, lzmax;
  double stdz;  // unconditional standard deviation of log productivity
};

struct Productivity {
  ZZArr trZ, CtrZ;  // (iz, izp)
  PathArr Zdata;
  Path<std::int32_t> iZdata;
};

// Per-state prices and labour market, and the state prices Q.
struct Market {
  StateArr irate, Yv, wage, teta, div, vac, lambdaw, lambdaf, uratep;
  PriceArr Q;
};

struct HouseholdSolution {
  NodeArr Val, Kdec, Cdec;
  StateArr KLOM, CLOM;  // next-period aggregate capital and aggregate consumption
};

// The household's sweep arrays, and below the tightness loop's: each loop's
// own, for the solve (not part of the model's state; see LoopWork).
struct HouseholdWork {
  NodeArr Valnew, Kdecnew, Cdecnew;
  StateArr KLOMnew, CLOMnew;
};

// Each tightness sweep's new tightness and the value of a filled job it
// came from; the safeguard's damped value and the tightness the loop
// started from.
struct TetaWork {
  StateArr tetanew, value, damped, start;
};

// The arrays the sweeps of the inner loops write besides the model: made
// before the team of threads that runs the sweeps and freed after it has
// ended, so that no thread of the team can still be writing into them when
// they go.
struct LoopWork {
  HouseholdWork household;
  TetaWork teta;
};

struct Series {
  PathArr Kdata, Udata, Cdata, iratedata, wagedata, tetadata, Ldata, Ydata, proddata, Qdata, vdata,
      ddata;
};

struct ModelState : SteadyState, Grids, Productivity, Market, HouseholdSolution, Series {
  Constants c;
};

// A zero-initialised record with the constants of the built-in calibration
// of variant.
std::unique_ptr<ModelState> make_model_state(Variant variant);
// The same for any calibration; the process's grid sizes become the
// calibration's.
std::unique_ptr<ModelState> make_model_state(const Calibration& cal);

}  // namespace lsm
