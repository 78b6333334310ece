// The household searches of one aggregate state in 512-bit registers.
//
// The widen_k nodes sit in the lanes of two registers, about half in each; the
// two searches take their steps in turn, so that the processor works on the
// logs of one register while the other waits for its last one. A
// lane's arithmetic is that of the portable kernel operation for operation:
// the same products, sums, quotient and maxima in the same order, comparisons
// with the same treatment of NaN, the platform's scalar log for each lane.
// Only the bookkeeping differs: a bracket step picks its points with masks,
// the interval of kgrid is the count of grid points at or below the argument
// and its end points and values come from register tables. A lane whose
// search has ended keeps stepping, unseen: it evaluates no log, reports
// nothing and counts no evaluation.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/solvers/household_objective.hpp"
#include "model/solvers/household_search.hpp"

#define WIDE __attribute__((target("avx512f")))
#define WIDE_INLINE __attribute__((target("avx512f"), always_inline)) inline

namespace lsm::household {

bool wide_kernel_available() { return static_cast<bool>(__builtin_cpu_supports("avx512f")); }

namespace {

constexpr int lanes = 8;                  // doubles per register
constexpr int split = (widen_k + 1) / 2;  // nodes in the first register
static_assert(split <= lanes && widen_k - split <= lanes, "the nodes fill two registers");
static_assert(widen_k <= 2 * lanes, "the tables of kgrid and EVnext hold 16 entries");

// kgrid and EVnext as 16-entry tables, in two registers each.
struct Tables {
  __m512d glo, ghi;            // kgrid(i + 1) at entry i
  __m512d dlo, dhi;            // kgrid(i + 2) - kgrid(i + 1)
  __m512d elo, ehi;            // EVnext(i + 1)
  __m512d g0, gn;              // the ends of kgrid
  __m512d inner[widen_k - 2];  // kgrid(2) .. kgrid(widen_k - 1)
  const double* kgrid;
  int nk;  // widen_k
  const double* EVnext;
  __m512d beta, tol;
  double beta_scalar;
};

WIDE inline __m512d negate(__m512d x) {
  const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
  return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(x), sign));
}

// std::max(x, y) is (x < y) ? y : x, which is vmaxpd(y, x): y > x ? y : x.
WIDE inline __m512d std_max(__m512d x, __m512d y) {
  return _mm512_maskz_max_pd(0xFF, y, x);  // the plain form trips -Wuninitialized in GCC 12
}

WIDE inline __m512d pick(__mmask8 m, __m512d no, __m512d yes) {
  return _mm512_mask_blend_pd(m, no, yes);
}

// The continuation value at kp; bad marks the lanes outside kgrid (or NaN),
// whose value is left to lininterp1.
WIDE_INLINE __m512d continuation(__m512d kp, const Tables& t, __mmask8& bad) {
  bad = static_cast<__mmask8>(
      ~(_mm512_cmp_pd_mask(kp, t.g0, _CMP_GE_OQ) & _mm512_cmp_pd_mask(kp, t.gn, _CMP_LE_OQ)));
  // Entry of the lower end: the points kgrid(2..widen_k-1) at or below kp. This
  // is the bisection's interval inside the grid, the last one at kgrid(widen_k).
  const __m512i one = _mm512_set1_epi64(1);
  __m512i idx = _mm512_setzero_si512();
#pragma GCC unroll 16
  for (int i = 0; i < widen_k - 2; ++i) {
    idx = _mm512_mask_add_epi64(idx, _mm512_cmp_pd_mask(kp, t.inner[i], _CMP_GE_OQ), idx, one);
  }
  const __m512d lo = _mm512_permutex2var_pd(t.glo, idx, t.ghi);
  const __m512d step = _mm512_permutex2var_pd(t.dlo, idx, t.dhi);
  const __m512d vlo = _mm512_permutex2var_pd(t.elo, idx, t.ehi);
  const __m512d vhi = _mm512_permutex2var_pd(t.elo, _mm512_add_epi64(idx, one), t.ehi);
  const __m512d w = _mm512_div_pd(_mm512_sub_pd(kp, lo), step);
  return _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(_mm512_set1_pd(1.0), w), vlo),
                       _mm512_mul_pd(vhi, w));
}

// A register's view of the log memos: its first slot in the last sweep's
// memo (none when null) and in this sweep's.
struct Memo {
  const LogMemo* seen;
  LogMemo* kept;
  int slot;
};

