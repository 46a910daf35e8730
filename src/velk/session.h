// InferenceSession: model loading from Python, the run path shared with
// BoundSession, and the session's descriptive accessors.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/ir/shape.h"
#include "velk/py/error.h"

namespace ostrel::session {
struct RtSession;
}

namespace velk {

// A model input or output as the session was built: name, declared dims,
// element type.
struct IoDesc {
  std::string name;
  std::vector<ostrel::ir::Dim> shape;
  ostrel::ir::DataType dtype = ostrel::ir::DataType::Undefined;
  // A sequence of tensors of `dtype`, fed and returned as a list.
  bool sequence = false;
};

struct SessionRecord {
  SessionRecord();
  ~SessionRecord();
  std::vector<IoDesc> inputs;
  // Inputs a feed may give or leave out (overridable initializers).
  std::vector<IoDesc> overridable;
  std::vector<IoDesc> outputs;
  std::vector<std::string> providers;
  // Serialises runs; poisoned for good when a broken invariant unwinds out
  // of a run.
  std::mutex lock;
  bool poisoned = false;
  std::unique_ptr<ostrel::session::RtSession> session;
};

py::PyResult<PyTypeObject*> inference_session_type();
PyMethodDef* load_def();

const SessionRecord& session_record(PyObject* session);

// The run entries over a session object, with the selection given (none:
// every output in graph order).
py::PyResult<py::PyRef> session_run_numpy(PyObject* session, std::optional<std::vector<std::string>> selection,
                                          PyObject* feed);
py::PyResult<py::PyRef> session_run_values(PyObject* session, std::optional<std::vector<std::string>> selection,
                                           PyObject* feed);
// The call form: positional arrays, a mapping, keywords.
py::PyResult<py::PyRef> bind_call_inputs(PyObject* session, PyObject* args, PyObject* kwargs,
                                         std::optional<std::vector<std::string>> selection);

// Parses the (output_names, input_feed) pair of run and run_with_values.
struct RunArgs {
  std::optional<std::vector<std::string>> selection;
  PyObject* feed = nullptr;  // borrowed
};
py::PyResult<RunArgs> parse_run_args(const char* func_name, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);

}  // namespace velk
