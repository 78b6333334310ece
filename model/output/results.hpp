#pragma once
#include "model/state/model_state.hpp"

namespace lsm {

// The fifteen result files of the final solution, on channels 1 to 15.
void writeresults(const ModelState& m);

}  // namespace lsm
