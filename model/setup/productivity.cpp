#include <cmath>

#include "model/output/format.hpp"
#include "model/setup/setup.hpp"
#include "model/setup/setupfiles.hpp"

namespace lsm {

namespace {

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

double erfcapprox(double x) {
  static constexpr double coef[] = {-0.8221522569656372, 1.488515853881836,    -1.1352039575576782,
                                    0.27886807918548584, -0.18628805875778198, 0.09678418189287186,
                                    0.3740919530391693,  1.0000237226486206};
  const double z = std::fabs(x);
  const double t = 1.0 / (0.5 * z + 1.0);
  double p = 0.170872762799263;
  for (const double c : coef) p = p * t + c;
  p = p * t;
  const double e = ((0.0 - z * z) - 1.265512228012085) + p;
  const double a = std::exp(e) * t;
  return x < 0.0 ? 2.0 - a : a;
}

double normcdf(double x) { return 0.5 * erfcapprox(x / -1.4142135381698608); }

void maketrz(ModelState& m) {
  const double h = ((m.lzmax - m.lzmin) / 6.0) * 0.5;
  const double sigma = sigmae;
  for (int i = 1; i <= nz; ++i) {
    const double mean = m.lzgrid(i) * rhoz;
    m.trZ(i, 1) = normcdf(((m.lzgrid(1) + h) - mean) / sigma);
    for (int j = 2; j <= nz - 1; ++j) {
      m.trZ(i, j) =
          normcdf((m.lzgrid(j) + (h - mean)) / sigma) - normcdf(((m.lzgrid(j) - h) - mean) / sigma);
    }
    m.trZ(i, nz) = 1.0 - normcdf(((m.lzgrid(nz) - h) - mean) / sigma);
  }
  for (int i = 1; i <= nz; ++i) {
    double sum = 0.0;
    for (int j = 1; j <= nz - 1; ++j) {
      sum += m.trZ(i, j);
      m.CtrZ(i, j) = sum;
    }
    m.CtrZ(i, nz) = 1.0;
  }
  writematrix("trZ.txt", m.trZ);
  writematrix("CtrZ.txt", m.CtrZ);
}

namespace {

std::int32_t seedword(std::uint32_t w, std::uint32_t top) {
  if (w == 0) return static_cast<std::int32_t>(top);
  while (w > top) w -= top;
  return static_cast<std::int32_t>(w);
}

}  // namespace

void Uniform::seed(std::uint32_t w1, std::uint32_t w2) {
  s1 = seedword(w1, 2147483562u);
  s2 = seedword(w2, 2147483398u);
}

double Uniform::draw() {
  std::int32_t k = s1 / 53668;
  s1 = 40014 * (s1 - k * 53668) - 12211 * k;
  if (s1 < 0) s1 += 2147483563;
  k = s2 / 52774;
  s2 = 40692 * (s2 - k * 52774) - 3791 * k;
  if (s2 < 0) s2 += 2147483399;
  std::int32_t d = s1 - s2;
  if (d <= 0) d += 2147483562;
  return static_cast<double>(d) * 4.65661305739176e-10;
}

void makezpath(ModelState& m) {
  Uniform gen;
  gen.seed(pathseed1, pathseed2);
  m.iZdata(1) = nz;
  m.Zdata(1) = m.zgrid(nz);
  for (int t = 2; t <= nT; ++t) {
    const double u = gen.draw();
    const int c = m.iZdata(t - 1);
    int next = c;
    for (int j = 1; j <= nz; ++j) {
      if (m.CtrZ(c, j) >= u) {
        next = j;
        break;
      }
    }
    m.iZdata(t) = next;
    m.Zdata(t) = m.zgrid(next);
  }
  writecolumn("Zdata.txt", m.Zdata);
  openchannel(setupchannel, "iZdata.txt");
  std::string line;
  for (int t = 1; t <= nT; ++t) {
    line.clear();
    appendint(line, m.iZdata(t), 3);
    channel(setupchannel).writeline(line);
  }
}

}  // namespace lsm
