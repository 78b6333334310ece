#pragma once
// The set-up files: one value per line in %12.6f, on channel 1, which the
// tightness loop later takes over for teta.txt.
#include <string>

#include "model/output/channels.hpp"
#include "model/output/format.hpp"
#include "model/state/array.hpp"

namespace lsm {

inline constexpr int setupchannel = 1;

template <int N>
void writecolumn(const char* name, const Array<double, N>& values) {
  openchannel(setupchannel, name);
  std::string line;
  for (int i = 1; i <= N; ++i) {
    line.clear();
    appendfixed(line, values(i), 12, 6);
    channel(setupchannel).writeline(line);
  }
}

}  // namespace lsm
