// The household searches and the expectation of one aggregate state in
// 512-bit registers, eight nodes to a register (the kernels themselves are
// in household_lanes.inc; here is what they do with a register).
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

#define LANES_FN __attribute__((target("avx512f"), always_inline)) inline

namespace lsm::household {

bool wide_kernel_available() { return static_cast<bool>(__builtin_cpu_supports("avx512f")); }

namespace {

// A register of eight doubles and its lane masks, as household_lanes.inc
// uses them: comparisons with the portable kernel's treatment of NaN (the
// ordered ones are false where either side is NaN), the maxima and minima of
// std::max and std::min.
struct V {
  using D = __m512d;
  using M = __mmask8;
  static constexpr int lanes = 8;

  LANES_FN static D set1(double x) { return _mm512_set1_pd(x); }
  LANES_FN static D load(const double* p) { return _mm512_load_pd(p); }
  LANES_FN static D loadu(const double* p) { return _mm512_loadu_pd(p); }
  LANES_FN static void store(double* p, D x) { _mm512_store_pd(p, x); }
  // The lanes of m from p (the others zero, not read), and to p.
  LANES_FN static D load_masked(const double* p, M m) { return _mm512_maskz_loadu_pd(m, p); }
  LANES_FN static void store_masked(double* p, M m, D x) { _mm512_mask_storeu_pd(p, m, x); }
  LANES_FN static D add(D x, D y) { return _mm512_add_pd(x, y); }
  LANES_FN static D sub(D x, D y) { return _mm512_sub_pd(x, y); }
  LANES_FN static D mul(D x, D y) { return _mm512_mul_pd(x, y); }
  LANES_FN static D div(D x, D y) { return _mm512_div_pd(x, y); }
  // std::max(x, y) is (x < y) ? y : x, which is vmaxpd(y, x): y > x ? y : x;
  // std::min likewise. (Here and below the masked forms with every lane: the
  // plain ones trip -Wmaybe-uninitialized in GCC 12.)
  LANES_FN static D max_std(D x, D y) { return _mm512_maskz_max_pd(0xFF, y, x); }
  LANES_FN static D min_std(D x, D y) { return _mm512_maskz_min_pd(0xFF, y, x); }
  LANES_FN static D trunc(D x) {
    return _mm512_maskz_roundscale_pd(0xFF, x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  }
  LANES_FN static D neg(D x) {
    const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(x), sign));
  }
  LANES_FN static D abs(D x) { return _mm512_abs_pd(x); }
  // A table of up to 32 values in registers: pairs of registers of eight,
  // an entry picked from its pair by the low four bits of its index and then
  // between the pairs by the next bit. Faster than a gather from memory.
  static constexpr int most_pairs = 2;
  struct Table {
    D half[2 * most_pairs];
    int pairs;
  };
  using Index = __m512i;
  LANES_FN static void table(Table& t, const double* values, int n) {
    t.pairs = n > 16 ? 2 : 1;
    for (int h = 0; h < 2 * t.pairs; ++h) {
      const int from = 8 * h;
      const M m = first(std::clamp(n - from, 0, lanes));
      t.half[h] = _mm512_mask_loadu_pd(_mm512_set1_pd(values[n - 1]), m, values + from);
    }
  }
  LANES_FN static D lookup(const Table& t, Index i) {
    const D low = _mm512_permutex2var_pd(t.half[0], i, t.half[1]);
    if (t.pairs == 1) return low;
    const D high = _mm512_permutex2var_pd(t.half[2], i, t.half[3]);
    return _mm512_mask_blend_pd(_mm512_test_epi64_mask(i, _mm512_set1_epi64(16)), low, high);
  }
  // The neighbours (values[i], values[i + 1]) of n values, i from 0 to n - 2:
  // in register tables where they fit, else side by side in memory, so that
  // one load gives a lane both (eight loads and two unpacks; the tables of
  // more registers cost more picks than that).
  struct Pairs {
    Table lo, hi;
    bool in_registers;
    alignas(16) double pair[2 * max_nk];
  };
  LANES_FN static void pairs(Pairs& p, const double* values, int n) {
    p.in_registers = n - 1 <= 16 * most_pairs;
    if (p.in_registers) {
      table(p.lo, values, n - 1);
      table(p.hi, values + 1, n - 1);
      return;
    }
    for (int i = 0; i + 1 < n; ++i) {
      p.pair[2 * i] = values[i];
      p.pair[2 * i + 1] = values[i + 1];
    }
  }
  LANES_FN static void lookup(const Pairs& p, Index i, D& lo, D& hi) {
    if (p.in_registers) {
      lo = lookup(p.lo, i);
      hi = lookup(p.hi, i);
      return;
    }
    alignas(64) long long at[lanes];
    _mm512_store_si512(at, i);
    const auto pair = [&](int l) { return _mm_load_pd(p.pair + 2 * at[l]); };
    // Lanes 0, 2, 4 and 6 in one register, the odd ones in the other: the
    // unpacks work within quarters.
    const __m256d e01 = _mm256_set_m128d(pair(2), pair(0));
    const __m256d e23 = _mm256_set_m128d(pair(6), pair(4));
    const __m256d o01 = _mm256_set_m128d(pair(3), pair(1));
    const __m256d o23 = _mm256_set_m128d(pair(7), pair(5));
    const D even = _mm512_maskz_insertf64x4(0xFF, _mm512_castpd256_pd512(e01), e23, 1);
    const D odd = _mm512_maskz_insertf64x4(0xFF, _mm512_castpd256_pd512(o01), o23, 1);
    lo = _mm512_maskz_unpacklo_pd(0xFF, even, odd);
    hi = _mm512_maskz_unpackhi_pd(0xFF, even, odd);
  }
  // The index of a whole number in a double.
  LANES_FN static Index index(D i) {
    return _mm512_maskz_cvtepi32_epi64(0xFF, _mm512_maskz_cvtpd_epi32(0xFF, i));
  }
  // x with the lanes of the mask bits f from vals. The lanes are put in one
  // by one: a register load of separate stores would wait for all of them to
  // reach the cache.
  LANES_FN static D insert(D x, const double* vals, unsigned f) {
#pragma GCC unroll 8
    for (int l = 0; l < lanes; ++l) {
      x = _mm512_mask_broadcastsd_pd(x, static_cast<M>(f & (1U << l)), _mm_load_sd(vals + l));
    }
    return x;
  }

