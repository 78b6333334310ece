#pragma once
// The set-up the timers share: start-up floating-point mode, the household
// kernel SOLVERS_KERNEL names, and a rigid-wage model after its set-up, run in
// a temporary working folder that is removed again at the end.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "driver/driver.hpp"

struct BenchState {
  std::filesystem::path dir;
  std::unique_ptr<lsm::ModelState> m;
  bool ok = false;  // false: SOLVERS_KERNEL names no kernel

  explicit BenchState(const char* name) {
    lsm::setfpmode();
    if (!lsm::choosekernel()) return;
    dir = std::filesystem::temp_directory_path() /
          (std::string(name) + "." + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "Output");
    std::filesystem::current_path(dir);
    m = lsm::makemodelstate(lsm::Variant::rigid);
    lsm::RunLog log;
    log.open(lsm::outputpath("Logfile.txt"));
    lsm::runsetup(*m, log);
    ok = true;
  }
  ~BenchState() {
    if (dir.empty()) return;
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
  }
  BenchState(const BenchState&) = delete;
  BenchState& operator=(const BenchState&) = delete;
};
