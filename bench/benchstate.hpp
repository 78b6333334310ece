#pragma once
// The set-up the timers share: start-up floating-point mode, the household
// kernel SOLVERS_KERNEL names, and a rigid-wage model after its set-up (in a
// temporary working folder, as the tests build theirs).
#include <memory>

#include "driver/driver.hpp"
#include "tests/unit/workdir.hpp"

struct BenchState {
  std::unique_ptr<lsm::ModelState> m;  // null: SOLVERS_KERNEL names no kernel

  BenchState() {
    lsm::setfpmode();
    if (lsm::choosekernel()) m = testutil::setupstate(lsm::Variant::rigid);
  }
  explicit operator bool() const { return m != nullptr; }
};
