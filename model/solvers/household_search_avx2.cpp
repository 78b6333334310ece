// The household searches and the expectation of one aggregate state in
// 256-bit registers (AVX2), four nodes to a register (the kernels themselves
// are in household_lanes.inc; here is what they do with a register).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "model/numerics/interp.hpp"
#include "model/solvers/household_expect.hpp"
#include "model/solvers/household_objective.hpp"
#include "model/solvers/household_search.hpp"
#include "model/state/params.hpp"

#define LANES_FN __attribute__((target("avx2"), always_inline)) inline

namespace lsm::household {

bool avx2_kernel_available() { return static_cast<bool>(__builtin_cpu_supports("avx2")); }

namespace {

// A register of four doubles and its lane masks (a lane all ones or all
// zeros), as household_lanes.inc uses them: comparisons with the portable
// kernel's treatment of NaN (the ordered ones are false where either side is
// NaN), the maxima and minima of std::max and std::min.
struct V {
  using D = __m256d;
  using M = __m256d;
  static constexpr int lanes = 4;

  LANES_FN static D set1(double x) { return _mm256_set1_pd(x); }
  LANES_FN static D load(const double* p) { return _mm256_load_pd(p); }
  LANES_FN static D loadu(const double* p) { return _mm256_loadu_pd(p); }
  LANES_FN static void store(double* p, D x) { _mm256_store_pd(p, x); }
  // The lanes of m from p (the others zero, not read), and to p.
  LANES_FN static D load_masked(const double* p, M m) {
    return _mm256_maskload_pd(p, _mm256_castpd_si256(m));
  }
  LANES_FN static void store_masked(double* p, M m, D x) {
    _mm256_maskstore_pd(p, _mm256_castpd_si256(m), x);
  }
  LANES_FN static D add(D x, D y) { return _mm256_add_pd(x, y); }
  LANES_FN static D sub(D x, D y) { return _mm256_sub_pd(x, y); }
  LANES_FN static D mul(D x, D y) { return _mm256_mul_pd(x, y); }
  LANES_FN static D div(D x, D y) { return _mm256_div_pd(x, y); }
  // std::max(x, y) is (x < y) ? y : x, which is vmaxpd(y, x): y > x ? y : x;
  // std::min likewise.
  LANES_FN static D max_std(D x, D y) { return _mm256_max_pd(y, x); }
  LANES_FN static D min_std(D x, D y) { return _mm256_min_pd(y, x); }
  LANES_FN static D trunc(D x) {
    return _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  }
  LANES_FN static D neg(D x) { return _mm256_xor_pd(x, _mm256_set1_pd(-0.0)); }
  LANES_FN static D abs(D x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }
  // The neighbours (values[i], values[i + 1]) of n values, i from 0 to n - 2,
  // side by side, so that one load gives a lane both (four loads and two
  // unpacks are much faster than two gathers from memory).
  struct Pairs {
    alignas(16) double pair[2 * max_nk];
  };
  using Index = __m128i;
  LANES_FN static void pairs(Pairs& p, const double* values, int n) {
    for (int i = 0; i + 1 < n; ++i) {
      p.pair[2 * i] = values[i];
      p.pair[2 * i + 1] = values[i + 1];
    }
  }
  // The index of a whole number in a double.
  LANES_FN static Index index(D i) { return _mm256_cvtpd_epi32(i); }
  LANES_FN static void lookup(const Pairs& p, Index i, D& lo, D& hi) {
    const double* at0 = p.pair + 2 * _mm_cvtsi128_si32(i);
    const double* at1 = p.pair + 2 * _mm_extract_epi32(i, 1);
    const double* at2 = p.pair + 2 * _mm_extract_epi32(i, 2);
    const double* at3 = p.pair + 2 * _mm_extract_epi32(i, 3);
    // Lanes 0 and 2 in one register, 1 and 3 in the other: the unpacks
    // work within halves.
    const D even = _mm256_loadu2_m128d(at2, at0);
    const D odd = _mm256_loadu2_m128d(at3, at1);
    lo = _mm256_unpacklo_pd(even, odd);
    hi = _mm256_unpackhi_pd(even, odd);
  }
  // x with the lanes of the mask bits f from vals, put in one by one (a
  // register load of separate stores would wait for all of them).
  LANES_FN static D insert(D x, const double* vals, unsigned f) {
    if ((f & 1U) != 0) x = _mm256_blend_pd(x, _mm256_broadcast_sd(vals), 1);
    if ((f & 2U) != 0) x = _mm256_blend_pd(x, _mm256_broadcast_sd(vals + 1), 2);
    if ((f & 4U) != 0) x = _mm256_blend_pd(x, _mm256_broadcast_sd(vals + 2), 4);
    if ((f & 8U) != 0) x = _mm256_blend_pd(x, _mm256_broadcast_sd(vals + 3), 8);
    return x;
  }

  LANES_FN static M gt(D x, D y) { return _mm256_cmp_pd(x, y, _CMP_GT_OQ); }
  LANES_FN static M ge(D x, D y) { return _mm256_cmp_pd(x, y, _CMP_GE_OQ); }
  LANES_FN static M lt(D x, D y) { return _mm256_cmp_pd(x, y, _CMP_LT_OQ); }
  LANES_FN static M le(D x, D y) { return _mm256_cmp_pd(x, y, _CMP_LE_OQ); }
  LANES_FN static M eq(D x, D y) { return _mm256_cmp_pd(x, y, _CMP_EQ_OQ); }
  // Not below, or unordered.
  LANES_FN static M nlt_uq(D x, D y) { return _mm256_cmp_pd(x, y, _CMP_NLT_UQ); }
  LANES_FN static D pick(M m, D no, D yes) { return _mm256_blendv_pd(no, yes, m); }
  LANES_FN static M m_and(M x, M y) { return _mm256_and_pd(x, y); }
  LANES_FN static M m_or(M x, M y) { return _mm256_or_pd(x, y); }
  LANES_FN static M m_not(M x) {
    return _mm256_xor_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
  }
  LANES_FN static bool any(M x) { return _mm256_movemask_pd(x) != 0; }
  LANES_FN static unsigned bits(M x) { return static_cast<unsigned>(_mm256_movemask_pd(x)); }
  // The first n lanes (1..4).
  LANES_FN static M first(int n) {
    return _mm256_cmp_pd(_mm256_set_pd(3.0, 2.0, 1.0, 0.0), _mm256_set1_pd(n), _CMP_LT_OQ);
  }
};

#include "model/solvers/household_lanes.inc"

}  // namespace

__attribute__((target("avx2"))) long long golden_avx2(const SearchRule& rule, const double* wealth,
                                                      const double* top, const double* kgrid,
                                                      int nk, const double* EVnext, Choice* out,
                                                      const LogMemo* seen, LogMemo* kept) {
  return golden_lanes<V>(rule, wealth, top, kgrid, nk, EVnext, out, seen, kept);
}

__attribute__((target("avx2"))) void expect_avx2(const double* corner, int nk, int sz, int sK,
                                                 int su, const double* trz, int nz, double w1,
                                                 double w2, double* EVnext) {
  expect_lanes<V>(corner, nk, sz, sK, su, trz, nz, w1, w2, EVnext);
}

}  // namespace lsm::household
