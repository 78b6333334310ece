#pragma once
// Set-up steps, run once in this order: steadystate, makeurategrid, makekgrid,
// makezgrid, (firmblock), maketrz, makezpath.
#include <cstdint>

#include "model/output/channels.hpp"
#include "model/state/model_state.hpp"

namespace lsm {

using RunLog = OutFile;

// Appends an empty line and then `label` followed by `value` in %w.6f.
void logentry(RunLog& log, const char* label, double value, int width);

void steadystate(ModelState& m, RunLog& log);

void makeurategrid(ModelState& m);
void makekgrid(ModelState& m);
void makezgrid(ModelState& m, RunLog& log);

double erfcapprox(double x);
double normcdf(double x);
void maketrz(ModelState& m);

// L'Ecuyer's combined multiplicative congruential generator (1988).
struct Uniform {
  std::int32_t s1 = 2147483562;
  std::int32_t s2 = 2147483398;
  void seed(std::uint32_t w1, std::uint32_t w2);
  double draw();
};

inline constexpr std::uint32_t pathseed1 = 3;
inline constexpr std::uint32_t pathseed2 = 0;

void makezpath(ModelState& m);

}  // namespace lsm
