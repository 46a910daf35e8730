// The copying path between numpy and host tensors, and the element-type
// tables the module shows (numpy dtype names, display names, dtype objects).
// numpy is reached through the interpreter: callers import it and pass the
// module object in; ml_dtypes is imported only for bfloat16.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ir/device.h"
#include "ostrel/ir/dtype.h"
#include "velk/py/error.h"

namespace ostrel::session {
class Tensor;
}

namespace velk {

// Element type, C-order shape and bytes of a Python value; `bytes` is a view
// into `owner` (the bytes object numpy produced).
struct HostArray {
  ostrel::ir::DataType dtype = ostrel::ir::DataType::Undefined;
  std::vector<uint64_t> shape;
  py::PyRef owner;
  std::span<const uint8_t> bytes;
};

py::PyResult<py::PyRef> import_numpy();
// numpy.ndarray (a borrowed reference, kept for the process).
py::PyResult<PyObject*> numpy_ndarray_type(PyObject* numpy);

py::PyResult<HostArray> numpy_to_tensor(PyObject* numpy, std::string_view label, PyObject* value);

py::PyResult<py::PyRef> tensor_to_numpy(PyObject* numpy, std::string_view label, const ostrel::session::Tensor& t);

// A run output as a numpy array, taking the tensor: memory the tensor alone
// owns becomes the array's without a copy (the array's base object holds
// the tensor, so no later run can reach it); anything else is copied.
py::PyResult<py::PyRef> tensor_into_numpy(PyObject* numpy, std::string_view label, ostrel::session::Tensor&& t);

py::PyResult<py::PyRef> ndarray_from_tensor_bytes(PyObject* numpy, std::string_view label,
                                                  ostrel::ir::DataType dtype, std::span<const uint64_t> shape,
                                                  std::span<const uint8_t> bytes, ostrel::ir::DeviceId device);

// "float32" and friends; TypeError for a type numpy cannot hold.
py::PyResult<std::string_view> numpy_dtype_name(ostrel::ir::DataType dtype);
// The numpy name where there is one, else the enumerator name ("String").
std::string_view dtype_display_name(ostrel::ir::DataType dtype);
py::PyResult<py::PyRef> numpy_dtype_object(ostrel::ir::DataType dtype);

// ONNX name of an element type ("float"), and the type text "tensor(float)".
std::string_view onnx_type_name(ostrel::ir::DataType dtype);
std::string type_text(ostrel::ir::DataType dtype);

// The binding layer's boolean conversion: a bool or a numpy bool; anything
// else is none.
std::optional<bool> as_bool(PyObject* obj);

// A tuple of two ints that fit in signed 64 bits; none otherwise (no error
// left pending).
std::optional<std::pair<int64_t, int64_t>> as_int_pair(PyObject* obj);

}  // namespace velk
