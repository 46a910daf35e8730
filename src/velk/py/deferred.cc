#include "velk/py/deferred.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "velk/py/interpreter_gate.h"

namespace velk::py {
namespace {

struct Pending {
  std::mutex mu;
  std::vector<PyObject*> objects;
  std::atomic<bool> any{false};
};

// Never destroyed: owner threads may still queue releases while the process
// exits.
Pending& pending() {
  static Pending* p = new Pending();
  return *p;
}

}  // namespace

void release_later(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  Pending& p = pending();
  try {
    std::lock_guard lock(p.mu);
    p.objects.push_back(obj);
    p.any.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: leaking one reference is the safe choice.
  }
}

void apply_deferred_releases() noexcept {
  Pending& p = pending();
  if (!p.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(p.mu);
    objects.swap(p.objects);
    p.any.store(false, std::memory_order_release);
  }
  // Outside the lock: a release may run a finaliser that queues more.
  for (PyObject* o : objects) Py_DECREF(o);
}

void DetachedRef::reset() noexcept {
  PyObject* o = obj_;
  obj_ = nullptr;
  if (o == nullptr) return;
  // While the interpreter shuts down, the lock check cannot be trusted.
  if (!interpreter_closing() && !_Py_IsFinalizing() && PyGILState_Check()) {
    Py_DECREF(o);
  } else {
    release_later(o);
  }
}

}  // namespace velk::py
