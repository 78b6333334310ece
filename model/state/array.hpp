#pragma once
// A fixed-size array indexed from 1, first index varying fastest, so that code
// reads like the formulas: Val(ik, iz, iK, iu).
#include <array>
#include <cstddef>

namespace lsm {

template <typename T, int... N>
class alignas(64) Array {
 public:
  static constexpr int rank = sizeof...(N);
  static constexpr std::array<int, rank> extent{N...};
  static constexpr int size = (N * ...);

  // Distance in elements between neighbours along dimension d (0-based d).
  static constexpr int stride(int d) {
    int s = 1;
    for (int i = 0; i < d; ++i) s *= extent[i];
    return s;
  }

  template <typename... I>
  requires(sizeof...(I) == rank) T& operator()(I... i) noexcept { return v_[offset(i...)]; }
  template <typename... I>
  requires(sizeof...(I) == rank) const T& operator()(I... i) const noexcept {
    return v_[offset(i...)];
  }

  // Position of an element counted from the first one (0-based).
  template <typename... I>
  static constexpr int offset(I... i) noexcept {
    const int idx[] = {static_cast<int>(i)...};
    int off = 0;
    int s = 1;
    for (int d = 0; d < rank; ++d) {
      off += (idx[d] - 1) * s;
      s *= extent[d];
    }
    return off;
  }

  T* data() noexcept { return v_.data(); }
  const T* data() const noexcept { return v_.data(); }
  T& flat(int n) noexcept { return v_[static_cast<std::size_t>(n)]; }
  const T& flat(int n) const noexcept { return v_[static_cast<std::size_t>(n)]; }
  void fill(const T& x) noexcept { v_.fill(x); }

 private:
  std::array<T, static_cast<std::size_t>(size)> v_{};
};

}  // namespace lsm
