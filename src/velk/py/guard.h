// The entry guard every Python-visible entry point runs under: a result is
// returned, an error value becomes exactly one pending exception, and a
// broken internal invariant (any C++ exception) becomes the panic exception.
#pragma once

#include <exception>
#include <new>

#include "velk/py/deferred.h"
#include "velk/py/error.h"

namespace velk::py {

namespace detail {
// Sets the panic exception; aborts the process if even that throws.
void raise_panic(const char* what) noexcept;
// Sets MemoryError with the text naming what was being allocated.
void raise_out_of_memory(const std::bad_alloc& e) noexcept;

inline PyObject* unwrap(PyRef&& r) { return r.release(); }
inline int unwrap(int v) { return v; }
inline Py_ssize_t unwrap(Py_ssize_t v) { return v; }
}  // namespace detail

// Runs `body` (returning PyResult<PyRef>, PyResult<int> or PyResult<Py_ssize_t>) and converts its
// outcome for the interpreter; `failure` is what the entry returns on error
// (null or -1).
template <typename R, typename Body>
R guarded(R failure, Body&& body) noexcept {
  try {
    apply_deferred_releases();
    auto r = body();
    if (r) return detail::unwrap(std::move(*r));
    std::move(r.error()).restore();
  } catch (const std::bad_alloc& e) {
    // Running out of memory is the caller's condition, not a broken invariant.
    detail::raise_out_of_memory(e);
  } catch (const std::exception& e) {
    detail::raise_panic(e.what());
  } catch (...) {
    detail::raise_panic(nullptr);
  }
  return failure;
}

}  // namespace velk::py
