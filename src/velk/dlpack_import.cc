/*
 * Borrows the memory of Python arrays as runtime tensors, through either the DLPack protocol or
 * the buffer protocol. Both routes build a descriptor, pass it to check_dlpack_descriptor and end
 * in borrowed_tensor, which ties the memory to a hook that gives it back. An empty result means
 * the value was not taken this way and the caller may copy it instead; dlpack_import also reports
 * broken producers as errors, while ndarray_borrow answers those with an empty result too. The
 * hooks take the interpreter lock themselves, so a tensor may be dropped on a thread that does not
 * hold it.
 */
#include "velk/dlpack_import.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "ostrel/dlpack/descriptor.h"
#include "support/internal_error.h"
#include "velk/convert.h"
#include "velk/py/args.h"
#include "velk/py/guard.h"

namespace velk {
namespace {

namespace dl = ostrel::dlpack;
using ostrel::session::Tensor;
using py::DeferredException;
using py::PyRef;
using py::PyResult;

// Keeps the producer's managed tensor alive while the runtime reads it, and
// hands it back through the producer's deleter exactly once. Deleters touch
// Python objects, so the interpreter lock is taken for them from any thread.
class ImportOwner final : public ostrel::session::ReleaseHook {
 public:
  // Takes on the duty to call the deleter, so build one only after the capsule has been renamed;
  // before that the capsule still has this duty. `versioned` must match the struct behind the
  // pointer.
  ImportOwner(void* managed, bool versioned) : managed_(managed), versioned_(versioned) {}
  ImportOwner(const ImportOwner&) = delete;
  ImportOwner& operator=(const ImportOwner&) = delete;
  ~ImportOwner() override {
    // Works whether or not this thread already holds the lock, so the hook need not know where it
    // is being destroyed.
    PyGILState_STATE state = PyGILState_Ensure();
    release();
    PyGILState_Release(state);
  }

 private:
  void release() noexcept {
    if (released_) return;
    // Set before the deleter runs, so that a nested call could not run it a second time.
    released_ = true;
    if (versioned_) {
      auto* m = static_cast<dl::DLManagedTensorVersioned*>(managed_);
      // DLPack allows a null deleter, which means there is nothing to free. The two structs keep
      // the deleter at different offsets, hence the separate casts.
      if (m->deleter != nullptr) m->deleter(m);
    } else {
      auto* m = static_cast<dl::DLManagedTensor*>(managed_);
      if (m->deleter != nullptr) m->deleter(m);
    }
  }

