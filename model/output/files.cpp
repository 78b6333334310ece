/*
 * Turns the records of a run into text: run log entries, the set-up, teta, result and series
 * files, and the console lines of the inner loops. Numbers become fixed-width fields; where one is
 * too wide, asterisks go out and the file that held the line is noted. Most files go through the
 * sink's numbered channels, which are shared between the writers, so the order of calls decides
 * which file a channel closes and which one it continues. The text-file functions at the end
 * bypass the channels and work on the folder directly.
 */
#include "model/output/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/output/console.hpp"
#include "model/output/format.hpp"

namespace lsm {

namespace {

// write_teta uses the same number, so its first call closes the last set-up file.
constexpr int setup_channel = 1;

void write_column(OutputSink& out, const char* name, const Array<double, 1>& values) {
  out.open_channel(setup_channel, name);
  std::string line;
  for (int i = 1; i <= values.size(); ++i) {
    line.clear();
    // Width 12 with six decimals leaves five characters before the point, a minus sign included:
    // 99999.5 gives "99999.500000" and fits, 100000 needs 13 characters and goes out as twelve
    // asterisks.
    if (!append_fixed(line, values(i), 12, 6)) out.channel(setup_channel).note_overflow();
    out.channel(setup_channel).write_line(line);
  }
}

// The first extent serves as row and column count, so the matrix must be square. Fields are joined
// without a separator: a number that fills its twelve characters touches its neighbour, and a
// reader must split the line by width.
void write_matrix(OutputSink& out, const char* name, const ZZArr& a) {
  out.open_channel(setup_channel, name);
  std::string line;
  const int nz = a.extent(0);
  for (int i = 1; i <= nz; ++i) {
    line.clear();
    for (int j = 1; j <= nz; ++j) {
      if (!append_fixed(line, a(i, j), 12, 6)) out.channel(setup_channel).note_overflow();
    }
    out.channel(setup_channel).write_line(line);
  }
}

}  // namespace

// The label keeps its own trailing space and the padding follows it: 1.5 in width 12 is "1.500000"
// after four more spaces.
void log_entry(RunLog& log, const char* label, double value, int width) {
  std::string line = label;
  if (!append_fixed(line, value, width, 6)) log.note_overflow();
  log.write_line("");
  log.write_line(line);
}

void log_steadystate(RunLog& log, const SteadyState& ss) {
  log_entry(log, "lambdafss = ", ss.lambdafss, 12);
  log_entry(log, "lambdawss = ", ss.lambdawss, 12);
  log_entry(log, "uratess = ", ss.uratess, 12);
  log_entry(log, "iratess = ", ss.iratess, 12);
  log_entry(log, "kss = ", ss.kss, 12);
  log_entry(log, "yss = ", ss.yss, 12);
  log_entry(log, "bval = ", ss.bval, 12);
  log_entry(log, "kappa = ", ss.kappa, 12);
  log_entry(log, "wss = ", ss.wss, 12);
  log_entry(log, "dss = ", ss.dss, 12);
}

void log_stdz(RunLog& log, const Grids& g) { log_entry(log, "stdz = ", g.stdz, 10); }

// The iteration number has three columns, so 1000 is logged as "***". The field of errQ is the one
// price_change_fits tests; the two widths must change together.
void log_iteration(RunLog& log, int iteration, double errQ) {
  std::string line = "Errors in Iteration ";
  if (!append_int(line, iteration, 3)) log.note_overflow();
  log.write_line("");
  log.write_line("");
  log.write_line(line);
  log.write_line("");
  line = "errQ = ";
  if (!append_fixed(line, errQ, 10, 6)) log.note_overflow();
  log.write_line(line);
}

void log_trailer(RunLog& log, const std::string& start, const std::string& end) {
  log.write_line("");
  log.write_line("");
  log.write_line("The program started at " + start);
  log.write_line("The program finished at " + end);
}

void write_urategrid(OutputSink& out, const Grids& g) {
  write_column(out, "urategrid.txt", g.urategrid);
}
void write_kgrid(OutputSink& out, const Grids& g) { write_column(out, "kgrid.txt", g.kgrid); }

void write_zgrids(OutputSink& out, const Grids& g) {
  write_column(out, "zgrid.txt", g.zgrid);
  write_column(out, "lzgrid.txt", g.lzgrid);
}

void write_trz(OutputSink& out, const Productivity& prod) {
  write_matrix(out, "trZ.txt", prod.trZ);
  write_matrix(out, "CtrZ.txt", prod.CtrZ);
}

// The path has periods + 1 entries, one past the last month writeseries writes, and both arrays
// must reach that far. The second open reuses the channel and closes Zdata.txt, so the two loops
// cannot be merged on one channel.
void write_zpath(OutputSink& out, const Constants& c, const Productivity& prod) {
  out.open_channel(setup_channel, "Zdata.txt");
  std::string line;
  const int n = c.periods + 1;
  for (int t = 1; t <= n; ++t) {
    line.clear();
    if (!append_fixed(line, prod.Zdata(t), 12, 6)) out.channel(setup_channel).note_overflow();
    out.channel(setup_channel).write_line(line);
  }
  out.open_channel(setup_channel, "iZdata.txt");
  for (int t = 1; t <= n; ++t) {
    line.clear();
    if (!append_int(line, prod.iZdata(t), 3)) out.channel(setup_channel).note_overflow();
    out.channel(setup_channel).write_line(line);
  }
}

// Channels 6 and 9 are the places of Yv.txt and wage.txt in the name list of writeresults, and the
// numbers must stay equal for the result block to continue these files. The loop is bounded by Yv
// alone, so wage needs at least as many elements.
void write_setup_wage(OutputSink& out, const Prices& prices, const Wages& wages) {
  out.open_channel(6, "Yv.txt");
  out.open_channel(9, "wage.txt");
  for (int n = 0; n < prices.Yv.size(); ++n) {
    out.write_value(6, prices.Yv.flat(n));
    out.write_value(9, wages.wage.flat(n));
  }
}

void write_teta(OutputSink& out, const StateArr& teta) {
  out.open_channel(1, "teta.txt");
  for (int s = 0; s < teta.size(); ++s) out.write_value(1, teta.flat(s));
}

// A trial run of write_teta that writes nothing; width 15 and six decimals must match
// OutputSink::write_value. 99999999 just fits, 100000000 does not. NaN and infinities are short
// enough to fit, so true does not mean that the values are finite.
bool teta_fits(const StateArr& teta) {
  std::string field;
  for (int s = 0; s < teta.size(); ++s) {
    field.clear();
    if (!append_fixed(field, teta.flat(s), 15, 6)) return false;
  }
  return true;
}

// Testing the formatted text also catches rounding: 999.9999996 becomes "1000.000000", eleven
// characters, and does not fit.
bool price_change_fits(double change) {
  std::string field;
  return append_fixed(field, change, 10, 6);
}

void writeresults(OutputSink& out, const Prices& prices, const Wages& wages,
                  const Tightness& tightness, const Dividends& dividends, const Flows& flows,
                  const StatePrices& state_prices, const HouseholdSolution& hh) {
  static const char* const names[] = {"Val.txt",  "Kdec.txt",   "Cdec.txt",    "teta.txt",
                                      "div.txt",  "Yv.txt",     "lambdaw.txt", "lambdaf.txt",
                                      "wage.txt", "uratep.txt", "Q.txt",       "irate.txt",
                                      "vac.txt",  "KLOM.txt",   "CLOM.txt"};
  // Going upwards matters: channel 1 lets go of teta.txt before channel 4 opens the same name, so
  // two streams never hold it at once.
  for (int ch = 1; ch <= 15; ++ch) out.open_channel(ch, names[ch - 1]);
  // Per-state arrays in channel order (channel 11 holds Q).
  const StateArr* const per_state[] = {
      &tightness.teta, &dividends.div, &prices.Yv,    &flows.lambdaw, &flows.lambdaf, &wages.wage,
      &flows.uratep,   nullptr,        &prices.irate, &flows.vac,     &hh.KLOM,       &hh.CLOM};
  // The sizes come from the household solution alone; the arrays of the other records must have
  // the same shape.
  const int nk = hh.shape.nk;
  const int nK = hh.shape.nK;
  const int nu = hh.shape.nu;
  const int nz = hh.shape.nz;
  for (int iu = 1; iu <= nu; ++iu) {
    for (int iK = 1; iK <= nK; ++iK) {
      for (int iz = 1; iz <= nz; ++iz) {
        // ik runs fastest, then iz, iK and iu. With nk = 2 and nz = 3, the first six lines of
        // Val.txt belong to iK = 1, iu = 1.
        for (int ik = 1; ik <= nk; ++ik) {
          out.write_value(1, hh.Val(ik, iz, iK, iu));
          out.write_value(2, hh.Kdec(ik, iz, iK, iu));
          out.write_value(3, hh.Cdec(ik, iz, iK, iu));
        }
        for (int ch = 4; ch <= 15; ++ch) {
          // Entry 7 of per_state is null and must not be dereferenced. The other channels map by
          // ch - 4: channel 9 takes entry 5, the wage, in step with names[8].
          if (ch == 11) continue;
          out.write_value(ch, (*per_state[ch - 4])(iz, iK, iu));
        }
        // Q has one more index than the per-state arrays, so its file gets nz lines for each
        // state, izp fastest.
        for (int izp = 1; izp <= nz; ++izp) out.write_value(11, state_prices.Q(izp, iz, iK, iu));
      }
    }
  }
}

// Line k of each file belongs to month first_written + k - 1, so the files can be read side by
// side. It must run after writeresults, whose files on these channels are closed here.
void writeseries(OutputSink& out, const Constants& c, const Series& sim) {
  static const char* const names[] = {"Kdata.txt",     "Udata.txt", "tetadata.txt", "Qdata.txt",
                                      "Idata.txt",     "ddata.txt", "wagedata.txt", "vdata.txt",
                                      "iratedata.txt", "Cdata.txt", "Ldata.txt",    "Ydata.txt",
                                      "proddata.txt"};
  for (int ch = 1; ch <= 13; ++ch) out.open_channel(ch, names[ch - 1]);
  for (int t = c.first_written; t <= c.periods; ++t) {
    out.write_value(1, sim.Kdata(t));
    out.write_value(2, sim.Udata(t));
    out.write_value(3, sim.tetadata(t));
    out.write_value(4, sim.Qdata(t));
    // Reads Kdata(t + 1), so Kdata needs an entry at periods + 1. With capital 10 now, 10.1 next
    // month and gross_return 0.98, the line holds 10.1 - 9.8 = 0.3.
    out.write_value(5, investment(c, sim, t));
    out.write_value(6, sim.ddata(t));
    out.write_value(7, sim.wagedata(t));
    out.write_value(8, sim.vdata(t));
    out.write_value(9, sim.iratedata(t));
    out.write_value(10, sim.Cdata(t));
    out.write_value(11, sim.Ldata(t));
    out.write_value(12, sim.Ydata(t));
    out.write_value(13, sim.proddata(t));
  }
}

void write_text_file(const OutputSink& out, std::string_view name, std::string_view text) {
  const std::string path = out.path(name);
  std::string temp;
  const int fd = create_temporary(path, temp);
  // Each failure is reported with the errno of the call that met it.
  int err = 0;
  std::size_t done = 0;
  // write may take only part of the text: if 4096 of 10000 bytes go, the next call starts at byte
  // 4096 with 5904 left. An interrupted call (EINTR) changes neither done nor err and is simply
  // repeated. Empty text skips the loop and yields an empty file.
  while (done < text.size() && err == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // A return of zero sets no errno, so EIO stands in and ends the loop.
      err = EIO;
    } else if (errno != EINTR) {
      err = errno;
    }
  }
  // Closed even after a failed write, so that the descriptor is not leaked; an earlier error is
  // kept over that of close.
  if (::close(fd) != 0 && err == 0) err = errno;
  // Only a complete file is renamed; after an error the file already at the name stays as it was.
  if (err == 0 && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw FileError(path, err);
  }
}

