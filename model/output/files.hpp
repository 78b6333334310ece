#pragma once
// Every file a run writes, and the run log, in one place. The numerics
// compute into their records; the driver hands them here in the order of the
// run, which is what fixes the files' contents through the numbered channels:
//  - the set-up files go out one after another on channel 1;
//  - with the rigid wage, Yv.txt and wage.txt get their set-up block on
//    channels 6 and 9, and since nothing else uses those channels until the
//    result files open the same names on them again, the result block is
//    appended: both files end with two blocks;
//  - each tightness solve writes teta.txt on channel 1, opening the file the
//    channel already holds, so the file grows by one block per outer
//    iteration until the result files take channel 1 for Val.txt and open
//    teta.txt afresh on channel 4;
//  - the series files take channels 1 to 13 from the result files; KLOM.txt
//    and CLOM.txt stay open to the end.
#include "model/output/channels.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

using RunLog = OutFile;

// Run log entries: an empty line, then label and value in %w.6f.
void log_entry(RunLog& log, const char* label, double value, int width);
void log_steadystate(RunLog& log, const SteadyState& ss);
void log_stdz(RunLog& log, const Grids& g);
void log_iteration(RunLog& log, int iteration, double errQ);
void log_trailer(RunLog& log, const std::string& start, const std::string& end);

// Each file below goes out through the channels of the solve's sink.
//
// Set-up files, one value per line in %12.6f (trZ and CtrZ a row per line,
// the path's states in %3d).
void write_urategrid(OutputSink& out, const Grids& g);
void write_kgrid(OutputSink& out, const Grids& g);
void write_zgrids(OutputSink& out, const Grids& g);
void write_trz(OutputSink& out, const Productivity& prod);
void write_zpath(OutputSink& out, const Constants& c, const Productivity& prod);
// The set-up block of Yv.txt and wage.txt (rigid wage only).
void write_setup_wage(OutputSink& out, const Prices& prices, const Wages& wages);

// teta.txt after a tightness solve.
void write_teta(OutputSink& out, const StateArr& teta);
// Whether write_teta and log_iteration would write these values without
// asterisks in place of a number too wide for its field.
bool teta_fits(const StateArr& teta);
bool price_change_fits(double change);

// The fifteen result files of the final solution.
void writeresults(OutputSink& out, const Prices& prices, const Wages& wages,
                  const Tightness& tightness, const Dividends& dividends, const Flows& flows,
                  const StatePrices& state_prices, const HouseholdSolution& hh);

// The thirteen series files, the months after the burn-in.
void writeseries(OutputSink& out, const Constants& c, const Series& sim);
// Investment in month t, the series files' Idata: next month's capital less
// this month's after depreciation.
inline double investment(const Constants& c, const Series& sim, int t) {
  return sim.Kdata(t + 1) - c.gross_return * sim.Kdata(t);
}

// A text file of the sink's folder (LF line ends), written to a new file
// of a temporary name beside it (created exclusively, so never through a
// link) and renamed over the name when complete: it is whole or absent, and
// a link at the name is replaced, not followed.
void write_text_file(const OutputSink& out, std::string_view name, std::string_view text);

// Removes a file of the sink's folder left by an earlier run (nothing there
// is no error). Throws FileError naming the file.
void remove_output_file(const OutputSink& out, std::string_view name);

// Removes the temporary files of name that a run killed while writing it
// left in the sink's folder (the folder's lock held, no run writes them).
// Throws FileError naming the file it cannot remove.
void remove_stale_temporaries(const OutputSink& out, std::string_view name);

// Console lines of the two inner loops. The progress label of the tightness
// loop says "SolveValueFunction", as the household's does: the stored
// console transcripts rely on it.
void teta_progress(int sweep, double errteta);
void teta_done(int sweeps);
void household_progress(int sweep, double errV, double errC, double errK);
void household_done(int sweeps);

}  // namespace lsm