  void* managed_;
  bool versioned_;
  bool released_ = false;
};

using Declined = std::optional<Tensor>;

// Holds an exporter's buffer (and through it the exporter) while the
// runtime reads it; released with the interpreter lock, from any thread.
class BufferViewOwner final : public ostrel::session::ReleaseHook {
 public:
  BufferViewOwner() = default;
  BufferViewOwner(const BufferViewOwner&) = delete;
  BufferViewOwner& operator=(const BufferViewOwner&) = delete;
  ~BufferViewOwner() override {
    // If the buffer was never obtained there is nothing to give back, and the lock is not taken.
    if (!held) return;
    PyGILState_STATE state = PyGILState_Ensure();
    PyBuffer_Release(&view);
    PyGILState_Release(state);
  }
  // Filled in place and never moved: some exporters point shape and strides at fields of the
  // Py_buffer itself, and a copy would leave those pointers aimed at the old one.
  Py_buffer view{};
  bool held = false;
};

// The element type of a buffer's single-character native struct format
// whose item size agrees, as DLPack's (code, bits); none otherwise.
std::optional<dl::DLDataType> buffer_dtype(const char* format, Py_ssize_t itemsize) {
  struct Row {
    char format;
    uint8_t code;
    size_t bytes;
  };
  // The size of long differs between platforms, 8 bytes on 64-bit Linux and 4 on Windows, so the
  // 'l' and 'L' rows take it from the compiler.
  static constexpr Row kRows[] = {
      {'?', dl::kDLBool, 1},  {'b', dl::kDLInt, 1},  {'B', dl::kDLUInt, 1}, {'h', dl::kDLInt, 2},
      {'H', dl::kDLUInt, 2},  {'i', dl::kDLInt, 4},  {'I', dl::kDLUInt, 4}, {'q', dl::kDLInt, 8},
      {'Q', dl::kDLUInt, 8},  {'e', dl::kDLFloat, 2}, {'f', dl::kDLFloat, 4}, {'d', dl::kDLFloat, 8},
      {'l', dl::kDLInt, sizeof(long)}, {'L', dl::kDLUInt, sizeof(long)}};
  // Formats of more than one character are refused, which covers byte-order prefixes such as ">f"
  // and structured types. "f" with item size 4 gives the float code with 32 bits and one lane.
  if (format == nullptr || format[0] == '\0' || format[1] != '\0') return std::nullopt;
  for (const Row& r : kRows)
    if (r.format == format[0] && static_cast<Py_ssize_t>(r.bytes) == itemsize)
      return dl::DLDataType{r.code, static_cast<uint8_t>(8 * r.bytes), 1};
  return std::nullopt;
}

// The runtime tensor over borrowed host memory, released through `hook`.
Tensor borrowed_tensor(dl::ImportedTensorDesc desc, std::unique_ptr<ostrel::session::ReleaseHook> hook) {
  // The descriptor's device is not consulted: dlpack_import lets through only host memory, pinned
  // or not, and ndarray_borrow sets the CPU itself.
  const ostrel::ir::DeviceId host{ostrel::ir::DeviceType::Cpu, 0};
  auto buffer = ostrel::ep::DeviceBuffer::from_borrowed_parts(desc.data, host, desc.byte_len, desc.alignment);
  ostrel::session::BufferRecord record(std::move(buffer), ostrel::session::session_host_provider(), std::move(hook));
  auto tensor = Tensor::from_record(std::move(record), desc.dtype, std::move(desc.shape));
  // The descriptor has already passed its check, so a refusal here is an internal error and not a
  // fault in the caller's value.
  if (!tensor) throw support::InternalError("borrowed host tensor rejected: " + tensor.error().message());
  return std::move(*tensor);
}

// An attribute lookup: the attribute, none when missing, or the error.
PyResult<std::optional<PyRef>> probe(PyObject* obj, const char* name) {
  PyObject* attr = PyObject_GetAttrString(obj, name);
  if (attr != nullptr) return std::optional<PyRef>(PyRef::steal(attr));
  // Only AttributeError counts as missing. Any other exception, such as one raised inside a
  // property, goes on to the caller.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return std::optional<PyRef>();
  }
  return tl::unexpected(DeferredException::fetch());
}

// Asks first with max_version=(1, 0), then without arguments for producers that do not know the
// keyword. Any failure of the first call leads to the second. If that fails as well, the result is
// an empty reference with no exception pending.
PyRef call_dlpack(PyObject* method) {
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:(ii)}", "max_version", 1, 0));
  if (kwargs) {
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (empty) {
      PyRef cap = PyRef::steal(PyObject_Call(method, empty.get(), kwargs.get()));
      if (cap) return cap;
    }
  }
  // Python code must not be called with an exception pending, so this has to come before the
  // second attempt.
  PyErr_Clear();
  PyRef cap = PyRef::steal(PyObject_CallNoArgs(method));
  if (!cap) PyErr_Clear();
  return cap;
}

constexpr bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

const py::ArgSpec kDataPtrSpec{"_dlpack_import_data_ptr", {"obj"}, 1};
const py::ArgSpec kDropSpec{"_dlpack_import_drop_on_thread", {"obj"}, 1};

// The borrowed tensor is released when the lambda returns, so the integer is good for comparing
// addresses but does not keep the memory alive.
PyObject* import_data_ptr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto slots = py::parse_args(kDataPtrSpec, args, nargs, kwnames);
    if (!slots) return tl::unexpected(std::move(slots.error()));
    auto t = dlpack_import((*slots)[0]);
    if (!t) return tl::unexpected(std::move(t.error()));
    if (!*t) return PyRef::borrow(Py_None);
    PyObject* addr = PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>((*t)->data_ptr()));
    if (addr == nullptr) return tl::unexpected(DeferredException::fetch());
    return PyRef::steal(addr);
  });
}

