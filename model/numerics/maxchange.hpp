#pragma once
#include <cmath>
#include <limits>

namespace lsm {

// Largest |a - b| over n entries, starting from minus infinity; a difference
// that is not a number never compares greater and so takes no part.
inline double max_change(const double* a, const double* b, int n) {
  double err = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) {
    const double diff = std::fabs(a[i] - b[i]);
    if (diff > err) err = diff;
  }
  return err;
}

// Whether every entry of an array (with size() and flat(i)) is a finite
// number.
template <typename A>
bool all_finite(const A& a) {
  for (int i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a.flat(i))) return false;
  }
  return true;
}

}  // namespace lsm
