#include "velk/py/error.h"

namespace velk::py {

DeferredException DeferredException::fetch() {
  DeferredException e;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    // A failure that left nothing pending: say so rather than raise nothing.
    return DeferredException(PyExc_SystemError, "error return without exception set");
  }
  e.type_ = PyRef::steal(type);
  e.value_ = PyRef::steal(value);
  e.traceback_ = PyRef::steal(tb);
  e.fetched_ = true;
  return e;
}

void DeferredException::restore() && {
  if (fetched_) {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return;
  }
  // A message may quote a file name that is not UTF-8: its stray bytes show
  // as \xNN escapes rather than turning the error into a decode error.
  PyObject* msg = PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "backslashreplace");
  if (msg == nullptr) return;  // the decode error is pending instead
  PyErr_SetObject(type_.get(), msg);
  Py_DECREF(msg);
}

DeferredException value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
DeferredException type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
DeferredException key_error(std::string m) { return {PyExc_KeyError, std::move(m)}; }
DeferredException index_error(std::string m) { return {PyExc_IndexError, std::move(m)}; }
DeferredException runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
DeferredException memory_error(std::string m) { return {PyExc_MemoryError, std::move(m)}; }
DeferredException attribute_error(std::string m) { return {PyExc_AttributeError, std::move(m)}; }
DeferredException file_not_found_error(std::string m) { return {PyExc_FileNotFoundError, std::move(m)}; }
DeferredException buffer_error(std::string m) { return {PyExc_BufferError, std::move(m)}; }
DeferredException overflow_error(std::string m) { return {PyExc_OverflowError, std::move(m)}; }

PyObject* panic_exception_type() {
  // Created once per process and never released, like the type objects.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "velk.PanicException",
      "An internal invariant of velk was broken. Derives from BaseException so that "
      "handlers for Exception do not swallow it.",
      PyExc_BaseException, nullptr);
  return type;
}

}  // namespace velk::py

#include <cstdio>
#include <cstdlib>

#include "support/allocation_note.h"
#include "velk/py/guard.h"

namespace velk::py::detail {

void raise_panic(const char* what) noexcept {
  try {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // creating the type failed; that error is pending
    PyErr_SetString(type, what != nullptr ? what : "velk panicked without a message");
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

void raise_out_of_memory(const std::bad_alloc& e) noexcept {
  try {
    const std::string text = support::out_of_memory_text(e);
    PyErr_SetString(PyExc_MemoryError, text.c_str());
  } catch (...) {
    PyErr_NoMemory();
  }
}

}  // namespace velk::py::detail
