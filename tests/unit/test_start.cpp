// A start from a solution of other grid sizes: the transfer along one axis
// (ends onto ends, grids around other centres end to end), and the whole
// start onto grids of other sizes, which reproduces tables linear in each of
// own capital, productivity, aggregate capital and unemployment, and carries
// prices as discount factors onto another productivity chain.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "model/numerics/regrid.hpp"
#include "model/setup/setup.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/wagerule.hpp"
#include "model/state/model_state.hpp"

namespace {

using lsm::AxisMap;
using lsm::Table4;

TEST(Regrid, AxisMapPutsEachPointAtItsPlaceBetweenTheEnds) {
  const std::vector<double> from = {1.0, 2.0, 3.0};
  struct Case {
    std::vector<double> to;
    std::vector<int> cell;
    std::vector<double> weight;
    lsm::Placement placement = lsm::Placement::between_ends;
  };
  const Case cases[] = {
      // Same ends, finer: midpoints and the grid's own points.
      {{1.0, 1.5, 2.0, 2.5, 3.0}, {0, 0, 1, 1, 1}, {0.0, 0.5, 0.0, 0.5, 1.0}},
      // Coarser.
      {{1.0, 3.0}, {0, 1}, {0.0, 1.0}},
      // Another centre and width: the same places.
      {{10.0, 12.0, 14.0, 16.0, 18.0}, {0, 0, 1, 1, 1}, {0.0, 0.5, 0.0, 0.5, 1.0}},
      // By value: held at the ends beyond them.
      {{0.0, 1.25, 2.0, 3.5}, {0, 0, 1, 1}, {0.0, 0.25, 0.0, 1.0}, lsm::Placement::by_value},
  };
  for (const Case& c : cases) {
    const AxisMap map =
        lsm::axis_map(from.data(), 3, c.to.data(), static_cast<int>(c.to.size()), c.placement);
    EXPECT_EQ(map.n_from, 3);
    EXPECT_EQ(map.cell, c.cell);
    ASSERT_EQ(map.weight.size(), c.weight.size());
    for (std::size_t j = 0; j < c.weight.size(); ++j) {
      EXPECT_DOUBLE_EQ(map.weight[j], c.weight[j]) << j;
    }
  }
}

TEST(Regrid, EachAxisOfATableMovesAlone) {
  // f(a, b) = a + 10 b on a 3 x 2 table, first axis fastest; the second
  // axis made 3 points long.
  Table4 t;
  t.n = {3, 2, 1, 1};
  for (int b = 0; b < 2; ++b)
    for (int a = 0; a < 3; ++a) t.values.push_back(a + 10.0 * b);
  const std::vector<double> from = {0.0, 1.0};
  const std::vector<double> to = {0.0, 0.5, 1.0};
  const Table4 out = lsm::regrid_axis(t, 1, lsm::axis_map(from.data(), 2, to.data(), 3));
  EXPECT_EQ(out.n, (std::array<int, 4>{3, 3, 1, 1}));
  const std::vector<double> want = {0, 1, 2, 5, 6, 7, 10, 11, 12};
  EXPECT_EQ(out.values, want);
}

std::unique_ptr<lsm::ModelState> set_up(int nk, int nu, int nz) {
  lsm::Calibration cal = lsm::builtin_calibration(lsm::Variant::bargained);
  cal.nk = nk;
  cal.nu = nu;
  cal.nz = nz;
  auto m = lsm::make_model_state(cal);
  lsm::set_up_model(m->c, lsm::wage_rule(cal.wage), m->ss, m->grids, m->prod, m->prices, m->wages,
                    m->tightness, m->dividends, m->flows, m->hh);
  return m;
}

// A value linear in each of own capital, log productivity, aggregate
// capital and unemployment (products of them too: linear in each alone).
double node_value(double k, double lz, double K, double u) {
  return 1.0 + 0.01 * k + 3.0 * lz + 0.002 * K * (1.0 + u) - 7.0 * u + 0.5 * lz * u;
}

void fill(lsm::ModelState& m) {
  const lsm::Shape& s = m.shape;
  for (int iu = 1; iu <= s.nu; ++iu)
    for (int iK = 1; iK <= s.nK; ++iK)
      for (int iz = 1; iz <= s.nz; ++iz) {
        const double K = m.grids.kgrid(iK);
        const double u = m.grids.urategrid(iu);
        const double lz = m.grids.lzgrid(iz);
        for (int ik = 1; ik <= s.nk; ++ik) {
          const double v = node_value(m.grids.kgrid(ik), lz, K, u);
          m.hh.Val(ik, iz, iK, iu) = v;
          m.hh.Kdec(ik, iz, iK, iu) = 2.0 * v;
          m.hh.Cdec(ik, iz, iK, iu) = 3.0 * v;
        }
        m.hh.KLOM(iz, iK, iu) = node_value(0.0, lz, K, u);
        m.hh.CLOM(iz, iK, iu) = 2.0 * node_value(0.0, lz, K, u);
        m.tightness.teta(iz, iK, iu) = node_value(1.0, lz, K, u);
        // A discount factor that varies with every index but izp.
        for (int izp = 1; izp <= s.nz; ++izp) {
          m.state_prices.Q(izp, iz, iK, iu) =
              m.c.beta * m.prod.trZ(iz, izp) * (1.0 + 0.1 * lz + 0.0001 * K);
        }
      }
}

TEST(InterpolateStart, ReproducesLinearTablesOnGridsOfOtherSizes) {
  const auto from = set_up(6, 3, 5);
  fill(*from);
  struct Case {
    int nk, nu, nz;
  };
  for (const Case c : {Case{11, 5, 7}, Case{21, 4, 5}, Case{3, 2, 3}, Case{6, 3, 9}}) {
    SCOPED_TRACE(testing::Message() << "nk " << c.nk << " nu " << c.nu << " nz " << c.nz);
    const auto to = set_up(c.nk, c.nu, c.nz);
    // The same calibration: the grids share their ends (odd chains centred
    // on 0 among them).
    ASSERT_EQ(from->grids.kgrid(1), to->grids.kgrid(1));
    ASSERT_DOUBLE_EQ(from->grids.lzgrid(1), to->grids.lzgrid(1));
    lsm::interpolate_start(from->grids, from->prod, from->tightness, from->state_prices, from->hh,
                           to->c, to->grids, to->prod, to->tightness, to->state_prices, to->hh);
    const auto want = set_up(c.nk, c.nu, c.nz);
    fill(*want);
    const auto close = [](double got, double expected) {
      return std::abs(got - expected) <= 1e-12 * (1.0 + std::abs(expected));
    };
    for (int i = 0; i < to->hh.Val.size(); ++i) {
      ASSERT_TRUE(close(to->hh.Val.flat(i), want->hh.Val.flat(i))) << "Val " << i;
      ASSERT_TRUE(close(to->hh.Kdec.flat(i), want->hh.Kdec.flat(i))) << "Kdec " << i;
      ASSERT_TRUE(close(to->hh.Cdec.flat(i), want->hh.Cdec.flat(i))) << "Cdec " << i;
    }
    for (int i = 0; i < to->hh.KLOM.size(); ++i) {
      ASSERT_TRUE(close(to->hh.KLOM.flat(i), want->hh.KLOM.flat(i))) << "KLOM " << i;
      ASSERT_TRUE(close(to->hh.CLOM.flat(i), want->hh.CLOM.flat(i))) << "CLOM " << i;
      ASSERT_TRUE(close(to->tightness.teta.flat(i), want->tightness.teta.flat(i))) << "teta " << i;
    }
    // The prices: the new chain's probabilities times the discount factor.
    for (int i = 0; i < to->state_prices.Q.size(); ++i) {
      ASSERT_TRUE(close(to->state_prices.Q.flat(i), want->state_prices.Q.flat(i))) << "Q " << i;
    }
  }
}

TEST(InterpolateStart, GridsOfTheSameSizesAreCopiedBitForBit) {
  const auto from = set_up(6, 3, 4);
  fill(*from);
  from->hh.Val(2, 3, 4, 2) = std::nextafter(from->hh.Val(2, 3, 4, 2), 0.0);  // not linear any more
  const auto to = set_up(6, 3, 4);
  lsm::interpolate_start(from->grids, from->prod, from->tightness, from->state_prices, from->hh,
                         to->c, to->grids, to->prod, to->tightness, to->state_prices, to->hh);
  for (int i = 0; i < to->hh.Val.size(); ++i)
    ASSERT_EQ(to->hh.Val.flat(i), from->hh.Val.flat(i)) << i;
  for (int i = 0; i < to->state_prices.Q.size(); ++i)
    ASSERT_EQ(to->state_prices.Q.flat(i), from->state_prices.Q.flat(i)) << i;
}

}  // namespace
