#pragma once
// Dimensions of the model's arrays.

namespace lsm {

inline constexpr int nk = 11;    // own-capital points (on kgrid)
inline constexpr int nK = 11;    // aggregate-capital points (on kgrid)
inline constexpr int nu = 5;     // unemployment-rate points
inline constexpr int nz = 7;     // productivity states

}  // namespace lsm
