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
    if (size_ != other.size_) {
      release();
      allocate(other.extent_);
    }
    extent_ = other.extent_;
    stride_ = other.stride_;
    std::copy(other.v_, other.v_ + other.size_, v_);
    return *this;
  }
  Array& operator=(Array&& other) noexcept {
    swap(other);
    return *this;
  }
  ~Array() { release(); }

  int size() const noexcept { return size_; }
  int extent(int d) const noexcept { return extent_[static_cast<std::size_t>(d)]; }
  // Distance in elements between neighbours along dimension d (0-based d).
  int stride(int d) const noexcept { return stride_[static_cast<std::size_t>(d)]; }

  // Position of an element counted from the first one (0-based).
  template <typename... I>
  requires(sizeof...(I) == Rank) int offset(I... i) const noexcept {
    const int idx[] = {static_cast<int>(i)...};
    int off = idx[0] - 1;
    for (int d = 1; d < Rank; ++d) off += (idx[d] - 1) * stride_[static_cast<std::size_t>(d)];
    return off;
  }

  template <typename... I>
  requires(sizeof...(I) == Rank) T& operator()(I... i) noexcept { return v_[offset(i...)]; }
  template <typename... I>
  requires(sizeof...(I) == Rank) const T& operator()(I... i) const noexcept {
    return v_[offset(i...)];
  }

  T* data() noexcept { return v_; }
  const T* data() const noexcept { return v_; }
  T& flat(int n) noexcept { return v_[n]; }
  const T& flat(int n) const noexcept { return v_[n]; }
  void fill(const T& x) noexcept { std::fill(v_, v_ + size_, x); }

 private:
  static constexpr std::align_val_t alignment{64};

  void allocate(const std::array<int, Rank>& extent) {
    extent_ = extent;
    int s = 1;
    for (int d = 0; d < Rank; ++d) {
      stride_[static_cast<std::size_t>(d)] = s;
      s *= extent_[static_cast<std::size_t>(d)];
    }
    v_ = static_cast<T*>(::operator new[](static_cast<std::size_t>(s) * sizeof(T), alignment));
    std::fill(v_, v_ + s, T{});
    size_ = s;
  }
  void release() noexcept {
    if (v_ != nullptr) ::operator delete[](v_, alignment);
    v_ = nullptr;
    size_ = 0;
  }
  void swap(Array& other) noexcept {
    std::swap(extent_, other.extent_);
    std::swap(stride_, other.stride_);
    std::swap(size_, other.size_);
    std::swap(v_, other.v_);
  }

  std::array<int, Rank> extent_{};
  std::array<int, Rank> stride_{};
  int size_ = 0;
  T* v_ = nullptr;
};

}  // namespace lsm
