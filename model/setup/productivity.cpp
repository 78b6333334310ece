/*
 * Builds the Markov chain of log productivity and draws the simulated path from it. maketrz fills
 * the transition probabilities and their running row sums from the log grid. makezpath then walks
 * the chain, giving next_zstate one uniform draw a month, so equal seeds and grids repeat the same
 * path.
 */
#include <cmath>

#include "model/setup/setup.hpp"

namespace lsm {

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
  // The fit is made for |x|; negative arguments use erfc(-x) = 2 - erfc(x).
  return x < 0.0 ? 2.0 - a : a;
}

double normcdf(double x) { return 0.5 * erfcapprox(x / -1.4142135381698608); }

void maketrz(const Constants& c, const Grids& g, Productivity& prod) {
  const int nz = g.shape.nz;
  // Half the distance between neighbouring points; the end columns take the tails.
  const double h = ((g.lzmax - g.lzmin) / static_cast<double>(nz - 1)) * 0.5;
  const double sigma = c.sigmae;
  ZZArr& trZ = prod.trZ;
  for (int i = 1; i <= nz; ++i) {
    const double mean = g.lzgrid(i) * c.rhoz;
    trZ(i, 1) = normcdf(((g.lzgrid(1) + h) - mean) / sigma);
    for (int j = 2; j <= nz - 1; ++j) {
      trZ(i, j) =
          normcdf((g.lzgrid(j) + (h - mean)) / sigma) - normcdf(((g.lzgrid(j) - h) - mean) / sigma);
    }
    trZ(i, nz) = 1.0 - normcdf(((g.lzgrid(nz) - h) - mean) / sigma);
  }
  for (int i = 1; i <= nz; ++i) {
    double sum = 0.0;
    for (int j = 1; j <= nz - 1; ++j) {
      sum += trZ(i, j);
      prod.CtrZ(i, j) = sum;
    }
    // Set to exactly 1 so that rounding in the sum cannot leave a draw without a state.
    prod.CtrZ(i, nz) = 1.0;
  }
}

namespace {

std::int32_t seed_word(std::uint32_t w, std::uint32_t top) {
  // A multiplicative generator would stay at 0 forever, so 0 is replaced by the largest state.
  if (w == 0) return static_cast<std::int32_t>(top);
  while (w > top) w -= top;
  return static_cast<std::int32_t>(w);
}

}  // namespace

void Uniform::seed(std::uint32_t w1, std::uint32_t w2) {
  s1 = seed_word(w1, most_seed[0] + 1);
  s2 = seed_word(w2, most_seed[1] + 1);
}

double Uniform::draw() {
  std::int32_t k = s1 / 53668;
  // Splitting the product by quotient and remainder keeps it within 32 bits; a negative result is
  // brought back by adding the modulus.
  s1 = 40014 * (s1 - k * 53668) - 12211 * k;
  if (s1 < 0) s1 += 2147483563;
  k = s2 / 52774;
  s2 = 40692 * (s2 - k * 52774) - 3791 * k;
  if (s2 < 0) s2 += 2147483399;
  std::int32_t d = s1 - s2;
  // Keeps d at 1 or more, so the draw is never 0.
  if (d <= 0) d += 2147483562;
  return static_cast<double>(d) * 4.65661305739176e-10;
}

int next_zstate(const ZZArr& CtrZ, int now, double u) {
  const int nz = CtrZ.extent(1);
  for (int j = 1; j <= nz; ++j) {
    if (CtrZ(now, j) >= u) return j;
  }
  return now;
}

void makezpath(const Constants& c, const Grids& g, Productivity& prod) {
  Uniform gen;
  gen.seed(c.seed[0], c.seed[1]);
  const int nz = g.shape.nz;
  prod.iZdata(1) = nz;
  prod.Zdata(1) = g.zgrid(nz);
  // Runs one month past periods, so the last month also has a next state.
  for (int t = 2; t <= c.periods + 1; ++t) {
    const int next = next_zstate(prod.CtrZ, prod.iZdata(t - 1), gen.draw());
    prod.iZdata(t) = next;
    prod.Zdata(t) = g.zgrid(next);
  }
}

}  // namespace lsm
