// Solves of two models of different grid sizes in one process, each into
// an output folder of its own: one after another, and at the same time on
// two threads. Each solve's files and console lines must be those of the
// same calibration solved alone, by lsm in a process of its own, to the bit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "driver/driver.hpp"
#include "model/output/channels.hpp"
#include "model/output/console.hpp"
#include "workdir.hpp"

#ifndef LSM_PROGRAM
#error "LSM_PROGRAM names the lsm binary"
#endif

namespace {

using test_util::read_text;

// Two models that share no grid size, on short caps (the solves stop at
// them, the same way every time).
struct Model {
  const char* wage;
  lsm::Variant variant;
  int nk, nu, nz;
};
constexpr Model models[] = {{"rigid", lsm::Variant::rigid, 5, 3, 3},
                            {"bargained", lsm::Variant::bargained, 7, 4, 5}};

const char* const caps[][2] = {{"max_outer", "3"},
                               {"max_teta", "300"},
                               {"max_V", "400"},
                               {"periods", "300"},
                               {"burn_in", "100"}};

lsm::Calibration calibration(const Model& m) {
  lsm::Calibration cal = lsm::builtin_calibration(m.variant);
  cal.nk = m.nk;
  cal.nu = m.nu;
  cal.nz = m.nz;
  cal.max_outer = 3;
  cal.max_teta = 300;
  cal.max_V = 400;
  cal.periods = 300;
  cal.burn_in = 100;
  return cal;
}

// What a solve leaves: every text file of the solve (by name) and its
// console lines. The run log's last two lines, which give the clock's time,
// are left out, and so are the files only lsm writes.
struct Solve {
  std::map<std::string, std::string> files;
  std::string console;
};

Solve files_of(const std::filesystem::path& folder, std::string console) {
  Solve s;
  s.console = std::move(console);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".txt") continue;
    std::string text = read_text(entry.path());
    if (name == "Logfile.txt") text = text.substr(0, text.find("The program started at "));
    s.files[name] = text;
  }
  return s;
}

// The model solved by lsm alone, in a process of its own, into folder.
Solve solved_alone(const Model& m, const std::filesystem::path& folder) {
  std::string command = std::string("'") + LSM_PROGRAM + "' solve --wage " + m.wage +
                        " --set nk=" + std::to_string(m.nk) + " --set nu=" + std::to_string(m.nu) +
                        " --set nz=" + std::to_string(m.nz);
  for (const auto& cap : caps) command += std::string(" --set ") + cap[0] + "=" + cap[1];
  const std::filesystem::path console = folder.string() + ".console";
  command += " --out '" + folder.string() + "' >'" + console.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4)
      << command << ": status " << status << " (4: a loop stopped at its cap)";
  return files_of(folder, read_text(console));
}

// The model solved in this process, into folder (made here).
Solve solved_here(const Model& m, const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  std::string console;
  {
    const lsm::ConsoleCapture capture(console);
    lsm::OutputSink out(folder.string());
    const lsm::SolveSummary s = lsm::solve_calibration(out, calibration(m), {});
    EXPECT_FALSE(s.outer.converged);
  }
  return files_of(folder, console);
}

void expect_same(const Solve& got, const Solve& want, const std::string& what) {
  ASSERT_EQ(got.files.size(), want.files.size()) << what;
  EXPECT_GT(got.files.size(), 30U) << what;
  EXPECT_NE(want.console.find("SolveValueFunction iteration"), std::string::npos) << what;
  for (const auto& [name, text] : want.files) {
    const auto it = got.files.find(name);
    ASSERT_NE(it, got.files.end()) << what << ": no " << name;
    EXPECT_TRUE(it->second == text) << what << ": " << name << " differs";
  }
  EXPECT_TRUE(got.console == want.console) << what << ": the console lines differ";
}

// One after another, each on a team of threads: the first model, the
// second, and the first again after it.
TEST(Solves, OfTwoGridSizesOneAfterAnotherAreEachAsAlone) {
  const test_util::TempWorkDir dir(false);
  const Solve alone[] = {solved_alone(models[0], "alone-0"), solved_alone(models[1], "alone-1")};
  ASSERT_NE(alone[0].files.at("kgrid.txt"), alone[1].files.at("kgrid.txt"));
  const test_util::TeamSize team(3);
  int n = 0;
  for (const int i : {0, 1, 0}) {
    const std::string folder = "here-" + std::to_string(n++);
    expect_same(solved_here(models[i], folder), alone[i], folder);
  }
}

// At the same time, each on a thread of its own (one thread per solve):
// each solve has its own shape, output sink and engine team.
TEST(Solves, OfTwoGridSizesAtTheSameTimeAreEachAsAlone) {
  const test_util::TempWorkDir dir(false);
  const Solve alone[] = {solved_alone(models[0], "alone-0"), solved_alone(models[1], "alone-1")};
  const test_util::TeamSize team(1);
  Solve here[2];
  std::thread first([&] { here[0] = solved_here(models[0], "here-0"); });
  std::thread second([&] { here[1] = solved_here(models[1], "here-1"); });
  first.join();
  second.join();
  expect_same(here[0], alone[0], "here-0");
  expect_same(here[1], alone[1], "here-1");
}

}  // namespace
