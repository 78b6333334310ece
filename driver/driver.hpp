#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/model_console.hpp"
#include "model/output/files.hpp"
#include "model/setup/setup.hpp"
#include "model/solvers/solvers.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

// Flush denormal results to zero and treat denormal operands as zero.
void set_fp_mode();

// The household search kernel named by SOLVERS_KERNEL ("portable", "wide"
// or "avx2"; unset: the best this processor runs). False for another name.
bool choose_kernel();

// The scheduler of the sweeps named by SOLVERS_SCHEDULER ("team" or
// "openmp"; unset: the team). False for another name.
bool choose_scheduler();

// The set-up steps, in order: steady state, grids, firm block, productivity
// chain and path; their files into out.
void run_setup(OutputSink& out, ModelState& m, const WageRule& rule, RunLog& log);

// What the inner loops did over the whole solve.
struct InnerLoops {
  int solves = 0;
  int most = 0;               // the most sweeps of one solve
  long long sweeps = 0;       // all sweeps
  int capped = 0;             // solves that stopped at the cap
  int safeguarded = 0;        // solves in which the safeguard engaged
  int first_safeguarded = 0;  // the outer iteration of the first of them
  double seconds = 0.0;       // wall time of the solves counted here
  void add(const LoopResult& r, int outer_iteration, double solve_seconds);
};

struct SolveSummary {
  LoopResult outer;
  InnerLoops teta, household;
  // The first household solve's move of a started value function's level
  // (method auto; 0 for none).
  double level_shift = 0.0;
  // Price steps taken back and retried at half their weight (method auto),
  // the outer iteration of the first, and the sweeps of the solves under
  // the steps taken back.
  int retried_steps = 0;
  int first_retried_iteration = 0;
  long long discarded_sweeps = 0;
  // The rigid wage under method auto: the outer iterations of the solve
  // with the matching rates as they are, given up for a solve from the start
  // with matching bounded by the unemployed (0: not given up), and why
  // ("" for none; see BoundedMatching in outerloop.cpp). Their sweeps count
  // in discarded_sweeps. Then the tightness solves that put a state beyond
  // the bound, and the outer iteration of the first.
  int bounded_matching_after = 0;
  std::string bounded_matching_reason;
  int full_find_solves = 0;
  int first_full_find_iteration = 0;
  // Method auto: the outer iteration whose price step was the first of
  // Anderson mixing, once the damped prices stalled (0: never), and how often
  // the mixing's history was dropped, errQ having grown.
  int mixed_from = 0;
  int mixing_restarts = 0;
  // Household solves of that solve with the rates as they are (a state
  // beyond the bound) ended at their stall, not swept on to the cap, and the
  // outer iteration of the first; they count as failed solves.
  int stalled_households = 0;
  int first_stalled_household_iteration = 0;
  // Tightness solves (method auto) ended early, running away without bound,
  // where their failure took a step back or gave the solve up; their sweeps
  // count in discarded_sweeps.
  int runaway_teta_solves = 0;
  // The rigid wage's solve with matching bounded that stopped at its cap
  // (method auto), solved again along a path of the matching elasticity
  // from continuation_from (0: no path) to the calibration's own, each solve
  // started from the one before (see ElasticityPath in outerloop.cpp): the
  // solves on the path that converged and that failed (their step halved),
  // the outer iterations and the sweeps of its solves other than the one
  // that gives the result, and whether the path reached the calibration's
  // elasticity (else the capped solve is the result).
  double continuation_from = 0.0;
  int continuation_steps = 0;
  int continuation_failed_steps = 0;
  int continuation_iterations = 0;
  long long continuation_sweeps = 0;
  bool continuation_reached = false;
  // The elasticity of the last solve on the path that converged (0 for
  // none): where the path fails, the nearest calibration that solved.
  double continuation_closest = 0.0;
  // What sent the bounded solve along the path ("cap", or "stall": its damped
  // prices stalled before the cap; "" for no path), and its outer iterations
  // by then.
  std::string continuation_trigger;
  int continuation_after = 0;
  // The result is the bounded solve stopped where its damped prices stalled
  // (before its cap), the path of the elasticity failing after it.
  bool stalled_unsolved() const {
    return !outer.converged && continuation_trigger == "stall" && !continuation_reached;
  }
  std::unique_ptr<ModelState> model;  // the solved and simulated model
  // The files that got a number too wide for its field (asterisks in its
  // place), each once.
  std::vector<std::string> overflowed;
};

// Called after each block of an outer iteration with the block's name
// ("tightness", "household", "prices"); may throw to end the solve. Empty:
// no check (values that are not numbers propagate).
using StateCheck = std::function<void(const char* block, const ModelState& m)>;

// Outer fixed point on the state prices Q: per iteration the tightness loop,
// the wage rule's wage, dividends, the household problem, new prices and the
// flows, and the iteration's block in the run log.
// prices_given: Q already holds the starting prices (of an earlier
// solution), which replace beta * trZ. work holds the inner loops' arrays;
// teta.txt goes out through out.
SolveSummary outerloop(OutputSink& out, ModelState& m, const WageRule& rule, RunLog& log,
                       const StateCheck& check, LoopWork& work, bool prices_given = false);

// The loops that stopped at their cap at least once ("outer", "tightness",
// "household"); empty for a converged solve.
std::vector<std::string> capped_loops(const SolveSummary& s);

// The caps the solve hit (outer loop, tightness and household solves), a
// line each on standard error; nothing when it hit none.
void report_caps(const char* program, const Calibration& cal, const SolveSummary& s);
// Those lines (empty for none).
std::string caps_report(const char* program, const Calibration& cal, const SolveSummary& s);

// Puts an earlier solution's arrays (Q among them) in place of the starting
// values of set-up, after set-up; throws to refuse it.
using StartValues = std::function<void(ModelState& m)>;

// The starting values of the solution file at path (lsm's solution.nc), read
// after set-up in place of the built-in ones: as they are where the file's
// grid sizes are m's, else interpolated onto m's grids (interpolate_start);
// capital values carried to m's capital grid, the flows computed from the
// tightness; the wage and dividends stay m's calibration's. True when the
// values were interpolated. Throws SolutionFileError.
bool start_from_solution(const std::string& path, ModelState& m);

// The whole solution of one calibration into the folder of out: set-up,
// the outer loop with one team of threads, the result and series files and
// the run log's trailer; start_values, if given, sets every loop's starting
// values. Every channel of out is closed at the end. Throws FileError, and
// whatever check or start_values throws (the channels are then left to the
// end of out).
SolveSummary solve_calibration(OutputSink& out, const Calibration& cal, const StateCheck& check,
                               const StartValues& start_values = {});

// Start-up of every program, before anything else: /dev/null on closed
// standard descriptors, broken pipes as write errors, the floating-point
// mode, the console's buffer, the status lines' name, the household kernel
// of SOLVERS_KERNEL, the scheduler of SOLVERS_SCHEDULER. False (with a message) when the program
// cannot start.
bool start_program(const char* program_name);
// The exclusive lock of the folder of out for as long as out lives; false
// (with a message) when another run holds it or it cannot be taken.
bool lock_output(OutputSink& out, const char* program_name);

// The whole run of one program: start-up, set-up, solution, results,
// simulation, trailer. Returns the exit status.
int run_program(Variant variant, const char* program_name);

}  // namespace lsm
