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
  long long start_ns;
};

void set_progress_name(const char* name);
const char* progress_name();
void report_iteration(const LoopResult& outer, int household_sweeps, int teta_sweeps,
                      const ProgressClock& clock);
void report_end(const LoopResult& outer, const ProgressClock& clock);

}  // namespace lsm