PyObject* import_drop_on_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto slots = py::parse_args(kDropSpec, args, nargs, kwnames);
    if (!slots) return tl::unexpected(std::move(slots.error()));
    auto t = dlpack_import((*slots)[0]);
    if (!t) return tl::unexpected(std::move(t.error()));
    if (!*t) return PyRef::borrow(Py_False);
    // The dropping thread must wait for the interpreter lock inside the
    // deleter, so it is released before the join.
    auto tensor = std::make_unique<Tensor>(std::move(**t));
    // A failure to start the thread is only noted inside the try. The throw waits until the lock
    // is held again, because unwinding earlier would run code that touches Python without it.
    const char* failure = nullptr;
    PyThreadState* saved = PyEval_SaveThread();
    try {
      std::thread dropper([&tensor] { tensor.reset(); });
      dropper.join();
    } catch (const std::exception&) {
      failure = "drop thread could not be spawned";
    }
    PyEval_RestoreThread(saved);
    if (failure != nullptr) throw support::InternalError(failure);
    return PyRef::borrow(Py_True);
  });
}

// METH_STATIC makes the interpreter pass null as the first parameter, which is why these functions
// leave it unnamed.
PyMethodDef kDataPtr = {
    "_dlpack_import_data_ptr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(import_data_ptr)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "_dlpack_import_data_ptr(obj)\n--\n\nTest-only: import `obj` via the zero-copy DLPack consumer path and return "
    "the\nborrowed tensor's base data pointer as an integer, or `None` if the value\nfell back to the copy path "
    "(non-borrowable device, non-contiguous, empty,\nunaligned, overflowing, unsupported dtype).\n\nThis is the only "
    "layer that can *prove* a zero-copy borrow: a Python test\ncompares this pointer against the source buffer's own "
    "address\n(`ndarray.ctypes.data` / `torch tensor.data_ptr()`, including CUDA device\npointers); equality means "
    "no copy happened. Underscore-prefixed and\nundocumented in the public API."};

PyMethodDef kDropOnThread = {
    "_dlpack_import_drop_on_thread",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(import_drop_on_thread)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "_dlpack_import_drop_on_thread(obj)\n--\n\nTest-only: import `obj` zero-copy, then drop the resulting borrowed "
    "tensor on\na spawned OS thread that does **not** hold the GIL, exercising the\nGIL-acquiring import guard. "
    "Returns `True` if a zero-copy borrow occurred\n(guard exercised), `False` if the value fell back to the copy "
    "path.\n\nIf the guard did not reacquire the GIL before running the foreign deleter\n(numpy/torch call "
    "`Py_DECREF`), this would deadlock or corrupt the\ninterpreter; returning cleanly with the producer's deleter "
    "flag incremented\nproves the GIL-at-drop invariant holds off the Python thread."};

}  // namespace

// The device is asked for before the export, so memory the CPU cannot read is declined without
// calling __dlpack__. A missing method gives an empty result, while a method that raises or
// returns the wrong shape of answer gives an error.
PyResult<std::optional<Tensor>> dlpack_import(PyObject* source) {
  auto dlpack = probe(source, "__dlpack__");
  if (!dlpack) return tl::unexpected(std::move(dlpack.error()));
  if (!*dlpack) return Declined();
  auto device_fn = probe(source, "__dlpack_device__");
  if (!device_fn) return tl::unexpected(std::move(device_fn.error()));
  if (!*device_fn) return Declined();

  PyRef device = PyRef::steal(PyObject_CallNoArgs((*device_fn)->get()));
  if (!device) return tl::unexpected(DeferredException::fetch());
  auto pair = as_int_pair(device.get());
  if (!pair) {
    return tl::unexpected(py::type_error("__dlpack_device__() must return a (device_type, device_id) tuple of ints"));
  }
  // DLPack stores both numbers in 32 bits, so anything outside that range cannot name a real
  // device.
  if (!fits_i32(pair->first) || !fits_i32(pair->second)) return Declined();
  // kDLCUDAHost is pinned host memory, which the CPU can read like any other.
  if (pair->first != dl::kDLCPU && pair->first != dl::kDLCUDAHost) return Declined();

  PyRef capsule = call_dlpack((*dlpack)->get());
  if (!capsule) return Declined();
  bool versioned;
  // The name says which struct lies behind the pointer; reading it as the other one would find
  // dl_tensor in the wrong place. A capsule that has already been consumed carries a different
  // name and ends in the last branch.
  if (PyCapsule_IsValid(capsule.get(), dl::kCapsuleNameVersioned)) {
    versioned = true;
  } else if (PyCapsule_IsValid(capsule.get(), dl::kCapsuleName)) {
    versioned = false;
  } else {
    return Declined();
  }
  void* managed =
      PyCapsule_GetPointer(capsule.get(), versioned ? dl::kCapsuleNameVersioned : dl::kCapsuleName);
  if (managed == nullptr) return tl::unexpected(DeferredException::fetch());
  const dl::DLTensor& raw = versioned ? static_cast<dl::DLManagedTensorVersioned*>(managed)->dl_tensor
                                      : static_cast<dl::DLManagedTensor*>(managed)->dl_tensor;
  // Two levels of answer: the outer one fails for a malformed descriptor and becomes a TypeError,
  // the inner one is empty for a descriptor that is well formed but cannot be borrowed.
  auto checked = dl::check_dlpack_descriptor(dl::read_dlpack_tensor(raw));
  if (!checked) return tl::unexpected(py::type_error(checked.error().message()));
  if (!*checked) return Declined();
  dl::ImportedTensorDesc desc = std::move(**checked);
  if (auto mismatch = dl::check_advertised_device({pair->first, pair->second}, desc.device)) {
    return tl::unexpected(py::value_error(std::move(*mismatch)));
  }
  // From here on the producer's deleter is ours to call.
  if (PyCapsule_SetName(capsule.get(), versioned ? dl::kUsedCapsuleNameVersioned : dl::kUsedCapsuleName) != 0) {
    return tl::unexpected(DeferredException::fetch());
  }
  return std::optional<Tensor>(borrowed_tensor(std::move(desc), std::make_unique<ImportOwner>(managed, versioned)));
}

