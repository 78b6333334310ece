/*
 * Speeds up a fixed-point iteration using differences of successive iterates and residuals, kept
 * in two ring buffers that share one slot index. Each step records the newest difference, solves
 * small normal equations for the weights, and subtracts the weighted differences from a plain
 * mixed step. forget() resets only the counters, so old slots stay allocated but are not read
 * until refilled.
 */
#include "model/numerics/anderson.hpp"

#include <cmath>

namespace lsm {

namespace {

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Solves the k x k system a y = b (row-major a, partial pivoting) in place;
// false when a pivot vanishes against the matrix's scale.
bool solve_small(int k, std::vector<double>& a, std::vector<double>& b) {
  double scale = 0.0;
  for (const double v : a) scale = std::fmax(scale, std::fabs(v));
  for (int col = 0; col < k; ++col) {
    int pivot = col;
    for (int r = col + 1; r < k; ++r) {
      if (std::fabs(a[r * k + col]) > std::fabs(a[pivot * k + col])) pivot = r;
    }
    // Negating the greater-than makes a NaN pivot count as singular, and an all-zero matrix too,
    // since 0 > 0 is false.
    if (!(std::fabs(a[pivot * k + col]) > 1e-13 * scale)) return false;
    if (pivot != col) {
      for (int j = 0; j < k; ++j) std::swap(a[col * k + j], a[pivot * k + j]);
      std::swap(b[col], b[pivot]);
    }
    for (int r = col + 1; r < k; ++r) {
      const double factor = a[r * k + col] / a[col * k + col];
      for (int j = col; j < k; ++j) a[r * k + j] -= factor * a[col * k + j];
      b[r] -= factor * b[col];
    }
  }
  for (int r = k - 1; r >= 0; --r) {
    double s = b[r];
    for (int j = r + 1; j < k; ++j) s -= a[r * k + j] * b[j];
    b[r] = s / a[r * k + r];
  }
  return true;
}

}  // namespace

AndersonMixing::AndersonMixing(int n, int memory, double mixing)
    : n(n),
      memory(memory),
      mixing(mixing),
      last_x(n),
      last_f(n),
      f(n),
      dx(memory, std::vector<double>(n)),
      df(memory, std::vector<double>(n)) {}

void AndersonMixing::forget() {
  stored = 0;
  newest = -1;
  have_last = false;
}

void AndersonMixing::step(const double* x, const double* gx, double* next) {
  for (int i = 0; i < n; ++i) f[i] = gx[i] - x[i];
  if (have_last) {
    newest = (newest + 1) % memory;
    for (int i = 0; i < n; ++i) {
      dx[newest][i] = x[i] - last_x[i];
      df[newest][i] = f[i] - last_f[i];
    }
    if (stored < memory) ++stored;
  }
  // Saved before the last loop writes next, which may be the same array as x.
  for (int i = 0; i < n; ++i) {
    last_x[i] = x[i];
    last_f[i] = f[i];
  }
  have_last = true;
  // The least-squares weights of the differences, newest first; where their
  // normal equations are singular the oldest are left out.
  std::vector<double> gamma;
  int k = stored;
  // Slot of the j-th newest difference: with memory 3 and newest 0, j = 1 gives (0 - 1 + 3) % 3 =
  // 2.
  const auto slot = [&](int j) { return (newest - j + memory) % memory; };
  for (; k > 0; --k) {
    // Both sides are rebuilt on each pass because solve_small overwrites them even when it fails.
    // If k reaches 0, the step is the plain mixed one.
    std::vector<double> a(static_cast<std::size_t>(k) * k);
    gamma.assign(k, 0.0);
    for (int r = 0; r < k; ++r) {
      for (int j = 0; j < k; ++j) a[r * k + j] = dot(df[slot(r)], df[slot(j)]);
      gamma[r] = dot(df[slot(r)], f);
    }
    if (solve_small(k, a, gamma)) break;
  }
  used = k;
  for (int i = 0; i < n; ++i) {
    double v = x[i] + mixing * f[i];
    for (int j = 0; j < k; ++j) v -= gamma[j] * (dx[slot(j)][i] + mixing * df[slot(j)][i]);
    next[i] = v;
  }
}

}  // namespace lsm
