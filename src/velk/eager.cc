/*
 * Runs one ONNX operator at a time over arrays passed from Python and returns its outputs as a
 * list of numpy arrays. A dispatch call parses its arguments, builds eager tensors from the inputs
 * and typed values from the attribute dict, hands both to the context from EagerContext::get(),
 * and turns the results back into arrays. The cache counters are read from that same accessor.
 * Helpers carry a failure as a DeferredException inside a PyResult, so each result is tested
 * before the next step, and the entry functions at the bottom pass the outcome through
 * py::guarded. The module is filled last, from static method tables.
 */
#include "velk/eager.h"

#include <fmt/format.h>

#include "ostrel/eager/dispatch.h"
#include "velk/convert.h"
#include "velk/py/args.h"
#include "velk/py/guard.h"
#include "velk/py/module_util.h"
#include "support/debug_fmt.h"

namespace velk {
namespace {

using ostrel::eager::EagerContext;
using ostrel::eager::EagerError;
using EagerTensor = ostrel::eager::Tensor;
using ostrel::ir::AttributeMap;
using ostrel::ir::AttributeValue;
using py::DeferredException;
using py::fetched;
using py::PyRef;
using py::PyResult;

constexpr const char* kEagerDoc = "Single-op eager execution over numpy-compatible arrays.";

// The slot order follows this list: op_type, inputs and attributes are slots 0 to 2, of which the
// first two are required, and the keyword-only outputs, domain and opset are slots 3 to 5.
// dispatch_body reads them by index, so a new name here shifts the numbers there.
const py::ArgSpec kDispatchSpec{"dispatch", {"op_type", "inputs", "attributes"}, 2, {"outputs", "domain", "opset"}};

// An int that fits an unsigned 64-bit value; Python's own OverflowError for
// a negative or too large one.
PyResult<uint64_t> dispatch_arg_u64(const char* param, PyObject* obj) {
  // A bool passes this test, since Python's bool derives from int: True gives 1. An object that
  // merely offers __index__ is refused with the TypeError below.
  if (!PyLong_Check(obj)) {
    return tl::unexpected(py::type_error(fmt::format("dispatch() argument '{}': '{}' object cannot be interpreted as "
                                                     "an integer",
                                                     param, Py_TYPE(obj)->tp_name)));
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // The all-ones value is both the error mark and a legal result, 2**64 - 1, so only a pending
  // exception tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return tl::unexpected(DeferredException::fetch());
  return static_cast<uint64_t>(v);
}

// Lists and tuples are answered without an import. Anything else is tested against
// collections.abc.Sequence, which accepts a range or a str but not a set or a generator. The
// instance check can run Python code and raise, hence the three-way result.
PyResult<bool> is_abc_sequence(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj)) return true;
  auto abc = fetched(PyImport_ImportModule("collections.abc"));
  if (!abc) return tl::unexpected(std::move(abc.error()));
  auto seq = fetched(PyObject_GetAttrString(abc->get(), "Sequence"));
  if (!seq) return tl::unexpected(std::move(seq.error()));
  int r = PyObject_IsInstance(obj, seq->get());
  if (r < 0) return tl::unexpected(DeferredException::fetch());
  return r == 1;
}

// A value that does not convert is an answer here, not a failure: the pending exception is cleared
// so that the caller can try the next kind. A float such as 2.0 gives none, because PyLong_AsLong
// does not truncate floats.
std::optional<int64_t> as_i64(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True ? 1 : 0;
  long v = PyLong_AsLong(obj);
  // -1 is also a valid integer, so the exception state decides.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// Works like as_i64, with the double narrowed to float: 0.1 is stored as the nearest 32-bit value.
// Integers convert too, which is why callers try as_i64 first.
std::optional<float> as_f32(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<float>(v);
}

// Three outcomes: an exception when a str cannot be encoded, the text for str or bytes, and an
// empty optional for any other type. Bytes are copied by length, so an embedded NUL byte is kept.
PyResult<std::optional<std::string>> as_text(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    auto t = py::utf8(obj);
    if (!t) return tl::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
  }
  if (PyBytes_Check(obj)) {
    return std::optional<std::string>(std::string(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj))));
  }
  return std::optional<std::string>();
}

