#pragma once
// Set-up steps, run once in this order: steadystate, makeurategrid, makekgrid,
// makezgrid, (firmblock, of the solvers), initial_household, maketrz,
// makezpath; set_up_model (model/solvers/solvers.hpp) runs them all.
#include <cstdint>
#include <vector>

#include "model/state/model_state.hpp"

namespace lsm {

SteadyState steadystate(const Constants& c);

// The grids: equal steps between end points around the steady state; log
// productivity at whole multiples of its step around 0, spanning
// tauchen_width standard deviations either side.
void makeurategrid(const Constants& c, const SteadyState& ss, Grids& g);
void makekgrid(const Constants& c, const SteadyState& ss, Grids& g);
// The household's starting values from the firm block's rental rate: a
// zero value function, the policy that keeps own capital and consumes its
// net return, and aggregate laws of motion that keep aggregate capital and
// consume its net return.
void initial_household(const Constants& c, const Grids& g, const Prices& prices,
                       HouseholdSolution& hh);
// Capital values of a solution on the grid from (as many points as to),
// carried to the grid to: each keeps its place between the grid's ends,
// within the reach of the capital search. Nothing moves when the ends agree.
void carry_capital(const std::vector<double>& from, const KArr& to, NodeArr& Kdec, StateArr& KLOM);
// An earlier solution of other grid sizes (from_*, in their own shape) as
// the starting values on the grids of g: the value function, the policies,
// the laws of motion, tightness and the prices, each piecewise linear in
// own and aggregate capital, unemployment and log productivity, on each axis
// whose size differs (the others are copied). A new capital or unemployment
// point is taken at its place between its grid's ends; a productivity state
// at its log productivity, held at the old chain's ends beyond them (a chain
// of an even number of states is not centred). On a chain of another size the
// prices are carried as discount factors (price over transition
// probability) and multiplied by prod's probabilities. Capital values are
// left on the old grid's scale (carry_capital moves them).
void interpolate_start(const Grids& from_g, const Productivity& from_prod,
                       const Tightness& from_tightness, const StatePrices& from_prices,
                       const HouseholdSolution& from_hh, const Constants& c, const Grids& g,
                       const Productivity& prod, Tightness& tightness, StatePrices& state_prices,
                       HouseholdSolution& hh);
void makezgrid(const Constants& c, Grids& g);

double erfcapprox(double x);
double normcdf(double x);
// Tauchen's chain on lzgrid, and its rows cumulated.
void maketrz(const Constants& c, const Grids& g, Productivity& prod);

// L'Ecuyer's combined multiplicative congruential generator (1988).
struct Uniform {
  std::int32_t s1 = 2147483562;
  std::int32_t s2 = 2147483398;
  // The largest seed words that give states of their own: a word w from 1
  // up seeds the state w, 0 the unseeded state (the largest), and a word
  // beyond the largest state is taken modulo it, giving the path of a
  // smaller word.
  static constexpr std::uint32_t most_seed[2] = {2147483561u, 2147483397u};
  void seed(std::uint32_t w1, std::uint32_t w2);
  double draw();
};

// The productivity state after now for a uniform draw u: the first izp
// whose cumulated probability CtrZ(now, izp) reaches u (now where none does).
int next_zstate(const ZZArr& CtrZ, int now, double u);

// The productivity path from the highest state, drawn from CtrZ.
void makezpath(const Constants& c, const Grids& g, Productivity& prod);

}  // namespace lsm
