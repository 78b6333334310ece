// Console lines written while the aggregate states of a sweep are solved in
// parallel come out in the order of a serial sweep, pauses included.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <string>

#include "model/numerics/interp.hpp"
#include "model/output/console.hpp"
#include "model/solvers/parallel.hpp"
#include "model/solvers/solvers.hpp"

namespace {

using namespace lsm;

// Console output of one state: a line for some states, an out-of-range
// one-dimensional interpolation (a notice and a pause) for others.
void statework(int iz, int iK, int iu) {
  const long s = (iz - 1) + nz * (iK - 1) + nz * nK * (iu - 1);
  if (s % 37 == 0) consoleline("state ", s);
  if (s % 91 == 0) {
    const double g[] = {0.0, 1.0};
    lininterp1(2.0, {g, 2, 1}, {g, 2, 1});
  }
}

std::string sweepconsole(int threads) {
  setsolverthreads(threads);
  std::string out;
  {
    ConsoleCapture capture(out);
    parallelstates(statework);
  }
  setsolverthreads(0);
  return out;
}

TEST(ParallelSweep, ConsoleOrderIsTheSerialOrderForEveryThreadCount) {
  std::string serial;
  {
    ConsoleCapture capture(serial);
    for (int iu = 1; iu <= nu; ++iu)
      for (int iK = 1; iK <= nK; ++iK)
        for (int iz = 1; iz <= nz; ++iz) statework(iz, iK, iu);
  }
  ASSERT_NE(serial.find("state 370\n"), std::string::npos);
  ASSERT_NE(serial.find("out of bound in lininterp1\n"), std::string::npos);
  for (const int threads : {1, 2, 3, 8, 16}) {
    EXPECT_EQ(sweepconsole(threads), serial) << threads << " threads";
  }
}

TEST(ParallelSweep, ReplayedPausePromptsInPlace) {
  // Replayed outside any capture, the lines reach standard output with the
  // prompt at the place of the pause; standard input is empty, so it goes on.
  std::string captured;
  {
    ConsoleCapture capture(captured);
    statework(1, 1, 1);  // state 0: a line, a notice and a pause
  }
  testing::internal::CaptureStdout();
  consolereplay(captured);
  consoleflush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "state 0\nout of bound in lininterp1\nPress Enter to continue\n");
}

}  // namespace

namespace {

TEST(ParallelSweep, EveryThreadComputesInTheCallersFloatingPointMode) {
  const unsigned int saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040u);  // flush to zero, denormals are zero
  std::array<unsigned int, lsm::StateArr::size> seen{};
  lsm::setsolverthreads(4);
  lsm::parallelstates([&](int iz, int iK, int iu) {
    seen[static_cast<std::size_t>(lsm::StateArr::offset(iz, iK, iu))] = _mm_getcsr() & 0x8040u;
  });
  lsm::setsolverthreads(0);
  _mm_setcsr(saved);
  for (const unsigned int mode : seen) EXPECT_EQ(mode, 0x8040u);
}

}  // namespace
