/*
 * Implements the Python type for one run output: methods, getters, length and repr over a tensor
 * shared through a `std::shared_ptr`. Data leaves by two paths: `dlpack_export` wraps the live
 * buffer in a capsule and adds an owner, while `to_numpy` makes an array for both `.numpy()` and
 * `__array__`. Each entry point that Python calls runs its body inside `py::guarded`, whose first
 * argument is the failure value handed back to the interpreter. Helpers below that level return a
 * `PyResult`, so errors travel as values until they reach the guard. The type object is created on
 * first use, and `velkvalue_new` is how C++ code gets an instance.
 */
#include "velk/velk_value.h"

#include <fmt/format.h>

#include "ostrel/dlpack/descriptor.h"
#include "support/debug_fmt.h"
#include "velk/convert.h"
#include "velk/py/args.h"
#include "velk/py/object.h"

namespace velk {
namespace {

namespace dl = ostrel::dlpack;
using ostrel::session::Tensor;
using py::DeferredException;
using py::PyRef;
using py::PyResult;

// Borrows the tensor inside the payload of `self` without adding an owner, so the reference must
// not be kept beyond the call. Code that needs the tensor to live longer has to copy the
// `shared_ptr`, as the DLPack export does.
const Tensor& tensor_of(PyObject* self) { return *py::payload_of<VelkValueData>(self).tensor; }

// Runs when the capsule object dies and frees the managed tensor only if no consumer took it. By
// the DLPack convention a consumer renames the capsule when it takes over, so the name alone tells
// who must call the deleter. The template argument selects the name pair, and it must match the
// struct type stored in the capsule.
template <typename Managed>
void capsule_destructor(PyObject* capsule) {
  constexpr bool kVersioned = std::is_same_v<Managed, dl::DLManagedTensorVersioned>;
  const char* used = kVersioned ? dl::kUsedCapsuleNameVersioned : dl::kUsedCapsuleName;
  const char* fresh = kVersioned ? dl::kCapsuleNameVersioned : dl::kCapsuleName;
  if (PyCapsule_IsValid(capsule, used)) return;  // the consumer owns it now
  auto* managed = static_cast<Managed*>(PyCapsule_GetPointer(capsule, fresh));
  if (managed == nullptr) {
    // A destructor has no caller to raise to, so the error set by `PyCapsule_GetPointer` is
    // reported and dropped here instead of leaking into unrelated Python code.
    PyErr_WriteUnraisable(capsule);
    return;
  }
  // The DLPack standard allows a null deleter, meaning there is nothing to release.
  if (managed->deleter != nullptr) managed->deleter(managed);
}

// Turns a device that DLPack cannot describe into a `BufferError`, so `__dlpack__` and
// `__dlpack_device__` fail the same way for the same tensor.
PyResult<dl::DevicePair> device_pair(const Tensor& t) {
  auto pair = dl::dlpack_device_of(t.device());
  if (!pair) return tl::unexpected(py::buffer_error(pair.error().message()));
  return *pair;
}

// Prints a pair in the form of a Python tuple, such as `(2, 1)`, so the text in an error can be
// compared with what `__dlpack_device__` returns.
std::string pair_text(dl::DevicePair p) { return fmt::format("({}, {})", p.device_type, p.device_id); }

// The order of the names fixes the slot numbers read after parsing: 0 is `stream`, 1
// `max_version`, 2 `dl_device` and 3 `copy`. Reordering them means changing the indexes in
// `value_dlpack` too.
const py::ArgSpec kDlpackSpec{"__dlpack__", {"stream", "max_version", "dl_device", "copy"}, 0};
// Slot 0 is `dtype` and slot 1 is `copy`, as `value_array` reads them.
const py::ArgSpec kArraySpec{"__array__", {"dtype", "copy"}, 0};

// Builds the capsule for a borrow of the tensor's buffer. The refusals and the CUDA
// synchronization come first, so the managed tensor is allocated only once the export is known to
// be allowed. Null for `stream`, `max_version` or `dl_device` means there is no request to honor.
PyResult<PyRef> dlpack_export(const std::shared_ptr<Tensor>& shared, PyObject* stream, PyObject* max_version,
                              PyObject* dl_device, std::optional<bool> copy) {
  const Tensor& t = *shared;
  if (copy.value_or(false)) {
    return tl::unexpected(py::buffer_error(
        "__dlpack__(copy=True) is not supported: velk exports a zero-copy borrow of its output buffer. Call "
        "`.numpy()` for an owned copy instead."));
  }
  auto pair = device_pair(t);
  if (!pair) return tl::unexpected(std::move(pair.error()));
  auto dtype = dl::dlpack_dtype_of(t.dtype());
  if (!dtype) {
    return tl::unexpected(py::type_error(fmt::format(
        "output tensor has dtype {}, which velk cannot yet export over DLPack (supported: bool, int8/16/32/64, "
        "uint8/16/32/64, float16/32/64, bfloat16). Use `.numpy()` if a copy is acceptable, or file for DLPack "
        "support of this dtype.",
        ostrel::ir::data_type_name(t.dtype()))));
  }
  if (pair->device_type == dl::kDLCUDA) {
    bool skip_sync = false;
    if (stream != nullptr && PyLong_Check(stream)) {
      int overflow = 0;
      long long s = PyLong_AsLongLongAndOverflow(stream, &overflow);
      if (PyErr_Occurred()) PyErr_Clear();
      // On overflow the conversion also returns -1, so the overflow flag must be checked as well.
      // A stream of -1 gives `overflow == 0` and skips the sync, while 2**70 gives -1 with
      // `overflow == 1` and still synchronizes.
      skip_sync = overflow == 0 && s == -1;
    }
    if (!skip_sync) {
      if (auto r = t.synchronize(); !r) {
        return tl::unexpected(py::buffer_error(fmt::format(
            "failed to synchronize the CUDA stream before DLPack export (the exported buffer may not be valid yet): "
            "{}",
            r.error().message())));
      }
    }
  }
  // The request can only confirm where the tensor already lives. For a tensor on (2, 0), asking
  // for (2, 0) passes and asking for (2, 1) is a `BufferError` that names both pairs.
  if (dl_device != nullptr) {
    auto want = as_int_pair(dl_device);
    if (!want) return tl::unexpected(py::type_error("__dlpack__(dl_device=...) must be a (device_type, device_id) tuple of ints"));
    dl::DevicePair requested{want->first, want->second};
    if (requested != *pair) {
      return tl::unexpected(py::buffer_error(fmt::format(
          "__dlpack__ cannot move this value to device {} on export; it lives on {}. Import it on its own device, "
          "or use `.numpy()`.",
          pair_text(requested), pair_text(*pair))));
    }
  }
  // Only the major number decides: (1, 0) selects the versioned struct and (0, 8) the older one. A
  // `max_version` that cannot be read as two ints is not an error, unlike a malformed `dl_device`,
  // and falls back to the older form.
  bool versioned = false;
  if (max_version != nullptr) {
    if (auto v = as_int_pair(max_version)) versioned = v->first > 0;
  }
  dl::ExportFields f;
  // The DLPack struct has a non-const data pointer. The const is cast away because consumers may
  // write through the export, and those writes land in this tensor.
  f.data = const_cast<void*>(t.data_ptr());
  f.device = dl::DLDevice{static_cast<int32_t>(pair->device_type), static_cast<int32_t>(pair->device_id)};
  f.dtype = *dtype;
  // DLPack stores extents as signed 64-bit values, hence the conversion for each dimension. A
  // 0-dimensional tensor leaves the list empty.
  for (uint64_t e : t.shape()) f.shape.push_back(static_cast<int64_t>(e));
  // Copying the `shared_ptr` is what keeps the buffer alive after the Python value is gone.
  // Passing only a raw pointer would leave the consumer with freed memory.
  f.owner = shared;
  if (versioned) {
    auto* m = dl::build_dlpack_tensor_versioned(std::move(f), 0);
    PyObject* cap = PyCapsule_New(m, dl::kCapsuleNameVersioned, &capsule_destructor<dl::DLManagedTensorVersioned>);
    if (cap == nullptr) {
      // Without a capsule no destructor will ever run, so the managed tensor, and the tensor
      // reference it holds, must be released by hand.
      m->deleter(m);
      return tl::unexpected(DeferredException::fetch());
    }
    return PyRef::steal(cap);
  }
  auto* m = dl::build_dlpack_tensor(std::move(f));
  PyObject* cap = PyCapsule_New(m, dl::kCapsuleName, &capsule_destructor<dl::DLManagedTensor>);
  if (cap == nullptr) {
    m->deleter(m);
    return tl::unexpected(DeferredException::fetch());
  }
  return PyRef::steal(cap);
}

// Checks `copy` here so that a value which is not a bool raises a `TypeError`. An omitted `copy`
// stays empty, which the export treats like `False`.
PyObject* value_dlpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto slots = py::parse_args(kDlpackSpec, args, nargs, kwnames);
    if (!slots) return tl::unexpected(std::move(slots.error()));
    std::optional<bool> copy;
    if (PyObject* c = (*slots)[3]) {
      copy = as_bool(c);
      if (!copy) {
        return tl::unexpected(py::type_error(fmt::format(
            "__dlpack__() argument 'copy': '{}' object cannot be converted to 'PyBool'", Py_TYPE(c)->tp_name)));
      }
    }
    return dlpack_export(py::payload_of<VelkValueData>(self).tensor, (*slots)[0], (*slots)[1], (*slots)[2], copy);
  });
}

