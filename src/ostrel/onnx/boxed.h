// An optional record on the heap with value semantics. Singular message
// fields of the ONNX records use it because the schema is recursive
// (a graph holds nodes, whose attributes hold graphs), which std::optional
// cannot express.
#pragma once

#include <memory>
#include <utility>

namespace ostrel::onnx {

template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const T& value) : ptr_(std::make_unique<T>(value)) {}      // NOLINT: implicit like std::optional
  Boxed(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Boxed(const Boxed& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return ptr_ != nullptr; }

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  // Null when absent.
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

  // The present record, created empty when absent (protobuf's "mutable").
  T& get_or_insert() {
    if (!ptr_) ptr_ = std::make_unique<T>();
    return *ptr_;
  }
  T& emplace() {
    ptr_ = std::make_unique<T>();
    return *ptr_;
  }
  void reset() { ptr_.reset(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace ostrel::onnx
