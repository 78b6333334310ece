#pragma once
#include "model/state/model_state.hpp"

namespace lsm {

// Firm-side prices, starting values and (rigid wage) the set-up files.
void firmblock(ModelState& m);

// Free-entry fixed point for teta under the current Q, KLOM and uratep.
void tetaloop(ModelState& m);

// Value-function iteration of the household; leaves Val, Kdec, Cdec, KLOM, CLOM.
void solvehousehold(ModelState& m);

// The economy along the productivity path, then its thirteen series files.
void simulate(ModelState& m);
void writeseries(const ModelState& m);

// The stopping rules of the three loops: strictly below the tolerance.
inline bool pricesconverged(double errQ) { return errQ < tolQ; }
inline bool tightnessconverged(double errteta) { return errteta < tolteta; }
inline bool valueconverged(double errV, double errC, double errK) {
  return errV + errC + errK < tolV;
}

// Number of threads the solver sweeps use (0: the OpenMP default).
void setsolverthreads(int n);
int solverthreads();

}  // namespace lsm