PyObject* value_dlpack_device(PyObject* self, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto pair = device_pair(tensor_of(self));
    if (!pair) return tl::unexpected(std::move(pair.error()));
    // The `L` format reads a `long long` from the variable arguments, so both fields are cast to
    // exactly that width.
    PyObject* t = Py_BuildValue("(LL)", static_cast<long long>(pair->device_type),
                                static_cast<long long>(pair->device_id));
    if (t == nullptr) return tl::unexpected(DeferredException::fetch());
    return PyRef::steal(t);
  });
}

// The single copy path behind `.numpy()` and `__array__`, which keeps the two in agreement. A
// failed numpy import is returned unchanged as the result.
PyResult<PyRef> to_numpy(PyObject* self) {
  auto numpy = import_numpy();
  if (!numpy) return numpy;
  const auto& d = py::payload_of<VelkValueData>(self);
  return tensor_to_numpy(numpy->get(), d.name, *d.tensor);
}

PyObject* value_numpy(PyObject* self, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [&]() { return to_numpy(self); });
}

PyObject* value_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto slots = py::parse_args(kArraySpec, args, nargs, kwnames);
    if (!slots) return tl::unexpected(std::move(slots.error()));
    if (PyObject* c = (*slots)[1]) {
      // Only an explicit false is refused, and before any data is copied. A `copy` that `as_bool`
      // cannot read does not compare equal to false, so it goes on to the copy, whereas
      // `__dlpack__` rejects it.
      if (as_bool(c) == std::optional<bool>(false)) {
        return tl::unexpected(py::value_error(
            "__array__(copy=False) cannot be satisfied: VelkValue has no zero-copy numpy view. Use np.from_dlpack(v) "
            "for a true borrow, or omit copy / pass copy=True to get a copy."));
      }
    }
    auto arr = to_numpy(self);
    if (!arr) return arr;
    if (PyObject* dtype = (*slots)[0]) {
      // The parentheses in `(O)` make a one-element argument tuple. With a bare `O`, a dtype given
      // as a tuple would be unpacked into several arguments to `astype`.
      PyObject* cast = PyObject_CallMethod(arr->get(), "astype", "(O)", dtype);
      if (cast == nullptr) return tl::unexpected(DeferredException::fetch());
      return PyRef::steal(cast);
    }
    return arr;
  });
}

