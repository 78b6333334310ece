// Times parallel household sweeps alone: set-up in a temporary folder, then
// repeated sweeps over the 385 aggregate states at each thread count given,
// from the same value function. Prints microseconds per sweep and the
// speed-up over the first thread count.
//   sweep_scaling SWEEPS THREADS...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "benchstate.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"
#include "model/solvers/team.hpp"

int main(int argc, char** argv) {
  using namespace lsm;
  const int sweeps = argc > 1 ? std::atoi(argv[1]) : 300;
  std::vector<int> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {1, 2};
  BenchState bench;
  if (!bench) return 1;
  auto& m = bench.m;
  const auto sweep = [&] { household_step(household_inputs(*m), m->hh, *m, m->hh.Val, m->Valnew); };
  // A value function part-way through a solve, so that searches are interior.
  set_solver_threads(threads.back());
  run_team(m->shape, [&] {
    for (int i = 0; i < 300; ++i) {
      sweep();
      m->hh.Val = m->Valnew;
    }
  });
  double base = 0.0;
  for (const int n : threads) {
    set_solver_threads(n);
    run_team(m->shape, [&] {
      sweep();
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < sweeps; ++i) sweep();
      const auto t1 = std::chrono::steady_clock::now();
      const double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / sweeps;
      if (base == 0.0) base = us;
      std::printf("threads %3d  us/sweep %8.1f  speedup %6.2f\n", n, us, base / us);
    });
  }
  return 0;
}
