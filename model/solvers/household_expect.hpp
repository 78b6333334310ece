#pragma once
// The expectation step of the household problem in vector registers (the
// portable loop is in expectnext).

namespace lsm::household {

// EVnext(ik) = sum over izp of trz(izp) times the bilinear blend, with
// weights w1 (capital) and w2 (unemployment), of Val(ik, izp, .) around
// corner = &Val(1, 1, c1, c2), for nk nodes; sz, sK and su are the strides of
// productivity and the aggregate dimensions. The same sums as the portable
// loop, a register of nodes at a time: eight (expect_wide, only where
// wide_kernel_available()) or four (expect_avx2, only where
// avx2_kernel_available()).
void expect_wide(const double* corner, int nk, int sz, int sK, int su, const double* trz, int nz,
                 double w1, double w2, double* EVnext);
void expect_avx2(const double* corner, int nk, int sz, int sK, int su, const double* trz, int nz,
                 double w1, double w2, double* EVnext);

}  // namespace lsm::household
