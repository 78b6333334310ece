#pragma once
// One status line per outer iteration on standard error, and a summary at the
// end, so that a person watching a long run sees it move. Standard output is
// not touched. Once standard error refuses a line (a closed pipe, a full
// disk), the status lines stop; the run goes on.
#include <functional>
#include <string_view>

#include "model/solvers/solvers.hpp"

namespace lsm {

class ProgressClock {
 public:
  ProgressClock();
  double seconds() const;

 private:
  long long start_ns;
};

// While alive, the status lines of this thread go to write (each line whole,
// its newline included), under the name given, instead of standard error;
// so do the notices (report_shortfall) where notice is given, to it.
class StatusRedirect {
 public:
  StatusRedirect(const char* name, std::function<void(std::string_view)> write,
                 std::function<void(std::string_view)> notice = nullptr);
  ~StatusRedirect();
  StatusRedirect(const StatusRedirect&) = delete;
  StatusRedirect& operator=(const StatusRedirect&) = delete;

  const char* name() const { return line_name; }
  void write(std::string_view line) const { writer(line); }
  bool takes_notices() const { return static_cast<bool>(notice_writer); }
  void notice(std::string_view line) const { notice_writer(line); }

 private:
  const char* line_name;
  std::function<void(std::string_view)> writer;
  std::function<void(std::string_view)> notice_writer;
  const StatusRedirect* previous;
};

void set_progress_name(const char* name);
const char* progress_name();
void report_iteration(const LoopResult& outer, int household_sweeps, int teta_sweeps,
                      const ProgressClock& clock);
// stalled: the result is the bounded solve whose damped prices stalled
// before its cap (the path of the elasticity failing after it).
void report_end(const LoopResult& outer, bool stalled, const ProgressClock& clock);
// The status line of a solve given up after outer iteration `after` (why)
// for one from the start with matching bounded above tightness `bound`.
void report_bounded_restart(int after, const char* why, double bound);
// The status line of a bounded solve that stopped at its cap after `after`
// iterations, solved again along a path of the matching elasticity from
// `from` to `to`; and that of each solve on the path, at `elasticity`.
void report_continuation_start(int after, bool stalled, double from, double to);
void report_continuation_solve(double elasticity, const LoopResult& outer);
// The notice of a team that got fewer threads than it asked for (error: why
// the next one could not be started): one line on standard error, or to the
// notices of this thread's StatusRedirect.
void report_shortfall(int wanted, int started, int error);

}  // namespace lsm
