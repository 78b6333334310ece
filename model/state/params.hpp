#pragma once
// The grid sizes of one model, and the largest sizes any model may have.

namespace lsm {

// The grid sizes of a model: each of its arrays is made in them, and every
// block reads them from the records it is given. Own and aggregate capital
// share kgrid, so nK equals nk.
struct Shape {
  int nk;  // own-capital points (on kgrid)
  int nK;  // aggregate-capital points (on kgrid)
  int nu;  // unemployment-rate points
  int nz;  // productivity states
  // The aggregate states (iz, iK, iu).
  constexpr int states() const noexcept { return nz * nK * nu; }
  friend bool operator==(const Shape&, const Shape&) = default;
};

// The shape of a model of capital, unemployment and productivity points
// (own and aggregate capital share the first).
constexpr Shape make_shape(int capital, int unemployment, int productivity) {
  return {capital, capital, unemployment, productivity};
}

// The largest sizes: the bounds of the work arrays that live on the stack.
inline constexpr int max_nk = 101;
inline constexpr int max_nu = 51;
inline constexpr int max_nz = 31;

}  // namespace lsm
