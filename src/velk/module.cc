// Entry point of the Python extension module `velk`. The module uses
// multi-phase initialisation: PyInit_velk only hands back the definition and
// the execution slot fills the namespace, in a fixed order, inside the entry
// guard.
#include "velk/bound_session.h"
#include "velk/dlpack_import.h"
#include "velk/eager.h"
#include "velk/genai.h"
#include "velk/py/args.h"
#include "velk/py/guard.h"
#include "velk/py/module_util.h"
#include "velk/session.h"
#include "velk/value_classes.h"
#include "velk/velk_value.h"

namespace velk {
namespace {

using py::PyRef;
using py::PyResult;

// VELK_VERSION has to be defined as a string literal when this file is compiled, since it
// initialises a char pointer directly.
constexpr const char* kVersion = VELK_VERSION;
constexpr const char* kModuleDoc =
    "velk \xE2\x80\x94 Python bindings for ONNX inference, eager op dispatch, and generative AI.";

// Builds a new list on each call, so a caller that changes the result does not affect later calls.
// A failed build is returned as an error through the guard, whose fallback value is null.
PyObject* get_available_providers(PyObject*, PyObject*) {
  return py::guarded<PyObject*>(nullptr, []() -> PyResult<PyRef> {
    PyRef list = PyRef::steal(Py_BuildValue("[s]", "CPUExecutionProvider"));
    if (!list) return tl::unexpected(py::DeferredException::fetch());
    return list;
  });
}

// Needs static storage because a Python function object keeps a pointer to its definition. The
// "--" line in the text separates the signature, which CPython exposes as __text_signature__, from
// the docstring proper.
PyMethodDef kGetAvailableProviders = {
    "get_available_providers", get_available_providers, METH_NOARGS | METH_STATIC,
    "get_available_providers()\n--\n\nModule-level `velk.get_available_providers()` \xE2\x80\x94 mirrors\n"
    "`onnxruntime.get_available_providers()`."};

// The first failing step returns its error at once and the later names are not added. Steps
// already done are not undone here.
PyResult<int> module_body(PyObject* module) {
  if (auto r = py::module_add(module, "__version__", PyRef::steal(PyUnicode_FromString(kVersion))); !r) return r;
  if (auto r = py::module_add(module, "__doc__", PyRef::steal(PyUnicode_FromString(kModuleDoc))); !r) return r;
  if (auto r = py::module_add_type(module, "InferenceSession", inference_session_type()); !r) return r;
  if (auto r = py::module_add_type(module, "NodeArg", node_arg_type()); !r) return r;
  if (auto r = py::module_add_type(module, "ModelMetadata", model_metadata_type()); !r) return r;
  if (auto r = py::module_add_type(module, "Outputs", outputs_type()); !r) return r;
  if (auto r = py::module_add_type(module, "BoundSession", bound_session_type()); !r) return r;
  if (auto r = py::module_add_type(module, "VelkValue", velk_value_type()); !r) return r;
  if (auto r = py::module_add_submodule(module, "eager", "velk.eager", fill_eager); !r) return r;
  if (auto r = py::module_add_submodule(module, "genai", "velk.genai", fill_genai); !r) return r;
  if (auto r = py::module_add_function(module, dlpack_import_data_ptr_def()); !r) return r;
  if (auto r = py::module_add_function(module, &kGetAvailableProviders); !r) return r;
  if (auto r = py::module_add_function(module, dlpack_import_drop_on_thread_def()); !r) return r;
  return py::module_add_function(module, load_def());
}

// An execution slot reports success as 0 and failure as -1 with an exception set, hence the -1
// fallback given to the guard.
int module_exec(PyObject* module) {
  return py::guarded<int>(-1, [module]() -> PyResult<int> {
    if (module == nullptr) return tl::unexpected(py::DeferredException::fetch());
    if (!PyModule_Check(module)) return tl::unexpected(py::type_error("module_exec expects a module object"));
    return module_body(module);
  });
}

// The interpreter reads slots until it meets the zero entry, so new slots go before it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The size of 0 means no per-module state; multi-phase initialisation does not accept a negative
// size. The method table is null because module_body adds the functions itself.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "velk", "The `velk` Python module.", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velk

// The import system looks this symbol up by name, so it needs C linkage and default visibility
// even if other symbols are hidden.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velk() {
  return PyModuleDef_Init(&velk::kModule);
}
