#include "model/output/format.hpp"

#include <cmath>
#include <cstdio>

namespace lsm {

namespace {

void appendfield(std::string& out, const char* text, int len, int width) {
  if (len > width) {
    out.append(static_cast<std::size_t>(width), '*');
    return;
  }
  out.append(static_cast<std::size_t>(width - len), ' ');
  out.append(text, static_cast<std::size_t>(len));
}

}  // namespace

void appendfixed(std::string& out, double v, int width, int decimals) {
  char buf[400];
  int len;
  if (std::isnan(v)) {
    len = std::snprintf(buf, sizeof buf, "NaN");
  } else if (std::isinf(v)) {
    len = std::snprintf(buf, sizeof buf, v > 0 ? "Inf" : "-Inf");
  } else {
    len = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  }
  appendfield(out, buf, len, width);
}

void appendint(std::string& out, long v, int width) {
  char buf[32];
  const int len = std::snprintf(buf, sizeof buf, "%ld", v);
  appendfield(out, buf, len, width);
}

std::string fixed(double v, int width, int decimals) {
  std::string s;
  appendfixed(s, v, width, decimals);
  return s;
}

std::string intfield(long v, int width) {
  std::string s;
  appendint(s, v, width);
  return s;
}

}  // namespace lsm
