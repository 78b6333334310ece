#pragma once
// One status line per outer iteration on standard error, and a summary at the
// end, so that a person watching a long run sees it move. Standard output is
// not touched. Once standard error refuses a line (a closed pipe, a full
// disk), the status lines stop; the run goes on.
#include "model/solvers/solvers.hpp"

namespace lsm {

class ProgressClock {
 public:
  ProgressClock();
  double seconds() const;

 private:
  long long startns_;
};

void setprogressname(const char* name);
const char* progressname();
void reportiteration(const LoopResult& outer, int householdsweeps, int tightnesssweeps,
                     const ProgressClock& clock);
void reportend(const LoopResult& outer, const ProgressClock& clock);

}  // namespace lsm
