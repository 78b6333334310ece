#pragma once
#include "model/output/files.hpp"
#include "model/setup/setup.hpp"
#include "model/solvers/solvers.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

// Flush denormal results to zero and treat denormal operands as zero.
void setfpmode();

// The household search kernel named by SOLVERS_KERNEL ("portable" or
// "wide"; unset: the best this processor runs). False for another name.
bool choosekernel();

// The set-up steps, in order: steady state, grids, firm block, productivity
// chain and path.
void runsetup(ModelState& m, RunLog& log);

// Outer fixed point on the state prices Q: per iteration the tightness loop,
// the wage rule's wage, dividends, the household problem, new prices and the
// flows, and the iteration's block in the run log.
LoopResult outerloop(ModelState& m, const WageRule& rule, RunLog& log);

// The whole run of one program: start-up, set-up, solution, results,
// simulation, trailer. Returns the exit status.
int runprogram(Variant variant, const char* programname);

}  // namespace lsm
