// Deferred exceptions: the error value of every Python-facing operation. A
// new exception is only created when it is raised; an exception that Python
// code already raised is carried unchanged.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "velk/py/ref.h"

namespace velk::py {

class DeferredException {
 public:
  // A new exception of class `type` (a borrowed built-in class) with `message`.
  DeferredException(PyObject* type, std::string message) : type_(PyRef::borrow(type)), message_(std::move(message)) {}

  // Takes over the interpreter's pending exception (Python code failed).
  static DeferredException fetch();

  // Makes this the interpreter's pending exception.
  void restore() &&;

  PyObject* type() const { return type_.get(); }
  const std::string& message() const { return message_; }

 private:
  DeferredException() = default;
  PyRef type_;
  std::string message_;
  PyRef value_;      // set when carrying a raised exception
  PyRef traceback_;  // idem
  bool fetched_ = false;
};

DeferredException value_error(std::string message);
DeferredException type_error(std::string message);
DeferredException key_error(std::string message);
DeferredException index_error(std::string message);
DeferredException runtime_error(std::string message);
DeferredException attribute_error(std::string message);
DeferredException file_not_found_error(std::string message);
DeferredException buffer_error(std::string message);
DeferredException overflow_error(std::string message);
DeferredException memory_error(std::string message);

template <typename T>
using PyResult = tl::expected<T, DeferredException>;

// Owns the new reference a C-API call returned; a null one carries the
// exception the call raised.
inline PyResult<PyRef> fetched(PyObject* o) {
  if (o == nullptr) return tl::unexpected(DeferredException::fetch());
  return PyRef::steal(o);
}

// The binding layer's panic exception type (derives from BaseException).
PyObject* panic_exception_type();

}  // namespace velk::py
