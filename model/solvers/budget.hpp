#pragma once
// The household's budget: what a member household with own capital k has to
// consume or save at gross return R, wage w, unemployment rate u, benefit
// bval and dividends d. Summed in this order, which the stored files hold.
namespace lsm {

inline double budget(double R, double k, double u, double w, double bval, double d) {
  return R * k + (1.0 - u) * w + u * bval + d;
}

}  // namespace lsm
