#include "model/output/files.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include "model/output/console.hpp"
#include "model/output/format.hpp"

namespace lsm {

namespace {

constexpr int setupchannel = 1;

void writecolumn(const char* name, const Array<double, 1>& values) {
  openchannel(setupchannel, name);
  std::string line;
  for (int i = 1; i <= values.size(); ++i) {
    line.clear();
    appendfixed(line, values(i), 12, 6);
    channel(setupchannel).writeline(line);
  }
}

void writematrix(const char* name, const ZZArr& a) {
  openchannel(setupchannel, name);
  std::string line;
  for (int i = 1; i <= nz; ++i) {
    line.clear();
    for (int j = 1; j <= nz; ++j) appendfixed(line, a(i, j), 12, 6);
    channel(setupchannel).writeline(line);
  }
}

}  // namespace

void logentry(RunLog& log, const char* label, double value, int width) {
  std::string line = label;
  appendfixed(line, value, width, 6);
  log.writeline("");
  log.writeline(line);
}

void logsteadystate(RunLog& log, const SteadyState& ss) {
  logentry(log, "lambdafss = ", ss.lambdafss, 12);
  logentry(log, "lambdawss = ", ss.lambdawss, 12);
  logentry(log, "uratess = ", ss.uratess, 12);
  logentry(log, "iratess = ", ss.iratess, 12);
  logentry(log, "kss = ", ss.kss, 12);
  logentry(log, "yss = ", ss.yss, 12);
  logentry(log, "bval = ", ss.bval, 12);
  logentry(log, "kappa = ", ss.kappa, 12);
  logentry(log, "wss = ", ss.wss, 12);
  logentry(log, "dss = ", ss.dss, 12);
}

void logstdz(RunLog& log, const Grids& g) { logentry(log, "stdz = ", g.stdz, 10); }

void logiteration(RunLog& log, int iteration, double errQ) {
  std::string line = "Errors in Iteration ";
  appendint(line, iteration, 3);
  log.writeline("");
  log.writeline("");
  log.writeline(line);
  log.writeline("");
  line = "errQ = ";
  appendfixed(line, errQ, 10, 6);
  log.writeline(line);
}

void logtrailer(RunLog& log, const std::string& start, const std::string& end) {
  log.writeline("");
  log.writeline("");
  log.writeline("The program started at " + start);
  log.writeline("The program finished at " + end);
}

void writeurategrid(const Grids& g) { writecolumn("urategrid.txt", g.urategrid); }
void writekgrid(const Grids& g) { writecolumn("kgrid.txt", g.kgrid); }

void writezgrids(const Grids& g) {
  writecolumn("zgrid.txt", g.zgrid);
  writecolumn("lzgrid.txt", g.lzgrid);
}

void writetrz(const Productivity& prod) {
  writematrix("trZ.txt", prod.trZ);
  writematrix("CtrZ.txt", prod.CtrZ);
}

void writezpath(const Constants& c, const Productivity& prod) {
  openchannel(setupchannel, "Zdata.txt");
  std::string line;
  const int n = c.periods + 1;
  for (int t = 1; t <= n; ++t) {
    line.clear();
    appendfixed(line, prod.Zdata(t), 12, 6);
    channel(setupchannel).writeline(line);
  }
  openchannel(setupchannel, "iZdata.txt");
  for (int t = 1; t <= n; ++t) {
    line.clear();
    appendint(line, prod.iZdata(t), 3);
    channel(setupchannel).writeline(line);
  }
}

void writesetupwage(const Market& mkt) {
  openchannel(6, "Yv.txt");
  openchannel(9, "wage.txt");
  for (int n = 0; n < mkt.Yv.size(); ++n) {
    writevalue(6, mkt.Yv.flat(n));
    writevalue(9, mkt.wage.flat(n));
  }
}

void writeteta(const StateArr& teta) {
  openchannel(1, "teta.txt");
  for (int s = 0; s < teta.size(); ++s) writevalue(1, teta.flat(s));
}

void writeresults(const Market& mkt, const HouseholdSolution& hh) {
  static const char* const names[] = {"Val.txt",  "Kdec.txt",   "Cdec.txt",    "teta.txt",
                                      "div.txt",  "Yv.txt",     "lambdaw.txt", "lambdaf.txt",
                                      "wage.txt", "uratep.txt", "Q.txt",       "irate.txt",
                                      "vac.txt",  "KLOM.txt",   "CLOM.txt"};
  for (int ch = 1; ch <= 15; ++ch) openchannel(ch, names[ch - 1]);
  // Per-state arrays in channel order (channel 11 holds Q).
  const StateArr* const perstate[] = {&mkt.teta,    &mkt.div,  &mkt.Yv,     &mkt.lambdaw,
                                      &mkt.lambdaf, &mkt.wage, &mkt.uratep, nullptr,
                                      &mkt.irate,   &mkt.vac,  &hh.KLOM,    &hh.CLOM};
  for (int iu = 1; iu <= nu; ++iu) {
    for (int iK = 1; iK <= nK; ++iK) {
      for (int iz = 1; iz <= nz; ++iz) {
        for (int ik = 1; ik <= nk; ++ik) {
          writevalue(1, hh.Val(ik, iz, iK, iu));
          writevalue(2, hh.Kdec(ik, iz, iK, iu));
          writevalue(3, hh.Cdec(ik, iz, iK, iu));
        }
        for (int ch = 4; ch <= 15; ++ch) {
          if (ch == 11) continue;
          writevalue(ch, (*perstate[ch - 4])(iz, iK, iu));
        }
        for (int izp = 1; izp <= nz; ++izp) writevalue(11, mkt.Q(izp, iz, iK, iu));
      }
    }
  }
}

void writeseries(const Constants& c, const Series& sim) {
  static const char* const names[] = {"Kdata.txt",     "Udata.txt", "tetadata.txt", "Qdata.txt",
                                      "Idata.txt",     "ddata.txt", "wagedata.txt", "vdata.txt",
                                      "iratedata.txt", "Cdata.txt", "Ldata.txt",    "Ydata.txt",
                                      "proddata.txt"};
  for (int ch = 1; ch <= 13; ++ch) openchannel(ch, names[ch - 1]);
  for (int t = c.firstwritten; t <= c.periods; ++t) {
    writevalue(1, sim.Kdata(t));
    writevalue(2, sim.Udata(t));
    writevalue(3, sim.tetadata(t));
    writevalue(4, sim.Qdata(t));
    writevalue(5, sim.Kdata(t + 1) - c.grossreturn * sim.Kdata(t));
    writevalue(6, sim.ddata(t));
    writevalue(7, sim.wagedata(t));
    writevalue(8, sim.vdata(t));
    writevalue(9, sim.iratedata(t));
    writevalue(10, sim.Cdata(t));
    writevalue(11, sim.Ldata(t));
    writevalue(12, sim.Ydata(t));
    writevalue(13, sim.proddata(t));
  }
}

void writetextfile(std::string_view name, std::string_view text) {
  const std::string path = outputpath(name);
  const std::string temp = path + ".part";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) throw FileError(path, errno);
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  const bool flushed = std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!written || !flushed || !closed) {
    std::remove(temp.c_str());
    throw FileError(path, err != 0 ? err : EIO);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(temp.c_str());
    throw FileError(path, e);
  }
}

void tightnessprogress(int sweep, double errteta) {
  consoleline("---------SolveValueFunction iteration------ ", static_cast<long>(sweep));
  consoleline("errteta = ", errteta);
  consoleline(" ");
}

void tightnessdone(int sweeps) {
  consoleline("Teta loop is done at iteration ", static_cast<long>(sweeps));
  consoleline(" ");
}

void householdprogress(int sweep, double errV, double errC, double errK) {
  consoleline("---------SolveValueFunction iteration------ ", static_cast<long>(sweep));
  consoleline("errV = ", errV);
  consoleline("errC = ", errC);
  consoleline("errK = ", errK);
  consoleline(" ");
}

void householddone(int sweeps) {
  consoleline("Individual Optimization is done at iteration ", static_cast<long>(sweeps));
  consoleline(" ");
}

}  // namespace lsm
