#pragma once
// Test helpers: a fresh temporary working directory (with or without an
// Output folder) that the test runs in and leaves again, and a set-up model
// state built by the set-up steps inside such a directory (shared with the
// timers under bench/); guards that put the team size and the household
// kernel back after a test.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "driver/driver.hpp"
#include "model/output/channels.hpp"
#include "model/output/files.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"
#include "model/state/model_state.hpp"

namespace testutil {

class TempWorkDir {
 public:
  explicit TempWorkDir(bool withoutput = true) : previous_(std::filesystem::current_path()) {
    std::string templ = (std::filesystem::temp_directory_path() / "lsm-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    if (withoutput) std::filesystem::create_directory(dir_ / "Output");
    std::filesystem::current_path(dir_);
  }
  ~TempWorkDir() {
    // Channels are addressed by relative paths: close them before leaving so
    // that no later test continues a file of this directory.
    try {
      lsm::closeallchannels();
    } catch (const std::exception&) {
    }
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

inline std::string readtext(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether two doubles have the same bits.
inline bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The first entry (flat, from 0) at which two arrays differ in their bits;
// -1 if none does.
template <typename A>
int firstdiffer(const A& a, const A& b) {
  for (int s = 0; s < a.size(); ++s) {
    if (!samebits(a.flat(s), b.flat(s))) return s;
  }
  return -1;
}

// The state right after the set-up steps of a run (steady state, grids, firm
// block, productivity chain and path), built in a temporary directory.
inline std::unique_ptr<lsm::ModelState> setupstate(lsm::Variant variant) {
  TempWorkDir dir;
  auto m = lsm::makemodelstate(variant);
  lsm::RunLog log;
  log.open(lsm::outputpath("Logfile.txt"));
  lsm::runsetup(*m, log);
  log.close();
  return m;
}

// The household solve of a model as the programs run it, with its console
// lines.
inline lsm::HouseholdResult solvehousehold(lsm::ModelState& m) {
  const lsm::HouseholdResult r =
      lsm::solvehousehold(lsm::householdinputs(m), m, m, lsm::householdprogress);
  if (r.loop.converged) lsm::householddone(r.loop.iterations);
  return r;
}

// One sweep of the household problem of a model from Val into Valnew.
inline lsm::SweepChange householdstep(lsm::ModelState& m) {
  return lsm::householdstep(lsm::householdinputs(m), m, m, m.Val, m.Valnew);
}

// While alive, a team runs sweeps with n threads; afterwards, with the
// default number again, even when the test fails or throws.
class TeamSize {
 public:
  explicit TeamSize(int n) { lsm::setsolverthreads(n); }
  ~TeamSize() { lsm::setsolverthreads(0); }
  TeamSize(const TeamSize&) = delete;
  TeamSize& operator=(const TeamSize&) = delete;
};

// The household search kernel in use now is the one in use again at the end.
class KeepKernel {
 public:
  KeepKernel() : kernel_(lsm::searchkernel()) {}
  ~KeepKernel() { lsm::setsearchkernel(kernel_); }
  KeepKernel(const KeepKernel&) = delete;
  KeepKernel& operator=(const KeepKernel&) = delete;

 private:
  lsm::SearchKernel kernel_;
};

}  // namespace testutil
