#pragma once
// Dimensions of the model's arrays.

namespace lsm {

inline constexpr int nk = 11;    // own-capital points (on kgrid)
inline constexpr int nK = 11;    // aggregate-capital points (on kgrid)
inline constexpr int nu = 5;     // unemployment-rate points
inline constexpr int nz = 7;     // productivity states

// The household's constants, until its blocks read them from Constants.
inline constexpr double beta = 0.9959999918937683;  // 0.996 in single precision
inline constexpr double grossreturn = 0.996;        // 1 - delta
inline constexpr double goldtol = 1e-6;
inline constexpr double tolV = 1e-4;
inline constexpr int maxiterV = 10000;

}  // namespace lsm
