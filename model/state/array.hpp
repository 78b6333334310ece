#pragma once
// Arrays indexed from 1, first index varying fastest, so that code reads like
// the formulas: Val(ik, iz, iK, iu). The extents are set when an array is
// made; the storage is aligned to 64 bytes and zero at first.
#include <algorithm>
#include <array>
#include <cstddef>
#include <new>

namespace lsm {

template <typename T, int Rank>
class Array {
 public:
  static constexpr int rank = Rank;

  Array() = default;
  explicit Array(const std::array<int, Rank>& extent) { allocate(extent); }
  Array(const Array& other) { *this = other; }
  Array(Array&& other) noexcept { swap(other); }
  Array& operator=(const Array& other) {
    if (this == &other) return *this;
    if (stored_size != other.stored_size) {
      release();
      allocate(other.extents);
    }
    extents = other.extents;
    strides = other.strides;
    std::copy(other.elements, other.elements + other.stored_size, elements);
    return *this;
  }
  Array& operator=(Array&& other) noexcept {
    swap(other);
    return *this;
  }
  ~Array() { release(); }

  int size() const noexcept { return stored_size; }
  int extent(int d) const noexcept { return extents[static_cast<std::size_t>(d)]; }
  // Distance in elements between neighbours along dimension d (0-based d).
  int stride(int d) const noexcept { return strides[static_cast<std::size_t>(d)]; }

  // Position of an element counted from the first one (0-based).
  template <typename... I>
  requires(sizeof...(I) == Rank) int offset(I... i) const noexcept {
    const int idx[] = {static_cast<int>(i)...};
    int off = idx[0] - 1;
    for (int d = 1; d < Rank; ++d) off += (idx[d] - 1) * strides[static_cast<std::size_t>(d)];
    return off;
  }

  template <typename... I>
  requires(sizeof...(I) == Rank) T& operator()(I... i) noexcept { return elements[offset(i...)]; }
  template <typename... I>
  requires(sizeof...(I) == Rank) const T& operator()(I... i) const noexcept {
    return elements[offset(i...)];
  }

  T* data() noexcept { return elements; }
  const T* data() const noexcept { return elements; }
  T& flat(int n) noexcept { return elements[n]; }
  const T& flat(int n) const noexcept { return elements[n]; }
  void fill(const T& x) noexcept { std::fill(elements, elements + stored_size, x); }

 private:
  static constexpr std::align_val_t alignment{64};

  void allocate(const std::array<int, Rank>& extent) {
    extents = extent;
    int s = 1;
    for (int d = 0; d < Rank; ++d) {
      strides[static_cast<std::size_t>(d)] = s;
      s *= extents[static_cast<std::size_t>(d)];
    }
    elements =
        static_cast<T*>(::operator new[](static_cast<std::size_t>(s) * sizeof(T), alignment));
    std::fill(elements, elements + s, T{});
    stored_size = s;
  }
  void release() noexcept {
    if (elements != nullptr) ::operator delete[](elements, alignment);
    elements = nullptr;
    stored_size = 0;
  }
  void swap(Array& other) noexcept {
    std::swap(extents, other.extents);
    std::swap(strides, other.strides);
    std::swap(stored_size, other.stored_size);
    std::swap(elements, other.elements);
  }

  std::array<int, Rank> extents{};
  std::array<int, Rank> strides{};
  int stored_size = 0;
  T* elements = nullptr;
};

}  // namespace lsm