// The negated objective at kp (already guarded) for the lanes in live, at
// evaluation e of their searches; the other lanes' results are not defined.
WIDE_INLINE __m512d objective(__m512d kp, __m512d wealth, __mmask8 live, const Tables& t,
                              const Memo& memo, int e) {
  __mmask8 bad;
  __m512d cont = continuation(kp, t, bad);
  bad &= live;
  if (bad != 0) [[unlikely]] {
    alignas(64) double x[lanes], c[lanes];
    _mm512_store_pd(x, kp);
    _mm512_store_pd(c, cont);
    for (unsigned m = bad; m != 0; m &= m - 1) {
      const int l = __builtin_ctz(m);
      c[l] = lininterp1(x[l], {t.kgrid, widen_k, 1}, {t.EVnext, widen_k, 1});
    }
    cont = _mm512_load_pd(c);
  }
  const __m512d arg = std_max(_mm512_sub_pd(wealth, kp), _mm512_set1_pd(c_floor));
  // The lanes whose argument is the memo's take its log.
  const bool memoized = memo.seen != nullptr && e < memo_evals;
  __mmask8 fresh = live;
  __m512d seen_log = arg;
  if (memoized) {
    const LogMemo::Eval& before = memo.seen->eval[e];
    fresh &= static_cast<__mmask8>(
        ~_mm512_cmp_pd_mask(arg, _mm512_load_pd(before.arg + memo.slot), _CMP_EQ_OQ));
    seen_log = _mm512_load_pd(before.log + memo.slot);
  }
  __m512d u = seen_log;
  if (fresh != 0) {
    alignas(64) double util[lanes];
    _mm512_store_pd(util, arg);
    for (unsigned m = fresh; m != 0; m &= m - 1) {
      const int l = __builtin_ctz(m);
      util[l] = std::log(util[l]);
    }
    // The logs are gathered lane by lane: a register load of the eight
    // separate stores would wait for all of them to reach the cache.
#pragma GCC unroll 8
    for (int l = 0; l < lanes; ++l) {
      u = _mm512_mask_broadcastsd_pd(u, static_cast<__mmask8>(fresh & (1u << l)),
                                     _mm_load_sd(util + l));
    }
  }
  if (memoized) {
    LogMemo::Eval& after = memo.kept->eval[e];
    _mm512_mask_store_pd(after.arg + memo.slot, live, arg);
    _mm512_mask_store_pd(after.log + memo.slot, live, u);
  }
  return negate(_mm512_add_pd(u, _mm512_mul_pd(t.beta, cont)));
}

// The searches of one register: bracket (a, x1, x2, b), values (f1, f2), the
// new point xn (kp once guarded) and the side up it was placed on.
struct Searches {
  __m512d wealth, a, x1, x2, b, f1, f2, xn, kp;
  __mmask8 up, live;
  Choice* out;  // the first node's result
  long long evals;
  Memo memo;
  int e;  // the evaluation the next step makes
};

// Move each bracket towards its lower value and place its new point:
//   f1 > f2: a <- x1, x1 <- x2, x2 <- 0.382 b + 0.618 x1 (the new x1), f1 <- f2
//   else:    b <- x2, x2 <- x1, x1 <- 0.382 a + 0.618 x2 (the new x2), f2 <- f1
// (the values move when the new point is valued).
WIDE_INLINE void advance(Searches& s, const Tables& t) {
  const __m512d gl = _mm512_set1_pd(gold_long);
  const __m512d gs = _mm512_set1_pd(gold_short);
  const __mmask8 u = _mm512_cmp_pd_mask(s.f1, s.f2, _CMP_GT_OQ);
  s.up = u;
  const __m512d na = pick(u, s.a, s.x1);     // up: x1, else a
  const __m512d nb = pick(u, s.x2, s.b);     // up: b, else x2
  const __m512d keep = pick(u, s.x1, s.x2);  // up: x2, else x1
  const __m512d other = pick(u, s.a, s.b);   // up: b, else a
  s.xn = _mm512_add_pd(_mm512_mul_pd(gs, other), _mm512_mul_pd(gl, keep));
  s.kp = std_max(s.xn, t.g0);
  s.a = na;
  s.b = nb;
  s.x1 = pick(u, s.x1, keep);  // up: the new x1
  s.x2 = pick(u, keep, s.x2);  // else the new x2
}

// Values the new points, moves the values, and ends the searches whose
// bracket is narrow enough.
WIDE_INLINE void step(Searches& s, const Tables& t) {
  s.evals += __builtin_popcount(s.live);
  const __m512d f = objective(s.kp, s.wealth, s.live, t, s.memo, s.e++);
  const __mmask8 u = s.up;
  const __m512d f_keep = pick(u, s.f1, s.f2);
  s.x1 = pick(u, s.xn, s.x1);  // else the new x1
  s.x2 = pick(u, s.x2, s.xn);  // up: the new x2
  s.f1 = pick(u, f, f_keep);
  s.f2 = pick(u, f_keep, f);
  const __m512d width = _mm512_abs_pd(_mm512_sub_pd(s.b, s.a));
  // A width that is not a finite number (a NaN or an infinite top) would
  // never fall below the tolerance: stop there too. (NLT_UQ: not below, or
  // unordered.)
  const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  const __mmask8 stop = static_cast<__mmask8>(_mm512_cmp_pd_mask(width, t.tol, _CMP_LT_OQ) |
                                              _mm512_cmp_pd_mask(width, inf, _CMP_NLT_UQ)) &
                        s.live;
  if (stop != 0) {
    // Equal values at the two points select x2, the larger.
    const __mmask8 lower = _mm512_cmp_pd_mask(s.f2, s.f1, _CMP_GT_OQ);
    alignas(64) double kp[lanes], value[lanes];
    _mm512_store_pd(kp, pick(lower, s.x2, s.x1));
    _mm512_store_pd(value, pick(lower, negate(s.f2), negate(s.f1)));
    for (unsigned m = stop; m != 0; m &= m - 1) {
      const int l = __builtin_ctz(m);
      s.out[l] = {kp[l], value[l]};
    }
    s.live &= static_cast<__mmask8>(~stop);
  }
  advance(s, t);
}

