#pragma once
#include <vector>

namespace lsm {

// Anderson mixing for a fixed point x = G(x) of n unknowns: the next iterate
// is the combination of the last few iterates and their images whose
// residual G(x) - x is least (in the sense of least squares on the
// differences of the residuals), moved by mixing times that residual. Unlike
// damping, which shrinks every mode of the iteration alike, the combination
// takes out the modes along which G pushes away from its fixed point (a
// slope above 1), where a damped iteration only runs away more slowly.
class AndersonMixing {
 public:
  AndersonMixing(int n, int memory, double mixing);
  // The next iterate from the iterate x and its image gx, into next (which
  // may be x itself). The first call after construction or forget() is a
  // mixed step, x + mixing * (gx - x).
  void step(const double* x, const double* gx, double* next);
  // Drops the history: the next step starts again from a mixed one.
  void forget();
  // The number of past differences the last step combined.
  int depth() const { return used; }

 private:
  int n, memory;
  double mixing;
  int stored = 0;   // differences held
  int newest = -1;  // their slot of the newest
  int used = 0;
  bool have_last = false;
  std::vector<double> last_x, last_f, f;
  std::vector<std::vector<double>> dx, df;  // memory slots of n
};

}  // namespace lsm