  LANES_FN static M gt(D x, D y) { return _mm512_cmp_pd_mask(x, y, _CMP_GT_OQ); }
  LANES_FN static M ge(D x, D y) { return _mm512_cmp_pd_mask(x, y, _CMP_GE_OQ); }
  LANES_FN static M lt(D x, D y) { return _mm512_cmp_pd_mask(x, y, _CMP_LT_OQ); }
  LANES_FN static M le(D x, D y) { return _mm512_cmp_pd_mask(x, y, _CMP_LE_OQ); }
  LANES_FN static M eq(D x, D y) { return _mm512_cmp_pd_mask(x, y, _CMP_EQ_OQ); }
  // Not below, or unordered.
  LANES_FN static M nlt_uq(D x, D y) { return _mm512_cmp_pd_mask(x, y, _CMP_NLT_UQ); }
  LANES_FN static D pick(M m, D no, D yes) { return _mm512_mask_blend_pd(m, no, yes); }
  LANES_FN static M m_and(M x, M y) { return static_cast<M>(x & y); }
  LANES_FN static M m_or(M x, M y) { return static_cast<M>(x | y); }
  LANES_FN static M m_not(M x) { return static_cast<M>(~x); }
  LANES_FN static bool any(M x) { return x != 0; }
  LANES_FN static unsigned bits(M x) { return x; }
  // The first n lanes (1..8).
  LANES_FN static M first(int n) { return static_cast<M>((1U << n) - 1); }
};

#include "model/solvers/household_lanes.inc"

}  // namespace

__attribute__((target("avx512f"))) long long golden_wide(const SearchRule& rule,
                                                         const double* wealth, const double* top,
                                                         const double* kgrid, int nk,
                                                         const double* EVnext, Choice* out,
                                                         const LogMemo* seen, LogMemo* kept) {
  return golden_lanes<V>(rule, wealth, top, kgrid, nk, EVnext, out, seen, kept);
}

__attribute__((target("avx512f"))) void expect_wide(const double* corner, int nk, int sz, int sK,
                                                    int su, const double* trz, int nz, double w1,
                                                    double w2, double* EVnext) {
  expect_lanes<V>(corner, nk, sz, sK, su, trz, nz, w1, w2, EVnext);
}

}  // namespace lsm::household
