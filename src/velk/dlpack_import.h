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

// A numpy array (of numpy's own array type, which the caller checks)
// borrowed through the buffer protocol: the memory and element type its
// DLPack export gives, without the capsule and the calls that export costs.
// None where the array is read-only or the export might answer otherwise
// (strided, empty, unaligned, another element type): the caller then takes
// dlpack_import. The interpreter lock is held.
std::optional<ostrel::session::Tensor> ndarray_borrow(PyObject* source);

// Test-only module functions.
PyMethodDef* dlpack_import_data_ptr_def();
PyMethodDef* dlpack_import_drop_on_thread_def();

}  // namespace velk
