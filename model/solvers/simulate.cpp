#include <algorithm>
#include <cmath>

#include "model/numerics/views.hpp"
#include "model/output/channels.hpp"
#include "model/solvers/flows.hpp"
#include "model/solvers/solvers.hpp"

namespace lsm {

void simulate(ModelState& m) {
  m.Kdata(1) = m.kss;
  m.Udata(1) = m.uratess;
  for (int t = 1; t <= nsim; ++t) {
    m.Kdata(t) = std::min(m.kgrid(nK), std::max(m.kgrid(1), m.Kdata(t)));
    m.Udata(t) = std::min(m.urategrid(nu), std::max(m.urategrid(1), m.Udata(t)));
    const double K = m.Kdata(t);
    const double U = m.Udata(t);
    const int i = m.iZdata(t);
    const Point2 p = locatestate(m, K, U);
    m.Kdata(t + 1) = blend2(p, section(m.KLOM, i));
    m.Cdata(t) = blend2(p, section(m.CLOM, i));
    m.iratedata(t) = blend2(p, section(m.irate, i));
    m.wagedata(t) = blend2(p, section(m.wage, i));
    m.tetadata(t) = blend2(p, section(m.teta, i));
    // The job-finding term is used unclamped here; only the grid bounds the rate.
    m.Udata(t + 1) =
        std::min(m.urategrid(nu),
                 std::max(m.urategrid(1), (1.0 - findrate(m.tetadata(t))) * U + (1.0 - U) * srate));
    m.Ldata(t) = 1.0 - U;
    m.Ydata(t) = (m.Zdata(t) * std::pow(K, alpha)) * std::pow(m.Ldata(t), 1.0 - alpha);
    m.proddata(t) = m.Ydata(t) / m.Ldata(t);
    m.Qdata(t) = blend2(p, section(m.Q, m.iZdata(t + 1), i));
    m.vdata(t) = blend2(p, section(m.vac, i));
    m.ddata(t) = blend2(p, section(m.div, i));
  }
  writeseries(m);
}

void writeseries(const ModelState& m) {
  static const char* const names[] = {"Kdata.txt",     "Udata.txt", "tetadata.txt", "Qdata.txt",
                                      "Idata.txt",     "ddata.txt", "wagedata.txt", "vdata.txt",
                                      "iratedata.txt", "Cdata.txt", "Ldata.txt",    "Ydata.txt",
                                      "proddata.txt"};
  for (int ch = 1; ch <= 13; ++ch) openchannel(ch, names[ch - 1]);
  for (int t = firstwritten; t <= nsim; ++t) {
    writevalue(1, m.Kdata(t));
    writevalue(2, m.Udata(t));
    writevalue(3, m.tetadata(t));
    writevalue(4, m.Qdata(t));
    writevalue(5, m.Kdata(t + 1) - grossreturn * m.Kdata(t));
    writevalue(6, m.ddata(t));
    writevalue(7, m.wagedata(t));
    writevalue(8, m.vdata(t));
    writevalue(9, m.iratedata(t));
    writevalue(10, m.Cdata(t));
    writevalue(11, m.Ldata(t));
    writevalue(12, m.Ydata(t));
    writevalue(13, m.proddata(t));
  }
}

}  // namespace lsm
