/*
 * Puts values, classes, functions and submodules into Python modules. The other functions each
 * prepare a value and hand it to module_add, which does the insertion and keeps __all__ in step.
 * Failures come back as error values, and names added before a failure stay in the module.
 */
#include "velk/py/module_util.h"

namespace velk::py {

PyResult<int> module_add(PyObject* module, const char* name, PyRef value) {
  // A null value means the call that made it failed, so that call's pending exception is taken
  // over here. This lets module_add_function pass on the result of PyCFunction_NewEx without a
  // check.
  if (!value) return tl::unexpected(DeferredException::fetch());
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  PyRef all_ref;
  if (all == nullptr) {
    all_ref = PyRef::steal(PyList_New(0));
    if (!all_ref || PyDict_SetItemString(dict, "__all__", all_ref.get()) < 0)
      return tl::unexpected(DeferredException::fetch());
    all = all_ref.get();
  } else if (!PyList_Check(all)) {
    return tl::unexpected(type_error("'__all__' of the module is not a list"));
  }
  PyRef pyname = PyRef::steal(PyUnicode_FromString(name));
  if (!pyname || PyList_Append(all, pyname.get()) < 0) return tl::unexpected(DeferredException::fetch());
  if (PyObject_SetAttrString(module, name, value.get()) < 0) return tl::unexpected(DeferredException::fetch());
  return 0;
}

PyResult<int> module_add_type(PyObject* module, const char* name, PyResult<PyTypeObject*> type) {
  if (!type) return tl::unexpected(std::move(type.error()));
  return module_add(module, name, PyRef::borrow(reinterpret_cast<PyObject*>(*type)));
}

PyResult<int> module_add_function(PyObject* module, PyMethodDef* def) {
  PyRef modname = PyRef::steal(PyModule_GetNameObject(module));
  if (!modname) return tl::unexpected(DeferredException::fetch());
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, modname.get()));
  return module_add(module, def->ml_name, std::move(fn));
}

PyResult<int> register_submodule(PyObject* parent, PyRef sub, const char* short_name, const char* dotted_name) {
  // module_add consumes sub, so a second reference is taken first for the sys.modules entry below.
  PyRef again = sub;
  auto added = module_add(parent, short_name, std::move(sub));
  if (!added) return added;
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) return tl::unexpected(DeferredException::fetch());
  PyRef modules = PyRef::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return tl::unexpected(DeferredException::fetch());
  if (!PyDict_Check(modules.get())) return tl::unexpected(type_error("'sys.modules' is not a dict"));
  // With this entry, importing the dotted name finds the module instead of searching for a file.
  if (PyDict_SetItemString(modules.get(), dotted_name, again.get()) < 0)
    return tl::unexpected(DeferredException::fetch());
  return 0;
}

}  // namespace velk::py
