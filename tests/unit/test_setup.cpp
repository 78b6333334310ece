// Set-up: the exact steady-state doubles, grid facts the files cannot show
// at full precision, the normal distribution function and the uniform
// generator with its seeding rule, the household's start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>

#include "model/setup/setup.hpp"
#include "workdir.hpp"

namespace {

TEST(SteadyState, ExactDoublesOfBothPrograms) {
  for (lsm::Variant v : {lsm::Variant::rigid, lsm::Variant::bargained}) {
    const auto m = test_util::setup_state(v);
    EXPECT_EQ(m->ss.lambdafss, 0.44999998807907104);
    EXPECT_EQ(m->ss.lambdawss, 0.44999998807907104);
    EXPECT_EQ(m->ss.uratess, 0.07024793561450547);   // not 0.07024793388429752 (double 0.45)
    EXPECT_EQ(m->ss.iratess, 0.008016072428500998);  // not 0.008016064257028166 (double 0.996)
    // Values that depend on the platform's pow in their last bits.
    EXPECT_NEAR(m->ss.kss, 628.8268578348749, 1e-10);
    EXPECT_NEAR(m->ss.yss, 8.132364256791371, 1e-12);
    EXPECT_NEAR(m->ss.bval, 3.2529457027165485, 1e-12);
    EXPECT_NEAR(m->ss.kappa, 1.698285747311787, 1e-12);
    EXPECT_NEAR(m->ss.wss, 7.9888927997149075, 1e-12);
    EXPECT_NEAR(m->ss.dss, 0.014091815565046267, 1e-12);
  }
}

TEST(Grids, CentresAndEndsAreExact) {
  for (lsm::Variant v : {lsm::Variant::rigid, lsm::Variant::bargained}) {
    const auto m = test_util::setup_state(v);
    EXPECT_EQ(m->grids.kgrid(6), m->ss.kss);
    EXPECT_EQ(m->grids.kgrid(1), m->ss.kss - 50.0);
    EXPECT_EQ(m->grids.kgrid(11), m->ss.kss + 50.0);
    EXPECT_EQ(m->grids.urategrid(3), m->ss.uratess);
    const double h = v == lsm::Variant::rigid ? 0.07000000029802322 : 0.029999999329447746;
    EXPECT_EQ(m->grids.urategrid(1), m->ss.uratess - h);
    EXPECT_EQ(m->grids.urategrid(5), m->ss.uratess + h);
    EXPECT_EQ(m->grids.lzgrid(4), 0.0);
    EXPECT_EQ(m->grids.zgrid(4), 1.0);
    EXPECT_EQ(m->grids.lzmin, -0.061850557229871574);
    EXPECT_EQ(m->grids.lzmax, 0.061850557229871574);
    for (int i = 1; i <= m->shape.nz; ++i) EXPECT_EQ(m->prod.CtrZ(i, 7), 1.0) << "row " << i;
    for (int t = 1; t <= m->c.periods + 1; ++t) {
      ASSERT_GE(m->prod.iZdata(t), 1);
      ASSERT_LE(m->prod.iZdata(t), 7);
      ASSERT_EQ(m->prod.Zdata(t), m->grids.zgrid(m->prod.iZdata(t))) << "period " << t;
    }
  }
}

// The household's start is its own set-up step: every entry written from
// the firm block's rental rate, whatever the records held before, and what
// set_up_model leaves, bit for bit.
TEST(HouseholdStart, EveryEntryFromTheRentalRate) {
  for (lsm::Variant v : {lsm::Variant::rigid, lsm::Variant::bargained}) {
    const auto m = test_util::setup_state(v);
    lsm::HouseholdSolution hh(m->shape);
    for (lsm::NodeArr* a : {&hh.Val, &hh.Kdec, &hh.Cdec}) a->fill(std::nan(""));
    for (lsm::StateArr* a : {&hh.KLOM, &hh.CLOM}) a->fill(std::nan(""));
    lsm::initial_household(m->c, m->grids, m->prices, hh);
    const lsm::Grids& g = m->grids;
    for (int iu = 1; iu <= m->shape.nu; ++iu)
      for (int iK = 1; iK <= m->shape.nK; ++iK)
        for (int iz = 1; iz <= m->shape.nz; ++iz) {
          const double net = m->prices.irate(iz, iK, iu) - m->c.delta;
          ASSERT_EQ(hh.KLOM(iz, iK, iu), g.kgrid(iK));
          ASSERT_EQ(hh.CLOM(iz, iK, iu), net * g.kgrid(iK));
          for (int ik = 1; ik <= m->shape.nk; ++ik) {
            ASSERT_EQ(hh.Val(ik, iz, iK, iu), 0.0);
            ASSERT_EQ(hh.Kdec(ik, iz, iK, iu), g.kgrid(ik));
            ASSERT_EQ(hh.Cdec(ik, iz, iK, iu), g.kgrid(ik) * net);
          }
        }
    EXPECT_EQ(test_util::first_differ(hh.Val, m->hh.Val), -1);
    EXPECT_EQ(test_util::first_differ(hh.Kdec, m->hh.Kdec), -1);
    EXPECT_EQ(test_util::first_differ(hh.Cdec, m->hh.Cdec), -1);
    EXPECT_EQ(test_util::first_differ(hh.KLOM, m->hh.KLOM), -1);
    EXPECT_EQ(test_util::first_differ(hh.CLOM, m->hh.CLOM), -1);
  }
}

TEST(NormalDistribution, KnownValuesAndSymmetry) {
  EXPECT_NEAR(lsm::normcdf(0.0), 0.500000026, 5e-10);
  EXPECT_NE(lsm::normcdf(0.0), 0.5);
  EXPECT_NEAR(lsm::normcdf(1.0), 0.841344738, 5e-10);
  EXPECT_NEAR(lsm::normcdf(-1.0), 0.158655262, 5e-10);
  // Away from 0 the two tails add up to 1 (at 0 both are normcdf(0)).
  for (double x : {1e-3, 0.1, 0.5, 1.0, 1.5, 2.0, 3.0, 5.0, 9.0}) {
    EXPECT_NEAR(lsm::normcdf(x) + lsm::normcdf(-x), 1.0, 1e-15) << x;
    // The approximation's error is about 1e-7 everywhere.
    EXPECT_NEAR(lsm::normcdf(x), 0.5 * std::erfc(-x / std::sqrt(2.0)), 2e-7) << x;
  }
  EXPECT_NEAR(lsm::erfcapprox(0.0), 2.0 * lsm::normcdf(0.0), 1e-16);
}

// The generator computed the plain way, in 64-bit arithmetic, as a reference
// for the 32-bit Schrage evaluation of the library.
struct ReferenceGenerator {
  std::int64_t s1, s2;
  double draw() {
    s1 = (40014 * s1) % 2147483563;
    s2 = (40692 * s2) % 2147483399;
    std::int64_t d = s1 - s2;
    if (d <= 0) d += 2147483562;
    return static_cast<double>(d) * 4.65661305739176e-10;
  }
};

TEST(UniformGenerator, UnseededState) {
  const lsm::Uniform g;
  EXPECT_EQ(g.s1, 2147483562);
  EXPECT_EQ(g.s2, 2147483398);
}

TEST(UniformGenerator, SeedingRule) {
  struct Case {
    std::uint32_t w1, w2;
    std::int32_t s1, s2;
  };
  const Case cases[] = {
      {0, 0, 2147483562, 2147483398},  // zero gives the unseeded state
      {3, 0, 3, 2147483398},           // the seed of the path
      {1, 1, 1, 1},
      {2147483562u, 2147483398u, 2147483562, 2147483398},  // the largest kept as they are
      {2147483563u, 2147483399u, 1, 1},                    // reduced once
      {4294967295u, 4294967295u, 171, 499},  // reduced twice (plus 172 / 500 mod 2^32)
      {4294967125u, 4294967000u, 1, 204},    // twice: 1 and 204
      {4294967124u, 2147483398u * 2, 2147483562, 2147483398},  // once is enough
  };
  for (const Case& c : cases) {
    lsm::Uniform g;
    g.seed(c.w1, c.w2);
    EXPECT_EQ(g.s1, c.s1) << c.w1;
    EXPECT_EQ(g.s2, c.s2) << c.w2;
  }
}

TEST(UniformGenerator, EveryAcceptedSeedWordSeedsAStateOfItsOwn) {
  // The words a calibration may give (0 to most_seed) seed distinct states,
  // all of them states of the generator (1 to its modulus less 1); the
  // next word would repeat the state of 1.
  for (int j = 0; j < 2; ++j) {
    const std::uint32_t most = lsm::Uniform::most_seed[j];
    std::set<std::int32_t> states;
    for (const std::uint32_t w : {0u, 1u, 2u, most / 2, most - 1, most}) {
      lsm::Uniform g;
      g.seed(j == 0 ? w : 1u, j == 1 ? w : 1u);
      const std::int32_t s = j == 0 ? g.s1 : g.s2;
      EXPECT_GE(s, 1) << "word " << w;
      EXPECT_LE(static_cast<std::uint32_t>(s), most + 1) << "word " << w;
      EXPECT_TRUE(states.insert(s).second) << "word " << w << " repeats a state";
    }
    lsm::Uniform beyond;
    beyond.seed(j == 0 ? most + 2 : 1u, j == 1 ? most + 2 : 1u);
    EXPECT_EQ(j == 0 ? beyond.s1 : beyond.s2, 1);
  }
}

TEST(UniformGenerator, DrawsMatchTheReferenceSequence) {
  const std::uint32_t seeds[][2] = {{3, 0}, {0, 0}, {1, 1}, {4294967295u, 123456789u}};
  for (const auto& s : seeds) {
    lsm::Uniform g;
    g.seed(s[0], s[1]);
    ReferenceGenerator ref{g.s1, g.s2};
    for (int i = 0; i < 20000; ++i) {
      const double u = g.draw();
      ASSERT_EQ(u, ref.draw()) << "seed " << s[0] << "," << s[1] << " draw " << i;
      ASSERT_GT(u, 0.0);
      ASSERT_LT(u, 1.0);
    }
  }
  // Seeding with zero is the unseeded generator.
  lsm::Uniform unseeded, zero;
  zero.seed(0, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(unseeded.draw(), zero.draw());
}

std::int64_t pow_mod(std::int64_t a, std::int64_t e, std::int64_t m) {
  std::int64_t r = 1;
  for (a %= m; e > 0; e >>= 1, a = a * a % m) {
    if (e & 1) r = r * a % m;
  }
  return r;
}

TEST(UniformGenerator, EqualComponentsGiveTheLargestDraw) {
  // Seeds whose next states are equal (d = 0): the draw is 2147483562 times
  // the scale, just below 1, never 0. Each seed is v divided by the
  // multiplier modulo the (prime) modulus.
  for (std::int64_t v : {1LL, 12345LL, 2147483000LL}) {
    const std::int64_t w1 = v * pow_mod(40014, 2147483563 - 2, 2147483563) % 2147483563;
    const std::int64_t w2 = v * pow_mod(40692, 2147483399 - 2, 2147483399) % 2147483399;
    lsm::Uniform g;
    g.seed(static_cast<std::uint32_t>(w1), static_cast<std::uint32_t>(w2));
    ASSERT_EQ(g.s1, w1);
    ASSERT_EQ(g.s2, w2);
    const double u = g.draw();
    EXPECT_EQ(g.s1, v);
    EXPECT_EQ(g.s2, v);
    EXPECT_EQ(u, 2147483562 * 4.65661305739176e-10);
    EXPECT_LT(u, 1.0);
  }
}

TEST(UniformGenerator, FirstDrawsOfThePathSeed) {
  lsm::Uniform g;
  const auto seed = lsm::builtin_calibration(lsm::Variant::rigid).seed;
  g.seed(seed[0], seed[1]);
  // s1 = 3 * 40014 = 120042; s2 = 40692 * 2147483398 mod 2147483399 =
  // 2147442707; d = 120042 - 2147442707 + 2147483562 = 160897.
  EXPECT_EQ(g.draw(), 160897 * 4.65661305739176e-10);
  EXPECT_EQ(g.s1, 120042);
  EXPECT_EQ(g.s2, 2147442707);
}

}  // namespace
