// No test of this program may wait for the operator: standard input is the
// empty device for the whole run, so the pause after an out-of-range notice
// of lininterp1 sees the end of input and returns at once.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class NoOperatorInput : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr); }
};

[[maybe_unused]] ::testing::Environment* const no_input =
    ::testing::AddGlobalTestEnvironment(new NoOperatorInput);

}  // namespace