// unlink removes the name itself, so a symbolic link goes and its target stays.
void remove_output_file(const OutputSink& out, std::string_view name) {
  const std::string path = out.path(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw FileError(path, std::string("cannot remove it: ") + std::strerror(errno));
  }
}

void remove_stale_temporaries(const OutputSink& out, std::string_view name) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(out.folder(), ec);
  if (ec) return;  // no folder yet: nothing left in it
  // Names are gathered first and removed after the scan, so that the folder does not change under
  // the iterator.
  std::vector<std::string> stale;
  for (const auto& entry : entries) {
    const std::string base = entry.path().filename().string();
    if (is_temporary_name(base, name)) stale.push_back(base);
  }
  for (const std::string& base : stale) remove_output_file(out, base);
}

void teta_progress(int sweep, double errteta) {
  // The cast picks the long overload; a plain int would be ambiguous between long and double.
  console_line("---------SolveValueFunction iteration------ ", static_cast<long>(sweep));
  console_line("errteta = ", errteta);
  console_line(" ");
}

void teta_done(int sweeps) {
  console_line("Teta loop is done at iteration ", static_cast<long>(sweeps));
  console_line(" ");
}

// The three errors are printed in %.6e, so small ones stay readable: 0.00123 appears as
// 1.230000e-03.
void household_progress(int sweep, double errV, double errC, double errK) {
  console_line("---------SolveValueFunction iteration------ ", static_cast<long>(sweep));
  console_line("errV = ", errV);
  console_line("errC = ", errC);
  console_line("errK = ", errK);
  console_line(" ");
}

void household_done(int sweeps) {
  console_line("Individual Optimization is done at iteration ", static_cast<long>(sweeps));
  console_line(" ");
}

}  // namespace lsm
