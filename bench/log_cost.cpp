// The cost of the platform's scalar log on this machine: nanoseconds per call
// for independent arguments (the throughput the household search can reach
// at best, one log per objective evaluation) and for a chain of dependent
// calls (its latency).
#include <chrono>
#include <cmath>
#include <cstdio>

int main() {
  constexpr int lanes = 16;
  constexpr long calls = 40000000;
  double x[lanes];
  double sink = 0.0;
  for (int i = 0; i < lanes; ++i) x[i] = 1000.0 + 0.37 * i;
  const auto t0 = std::chrono::steady_clock::now();
  for (long k = 0; k < calls / lanes; ++k) {
    for (int i = 0; i < lanes; ++i) {
      sink += std::log(x[i]);
      x[i] += 1e-9;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  double z = 1000.0;
  for (long k = 0; k < calls / 4; ++k) z = 1000.0 + 1e-3 * std::log(z);
  const auto t2 = std::chrono::steady_clock::now();
  const double independent = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
  const double chained = std::chrono::duration<double, std::nano>(t2 - t1).count() / (calls / 4);
  std::printf("platform log: %.2f ns per call (independent arguments), %.2f ns (chained)%s\n",
              independent, chained, sink + z > 0 ? "" : " ");
  return 0;
}
