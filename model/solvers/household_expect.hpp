#pragma once
// The expectation step of the household problem, in 512-bit registers (the
// portable loop is in expectnext).

namespace lsm::household {

// EVnext(ik) = sum over izp of trz(izp) times the bilinear blend, with
// weights w1 (capital) and w2 (unemployment), of Val(ik, izp, .) around
// corner = &Val(1, 1, c1, c2); sK and su are the strides of the aggregate
// dimensions. The same sums as the portable loop, eight nodes at a time.
// Only where wide_kernel_available().
void expect_wide(const double* corner, int sK, int su, const double* trz, int nz, double w1,
                 double w2, double* EVnext);

}  // namespace lsm::household
