/*
 * Builds heap types from a TypeDef and Python strings from UTF-8 bytes, handing back a failed
 * C-API call as an error value.
 */
#include "velk/py/object.h"

namespace velk::py {

PyResult<PyTypeObject*> create_type(const TypeDef& def, int basicsize, destructor dealloc) {
  // Copied because def is const and up to three entries are appended.
  std::vector<PyType_Slot> slots = def.slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (def.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  // The zero entry ends the array, so it has to come after the real slots.
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!def.instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec = {def.qualified_name, basicsize, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return tl::unexpected(DeferredException::fetch());
  return reinterpret_cast<PyTypeObject*>(type);
}

PyResult<PyRef> py_str(std::string_view text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) return tl::unexpected(DeferredException::fetch());
  return PyRef::steal(s);
}

}  // namespace velk::py
