// Drives the pause of the one-dimensional interpolation: four calls outside
// the grid (below, above, NaN, and one from a console capture replayed
// afterwards, the way the parallel sweeps report), each followed by the value
// it returned. Then counts the lines left unread on standard input (up to its
// end, or within its next megabyte, so that an endless stream ends the count
// too) and prints its own CPU time on standard error, so that a caller can
// tell a pause that waits from one that spins.
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

#include "driver/model_console.hpp"
#include "model/output/console.hpp"
#include "model/solvers/interp_notice.hpp"

int main() {
  const lsm::ModelConsole console;  // where the notices go, as in a solve
  const double points[] = {1.0, 2.0, 4.0};
  const double values[] = {10.0, 20.0, 40.0};
  const lsm::GridView grid{points, 3};
  const lsm::GridView table{values, 3};

  lsm::console_line("value ", lsm::lininterp1(0.5, grid, table));
  lsm::console_line("value ", lsm::lininterp1(5.0, grid, table));
  lsm::console_line("value ",
                    lsm::lininterp1(std::numeric_limits<double>::quiet_NaN(), grid, table));
  std::string captured;
  double v = 0.0;
  {
    const lsm::ConsoleCapture capture(captured);
    v = lsm::lininterp1(0.0, grid, table);
  }
  lsm::console_replay(captured);
  lsm::console_line("value ", v);

  long left = 0;
  long read = 0;
  for (int c = std::getchar(); c != EOF && read < (1L << 20); c = std::getchar(), ++read) {
    if (c == '\n') ++left;
  }
  lsm::console_line("lines left ", left);
  lsm::console_flush();
  std::fprintf(stderr, "cpu %.3f\n", static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
  return 0;
}
