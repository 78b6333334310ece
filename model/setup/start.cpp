#include <cstddef>
#include <optional>

#include "model/numerics/regrid.hpp"
#include "model/setup/setup.hpp"

namespace lsm {

namespace {

// The maps of the axes whose sizes differ; none where they agree (the
// values are then copied as they are).
struct GridMaps {
  std::optional<AxisMap> k, u, z;
};

template <typename A>
Table4 table_of(const A& a) {
  Table4 t;
  for (int d = 0; d < A::rank; ++d) t.n[static_cast<std::size_t>(d)] = a.extent(d);
  t.values.assign(a.data(), a.data() + a.size());
  return t;
}

void regrid(Table4& t, int axis, const std::optional<AxisMap>& map) {
  if (map) t = regrid_axis(t, axis, *map);
}

template <typename A>
void put(const Table4& t, A& a) {
  for (int i = 0; i < a.size(); ++i) a.flat(i) = t.values[static_cast<std::size_t>(i)];
}

// A node array (ik, iz, iK, iu) onto the new grids.
void nodes(const NodeArr& from, const GridMaps& maps, NodeArr& to) {
  Table4 t = table_of(from);
  regrid(t, 0, maps.k);
  regrid(t, 1, maps.z);
  regrid(t, 2, maps.k);
  regrid(t, 3, maps.u);
  put(t, to);
}

// A state array (iz, iK, iu) onto the new grids.
void states(const StateArr& from, const GridMaps& maps, StateArr& to) {
  Table4 t = table_of(from);
  regrid(t, 0, maps.z);
  regrid(t, 1, maps.k);
  regrid(t, 2, maps.u);
  put(t, to);
}

}  // namespace

void initial_household(const Constants& c, const Grids& g, const Prices& prices,
                       HouseholdSolution& hh) {
  const int nu = g.shape.nu;
  const int nK = g.shape.nK;
  const int nz = g.shape.nz;
  const int nk = g.shape.nk;
  for (int iu = 1; iu <= nu; ++iu) {
    for (int iK = 1; iK <= nK; ++iK) {
      const double K = g.kgrid(iK);
      for (int iz = 1; iz <= nz; ++iz) {
        const double r = prices.irate(iz, iK, iu);
        hh.KLOM(iz, iK, iu) = K;
        hh.CLOM(iz, iK, iu) = (r - c.delta) * K;
        for (int ik = 1; ik <= nk; ++ik) {
          hh.Val(ik, iz, iK, iu) = 0.0;
          hh.Kdec(ik, iz, iK, iu) = g.kgrid(ik);
          hh.Cdec(ik, iz, iK, iu) = g.kgrid(ik) * (r - c.delta);
        }
      }
    }
  }
}

void interpolate_start(const Grids& from_g, const Productivity& from_prod,
                       const Tightness& from_tightness, const StatePrices& from_prices,
                       const HouseholdSolution& from_hh, const Constants& c, const Grids& g,
                       const Productivity& prod, Tightness& tightness, StatePrices& state_prices,
                       HouseholdSolution& hh) {
  GridMaps maps;
  if (from_g.shape.nk != g.shape.nk) {
    maps.k = axis_map(from_g.kgrid.data(), from_g.shape.nk, g.kgrid.data(), g.shape.nk);
  }
  if (from_g.shape.nu != g.shape.nu) {
    maps.u = axis_map(from_g.urategrid.data(), from_g.shape.nu, g.urategrid.data(), g.shape.nu);
  }
  const int nz_from = from_g.shape.nz;
  const bool z_differs = nz_from != g.shape.nz;
  if (z_differs) {
    // By log productivity itself: a chain of an even number of states is not
    // centred on 0 and so ends elsewhere than one of another number.
    maps.z =
        axis_map(from_g.lzgrid.data(), nz_from, g.lzgrid.data(), g.shape.nz, Placement::by_value);
  }
  nodes(from_hh.Val, maps, hh.Val);
  nodes(from_hh.Kdec, maps, hh.Kdec);
  nodes(from_hh.Cdec, maps, hh.Cdec);
  states(from_hh.KLOM, maps, hh.KLOM);
  states(from_hh.CLOM, maps, hh.CLOM);
  states(from_tightness.teta, maps, tightness.teta);

  // The prices (izp, iz, iK, iu). On another productivity chain a price is
  // carried as its discount factor, the price over the transition
  // probability, which interpolates between states where the probabilities
  // of chains of other sizes do not; beta where the old chain's probability
  // is zero.
  Table4 q = table_of(from_prices.Q);
  if (z_differs) {
    const std::size_t per_state = static_cast<std::size_t>(nz_from) * nz_from;
    for (std::size_t i = 0; i < q.values.size(); ++i) {
      const int izp = static_cast<int>(i % static_cast<std::size_t>(nz_from)) + 1;
      const int iz = static_cast<int>((i % per_state) / static_cast<std::size_t>(nz_from)) + 1;
      const double p = from_prod.trZ(iz, izp);
      q.values[i] = p > 0.0 ? q.values[i] / p : c.beta;
    }
  }
  regrid(q, 0, maps.z);
  regrid(q, 1, maps.z);
  regrid(q, 2, maps.k);
  regrid(q, 3, maps.u);
  put(q, state_prices.Q);
  if (z_differs) {
    const int nz = g.shape.nz;
    for (int i = 0; i < state_prices.Q.size(); ++i) {
      const int izp = i % nz + 1;
      const int iz = (i / nz) % nz + 1;
      state_prices.Q.flat(i) *= prod.trZ(iz, izp);
    }
  }
}

}  // namespace lsm