// Builds a new tuple on each access; a 0-dimensional tensor gives `()`. If creating an int fails
// partway, `tuple` drops the partly filled object on return, which CPython permits for slots that
// are still null.
PyObject* value_shape(PyObject* self, void*) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto shape = tensor_of(self).shape();
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!tuple) return tl::unexpected(DeferredException::fetch());
    for (size_t i = 0; i < shape.size(); ++i) {
      PyObject* e = PyLong_FromUnsignedLongLong(shape[i]);
      if (e == nullptr) return tl::unexpected(DeferredException::fetch());
      // This macro takes over the reference to `e`, so no decref follows.
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), e);
    }
    return tuple;
  });
}

PyObject* value_dtype(PyObject* self, void*) {
  return py::guarded<PyObject*>(nullptr, [&]() { return numpy_dtype_object(tensor_of(self).dtype()); });
}

// Returns the first extent, as numpy does: shape (3, 4) has length 3 and shape (0, 5) has length
// 0. The guard's -1 is how a length slot signals an exception. Python also uses this slot for
// truth tests, so `bool()` of a 0-dimensional value raises the same `TypeError`.
Py_ssize_t value_len(PyObject* self) {
  return py::guarded<Py_ssize_t>(-1, [&]() -> PyResult<Py_ssize_t> {
    auto shape = tensor_of(self).shape();
    if (shape.empty()) return tl::unexpected(py::type_error("len() of unsized VelkValue (0-dimensional tensor)"));
    // Extents are unsigned 64-bit while Python lengths are signed, so a larger extent would turn
    // negative in the cast and look like an error return.
    if (shape[0] > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
      return tl::unexpected(DeferredException(PyExc_OverflowError, ""));
    }
    return static_cast<Py_ssize_t>(shape[0]);
  });
}

