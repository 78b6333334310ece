#pragma once
// Test helpers: a fresh temporary working directory (with or without an
// Output folder) that the test runs in and leaves again, and a set-up model
// state built by the set-up steps inside such a directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "driver/driver.hpp"
#include "model/output/channels.hpp"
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

}  // namespace testutil
