// The `velk.eager` submodule: single operators over numpy-compatible arrays.
#pragma once

#include "velk/py/error.h"

namespace velk {

// Fills the submodule: __doc__, LATEST_ONNX_OPSET, dispatch, opset, cache_stats.
py::PyResult<int> fill_eager(PyObject* eager);

}  // namespace velk
