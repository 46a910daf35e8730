// Reference releases from threads that do not hold the interpreter lock.
// Such a thread must not touch reference counts and must not wait for the
// lock either (the lock holder may be waiting for that very thread), so the
// release is queued and applied by the next entry into the module.
#pragma once

#include "velk/py/ref.h"

namespace velk::py {

// Queues one reference for release; callable from any thread.
void release_later(PyObject* obj) noexcept;

// Applies the queued releases; the interpreter lock must be held.
void apply_deferred_releases() noexcept;

// An owned reference that may be dropped on any thread: dropped at once
// where the interpreter lock is held, queued otherwise.
class DetachedRef {
 public:
  DetachedRef() = default;
  explicit DetachedRef(PyRef ref) : obj_(ref.release()) {}
  DetachedRef(DetachedRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  DetachedRef& operator=(DetachedRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = other.obj_;
      other.obj_ = nullptr;
    }
    return *this;
  }
  DetachedRef(const DetachedRef&) = delete;
  DetachedRef& operator=(const DetachedRef&) = delete;
  ~DetachedRef() { reset(); }

  PyObject* get() const { return obj_; }
  // Back to an ordinary reference; the interpreter lock must be held.
  PyRef take() {
    PyObject* o = obj_;
    obj_ = nullptr;
    return PyRef::steal(o);
  }
  void reset() noexcept;

 private:
  PyObject* obj_ = nullptr;
};

}  // namespace velk::py
