#include <cmath>

#include "model/output/format.hpp"
#include "model/setup/setup.hpp"

namespace lsm {

namespace {

// Set-up files go on channel 1; the tightness loop later takes that channel
// over for teta.txt.
constexpr int setupchannel = 1;

template <int N>
void writegrid(const char* name, const Array<double, N>& g) {
  openchannel(setupchannel, name);
  std::string line;
  for (int i = 1; i <= N; ++i) {
    line.clear();
    appendfixed(line, g(i), 12, 6);
    channel(setupchannel).writeline(line);
  }
}

}  // namespace

void makeurategrid(ModelState& m) {
  const double h = m.variant == Variant::rigid ? uratehalfwidth_rigid : uratehalfwidth_bargained;
  m.urategrid(1) = m.uratess - h;
  m.urategrid(nu) = m.uratess + h;
  const double step = (m.urategrid(nu) - m.urategrid(1)) * 0.25;
  for (int i = 2; i <= nu - 1; ++i) m.urategrid(i) = m.urategrid(i - 1) + step;
  writegrid("urategrid.txt", m.urategrid);
}

void makekgrid(ModelState& m) {
  m.kgrid(1) = m.kss - kgridhalfwidth;
  m.kgrid(nk) = m.kss + kgridhalfwidth;
  const double step = (m.kgrid(nk) - m.kgrid(1)) / 10.0;
  for (int i = 2; i <= nk - 1; ++i) m.kgrid(i) = m.kgrid(i - 1) + step;
  writegrid("kgrid.txt", m.kgrid);
}

void makezgrid(ModelState& m, RunLog& log) {
  const double stdz = sigmae / std::sqrt(1.0 - rhoz * rhoz);
  logentry(log, "stdz = ", stdz, 10);
  m.lzmin = -3.0 * stdz;
  m.lzmax = 3.0 * stdz;
  for (int i = 1; i <= nz; ++i) {
    m.lzgrid(i) = static_cast<double>(i - 4) * stdz;
    m.zgrid(i) = std::exp(m.lzgrid(i));
  }
  writegrid("zgrid.txt", m.zgrid);
  writegrid("lzgrid.txt", m.lzgrid);
}

}  // namespace lsm
