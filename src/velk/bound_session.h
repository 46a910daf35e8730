// BoundSession: a session proxy with its own fixed output selection.
#pragma once

#include <string>
#include <vector>

#include "velk/py/error.h"

namespace velk {

py::PyResult<PyTypeObject*> bound_session_type();
py::PyResult<py::PyRef> make_bound_session(std::vector<std::string> names, py::PyRef session);

}  // namespace velk
