#include <xmmintrin.h>

#include "driver/driver.hpp"

namespace lsm {

void setfpmode() {
  // Bit 15: flush to zero; bit 6: denormals are zero.
  _mm_setcsr(_mm_getcsr() | 0x8040u);
}

}  // namespace lsm