// Picks the attribute's type from the Python value by trying kinds in a fixed order. Int comes
// before float because an int also converts to float: 3 must become Int 3, not Float 3.0. Text
// comes before sequences because a str is itself a Sequence and would otherwise be split into
// characters.
PyResult<AttributeValue> convert_attribute(const std::string& name, PyObject* value) {
  using AV = AttributeValue;
  const std::string quoted = support::debug_str(name);
  if (Py_IS_TYPE(value, &PyBool_Type)) return AV(AV::Int{value == Py_True ? 1 : 0});
  if (auto i = as_i64(value)) return AV(AV::Int{*i});
  if (auto f = as_f32(value)) return AV(AV::Float{*f});
  if (PyUnicode_Check(value) || PyBytes_Check(value)) {
    auto t = as_text(value);
    if (!t) return tl::unexpected(std::move(t.error()));
    // The double dereference holds because the type test above leaves as_text no way to answer
    // with an empty optional.
    return AV(AV::String{std::move(**t)});
  }
  auto sequence = is_abc_sequence(value);
  if (!sequence) return tl::unexpected(std::move(sequence.error()));
  if (!*sequence) {
    return tl::unexpected(py::type_error(fmt::format(
        "eager attribute {} must be bool, int, float, str, bytes, or a homogeneous non-empty sequence of int, float, "
        "str, or bytes",
        quoted)));
  }
  Py_ssize_t n = PyObject_Length(value);
  if (n < 0) return tl::unexpected(DeferredException::fetch());
  // With no elements there is nothing to tell Ints from Floats or Strings, so an empty sequence is
  // refused instead of given a default type.
  if (n == 0) {
    return tl::unexpected(py::value_error(fmt::format(
        "eager attribute {} is an empty sequence, whose ONNX element type is ambiguous. Pass a non-empty homogeneous "
        "sequence.",
        quoted)));
  }
  // Converting items may run their Python hooks. This private list keeps every item alive and its
  // length fixed meanwhile, so the borrowed pointers that `item` returns stay valid even if the
  // caller's sequence changes.
  auto list = fetched(PySequence_List(value));
  if (!list) return tl::unexpected(std::move(list.error()));
  const Py_ssize_t count = PyList_GET_SIZE(list->get());
  auto item = [&](Py_ssize_t i) { return PyList_GET_ITEM(list->get(), i); };
  std::vector<int64_t> ints;
  bool all_int = true;
  // Each pass stops at the first item that does not fit and its partial vector is dropped. [1, 2]
  // ends here as Ints; [1, 2.5] stops at 2.5 and the next pass starts over from item 0, giving
  // Floats 1.0 and 2.5.
  for (Py_ssize_t i = 0; i < count && all_int; ++i) {
    auto v = as_i64(item(i));
    if (v) ints.push_back(*v); else all_int = false;
  }
  if (all_int) return AV(AV::Ints{std::move(ints)});
  std::vector<float> floats;
  bool all_float = true;
  for (Py_ssize_t i = 0; i < count && all_float; ++i) {
    auto v = as_f32(item(i));
    if (v) floats.push_back(*v); else all_float = false;
  }
  if (all_float) return AV(AV::Floats{std::move(floats)});
  // Macros, not functions: wrap them to pick one per pass.
  const auto is_str = [](PyObject* o) { return PyUnicode_Check(o) != 0; };
  const auto is_bytes = [](PyObject* o) { return PyBytes_Check(o) != 0; };
  // The unary plus turns each captureless lambda into a plain function pointer, so both fit one
  // list. A sequence must be all str or all bytes: ['a', b'b'] fails both passes and reaches the
  // TypeError below.
  for (bool (*check)(PyObject*) : {+is_str, +is_bytes}) {
    bool all = true;
    for (Py_ssize_t i = 0; i < count && all; ++i) all = check(item(i));
    if (!all) continue;
    std::vector<std::string> texts;
    for (Py_ssize_t i = 0; i < count; ++i) {
      auto t = as_text(item(i));
      if (!t) return tl::unexpected(std::move(t.error()));
      texts.push_back(std::move(**t));
    }
    return AV(AV::Strings{std::move(texts)});
  }
  return tl::unexpected(py::type_error(fmt::format(
      "eager attribute {} has a mixed or unsupported sequence type. Pass only homogeneous int, float, str, or bytes "
      "values.",
      quoted)));
}

