// Borrowing the host buffer of any DLPack producer as a runtime tensor. A
// buffer the runtime cannot use in place is declined, and the caller copies.
#pragma once

#include <optional>

#include "ostrel/session/tensor/tensor.h"
#include "velk/py/error.h"

namespace velk {

// The borrowed tensor, none when declined, or the exception of a producer
// that is malformed (or whose hooks raised). The interpreter lock is held.
py::PyResult<std::optional<ostrel::session::Tensor>> dlpack_import(PyObject* source);

// Test-only module functions.
PyMethodDef* dlpack_import_data_ptr_def();
PyMethodDef* dlpack_import_drop_on_thread_def();

}  // namespace velk