// Starts the searches of n nodes (1..lanes): the ends and the midpoint of
// [kgrid(1), top], then either an end or the first interior point.
WIDE inline void start(Searches& s, const double* wealth, const double* top, int n, const Tables& t,
                       Choice* out, const Memo& memo) {
  alignas(64) double w[lanes], b[lanes];
  // Idle lanes repeat the first node, so that they compute with ordinary numbers.
  for (int l = 0; l < lanes; ++l) {
    w[l] = wealth[l < n ? l : 0];
    b[l] = top[l < n ? l : 0];
  }
  s.out = out;
  s.memo = memo;
  s.e = 4;
  s.live = static_cast<__mmask8>((1u << n) - 1);
  s.wealth = _mm512_load_pd(w);
  s.a = t.g0;
  s.b = _mm512_load_pd(b);
  const __m512d c = _mm512_mul_pd(_mm512_add_pd(s.a, s.b), _mm512_set1_pd(0.5));
  const __m512d fa = objective(s.a, s.wealth, s.live, t, memo, 0);
  const __m512d fc = objective(std_max(c, t.g0), s.wealth, s.live, t, memo, 1);
  const __m512d fb = objective(std_max(s.b, t.g0), s.wealth, s.live, t, memo, 2);
  s.evals = 3 * n;
  // Lower in the middle than at both ends: take an end (a on a tie), valued
  // again as a search on its own does.
  const __mmask8 ends = _mm512_cmp_pd_mask(fc, std_max(fa, fb), _CMP_GT_OQ) & s.live;
  if (ends != 0) {
    alignas(64) double va[lanes], vb[lanes];
    _mm512_store_pd(va, fa);
    _mm512_store_pd(vb, fb);
    const CapitalGrid k = capital_grid(t.kgrid, t.nk);
    for (unsigned m = ends; m != 0; m &= m - 1) {
      const int l = __builtin_ctz(m);
      const double end = va[l] > vb[l] ? b[l] : t.kgrid[0];
      out[l] = {end, -household::objective(end, w[l], k, t.EVnext, t.beta_scalar)};
      ++s.evals;
    }
    s.live &= static_cast<__mmask8>(~ends);
  }
  // The first interior point is the midpoint.
  const __m512d x2 = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(gold_long), c),
                                   _mm512_mul_pd(_mm512_set1_pd(gold_short), s.b));
  s.x1 = c;
  s.x2 = x2;
  s.f1 = fc;
  s.f2 = objective(std_max(x2, t.g0), s.wealth, s.live, t, memo, 3);
  s.evals += __builtin_popcount(s.live);
  advance(s, t);
}

}  // namespace

WIDE long long golden_wide(const SearchRule& rule, const double* wealth, const double* top,
                           const double* kgrid, int nk, const double* EVnext, Choice* out,
                           const LogMemo* seen, LogMemo* kept) {
  Tables t;
  {
    alignas(64) double g[2 * lanes], d[2 * lanes], e[2 * lanes];
    for (int i = 0; i < 2 * lanes; ++i) {
      const int j = std::min(i, widen_k - 1);
      g[i] = kgrid[j];
      d[i] = i < widen_k - 1 ? kgrid[i + 1] - kgrid[i] : 1.0;
      e[i] = EVnext[j];
    }
    t.glo = _mm512_load_pd(g);
    t.ghi = _mm512_load_pd(g + lanes);
    t.dlo = _mm512_load_pd(d);
    t.dhi = _mm512_load_pd(d + lanes);
    t.elo = _mm512_load_pd(e);
    t.ehi = _mm512_load_pd(e + lanes);
    t.g0 = _mm512_set1_pd(kgrid[0]);
    t.gn = _mm512_set1_pd(kgrid[widen_k - 1]);
    for (int i = 0; i < widen_k - 2; ++i) t.inner[i] = _mm512_set1_pd(kgrid[i + 1]);
    t.kgrid = kgrid;
    t.nk = nk;
    t.EVnext = EVnext;
    t.beta = _mm512_set1_pd(rule.beta);
    t.tol = _mm512_set1_pd(rule.tol);
    t.beta_scalar = rule.beta;
  }
  Searches s[2];
  static_assert(split == (widen_k + 1) / 2, "the memo's slots are the registers' lanes");
  start(s[0], wealth, top, split, t, out, {seen, kept, 0});
  start(s[1], wealth + split, top + split, widen_k - split, t, out + split, {seen, kept, lanes});
  while ((s[0].live | s[1].live) != 0) {
    if (s[0].live != 0) step(s[0], t);
    if (s[1].live != 0) step(s[1], t);
  }
  return s[0].evals + s[1].evals;
}

}  // namespace lsm::household
