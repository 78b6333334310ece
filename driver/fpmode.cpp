#include <xmmintrin.h>

#include <cstdlib>
#include <string_view>

#include "driver/driver.hpp"
#include "model/solvers/household.hpp"
#include "model/solvers/parallel.hpp"

namespace lsm {

void setfpmode() {
  // Bit 15: flush to zero; bit 6: denormals are zero.
  _mm_setcsr(_mm_getcsr() | 0x8040u);
}

bool choosekernel() {
  const char* name = std::getenv("SOLVERS_KERNEL");
  if (name == nullptr) return true;
  const std::string_view k(name);
  if (k == "portable") {
    setsearchkernel(SearchKernel::portable);
  } else if (k == "wide") {
    setsearchkernel(SearchKernel::wide);
  } else {
    return false;
  }
  return true;
}

bool choosescheduler() {
  const char* name = std::getenv("SOLVERS_SCHEDULER");
  if (name == nullptr) return true;
  const std::string_view k(name);
  if (k == "team") {
    setscheduler(Scheduler::team);
  } else if (k == "openmp") {
    setscheduler(Scheduler::openmp);
  } else {
    return false;
  }
  return true;
}

}  // namespace lsm
