// Entry point of the Python extension module `velk`. The module uses
// multi-phase initialisation: PyInit_velk only hands back the definition and
// the execution slot builds the module body.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kVersion = "0.1.0-dev.6";
constexpr const char* kModuleDoc =
    "velk: an ONNX inference runtime and LLM generation engine for the CPU.";

// Creates a submodule, stores it as an attribute and in sys.modules under
// its dotted name.
int add_submodule(PyObject* module, const char* attr, const char* dotted, const char* doc) {
  PyObject* sub = PyModule_New(dotted);
  if (sub == nullptr) return -1;
  if (PyModule_AddStringConstant(sub, "__doc__", doc) < 0) {
    Py_DECREF(sub);
    return -1;
  }
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (PyDict_SetItemString(modules, dotted, sub) < 0) {
    Py_DECREF(sub);
    return -1;
  }
  // PyModule_AddObjectRef does not steal the reference.
  int rc = PyModule_AddObjectRef(module, attr, sub);
  Py_DECREF(sub);
  return rc;
}

int velk_exec(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__doc__", kModuleDoc) < 0) return -1;
  if (add_submodule(module, "eager", "velk.eager", "Single-operator dispatch without a graph.") < 0) return -1;
  if (add_submodule(module, "genai", "velk.genai", "Text generation for LLMs packaged as ONNX graphs.") < 0)
    return -1;
  return 0;
}

PyModuleDef_Slot velk_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(velk_exec)},
    {0, nullptr},
};

PyModuleDef velk_module = {
    PyModuleDef_HEAD_INIT,
    "velk",
    kModuleDoc,
    0,
    nullptr,
    velk_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velk() {
  return PyModuleDef_Init(&velk_module);
}
