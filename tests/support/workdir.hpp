#pragma once
// Test helpers: a fresh temporary working directory (with or without an
// Output folder) that the test runs in and leaves again; a set-up model
// state computed by the set-up steps (shared with the timers under bench/);
// the household solve and step of a model; guards that put the team size
// and the household kernel back after a test.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "driver/driver.hpp"
#include "household_nodes.hpp"
#include "model/output/channels.hpp"
#include "model/output/files.hpp"
#include "model/setup/setup.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"
#include "model/state/model_state.hpp"

namespace test_util {

class TempWorkDir {
 public:
  explicit TempWorkDir(bool with_output = true) : previous(std::filesystem::current_path()) {
    std::string templ = (std::filesystem::temp_directory_path() / "lsm-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    work_dir = templ;
    if (with_output) std::filesystem::create_directory(work_dir / "Output");
    std::filesystem::current_path(work_dir);
  }
  // A test's output sink, made after its folder, goes before it: its
  // channels (addressed by relative paths) are closed before the test leaves.
  ~TempWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(previous, ec);
    std::filesystem::remove_all(work_dir, ec);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  const std::filesystem::path& path() const { return work_dir; }

 private:
  std::filesystem::path previous;
  std::filesystem::path work_dir;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether two doubles have the same bits.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The first entry (flat, from 0) at which two arrays differ in their bits;
// -1 if none does.
template <typename A>
int first_differ(const A& a, const A& b) {
  for (int s = 0; s < a.size(); ++s) {
    if (!same_bits(a.flat(s), b.flat(s))) return s;
  }
  return -1;
}

// A model with the work arrays of its two inner loops, as a solve has them.
struct SolverState : lsm::ModelState, lsm::HouseholdWork {
  explicit SolverState(const lsm::Shape& s) : ModelState(s), HouseholdWork(s), teta_work(s) {}
  using lsm::ModelState::shape;
  lsm::TetaWork teta_work;
};

// The set-up steps of a run into the records of m.
inline void set_up_model(lsm::ModelState& m, const lsm::WageRule& rule) {
  lsm::set_up_model(m.c, rule, m.ss, m.grids, m.prod, m.prices, m.wages, m.tightness, m.dividends,
                    m.flows, m.hh);
}

// The state right after the set-up steps of a run (steady state, grids, firm
// block, productivity chain and path), computed without a file.
inline std::unique_ptr<SolverState> setup_state(lsm::Variant variant) {
  auto model = lsm::make_model_state(variant);
  auto m = std::make_unique<SolverState>(model->shape);
  static_cast<lsm::ModelState&>(*m) = *model;
  set_up_model(*m, lsm::wage_rule(variant));
  return m;
}

// The tightness loop of a model under its prices, into its tightness.
inline lsm::LoopResult tetaloop(SolverState& m, const lsm::WageRule& rule,
                                const lsm::TetaProgress& progress = {}) {
  return lsm::tetaloop(m.c, m.ss, m.grids, rule, m.hh.KLOM, m.prices, m.wages, m.flows,
                       m.state_prices, m.tightness.teta, m.teta_work, progress);
}

// The simulation of a model into its series.
inline void simulate(lsm::ModelState& m) {
  lsm::simulate(m.c, m.ss, m.grids, m.prod, m.prices, m.wages, m.tightness, m.dividends, m.flows,
                m.state_prices, m.hh, m.sim);
}

// The household solve of a model as the programs run it, with its console
// lines.
inline lsm::HouseholdResult solvehousehold(SolverState& m) {
  const lsm::HouseholdResult r =
      lsm::solvehousehold(lsm::household_inputs(m), m.hh, m, lsm::household_progress);
  if (r.loop.converged) lsm::household_done(r.loop.iterations);
  return r;
}

// A rigid-wage model whose value function lies within 1e-3 of the household
// solution (noise drawn with seed), so that a solve from it takes some
// hundred sweeps.
inline std::unique_ptr<SolverState> near_household_solution(unsigned seed) {
  auto m = setup_state(lsm::Variant::rigid);
  solvehousehold(*m);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < m->hh.Val.size(); ++s) m->hh.Val.flat(s) += 1e-3 * unit(rng);
  return m;
}

// One sweep of the household problem of a model from Val into Valnew.
inline lsm::SweepChange household_step(SolverState& m) {
  return lsm::household_step(lsm::household_inputs(m), m.hh, m, m.hh.Val, m.Valnew);
}

// While alive, a team runs sweeps with n threads; afterwards, with the
// default number again, even when the test fails or throws.
class TeamSize {
 public:
  explicit TeamSize(int n) { lsm::set_solver_threads(n); }
  ~TeamSize() { lsm::set_solver_threads(0); }
  TeamSize(const TeamSize&) = delete;
  TeamSize& operator=(const TeamSize&) = delete;
};

// The household search kernel in use now is the one in use again at the end.
class KeepKernel {
 public:
  KeepKernel() : saved_kernel(lsm::search_kernel()) {}
  ~KeepKernel() { lsm::set_search_kernel(saved_kernel); }
  KeepKernel(const KeepKernel&) = delete;
  KeepKernel& operator=(const KeepKernel&) = delete;

 private:
  lsm::SearchKernel saved_kernel;
};

}  // namespace test_util
