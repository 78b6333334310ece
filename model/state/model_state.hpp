#pragma once
// The model's data, in records named after the parts of the model (the
// market's, after the block that writes each). Each block takes the records
// it reads as const and writes its own; ModelState holds one of each, by
// name, for a run (every field zero before set-up).
#include <cstdint>
#include <memory>

#include "model/state/array.hpp"
#include "model/state/calibration.hpp"
#include "model/state/params.hpp"
#include "model/state/path.hpp"

namespace lsm {

// The model's arrays, each made in the sizes of its model's shape (an
// array made without one is empty).
struct ZArr : Array<double, 1> {
  ZArr() = default;
  explicit ZArr(const Shape& s) : Array({s.nz}) {}
};
struct KArr : Array<double, 1> {
  KArr() = default;
  explicit KArr(const Shape& s) : Array({s.nk}) {}
};
struct UArr : Array<double, 1> {
  UArr() = default;
  explicit UArr(const Shape& s) : Array({s.nu}) {}
};
struct ZZArr : Array<double, 2> {  // (iz, izp)
  ZZArr() = default;
  explicit ZZArr(const Shape& s) : Array({s.nz, s.nz}) {}
};
struct StateArr : Array<double, 3> {  // (iz, iK, iu)
  StateArr() = default;
  explicit StateArr(const Shape& s) : Array({s.nz, s.nK, s.nu}) {}
};
struct PriceArr : Array<double, 4> {  // (izp, iz, iK, iu)
  PriceArr() = default;
  explicit PriceArr(const Shape& s) : Array({s.nz, s.nz, s.nK, s.nu}) {}
};
struct NodeArr : Array<double, 4> {  // (ik, iz, iK, iu)
  NodeArr() = default;
  explicit NodeArr(const Shape& s) : Array({s.nk, s.nz, s.nK, s.nu}) {}
};
using PathArr = Path<double>;  // months 1 .. periods + 1

struct SteadyState {
  double lambdafss, lambdawss, uratess, iratess, kss, yss, bval, kappa, wss, dss;
};

// Each record that holds arrays keeps the shape they were made in: the
// blocks read their loops' bounds from it.
struct Grids {
  explicit Grids(const Shape& s) : shape(s), kgrid(s), urategrid(s), lzgrid(s), zgrid(s) {}
  Shape shape;
  KArr kgrid;      // own and aggregate capital
  UArr urategrid;  // unemployment rate
  ZArr lzgrid, zgrid;
  double lzmin = 0.0, lzmax = 0.0;
  double stdz = 0.0;  // unconditional standard deviation of log productivity
};

struct Productivity {
  explicit Productivity(const Shape& s) : shape(s), trZ(s), CtrZ(s) {}
  Shape shape;
  ZZArr trZ, CtrZ;  // (iz, izp)
  PathArr Zdata;
  Path<std::int32_t> iZdata;
};

// The per-state records of the market, one for each block that writes
// them. The firm block's prices at set-up: the rental rate of capital and
// output per worker net of it.
struct Prices {
  explicit Prices(const Shape& s) : shape(s), irate(s), Yv(s) {}
  Shape shape;
  StateArr irate, Yv;
};

// The wage: set at set-up by a wage fixed there, after every tightness solve
// by a bargained one.
struct Wages {
  explicit Wages(const Shape& s) : shape(s), wage(s) {}
  Shape shape;
  StateArr wage;
};

// Tightness (vacancies per unemployed worker): the tightness loop's.
struct Tightness {
  explicit Tightness(const Shape& s) : shape(s), teta(s) {}
  Shape shape;
  StateArr teta;
};

// Dividends, from the prices, the wage and tightness.
struct Dividends {
  explicit Dividends(const Shape& s) : shape(s), div(s) {}
  Shape shape;
  StateArr div;
};

// The flows that follow from tightness: vacancies, the job-finding and
// job-filling rates and next period's unemployment rate.
struct Flows {
  explicit Flows(const Shape& s) : shape(s), vac(s), lambdaw(s), lambdaf(s), uratep(s) {}
  Shape shape;
  StateArr vac, lambdaw, lambdaf, uratep;
};

// The state prices Q: the outer loop's.
struct StatePrices {
  explicit StatePrices(const Shape& s) : shape(s), Q(s) {}
  Shape shape;
  PriceArr Q;
};

struct HouseholdSolution {
  explicit HouseholdSolution(const Shape& s)
      : shape(s), Val(s), Kdec(s), Cdec(s), KLOM(s), CLOM(s) {}
  Shape shape;
  NodeArr Val, Kdec, Cdec;
  StateArr KLOM, CLOM;  // next-period aggregate capital and aggregate consumption
};

// The household's sweep arrays, and below the tightness loop's: each loop's
// own, for the solve (not part of the model's state; see LoopWork).
struct HouseholdWork {
  explicit HouseholdWork(const Shape& s) : shape(s), Valnew(s), Kdecnew(s), Cdecnew(s) {}
  Shape shape;
  NodeArr Valnew, Kdecnew, Cdecnew;
};

// Each tightness sweep's new tightness and the value of a filled job it
// came from; the safeguard's damped value and the tightness the loop
// started from.
struct TetaWork {
  explicit TetaWork(const Shape& s) : shape(s), tetanew(s), value(s), damped(s), start(s) {}
  Shape shape;
  StateArr tetanew, value, damped, start;
};

// The arrays the sweeps of the inner loops write besides the model: made
// before the team of threads that runs the sweeps and freed after it has
// ended, so that no thread of the team can still be writing into them when
// they go.
struct LoopWork {
  explicit LoopWork(const Shape& s) : household(s), teta(s) {}
  HouseholdWork household;
  TetaWork teta;
};

struct Series {
  PathArr Kdata, Udata, Cdata, iratedata, wagedata, tetadata, Ldata, Ydata, proddata, Qdata, vdata,
      ddata;
};

// One of each record, for a run.
struct ModelState {
  explicit ModelState(const Shape& s)
      : shape(s),
        grids(s),
        prod(s),
        prices(s),
        wages(s),
        tightness(s),
        dividends(s),
        flows(s),
        state_prices(s),
        hh(s) {}
  Shape shape;  // the shape of every record below
  Constants c{};
  SteadyState ss{};
  Grids grids;
  Productivity prod;
  Prices prices;
  Wages wages;
  Tightness tightness;
  Dividends dividends;
  Flows flows;
  StatePrices state_prices;
  HouseholdSolution hh;
  Series sim;
};

// The shape of a calibration's grids.
inline Shape calibration_shape(const Calibration& cal) {
  return make_shape(cal.nk, cal.nu, cal.nz);
}

// A zero-initialised record in the calibration's shape, with its constants.
std::unique_ptr<ModelState> make_model_state(const Calibration& cal);
// The same for the built-in calibration of variant.
std::unique_ptr<ModelState> make_model_state(Variant variant);

}  // namespace lsm
