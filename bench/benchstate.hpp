#pragma once
// The set-up the timers share: start-up floating-point mode, the household
// kernel SOLVERS_KERNEL names, and a rigid-wage model after its set-up (in a
// temporary working folder, as the tests build theirs).
#include <memory>

#include "driver/driver.hpp"
#include "workdir.hpp"

struct BenchState {
  std::unique_ptr<test_util::SolverState> m;  // null: SOLVERS_KERNEL names no kernel

  BenchState() {
    lsm::set_fp_mode();
    if (lsm::choose_kernel()) m = test_util::setup_state(lsm::Variant::rigid);
  }
  explicit operator bool() const { return m != nullptr; }
};
