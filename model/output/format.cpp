/*
 * Renders one number as a right-justified field at the end of the caller's string. Both append
 * functions print into a local buffer and leave padding or asterisks to one helper, whose result
 * they pass on.
 */
#include "model/output/format.hpp"

#include <cmath>
#include <cstdio>

namespace lsm {

namespace {

// Appends exactly width characters either way, so later columns stay aligned.
bool append_field(std::string& out, const char* text, int len, int width) {
  if (len > width) {
    out.append(static_cast<std::size_t>(width), '*');
    return false;
  }
  out.append(static_cast<std::size_t>(width - len), ' ');
  out.append(text, static_cast<std::size_t>(len));
  return true;
}

}  // namespace

bool append_fixed(std::string& out, double v, int width, int decimals) {
  // The largest double has 309 digits before the point; with sign, point and six decimals that
  // makes 317 characters.
  char buf[400];
  int len;
  if (std::isnan(v)) {
    len = std::snprintf(buf, sizeof buf, "NaN");
  } else if (std::isinf(v)) {
    len = std::snprintf(buf, sizeof buf, v > 0 ? "Inf" : "-Inf");
  } else {
    len = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  }
  return append_field(out, buf, len, width);
}

bool append_int(std::string& out, long v, int width) {
  char buf[32];
  const int len = std::snprintf(buf, sizeof buf, "%ld", v);
  return append_field(out, buf, len, width);
}

// Drops the fit result: asterisks are the only sign of overflow.
std::string fixed(double v, int width, int decimals) {
  std::string s;
  append_fixed(s, v, width, decimals);
  return s;
}

std::string int_field(long v, int width) {
  std::string s;
  append_int(s, v, width);
  return s;
}

}  // namespace lsm
