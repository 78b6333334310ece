#include <cmath>

#include "model/setup/setup.hpp"
#include "model/setup/setupfiles.hpp"

namespace lsm {

void makeurategrid(ModelState& m) {
  const double h = m.variant == Variant::rigid ? uratehalfwidth_rigid : uratehalfwidth_bargained;
  m.urategrid(1) = m.uratess - h;
  m.urategrid(nu) = m.uratess + h;
  const double step = (m.urategrid(nu) - m.urategrid(1)) * 0.25;
  for (int i = 2; i <= nu - 1; ++i) m.urategrid(i) = m.urategrid(i - 1) + step;
  writecolumn("urategrid.txt", m.urategrid);
}

void makekgrid(ModelState& m) {
  m.kgrid(1) = m.kss - kgridhalfwidth;
  m.kgrid(nk) = m.kss + kgridhalfwidth;
  const double step = (m.kgrid(nk) - m.kgrid(1)) / 10.0;
  for (int i = 2; i <= nk - 1; ++i) m.kgrid(i) = m.kgrid(i - 1) + step;
  writecolumn("kgrid.txt", m.kgrid);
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
  writecolumn("zgrid.txt", m.zgrid);
  writecolumn("lzgrid.txt", m.lzgrid);
}

}  // namespace lsm
