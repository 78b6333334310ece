#pragma once
// A plain golden-section maximiser, the reference that the household's search
// kernels are checked against. It is written from the textbook method in the
// variant the household problem uses, one point at a time with ordinary
// branches, and shares nothing with the kernels but the method.
//
// Over [lo, hi], with the golden weights r = 0.618034 and s = 0.381966 (both
// in single precision, so that r + s is exactly 1):
//   - value f at lo, at the midpoint c = (lo + hi) / 2 and at hi, in this
//     order;
//   - if f(c) is below both ends (below the smaller of the two as std::min
//     takes it), the maximum is at an end: hi if f(hi) > f(lo), else lo
//     (lo on a tie), valued once more;
//   - otherwise the search starts from x1 = c and x2 = r c + s hi, and each
//     step keeps the part of the bracket around the larger of f(x1) and
//     f(x2): the upper part [x1, hi] if f(x1) < f(x2), else the lower part
//     [lo, x2] (also when the comparison fails because a value is not a
//     number), with the new point at s hi + r x1 or s lo + r x2 respectively;
//   - after each step, once the bracket is narrower than tol, the result is
//     x1 if f(x1) > f(x2), else x2 (x2 on a tie). A bracket whose width is
//     not a finite number (an end that is infinite or not a number) never
//     narrows: the search ends after its first step.
#include <algorithm>
#include <cmath>

namespace oracle {

struct Maximum {
  double x;         // the point found
  double fx;        // f there
  int evaluations;  // calls of f
};

template <typename F>
Maximum golden_maximum(F f, double lo, double hi, double tol) {
  const double r = static_cast<double>(0.618034f);
  const double s = static_cast<double>(0.381966f);
  int evaluations = 0;
  const auto value = [&](double x) {
    ++evaluations;
    return f(x);
  };
  double a = lo;
  double b = hi;
  const double c = (a + b) * 0.5;
  const double fa = value(a);
  const double fc = value(c);
  const double fb = value(b);
  if (fc < std::min(fa, fb)) {
    const double end = fb > fa ? b : a;
    const double fend = value(end);
    return {end, fend, evaluations};
  }
  double x1 = c;
  double f1 = fc;
  double x2 = r * c + s * b;
  double f2 = value(x2);
  for (;;) {
    if (f1 < f2) {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = s * b + r * x1;
      f2 = value(x2);
    } else {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = s * a + r * x2;
      f1 = value(x1);
    }
    const double width = std::fabs(b - a);
    if (width < tol || !std::isfinite(width)) break;
  }
  if (f1 > f2) return {x1, f1, evaluations};
  return {x2, f2, evaluations};
}

}  // namespace oracle
