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

// Number of threads the solver sweeps use (0: the OpenMP default).
void setsolverthreads(int n);
int solverthreads();

}  // namespace lsm
