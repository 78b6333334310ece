// Times the household search kernel alone, single-threaded, with every log
// taken afresh (state by state, without the sweeps' log memo): set-up in a
// temporary folder, then repeated sweeps from the first iteration's state.
// Prints nanoseconds per objective evaluation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "benchstate.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/solvers.hpp"

int main(int argc, char** argv) {
  using namespace lsm;
  const int sweeps = argc > 1 ? std::atoi(argv[1]) : 200;
  BenchState bench;
  if (!bench) return 1;
  std::printf("kernel %s  ", kernel_name(search_kernel()));
  auto& m = bench.m;
  const auto sweep = [&] {
    const Shape& shape = m->shape;
    for (int iu = 1; iu <= shape.nu; ++iu)
      for (int iK = 1; iK <= shape.nK; ++iK)
        for (int iz = 1; iz <= shape.nz; ++iz) {
          double EV[max_nk];
          expectnext(household_inputs(*m), m->hh.KLOM, m->hh.Val, iz, iK, iu, EV);
          optimize_state(household_inputs(*m), iz, iK, iu, EV, m->Valnew, m->Kdecnew, m->Cdecnew);
        }
    m->hh.Val = m->Valnew;
  };
  const int warmup = argc > 2 ? std::atoi(argv[2]) : 300;
  // From the zero value function of the set-up to one part-way through a
  // solve, so that searches are interior.
  for (int i = 0; i < warmup; ++i) sweep();
  const long long before = objective_evaluations();
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (int i = 0; i < sweeps; ++i) sweep();
  const std::clock_t c1 = std::clock();
  const auto t1 = std::chrono::steady_clock::now();
  const long long evals = objective_evaluations() - before;
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
  const double cpu = 1e9 * static_cast<double>(c1 - c0) / CLOCKS_PER_SEC;
  std::printf(
      "sweeps %d  evaluations %lld  ns/sweep %.0f  cpu ns/evaluation %.2f  ns/evaluation %.2f\n",
      sweeps, evals, ns / sweeps, evals > 0 ? cpu / static_cast<double>(evals) : 0.0,
      evals > 0 ? ns / static_cast<double>(evals) : 0.0);
  return 0;
}
