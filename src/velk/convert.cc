/*
 * Converts between numpy arrays and the runtime's tensors, and maps element types to their numpy
 * and ONNX names. Inputs pass through numpy_to_tensor, which brings a Python value to contiguous,
 * native-order bytes with a shape and a type. Outputs pass through tensor_into_numpy, which hands
 * over the tensor's memory where it can and otherwise falls back to tensor_to_numpy and the copy
 * in ndarray_from_tensor_bytes. One name table serves both directions. The numpy objects looked up
 * here are kept in function statics without a lock of their own, so callers must hold the
 * interpreter lock.
 */
#include "velk/convert.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/session/tensor/tensor.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"
#include "velk/py/args.h"
#include "velk/py/object.h"

namespace velk {
namespace {

using ostrel::ir::DataType;
using py::DeferredException;
using py::fetched;
using py::PyRef;
using py::PyResult;

struct NumpyRow {
  DataType dtype;
  std::string_view name;
};

// Searched by type for outputs and by name for inputs, so both columns must stay free of
// duplicates: numpy_name_of takes the first match and numpy_to_tensor the last. A row's position
// is also its slot in plain_dtype_object's cache, which takes its size from this table.
constexpr NumpyRow kNumpyNames[] = {
    {DataType::Float32, "float32"}, {DataType::Uint8, "uint8"},     {DataType::Int8, "int8"},
    {DataType::Uint16, "uint16"},   {DataType::Int16, "int16"},     {DataType::Int32, "int32"},
    {DataType::Int64, "int64"},     {DataType::Bool, "bool"},       {DataType::Float16, "float16"},
    {DataType::Float64, "float64"}, {DataType::Uint32, "uint32"},   {DataType::Uint64, "uint64"},
    {DataType::BFloat16, "bfloat16"},
};

// Indexed by the numeric value of DataType, so the order must follow the enumerators: value 1
// gives "float" and value 11 gives "double". Leaving a name out would still compile, but would
// shift the later ones and leave an empty view at the end.
constexpr std::array<std::string_view, 27> kOnnxNames = {
    "undefined", "float",      "uint8",    "int8",         "uint16",         "int16",      "int32",
    "int64",     "string",     "bool",     "float16",      "double",         "uint32",     "uint64",
    "complex64", "complex128", "bfloat16", "float8e4m3fn", "float8e4m3fnuz", "float8e5m2", "float8e5m2fnuz",
    "uint4",     "int4",       "float4e2m1", "float8e8m0", "uint2",          "int2",
};

// Returns none instead of an error, because numpy_dtype_name turns a missing name into a TypeError
// while dtype_display_name falls back to another name.
std::optional<std::string_view> numpy_name_of(DataType dtype) {
  for (const auto& row : kNumpyNames)
    if (row.dtype == dtype) return row.name;
  return std::nullopt;
}

PyResult<PyRef> call_method0(PyObject* obj, const char* name) {
  return fetched(PyObject_CallMethod(obj, name, nullptr));
}

std::string device_gate_message(std::string_view label, ostrel::ir::DeviceId device) {
  return fmt::format(
      "output {} is on {}; host-reading a device-resident (CUDA) tensor into a numpy array is not supported \xE2\x80\x94 "
      "export it zero-copy via __dlpack__ (e.g. torch.from_dlpack) or move it to CPU first.",
      support::debug_str(label), ostrel::ir::debug(device));
}

// numpy's dtype object for a type with a plain numpy name, made once per
// type and kept: every output of every run needs one.
PyResult<PyRef> plain_dtype_object(PyObject* numpy, DataType dtype, std::string_view name) {
  // Raw pointers, null until first use. The references are never given back, so no destructor
  // touches Python objects at process exit. Both callers deal with bfloat16 before coming here, so
  // its slot stays null.
  static std::array<PyObject*, std::size(kNumpyNames)> made{};
  for (size_t row = 0; row < made.size(); ++row) {
    if (kNumpyNames[row].dtype != dtype) continue;
    if (made[row] == nullptr) {
      auto d = fetched(PyObject_CallMethod(numpy, "dtype", "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
      if (!d) return d;
      // Reached only on success; a failed call leaves the slot null and the next call tries again.
      made[row] = d->release();
    }
    return PyRef::borrow(made[row]);
  }
  // A type without a row has no slot, so its object is made anew on each call.
  return fetched(PyObject_CallMethod(numpy, "dtype", "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
}

// numpy's ascontiguousarray gives every scalar the shape (1,); the array
// is made with asarray first (the one call into the value's own hooks) so
// that a value of rank 0 keeps rank 0.
PyResult<std::pair<PyRef, bool>> contiguous_array(PyObject* numpy, PyObject* value) {
  // The parentheses in "(O)" pass the value as a single argument. With a bare "O" a tuple would be
  // spread into the argument list, and (1, 2) would become asarray(1, 2).
  PyRef base = PyRef::steal(PyObject_CallMethod(numpy, "asarray", "(O)", value));
  if (!base) return tl::unexpected(DeferredException::fetch());
  PyRef arr = PyRef::steal(PyObject_CallMethod(numpy, "ascontiguousarray", "(O)", base.get()));
  if (!arr) return tl::unexpected(DeferredException::fetch());
  // The rank comes from base, since arr no longer shows it: for the scalar 3.0, base has ndim 0
  // while arr has shape (1,), and the pair returned carries true.
  auto ndim = fetched(PyObject_GetAttrString(base.get(), "ndim"));
  if (!ndim) return tl::unexpected(std::move(ndim.error()));
  long n = PyLong_AsLong(ndim->get());
  // -1 is also an ordinary return value, so it counts as a failure only with an exception pending.
  if (n == -1 && PyErr_Occurred()) return tl::unexpected(DeferredException::fetch());
  return std::pair{std::move(arr), n == 0};
}

}  // namespace

// Kept once imported (a reference held for the life of the process): the
// import machinery walks importlib on every call, which costs a run of a
// small model more than its kernels.
PyResult<PyRef> import_numpy() {
  static PyObject* numpy = nullptr;
  if (numpy == nullptr) {
    numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) return tl::unexpected(DeferredException::fetch());
  }
  return PyRef::borrow(numpy);
}

// The view returned points at a string literal in the table, so it stays valid for the life of the
// process.
PyResult<std::string_view> numpy_dtype_name(DataType dtype) {
  if (auto n = numpy_name_of(dtype)) return *n;
  return tl::unexpected(py::type_error(fmt::format(
      "output tensor has dtype {}, which velk's Python binding cannot yet convert to a numpy array (supported: bool, "
      "int8/16/32/64, uint8/16/32/64, float16/32/64, bfloat16). This is a binding limitation, not a model error.",
      ostrel::ir::data_type_name(dtype))));
}

std::string_view dtype_display_name(DataType dtype) {
  if (auto n = numpy_name_of(dtype)) return *n;
  return ostrel::ir::data_type_name(dtype);
}

// A value past the end of the table, 27 or more, gives "undefined" instead of reading out of
// bounds.
std::string_view onnx_type_name(DataType dtype) {
  auto n = static_cast<size_t>(dtype);
  return n < kOnnxNames.size() ? kOnnxNames[n] : "undefined";
}

std::string type_text(DataType dtype) { return fmt::format("tensor({})", onnx_type_name(dtype)); }

// Numpy's boolean is recognised by its type name, so numpy need not be imported; the name differs
// between numpy releases, hence the two spellings. The integers 0 and 1 are not booleans here and
// give none.
std::optional<bool> as_bool(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  std::string_view tn = Py_TYPE(obj)->tp_name;
  if (tn == "numpy.bool" || tn == "numpy.bool_") {
    int t = PyObject_IsTrue(obj);
    if (t < 0) {
      // None is the whole answer to the caller, so no exception may stay pending behind it.
      PyErr_Clear();
      return std::nullopt;
    }
    return t == 1;
  }
  return std::nullopt;
}

std::optional<std::pair<int64_t, int64_t>> as_int_pair(PyObject* obj) {
  // Only a tuple, or a subclass of it, is accepted; a list of two ints gives none.
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2) return std::nullopt;
  int64_t v[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    // Integer conversion accepts anything with __index__ (numpy integers).
    PyRef item = PyRef::steal(PyNumber_Index(PyTuple_GET_ITEM(obj, i)));
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
    // An overflow returns -1 with the flag set and no exception, while other failures return -1
    // with an exception, so both are tested. For 2**63 the flag is 1 and the result is none; a
    // genuine -1 has neither and is kept.
    if (overflow != 0 || (x == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    v[i] = x;
  }
  return std::pair{v[0], v[1]};
}

// The order of steps matters: the array is made contiguous, then brought to native byte order, and
// only then are type, shape and bytes read, all from the same final array. The bytes are a copy,
// so later writes to the caller's array do not reach the result.
PyResult<HostArray> numpy_to_tensor(PyObject* numpy, std::string_view label, PyObject* value) {
  auto made = contiguous_array(numpy, value);
  // Numpy's own exception is dropped in favour of one that names the input.
  if (!made) {
    return tl::unexpected(py::type_error(fmt::format(
        "input {}: expected a numpy.ndarray, got a value numpy could not interpret as an array",
        support::debug_str(label))));
  }
  PyRef arr = std::move(made->first);
  const bool rank0 = made->second;
  auto dtype_obj = fetched(PyObject_GetAttrString(arr.get(), "dtype"));
  if (!dtype_obj) return tl::unexpected(std::move(dtype_obj.error()));
  // The dtype's name ignores byte order: a big-endian array is converted to
  // native order here, never reinterpreted.
  auto order = fetched(PyObject_GetAttrString(dtype_obj->get(), "byteorder"));
  if (!order) return tl::unexpected(std::move(order.error()));
  // Numpy reports "=" for native order and "|" where order has no meaning, so such arrays skip the
  // conversion. Without it a big-endian int32 holding 1, stored as 00 00 00 01, would be read on a
  // little-endian host as 16777216.
  if (PyUnicode_Check(order->get()) && PyUnicode_CompareWithASCIIString(order->get(), ">") == 0) {
    auto native = fetched(PyObject_CallMethod(dtype_obj->get(), "newbyteorder", "s", "="));
    if (!native) return tl::unexpected(std::move(native.error()));
    auto converted = fetched(PyObject_CallMethod(arr.get(), "astype", "O", native->get()));
    if (!converted) return tl::unexpected(std::move(converted.error()));
    arr = std::move(*converted);
    // Read again because the name below must describe the converted array, not the one it
    // replaced.
    dtype_obj = fetched(PyObject_GetAttrString(arr.get(), "dtype"));
    if (!dtype_obj) return tl::unexpected(std::move(dtype_obj.error()));
  }
  auto name_obj = fetched(PyObject_GetAttrString(dtype_obj->get(), "name"));
  if (!name_obj) return tl::unexpected(std::move(name_obj.error()));
  if (!PyUnicode_Check(name_obj->get())) {
    return tl::unexpected(py::type_error(fmt::format("input {}: unreadable dtype", support::debug_str(label))));
  }
  auto name = py::utf8(name_obj->get());
  if (!name) return tl::unexpected(std::move(name.error()));
  std::optional<DataType> dtype;
  // Matching is by exact name, so a bfloat16 array is recognised without importing ml_dtypes, and
  // a name outside the table leaves dtype empty.
  for (const auto& row : kNumpyNames)
    if (row.name == *name) dtype = row.dtype;
  if (!dtype) {
    return tl::unexpected(py::type_error(fmt::format(
        "input {} has numpy dtype {}, which velk does not support. Supported dtypes: bool, int8/16/32/64, "
        "uint8/16/32/64, float16, float32, float64, bfloat16. Cast the array with `.astype(...)` to a supported dtype.",
        support::debug_str(label), support::debug_str(*name))));
  }

  auto shape_obj = fetched(PyObject_GetAttrString(arr.get(), "shape"));
  if (!shape_obj) return tl::unexpected(std::move(shape_obj.error()));
  if (!PyTuple_Check(shape_obj->get())) {
    return tl::unexpected(py::value_error(fmt::format("input {}: unreadable shape", support::debug_str(label))));
  }
  HostArray out;
  out.dtype = *dtype;
  const Py_ssize_t rank = PyTuple_GET_SIZE(shape_obj->get());
  for (Py_ssize_t i = 0; i < rank; ++i) {
    unsigned long long e = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(shape_obj->get(), i));
    // The all-ones value doubles as the error return, so the pending exception decides. A
    // dimension that does not convert ends the call with that exception.
    if (e == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      return tl::unexpected(DeferredException::fetch());
    }
    out.shape.push_back(e);
  }
  // Undoes the (1,) shape that ascontiguousarray gives a scalar: a float32 scalar ends up with an
  // empty shape and 4 bytes.
  if (rank0) out.shape.clear();

  auto bytes = call_method0(arr.get(), "tobytes");
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  if (!PyBytes_Check(bytes->get())) {
    return tl::unexpected(py::type_error(fmt::format("input {}: 'tobytes' returned '{}', not 'bytes'",
                                                     support::debug_str(label), Py_TYPE(bytes->get())->tp_name)));
  }
  // The span must be taken before the reference is moved into owner, since bytes no longer holds
  // the object afterwards. Moving the reference does not move the object, so the span stays valid
  // as long as owner lives.
  out.bytes = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes->get())),
               static_cast<size_t>(PyBytes_GET_SIZE(bytes->get()))};
  out.owner = std::move(*bytes);
  return out;
}

PyResult<PyRef> tensor_to_numpy(PyObject* numpy, std::string_view label, const ostrel::session::Tensor& t) {
  // Checked before host_bytes() is asked for, so that a tensor in device memory ends in an error
  // and is not read.
  if (!t.is_host()) return tl::unexpected(py::runtime_error(device_gate_message(label, t.device())));
  return ndarray_from_tensor_bytes(numpy, label, t.dtype(), t.shape(), t.host_bytes(), t.device());
}

namespace {

// numpy's dtype object of an output's element type (ml_dtypes' for bfloat16).
PyResult<PyRef> array_dtype(PyObject* numpy, std::string_view label, DataType dtype, std::string_view name) {
  // Numpy has no bfloat16 of its own, so that type comes from ml_dtypes. An import failure is
  // cleared and replaced by a message that tells the user what to install.
  if (name != "bfloat16") return plain_dtype_object(numpy, dtype, name);
  PyRef ml = PyRef::steal(PyImport_ImportModule("ml_dtypes"));
  if (!ml) {
    PyErr_Clear();
    return tl::unexpected(py::runtime_error(fmt::format(
        "output {} is bfloat16, which requires the `ml_dtypes` package to represent as a numpy array. Install it "
        "with `pip install ml_dtypes`.",
        support::debug_str(label))));
  }
  return fetched(PyObject_GetAttrString(ml.get(), "bfloat16"));
}

// An empty span gives the empty tuple, which numpy takes as rank 0. PyTuple_SET_ITEM takes over
// each element's reference; if an element cannot be made, dims frees the partly filled tuple.
PyResult<PyRef> shape_tuple(std::span<const uint64_t> shape) {
  PyRef dims = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!dims) return tl::unexpected(DeferredException::fetch());
  for (size_t i = 0; i < shape.size(); ++i) {
    PyObject* e = PyLong_FromUnsignedLongLong(shape[i]);
    if (e == nullptr) return tl::unexpected(DeferredException::fetch());
    PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i), e);
  }
  return dims;
}

