// VelkValue: one run output held as a shared runtime tensor, readable as a
// numpy copy and exportable to other array libraries without a copy.
#pragma once

#include <memory>
#include <string>

#include "ostrel/session/tensor/tensor.h"
#include "velk/py/error.h"

namespace velk {

struct VelkValueData {
  std::string name;
  // Every DLPack export holds one more reference, so the buffer outlives the
  // Python object for as long as a consumer holds the exported array.
  std::shared_ptr<ostrel::session::Tensor> tensor;
};

py::PyResult<PyTypeObject*> velk_value_type();
py::PyResult<py::PyRef> velkvalue_new(std::string name, std::shared_ptr<ostrel::session::Tensor> tensor);

}  // namespace velk
