/*
 * Prepares the process for numerical work: sets the calling thread's floating-point mode and reads
 * the search kernel and scheduler from environment variables, where false from a chooser makes
 * start_program refuse to run.
 */
#include <xmmintrin.h>

#include <cstdlib>
#include <string_view>

#include "driver/driver.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/team.hpp"

namespace lsm {

void set_fp_mode() {
  // Bit 15: flush to zero; bit 6: denormals are zero.
  _mm_setcsr(_mm_getcsr() | 0x8040u);
}

bool choose_kernel() {
  const char* name = std::getenv("SOLVERS_KERNEL");
  // Unset keeps the kernel already in force; an empty value matches no name and fails.
  if (name == nullptr) return true;
  const std::string_view k(name);
  if (k == "portable") {
    set_search_kernel(SearchKernel::portable);
  } else if (k == "wide") {
    set_search_kernel(SearchKernel::wide);
  } else if (k == "avx2") {
    set_search_kernel(SearchKernel::avx2);
  } else {
    return false;
  }
  return true;
}

bool choose_scheduler() {
  const char* name = std::getenv("SOLVERS_SCHEDULER");
  if (name == nullptr) return true;
  const std::string_view k(name);
  if (k == "team") {
    set_scheduler(Scheduler::team);
  } else if (k == "openmp") {
    set_scheduler(Scheduler::openmp);
  } else {
    return false;
  }
  return true;
}

}  // namespace lsm