// Formats the name, shape and dtype only, not the elements, so printing a value does not copy its
// data.
PyObject* value_repr(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&]() {
    const auto& d = py::payload_of<VelkValueData>(self);
    return py::py_str(fmt::format("VelkValue(name={}, shape={}, dtype={})", support::debug_str(d.name),
                                  support::debug_list(d.tensor->shape()), dtype_display_name(d.tensor->dtype())));
  });
}

// The functions that take keywords have four parameters and do not match `PyCFunction`, so they
// are cast through `void (*)()`. The flags tell CPython the real signature and must agree with the
// function. The null entry ends the table.
PyMethodDef kMethods[] = {
    {"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(value_dlpack)),
     METH_FASTCALL | METH_KEYWORDS,
     "__dlpack__($self, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
     "Export this value as a DLPack `\"dltensor\"` PyCapsule (zero-copy).\n\n"
     "Follows the Array-API producer contract. `stream`/`max_version`/\n"
     "`dl_device`/`copy` are accepted for signature compatibility:\n\n"
     "* `copy=True` is refused \xE2\x80\x94 velk exports a *borrow*, never a copy, so a\n"
     "  caller demanding a fresh copy must use `.numpy()` instead.\n"
     "* `dl_device` may only request this value's own device (no cross-device\n"
     "  move on export).\n"
     "* `stream` implements the CUDA stream handshake. For a `kDLCUDA` tensor,\n"
     "  velk takes the conservative, always-correct end of the protocol: it\n"
     "  **fully synchronizes the producing EP's stream** before handing off, so\n"
     "  the exported device buffer's contents are valid regardless of which\n"
     "  stream the consumer reads on. A consumer `stream` of `-1` explicitly\n"
     "  opts out of synchronization (per the Array-API spec) and is honored; any\n"
     "  other value (including `None`, `1`, `2`, or a real stream handle) causes\n"
     "  the sync. For `kDLCPU` tensors there is no device work and `stream` is a\n"
     "  no-op.\n"
     "* `max_version` selects the wire form: when the consumer advertises\n"
     "  DLPack major \xE2\x89\xA5 1 (e.g. numpy \xE2\x89\xA5 2.1, recent torch) velk emits the\n"
     "  **versioned** `DLManagedTensorVersioned` (`\"dltensor_versioned\"`) with\n"
     "  the writable flag, so the borrowed array is mutable in place; otherwise\n"
     "  it falls back to the universally-consumed unversioned `DLManagedTensor`\n"
     "  (`\"dltensor\"`), which some importers surface as read-only.\n\n"
     "The returned view aliases this tensor's storage: consumer writes are\n"
     "visible in place by design. A DLPack read-only flag could be offered as a\n"
     "future opt-in, but this export remains writable."},
    {"__dlpack_device__", value_dlpack_device, METH_NOARGS,
     "__dlpack_device__($self)\n--\n\n`(device_type, device_id)` for this value, per the DLPack protocol.\n\n"
     "Returns the `kDLCPU`/`kDLCUDA` integer and ordinal a consumer uses to\ndecide how to import (and, for CUDA, "
     "which stream to pass to\n`__dlpack__`)."},
    {"numpy", value_numpy, METH_NOARGS,
     "numpy($self)\n--\n\nCopy this value into a numpy array (the pre-DLPack behaviour).\n\nDelegates to the parent "
     "module's `tensor_to_numpy`, so `.numpy()` matches\nexactly what `run()` used to return for this output."},
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(value_array)),
     METH_FASTCALL | METH_KEYWORDS,
     "__array__($self, dtype=None, copy=None)\n--\n\n"
     "numpy's array-interface hook, so `np.asarray(v)` / matplotlib / any\n"
     "array-consuming API get this value's data as an ndarray (a copy, via\n"
     "`.numpy()`). Matches numpy's `__array__(self, dtype=None, copy=None)`:\n"
     "`dtype` casts the result, and `copy` is honored per numpy's contract \xE2\x80\x94\n"
     "`copy=False` means \"error if a copy is required\". Since this hook can\n"
     "only produce a fresh copy (there is no zero-copy ndarray view of an velk\n"
     "buffer; use `np.from_dlpack(v)` for a borrow), `copy=False` raises, while\n"
     "`copy=None`/`copy=True` return the copy."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetters[] = {
    {"shape", value_shape, nullptr, "The value's shape as a tuple of ints (like `numpy.ndarray.shape`).", nullptr},
    {"dtype", value_dtype, nullptr, "The value's numpy dtype object (like `numpy.ndarray.dtype`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "A zero-copy-capable output value.\n\n"
    "Returned by `InferenceSession.run_with_values` (and by calling a session). It\n"
    "implements the DLPack producer protocol (`__dlpack__` / `__dlpack_device__`), so\n"
    "`np.from_dlpack(v)` / `torch.from_dlpack(v)` borrow velk's output buffer without\n"
    "copying, and keeps `.numpy()` for the copy path.\n\n"
    "Every export takes one more reference to the shared tensor, so the buffer\n"
    "outlives this object for as long as a consumer holds the exported array.";

}  // namespace

// Creates the type once and then returns the same pointer. A failed attempt leaves `type` null, so
// the error goes to the caller and the next call tries again. The method and getter tables need
// static storage because the type keeps pointing at them.
PyResult<PyTypeObject*> velk_value_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  auto t = py::create_payload_type<VelkValueData>({"velk.VelkValue",
                                                   kDoc,
                                                   false,
                                                   {{Py_tp_methods, kMethods},
                                                    {Py_tp_getset, kGetters},
                                                    {Py_mp_length, reinterpret_cast<void*>(value_len)},
                                                    {Py_tp_repr, reinterpret_cast<void*>(value_repr)}}});
  if (t) type = *t;
  return t;
}

// Moves the name and the tensor reference into a new Python object. `tensor` must not be null,
// since the methods and getters dereference it without a check.
PyResult<PyRef> velkvalue_new(std::string name, std::shared_ptr<Tensor> tensor) {
  auto t = velk_value_type();
  if (!t) return tl::unexpected(std::move(t.error()));
  return py::new_instance(*t, VelkValueData{std::move(name), std::move(tensor)});
}

}  // namespace velk