// A null dict means the argument was not given and yields an empty map. The first attribute that
// fails ends the conversion, and the partly filled map is discarded.
PyResult<AttributeMap> convert_attributes(PyObject* dict) {
  AttributeMap out;
  if (dict == nullptr) return out;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  // PyDict_Next hands out borrowed references and keeps its place in `pos`.
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) {
      return tl::unexpected(py::type_error("eager attribute names must be strings, for example {'axis': 0}"));
    }
    // The key and the value are held while the value converts: its hooks may
    // run Python code.
    PyRef key = PyRef::borrow(k), value = PyRef::borrow(v);
    auto name = py::utf8(key.get());
    if (!name) return tl::unexpected(std::move(name.error()));
    auto converted = convert_attribute(*name, value.get());
    if (!converted) return tl::unexpected(std::move(converted.error()));
    out.insert_or_assign(std::move(*name), std::move(*converted));
  }
  return out;
}

// The cheap argument checks run first, then numpy is imported, the inputs are converted, and the
// attributes come last before the operator runs. With several bad arguments, this order decides
// which error the caller sees.
PyResult<PyRef> dispatch_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = py::parse_args(kDispatchSpec, args, nargs, kwnames);
  if (!slots) return tl::unexpected(std::move(slots.error()));
  PyObject* op_arg = (*slots)[0];
  PyObject* inputs_arg = (*slots)[1];
  PyObject* attrs_arg = (*slots)[2];
  auto op_type = py::arg_text(kDispatchSpec, "op_type", op_arg);
  if (!op_type) return tl::unexpected(std::move(op_type.error()));
  if (attrs_arg != nullptr && !PyDict_Check(attrs_arg)) {
    return tl::unexpected(py::type_error(fmt::format("dispatch() argument 'attributes': '{}' object cannot be "
                                                     "converted to 'PyDict'",
                                                     Py_TYPE(attrs_arg)->tp_name)));
  }
  uint64_t outputs = 1;
  if ((*slots)[3] != nullptr) {
    auto o = dispatch_arg_u64("outputs", (*slots)[3]);
    if (!o) return tl::unexpected(std::move(o.error()));
    outputs = *o;
  }
  std::string domain;
  if ((*slots)[4] != nullptr) {
    auto d = py::arg_text(kDispatchSpec, "domain", (*slots)[4]);
    if (!d) return tl::unexpected(std::move(d.error()));
    domain = std::move(*d);
  }
  // Left empty when the slot is null, so that the context receives "no opset given" as distinct
  // from any number.
  std::optional<uint64_t> opset;
  if ((*slots)[5] != nullptr) {
    auto o = dispatch_arg_u64("opset", (*slots)[5]);
    if (!o) return tl::unexpected(std::move(o.error()));
    opset = *o;
  }
  if (op_type->empty()) {
    return tl::unexpected(py::value_error("op_type must not be empty; pass an ONNX operator name such as 'Add'"));
  }
  auto sequence = is_abc_sequence(inputs_arg);
  if (!sequence) return tl::unexpected(std::move(sequence.error()));
  if (!*sequence) {
    return tl::unexpected(py::type_error("eager.dispatch inputs must be a list or tuple of numpy-compatible arrays"));
  }
  auto numpy = import_numpy();
  if (!numpy) return tl::unexpected(std::move(numpy.error()));
  // Holds a reference to each input for the whole loop, during which conversion can run Python
  // code.
  auto items = fetched(PySequence_List(inputs_arg));
  if (!items) return tl::unexpected(std::move(items.error()));

  std::vector<EagerTensor> tensors;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items->get()); ++i) {
    const std::string label = fmt::format("input[{}]", i);
    auto host = numpy_to_tensor(numpy->get(), label, PyList_GET_ITEM(items->get(), i));
    if (!host) return tl::unexpected(std::move(host.error()));
    auto t = EagerTensor::from_host(host->dtype, host->shape, host->bytes);
    if (!t) {
      return tl::unexpected(py::value_error(fmt::format(
          "{}: failed to build eager tensor with dtype {} and shape {}: {}. Ensure the array is C-contiguous or "
          "convertible with numpy.asarray().",
          label, host->dtype, support::debug_list(host->shape), EagerError(EagerError::Kernel{t.error()}).message())));
    }
    tensors.push_back(std::move(*t));
  }
  auto attributes = convert_attributes(attrs_arg);
  if (!attributes) return tl::unexpected(std::move(attributes.error()));

  // Pointers are taken only after `tensors` is complete, because growing the vector could move its
  // elements and leave earlier pointers dangling. `tensors` must outlive the dispatch call.
  std::vector<const EagerTensor*> inputs;
  for (const EagerTensor& t : tensors) inputs.push_back(&t);
  auto results = EagerContext::get().dispatch(*op_type, domain, inputs, *attributes, outputs, opset);
  if (!results) {
    std::string message = fmt::format(
        "eager dispatch failed for operator {} in domain {}: {}. Verify the operator/domain/opset is supported by "
        "velk's CPU execution provider, and that input dtypes and shapes satisfy the ONNX schema.",
        support::debug_str(*op_type), support::debug_str(domain), results.error().message());
    // A kernel failure becomes RuntimeError; the other error kinds become ValueError.
    if (results.error().as<EagerError::Kernel>()) return tl::unexpected(py::runtime_error(std::move(message)));
    return tl::unexpected(py::value_error(std::move(message)));
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return tl::unexpected(DeferredException::fetch());
  for (size_t i = 0; i < results->size(); ++i) {
    const EagerTensor& t = (*results)[i];
    const std::string label = fmt::format("{} output[{}]", *op_type, i);
    // host_bytes() is asked for only when the tensor is on a host device. Otherwise an empty span
    // goes along with the device, so the callee can tell this from a host tensor of zero bytes.
    auto array = ndarray_from_tensor_bytes(numpy->get(), label, t.dtype(), t.shape(),
                                           ostrel::eager::is_host_device(t.device()) ? t.host_bytes()
                                                                                     : std::span<const uint8_t>(),
                                           t.device());
    if (!array) return tl::unexpected(std::move(array.error()));
    // PyList_Append takes its own reference, so `array` still releases the one it holds.
    if (PyList_Append(list.get(), array->get()) < 0) return tl::unexpected(DeferredException::fetch());
  }
  return list;
}

