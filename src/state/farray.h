#pragma once
// Dense fixed-size arrays, column-major (first index fastest) and indexed
// from 1, the layout in which the model's quantities are defined. Indices are
// bounds-checked in debug builds.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>

template <class T, int... N>
class FArray {
 public:
  static constexpr int rank = sizeof...(N);
  static constexpr std::array<int, rank> extents{N...};
  static constexpr std::size_t size = (std::size_t(N) * ...);

  template <class... I>
  T& operator()(I... i) {
    static_assert(sizeof...(I) == rank, "wrong number of indices");
    return v_[offset(int(i)...)];
  }
  template <class... I>
  const T& operator()(I... i) const {
    static_assert(sizeof...(I) == rank, "wrong number of indices");
    return v_[offset(int(i)...)];
  }

  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  void fill(T value) { std::fill(v_.begin(), v_.end(), value); }
  static constexpr int extent(int dim) { return extents[dim]; }

 private:
  template <class... I>
  static std::size_t offset(I... i) {
    const int idx[] = {i...};
    std::size_t off = 0, stride = 1;
    for (int k = 0; k < rank; ++k) {
      assert(idx[k] >= 1 && idx[k] <= extents[k]);
      off += std::size_t(idx[k] - 1) * stride;
      stride *= std::size_t(extents[k]);
    }
    return off;
  }

  std::array<T, size> v_{};
};
