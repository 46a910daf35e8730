// Filling module namespaces: every added name is also appended to the
// module's __all__, in the order it was added.
#pragma once

#include "velk/py/error.h"

namespace velk::py {

// Adds `value` (a new reference, consumed) under `name` and appends the name
// to __all__ (created on first use; an __all__ that is not a list is refused).
PyResult<int> module_add(PyObject* module, const char* name, PyRef value);

// Adds a class under `name`; a class that failed to build passes its error on.
PyResult<int> module_add_type(PyObject* module, const char* name, PyResult<PyTypeObject*> type);

// Creates a function object owned by `module` from a static definition and
// adds it under its own name.
PyResult<int> module_add_function(PyObject* module, PyMethodDef* def);

// Creates a submodule under `short_name`, lets `fill` add its members, adds
// it to `parent` and stores it in sys.modules under `dotted_name`.
template <typename Fill>
PyResult<int> module_add_submodule(PyObject* parent, const char* short_name, const char* dotted_name, Fill&& fill);

PyResult<int> register_submodule(PyObject* parent, PyRef sub, const char* short_name, const char* dotted_name);

template <typename Fill>
PyResult<int> module_add_submodule(PyObject* parent, const char* short_name, const char* dotted_name, Fill&& fill) {
  PyRef sub = PyRef::steal(PyModule_New(short_name));
  if (!sub) return tl::unexpected(DeferredException::fetch());
  auto filled = fill(sub.get());
  if (!filled) return filled;
  return register_submodule(parent, std::move(sub), short_name, dotted_name);
}

}  // namespace velk::py