// numpy's attribute `name`, looked up once and kept.
PyResult<PyObject*> numpy_attr(PyObject* numpy, PyObject*& slot, const char* name) {
  // Each slot must serve a single attribute name: once it is filled, neither `name` nor `numpy` is
  // looked at again. The pointer returned is borrowed from the slot, so callers must not release
  // it.
  if (slot == nullptr) {
    slot = PyObject_GetAttrString(numpy, name);
    if (slot == nullptr) return tl::unexpected(DeferredException::fetch());
  }
  return slot;
}

// The base object of an output array that took the output tensor's memory:
// it holds the tensor, so the memory lives exactly as long as the array
// (and any views of it), and shows it to numpy as one writable byte run.
struct HostStorage {
  ostrel::session::Tensor tensor;
};

// Asks for a writable view (the 0 is the read-only flag). The view takes its own reference to
// self, so the tensor's memory outlives every view handed out. Nothing is allocated per view, so
// no release function is needed.
int host_storage_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  const ostrel::session::Tensor& t = py::payload_of<HostStorage>(self).tensor;
  return PyBuffer_FillInfo(view, self, const_cast<void*>(t.data_ptr()), static_cast<Py_ssize_t>(t.byte_size()), 0,
                           flags);
}

PyResult<PyTypeObject*> host_storage_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  auto t = py::create_payload_type<HostStorage>(
      {"velk._HostStorage", "Memory of a run output, owned by the numpy array built over it.", false,
       {{Py_bf_getbuffer, reinterpret_cast<void*>(host_storage_getbuffer)}}});
  if (t) type = *t;
  return t;
}

}  // namespace

