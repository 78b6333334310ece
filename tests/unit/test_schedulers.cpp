// The sweeps on the team against the plain OpenMP scheduler, its reference:
// a whole household solve and a whole tightness solve on each, with the same
// number of threads, leave the same arrays and console lines to the bit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "model/output/console.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/team.hpp"
#include "workdir.hpp"

namespace {

using test_util::first_differ;
using test_util::same_bits;

// Runs body inside run_team (over the states of shape) with the given
// scheduler and thread count; the
// team's scheduler is the one in use again afterwards.
template <typename F>
void on_scheduler(lsm::Scheduler s, int threads, const lsm::Shape& shape, F&& body) {
  const lsm::Scheduler before = lsm::scheduler();
  lsm::set_scheduler(s);
  const test_util::TeamSize size(threads);
  lsm::run_team(shape, body);
  lsm::set_scheduler(before);
}

constexpr lsm::Scheduler both[] = {lsm::Scheduler::team, lsm::Scheduler::openmp};

TEST(Schedulers, HouseholdSolveIsTheSameOnBoth) {
  const auto start = test_util::near_household_solution(11);
  std::unique_ptr<test_util::SolverState> out[2];
  std::string console[2];
  lsm::HouseholdResult result[2];
  for (int i = 0; i < 2; ++i) {
    out[i] = std::make_unique<test_util::SolverState>(*start);
    on_scheduler(both[i], 4, start->shape, [&] {
      const lsm::ConsoleCapture capture(console[i]);
      result[i] = test_util::solvehousehold(*out[i]);
    });
  }
  const test_util::SolverState& team = *out[0];
  const test_util::SolverState& omp = *out[1];
  ASSERT_GT(result[0].loop.iterations, 20);
  EXPECT_EQ(console[0], console[1]);
  EXPECT_EQ(result[0].loop.iterations, result[1].loop.iterations);
  EXPECT_TRUE(same_bits(result[0].errV, result[1].errV));
  EXPECT_TRUE(same_bits(result[0].errC, result[1].errC));
  EXPECT_TRUE(same_bits(result[0].errK, result[1].errK));
  const lsm::NodeArr lsm::HouseholdSolution::*nodes[] = {
      &lsm::HouseholdSolution::Val, &lsm::HouseholdSolution::Kdec, &lsm::HouseholdSolution::Cdec};
  for (const auto a : nodes) ASSERT_EQ(first_differ(team.hh.*a, omp.hh.*a), -1);
  const lsm::NodeArr lsm::HouseholdWork::*work[] = {
      &lsm::HouseholdWork::Valnew, &lsm::HouseholdWork::Kdecnew, &lsm::HouseholdWork::Cdecnew};
  for (const auto a : work) ASSERT_EQ(first_differ(team.*a, omp.*a), -1);
  const lsm::StateArr lsm::HouseholdSolution::*states[] = {&lsm::HouseholdSolution::KLOM,
                                                           &lsm::HouseholdSolution::CLOM};
  for (const auto a : states) ASSERT_EQ(first_differ(team.hh.*a, omp.hh.*a), -1);
}

TEST(Schedulers, TightnessSolveIsTheSameOnBoth) {
  for (const lsm::Variant v : {lsm::Variant::rigid, lsm::Variant::bargained}) {
    std::unique_ptr<test_util::SolverState> out[2];
    std::string console[2];
    lsm::LoopResult r[2];
    for (int i = 0; i < 2; ++i) {
      out[i] = test_util::setup_state(v);
      test_util::SolverState& m = *out[i];
      lsm::initial_prices(m.c, m.prod, m.state_prices.Q);
      on_scheduler(both[i], 4, m.shape, [&] {
        const lsm::ConsoleCapture capture(console[i]);
        r[i] = test_util::tetaloop(m, lsm::wage_rule(v));
      });
    }
    EXPECT_GT(r[0].iterations, 1);
    EXPECT_EQ(r[0].iterations, r[1].iterations);
    EXPECT_EQ(r[0].converged, r[1].converged);
    EXPECT_TRUE(same_bits(r[0].change, r[1].change));
    EXPECT_EQ(console[0], console[1]);
    ASSERT_EQ(first_differ(out[0]->tightness.teta, out[1]->tightness.teta), -1);
  }
}

}  // namespace
