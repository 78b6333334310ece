#pragma once
// The grid sizes of the process's model. They are set once, by
// set_dimensions, before any of the model's arrays is made (the built-in
// sizes until then); every array of a model takes them when it is made.

namespace lsm {

inline int nk = 11;  // own-capital points (on kgrid)
inline int nK = 11;  // aggregate-capital points (on kgrid)
inline int nu = 5;   // unemployment-rate points
inline int nz = 7;   // productivity states

// The largest sizes: the bounds of the work arrays that live on the stack.
inline constexpr int max_nk = 101;
inline constexpr int max_nu = 51;
inline constexpr int max_nz = 31;

// Sets the sizes (own and aggregate capital share nk).
void set_dimensions(int capital, int unemployment, int productivity);

}  // namespace lsm
