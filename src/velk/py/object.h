// Heap types whose instances carry a C++ payload. Each class has one type
// object per process, created on first use and never released; instances
// are created only through new_instance (or the class's own __new__).
#pragma once

#include <new>
#include <utility>
#include <vector>

#include "velk/py/guard.h"

namespace velk::py {

template <typename Payload>
struct Instance {
  PyObject_HEAD
  alignas(Payload) unsigned char storage[sizeof(Payload)];
  bool constructed;

  Payload& payload() { return *std::launder(reinterpret_cast<Payload*>(storage)); }
};

template <typename Payload>
Payload& payload_of(PyObject* self) {
  return reinterpret_cast<Instance<Payload>*>(self)->payload();
}

// Destructor slot: drops the payload and frees the instance. A failure while
// dropping is reported as unraisable; the destructor always returns.
template <typename Payload>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* inst = reinterpret_cast<Instance<Payload>*>(self);
  if (inst->constructed) {
    try {
      inst->payload().~Payload();
    } catch (const std::exception& e) {
      detail::raise_panic(e.what());
      PyErr_WriteUnraisable(nullptr);
    } catch (...) {
      detail::raise_panic(nullptr);
      PyErr_WriteUnraisable(nullptr);
    }
    inst->constructed = false;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

struct TypeDef {
  const char* qualified_name;  // "velk.NodeArg"
  const char* doc;             // may be null
  bool instantiable;           // has its own __new__ slot
  std::vector<PyType_Slot> slots;  // extra slots (methods, getters, protocol slots)
};

// Creates the heap type: no subclassing, no __dict__, no weak references, no
// cyclic GC; instantiation from Python is refused unless `instantiable`.
PyResult<PyTypeObject*> create_type(const TypeDef& def, int basicsize, destructor dealloc);

template <typename Payload>
PyResult<PyTypeObject*> create_payload_type(const TypeDef& def) {
  return create_type(def, static_cast<int>(sizeof(Instance<Payload>)), &dealloc_instance<Payload>);
}

// A new instance of `type` holding `payload`.
template <typename Payload>
PyResult<PyRef> new_instance(PyTypeObject* type, Payload payload) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return tl::unexpected(DeferredException::fetch());
  auto* inst = reinterpret_cast<Instance<Payload>*>(obj);
  new (inst->storage) Payload(std::move(payload));
  inst->constructed = true;
  return PyRef::steal(obj);
}

// Python text from UTF-8 bytes.
PyResult<PyRef> py_str(std::string_view text);

}  // namespace velk::py
