// The expectation over next productivity of one aggregate state in 512-bit
// registers: the widen_k own-capital points in two registers (eight and the rest),
// each lane's sums those of the portable loop in the same order.
#include <immintrin.h>

#include "model/solvers/household_expect.hpp"
#include "model/solvers/household_search.hpp"
#include "model/state/params.hpp"

#define WIDE __attribute__((target("avx512f")))

namespace lsm::household {

namespace {

constexpr int lanes = 8;  // doubles per register

}  // namespace

WIDE void expect_wide(const double* corner, int sK, int su, const double* trz, int nz, double w1,
                      double w2, double* EVnext) {
  static_assert(widen_k > lanes, "the nodes reach into the second register");
  const __mmask8 tail = static_cast<__mmask8>((1u << (widen_k - lanes)) - 1);
  const __m512d v1 = _mm512_set1_pd(1.0 - w1), u1 = _mm512_set1_pd(w1);
  const __m512d v2 = _mm512_set1_pd(1.0 - w2), u2 = _mm512_set1_pd(w2);
  __m512d ev[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
  for (int izp = 0; izp < nz; ++izp) {
    const double* lo = corner + widen_k * izp;
    const double* hi = lo + sK;
    const __m512d t = _mm512_set1_pd(trz[izp]);
    for (int r = 0; r < 2; ++r) {
      const __mmask8 m = r == 0 ? static_cast<__mmask8>(0xFF) : tail;
      const int o = lanes * r;
      const __m512d l0 = _mm512_maskz_loadu_pd(m, lo + o);
      const __m512d l1 = _mm512_maskz_loadu_pd(m, lo + su + o);
      const __m512d h0 = _mm512_maskz_loadu_pd(m, hi + o);
      const __m512d h1 = _mm512_maskz_loadu_pd(m, hi + su + o);
      const __m512d a = _mm512_add_pd(_mm512_mul_pd(v2, l0), _mm512_mul_pd(l1, u2));
      const __m512d b = _mm512_add_pd(_mm512_mul_pd(v2, h0), _mm512_mul_pd(h1, u2));
      const __m512d v = _mm512_add_pd(_mm512_mul_pd(a, v1), _mm512_mul_pd(b, u1));
      ev[r] = _mm512_add_pd(ev[r], _mm512_mul_pd(t, v));
    }
  }
  _mm512_storeu_pd(EVnext, ev[0]);
  _mm512_mask_storeu_pd(EVnext + lanes, tail, ev[1]);
}

}  // namespace lsm::household
