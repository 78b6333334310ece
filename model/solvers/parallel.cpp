#include "model/solvers/parallel.hpp"

#include <omp.h>

#include "model/solvers/solvers.hpp"

namespace lsm {

std::array<std::string, StateArr::size> capturedconsole;

namespace {
int requestedthreads = 0;
}

void setsolverthreads(int n) { requestedthreads = n; }

int solverthreads() { return requestedthreads > 0 ? requestedthreads : omp_get_max_threads(); }

}  // namespace lsm