// Type, device and shape are settled before anything is allocated, and the bytes are read only
// after the device check.
PyResult<PyRef> ndarray_from_tensor_bytes(PyObject* numpy, std::string_view label, DataType dtype,
                                          std::span<const uint64_t> shape, std::span<const uint8_t> bytes,
                                          ostrel::ir::DeviceId device) {
  auto name = numpy_dtype_name(dtype);
  if (!name) return tl::unexpected(std::move(name.error()));
  if (!ostrel::ep::is_host_addressable(device)) {
    return tl::unexpected(py::runtime_error(device_gate_message(label, device)));
  }
  auto dtype_obj = array_dtype(numpy, label, dtype, *name);
  if (!dtype_obj) return tl::unexpected(std::move(dtype_obj.error()));
  auto dims = shape_tuple(shape);
  if (!dims) return tl::unexpected(std::move(dims.error()));
  // A new array that owns its memory, filled with one copy of the bytes: the
  // same result as building it over a bytes object and copying that, with
  // half the memory traffic.
  static PyObject* empty = nullptr;
  auto empty_fn = numpy_attr(numpy, empty, "empty");
  if (!empty_fn) return tl::unexpected(std::move(empty_fn.error()));
  auto array = fetched(PyObject_CallFunctionObjArgs(*empty_fn, dims->get(), dtype_obj->get(), nullptr));
  if (!array) return tl::unexpected(std::move(array.error()));
  Py_buffer view;
  if (PyObject_GetBuffer(array->get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0)
    return tl::unexpected(DeferredException::fetch());
  // Numpy worked out its size from shape and type, for example 24 bytes for a float32 array of
  // shape (2, 3). Comparing first keeps the copy within both buffers. An empty run skips memcpy,
  // since its pointer may be null.
  const bool fits = static_cast<size_t>(view.len) == bytes.size();
  if (fits && !bytes.empty()) std::memcpy(view.buf, bytes.data(), bytes.size());
  // The view is given back before the throw, so neither way out leaves the array with an open
  // export.
  PyBuffer_Release(&view);
  if (!fits) {
    throw support::InternalError(fmt::format("output {} holds {} bytes but its numpy array needs {}",
                                             support::debug_str(label), bytes.size(), view.len));
  }
  return std::move(*array);
}

PyResult<PyObject*> numpy_ndarray_type(PyObject* numpy) {
  static PyObject* ndarray = nullptr;
  return numpy_attr(numpy, ndarray, "ndarray");
}

PyResult<PyRef> tensor_into_numpy(PyObject* numpy, std::string_view label, ostrel::session::Tensor&& t) {
  // Only memory the tensor alone owns can go to the array: a borrowed
  // buffer belongs to someone else, and an empty one has no address.
  const bool own = t.is_host() && t.buffer().form() == ostrel::ep::DeviceBuffer::Form::Raw && t.byte_size() > 0 &&
                   t.buffer().len() >= t.byte_size();
  // Nothing has been moved out of t yet, so the fallback gets it whole. It also produces the error
  // for a tensor in device memory.
  if (!own) return tensor_to_numpy(numpy, label, t);
  auto name = numpy_dtype_name(t.dtype());
  if (!name) return tl::unexpected(std::move(name.error()));
  auto dtype_obj = array_dtype(numpy, label, t.dtype(), *name);
  if (!dtype_obj) return tl::unexpected(std::move(dtype_obj.error()));
  auto dims = shape_tuple(t.shape());
  if (!dims) return tl::unexpected(std::move(dims.error()));
  auto type = host_storage_type();
  if (!type) return tl::unexpected(std::move(type.error()));
  // The tensor is moved only after its type and shape have been read. From here the storage object
  // holds the memory, and if a later step fails it is freed along with that object.
  auto storage = py::new_instance(*type, HostStorage{std::move(t)});
  if (!storage) return tl::unexpected(std::move(storage.error()));
  auto ndarray_type = numpy_ndarray_type(numpy);
  if (!ndarray_type) return tl::unexpected(std::move(ndarray_type.error()));
  // Calls ndarray(shape, dtype, buffer). Numpy gets the memory through host_storage_getbuffer and
  // keeps the storage object as the array's base, so the local reference can go when this function
  // returns.
  return fetched(
      PyObject_CallFunctionObjArgs(*ndarray_type, dims->get(), dtype_obj->get(), storage->get(), nullptr));
}

PyResult<PyRef> numpy_dtype_object(DataType dtype) {
  auto numpy = import_numpy();
  if (!numpy) return numpy;
  auto name = numpy_dtype_name(dtype);
  if (!name) return tl::unexpected(std::move(name.error()));
  if (*name == "bfloat16") {
    PyRef ml = PyRef::steal(PyImport_ImportModule("ml_dtypes"));
    if (!ml) {
      PyErr_Clear();
      return tl::unexpected(py::runtime_error(
          "dtype is bfloat16, which requires the `ml_dtypes` package to represent as a numpy dtype. Install it with "
          "`pip install ml_dtypes`."));
    }
    auto bf = fetched(PyObject_GetAttrString(ml.get(), "bfloat16"));
    if (!bf) return bf;
    // The ml_dtypes attribute is a scalar type, not a dtype, so it is wrapped by numpy.dtype to
    // match what the other types return. array_dtype can skip this step because its result is only
    // passed on to numpy as a dtype argument.
    return fetched(PyObject_CallMethod(numpy->get(), "dtype", "(O)", bf->get()));
  }
  return plain_dtype_object(numpy->get(), dtype, *name);
}

}  // namespace velk
