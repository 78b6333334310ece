#pragma once
// A series over the months of a simulation, indexed from 1, its length set
// by the calibration.
#include <cstddef>
#include <vector>

namespace lsm {

template <typename T>
class Path {
 public:
  void resize(int n) { elements.assign(static_cast<std::size_t>(n), T{}); }
  int size() const noexcept { return static_cast<int>(elements.size()); }
  T& operator()(int t) noexcept { return elements[static_cast<std::size_t>(t - 1)]; }
  const T& operator()(int t) const noexcept { return elements[static_cast<std::size_t>(t - 1)]; }

 private:
  std::vector<T> elements;
};

}  // namespace lsm