std::optional<Tensor> ndarray_borrow(PyObject* source) {
  auto owner = std::make_unique<BufferViewOwner>();
  // Read-only arrays are left to the DLPack path, whose answer for them
  // depends on the numpy release.
  if (PyObject_GetBuffer(source, &owner->view, PyBUF_WRITABLE | PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // From here on every return gives the buffer back through the owner's destructor, unless the
  // owner has been passed on to the tensor.
  owner->held = true;
  const Py_buffer& v = owner->view;
  auto dtype = buffer_dtype(v.format, v.itemsize);
  // A scalar has ndim 0 and may come with null shape and strides; with one or more dimensions both
  // are needed below.
  if (!dtype || v.ndim < 0 || (v.ndim > 0 && (v.shape == nullptr || v.strides == nullptr))) return std::nullopt;
  dl::BorrowedDlpackView view;
  view.data = v.buf;
  view.device = {dl::kDLCPU, 0};
  view.ndim = v.ndim;
  view.dtype = *dtype;
  view.shape.assign(v.shape, v.shape + v.ndim);
  // An empty array has no bytes to borrow: its tensor is made here rather
  // than through numpy's attributes and a copy of nothing (a prompt's empty
  // caches, dozens of inputs a run).
  if (std::find(view.shape.begin(), view.shape.end(), int64_t{0}) != view.shape.end()) {
    // Shape (0, 4), for instance, gives a tensor with that shape and no bytes. It borrows nothing,
    // so the buffer is given back on return.
    auto type = dl::data_type_of_dlpack(dtype->code, dtype->bits);
    if (!type) return std::nullopt;
    auto empty = Tensor::from_host_data(*type, std::vector<uint64_t>(view.shape.begin(), view.shape.end()), {});
    if (!empty) return std::nullopt;
    return std::move(*empty);
  }
  std::vector<int64_t> strides(static_cast<size_t>(v.ndim));
  // Buffer strides count bytes and DLPack strides count elements: every second int32 has a byte
  // stride of 8, and 8 / 4 gives 2. The item size cannot be zero, since buffer_dtype has matched
  // it to a row.
  for (int d = 0; d < v.ndim; ++d) {
    // A byte stride that is no whole number of elements is no layout the
    // runtime reads in place.
    if (v.strides[d] % v.itemsize != 0) return std::nullopt;
    strides[static_cast<size_t>(d)] = v.strides[d] / v.itemsize;
  }
  view.strides = std::move(strides);
  auto checked = dl::check_dlpack_descriptor(view);
  // A malformed view and one that cannot be borrowed get the same answer here, leaving the caller
  // to try another route.
  if (!checked || !*checked) return std::nullopt;
  return borrowed_tensor(std::move(**checked), std::move(owner));
}

// The interpreter keeps a pointer to a method definition for as long as the method exists, so
// these return the address of the static entry and not a copy.
PyMethodDef* dlpack_import_data_ptr_def() { return &kDataPtr; }
PyMethodDef* dlpack_import_drop_on_thread_def() { return &kDropOnThread; }

}  // namespace velk
