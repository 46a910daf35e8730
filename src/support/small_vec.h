// SmallVec: a growable sequence of trivially copyable elements kept inline up
// to N of them and on the heap past that. The per-call scratch of the small
// kernels (an output shape, an index list, one entry per input) fits inline,
// so a call on a tiny tensor makes no allocation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace support {

template <typename T, size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVec holds plain values");

 public:
  SmallVec() = default;
  explicit SmallVec(size_t n, T value = T{}) { assign(n, value); }
  explicit SmallVec(std::span<const T> values) { assign(values); }
  SmallVec(const SmallVec& other) { assign(other.span()); }
  SmallVec& operator=(const SmallVec& other) {
    if (this != &other) assign(other.span());
    return *this;
  }
  // A move takes the heap block when there is one, else copies the few
  // inline elements.
  SmallVec(SmallVec&& other) noexcept { take(other); }
  SmallVec& operator=(SmallVec&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  void assign(size_t n, T value) {
    reserve(n);
    std::fill_n(data(), n, value);
    size_ = n;
  }
  void assign(std::span<const T> values) {
    reserve(values.size());
    std::copy(values.begin(), values.end(), data());
    size_ = values.size();
  }
  void push_back(T value) {
    if (size_ == capacity()) reserve(size_ == 0 ? N : 2 * size_);
    data()[size_++] = value;
  }
  void clear() { size_ = 0; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return heap_.empty() ? inline_ : heap_.data(); }
  const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  std::span<T> span() { return {data(), size_}; }
  std::span<const T> span() const { return {data(), size_}; }

 private:
  void take(SmallVec& other) {
    size_ = other.size_;
    if (other.heap_.empty()) {
      heap_.clear();
      std::copy(other.inline_, other.inline_ + size_, inline_);
    } else {
      heap_ = std::move(other.heap_);
      other.heap_.clear();
    }
    other.size_ = 0;
  }
  size_t capacity() const { return heap_.empty() ? N : heap_.size(); }
  void reserve(size_t n) {
    if (n <= capacity()) return;
    std::vector<T> grown(std::max(n, 2 * N));
    std::copy(data(), data() + size_, grown.data());
    heap_ = std::move(grown);
  }

  T inline_[N];
  std::vector<T> heap_;  // sized to the capacity once the elements outgrow N
  size_t size_ = 0;
};

}  // namespace support