PyObject* dispatch_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&] { return dispatch_body(args, nargs, kwnames); });
}

PyObject* opset_fn(PyObject*, PyObject*) {
  return py::guarded<PyObject*>(nullptr, []() -> PyResult<PyRef> {
    return fetched(PyLong_FromUnsignedLongLong(ostrel::eager::kLatestOnnxOpset));
  });
}

PyObject* cache_stats_fn(PyObject*, PyObject*) {
  return py::guarded<PyObject*>(nullptr, []() -> PyResult<PyRef> {
    const auto stats = EagerContext::get().cache_stats();
    auto dict = fetched(PyDict_New());
    if (!dict) return dict;
    // The first element spells out std::pair and fixes the type for the two braced ones after it,
    // so the three counters must share one type.
    for (auto [key, value] : {std::pair{"entries", stats.entries}, {"hits", stats.hits}, {"misses", stats.misses}}) {
      auto v = fetched(PyLong_FromUnsignedLongLong(value));
      if (!v) return tl::unexpected(std::move(v.error()));
      if (PyDict_SetItemString(dict->get(), key, v->get()) < 0) return tl::unexpected(DeferredException::fetch());
    }
    return dict;
  });
}

// The function takes the fast-call argument form, which PyCFunction does not describe; the cast
// through void (*)() changes the pointer type, and the METH flags tell CPython how to call it.
// CPython reads the text up to the "--" line as the signature, so its defaults must agree with
// dispatch_body. These tables are static because function objects keep a pointer to them.
PyMethodDef kDispatch = {"dispatch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch_fn)),
                         METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                         "dispatch(op_type, inputs, attributes=None, *, outputs=1, domain=\"\", opset=None)\n--\n\n"};
PyMethodDef kOpset = {"opset", opset_fn, METH_NOARGS | METH_STATIC, "opset()\n--\n\n"};
PyMethodDef kCacheStats = {"cache_stats", cache_stats_fn, METH_NOARGS | METH_STATIC, "cache_stats()\n--\n\n"};

}  // namespace

// Adds the entries in order and returns at the first failure, with the entries added so far left
// in the module.
PyResult<int> fill_eager(PyObject* eager) {
  if (auto r = py::module_add(eager, "__doc__", PyRef::steal(PyUnicode_FromString(kEagerDoc))); !r) return r;
  if (auto r = py::module_add(eager, "LATEST_ONNX_OPSET",
                              PyRef::steal(PyLong_FromUnsignedLongLong(ostrel::eager::kLatestOnnxOpset)));
      !r)
    return r;
  if (auto r = py::module_add_function(eager, &kDispatch); !r) return r;
  if (auto r = py::module_add_function(eager, &kOpset); !r) return r;
  return py::module_add_function(eager, &kCacheStats);
}

}  // namespace velk
