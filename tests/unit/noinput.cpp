// No test of this program may wait for the operator: standard input is the
// empty device for the whole run, so the pause after an out-of-range notice
// of lininterp1 sees the end of input and returns at once. The tests' own
// thread has the model's console, as a program's solve has: the notices of
// blocks run outside a solve reach standard output (or a test's capture).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "driver/model_console.hpp"

namespace {

class NoOperatorInput : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    console = std::make_unique<lsm::ModelConsole>();
  }
  void TearDown() override { console.reset(); }

 private:
  std::unique_ptr<lsm::ModelConsole> console;
};

[[maybe_unused]] ::testing::Environment* const no_input =
    ::testing::AddGlobalTestEnvironment(new NoOperatorInput);

}  // namespace
