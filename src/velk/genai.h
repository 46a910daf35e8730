// The `velk.genai` submodule: text generation on an engine that lives on a
// thread of its own.
#pragma once

#include "velk/py/error.h"

namespace velk {

// Fills the submodule: __doc__, Engine, GenerateResult.
py::PyResult<int> fill_genai(PyObject* genai);

}  // namespace velk
