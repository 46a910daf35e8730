/*
 * Defines the Python classes NodeArg, ModelMetadata and Outputs as read-only views over C++
 * payload structs. A `make_*` function fetches its class, which is created on first use and then
 * cached, and wraps the payload in a new instance. Python later enters through the slot and getter
 * tables, whose functions read the payload back with `payload_of` and build fresh Python objects
 * from it. Nearly all of them run inside `py::guarded`, so failures travel as DeferredException
 * results until that boundary, where the C API's own failure value is returned.
 */
#include "velk/value_classes.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/debug_fmt.h"
#include "velk/convert.h"
#include "velk/py/args.h"

namespace velk {
namespace {

using py::PyRef;
using py::PyResult;

// Adopts the result of a C API call that returns a new reference, turning null into the pending
// Python exception. Passing a borrowed reference would release it once too often.
PyResult<PyRef> new_ref(PyObject* o) {
  if (o == nullptr) return tl::unexpected(py::DeferredException::fetch());
  return PyRef::steal(o);
}

// Builds a new list on each call, so a caller that changes it leaves the payload's names as they
// were.
PyResult<PyRef> names_list(const std::vector<std::string>& names) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return tl::unexpected(py::DeferredException::fetch());
  for (size_t i = 0; i < names.size(); ++i) {
    auto s = py::py_str(names[i]);
    if (!s) return tl::unexpected(std::move(s.error()));
    // PyList_SET_ITEM steals the reference, hence `release()`. If an earlier step returns early,
    // the slots not yet filled are still null, which list deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s->release());
  }
  return list;
}

// ---- NodeArg -------------------------------------------------------------

// "tensor(float)", or "seq(tensor(float))" for a sequence.
std::string node_arg_type(const NodeArgData& d) {
  return d.sequence ? fmt::format("seq({})", type_text(d.dtype)) : type_text(d.dtype);
}

// Shared entry point for getters, methods and reprs that return an object: it runs `f` under the
// guard with null as the failure value, which tells the interpreter that an exception is set.
template <typename F>
PyObject* getter(PyObject* self, F&& f) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> { return f(self); });
}

PyObject* node_arg_name(PyObject* self, void*) {
  return getter(self, [](PyObject* s) { return py::py_str(py::payload_of<NodeArgData>(s).name); });
}
PyObject* node_arg_type_get(PyObject* self, void*) {
  return getter(self, [](PyObject* s) { return py::py_str(node_arg_type(py::payload_of<NodeArgData>(s))); });
}
PyObject* node_arg_shape(PyObject* self, void*) {
  return getter(self, [](PyObject* s) -> PyResult<PyRef> {
    const auto& shape = py::payload_of<NodeArgData>(s).shape;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(shape.size())));
    if (!list) return tl::unexpected(py::DeferredException::fetch());
    for (size_t i = 0; i < shape.size(); ++i) {
      // A static dimension becomes an int and a symbolic one a string built from its index, so a
      // static 1 followed by symbol 3 gives `[1, 'sym_3']`. PyUnicode_FromString copies the
      // characters, so the temporary string may die at the end of the expression.
      PyObject* item = shape[i].is_static()
                           ? PyLong_FromUnsignedLongLong(*shape[i].static_extent())
                           : PyUnicode_FromString(fmt::format("sym_{}", shape[i].symbol()->index).c_str());
      if (item == nullptr) return tl::unexpected(py::DeferredException::fetch());
      // `item` is a raw new reference and the list takes it over, so there is nothing to release
      // here.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
  });
}
PyObject* node_arg_repr(PyObject* self) {
  return getter(self, [](PyObject* s) {
    const auto& d = py::payload_of<NodeArgData>(s);
    return py::py_str(
        fmt::format("NodeArg(name={}, type={})", support::debug_str(d.name), support::debug_str(node_arg_type(d))));
  });
}

// The null third entry of each row is the setter, which makes the attributes read-only. The type
// keeps pointing into this table, so it needs static storage, and the all-null row marks its end.
PyGetSetDef kNodeArgGetters[] = {
    {"name", node_arg_name, nullptr, nullptr, nullptr},
    {"type", node_arg_type_get, nullptr, nullptr, nullptr},
    {"shape", node_arg_shape, nullptr,
     "The value's shape: a list mixing `int` (static dims) and `str`/`None`\n(symbolic dims), matching "
     "`onnxruntime`'s `NodeArg.shape`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- ModelMetadata -------------------------------------------------------

template <std::string ModelMetadataData::*Field>
PyObject* metadata_text(PyObject* self, void*) {
  // The field is a template argument, so each text attribute gets its own plain function pointer
  // and needs no closure data.
  return getter(self, [](PyObject* s) { return py::py_str(py::payload_of<ModelMetadataData>(s).*Field); });
}
PyObject* metadata_version(PyObject* self, void*) {
  return getter(self,
                [](PyObject* s) { return new_ref(PyLong_FromLongLong(py::payload_of<ModelMetadataData>(s).version)); });
}
PyObject* metadata_custom_map(PyObject* self, void*) {
  return getter(self, [](PyObject* s) -> PyResult<PyRef> {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return tl::unexpected(py::DeferredException::fetch());
    for (const auto& [k, v] : py::payload_of<ModelMetadataData>(s).custom_metadata) {
      auto key = py::py_str(k);
      if (!key) return tl::unexpected(std::move(key.error()));
      auto value = py::py_str(v);
      if (!value) return tl::unexpected(std::move(value.error()));
      // Unlike PyList_SET_ITEM, PyDict_SetItem takes references of its own, so `key` and `value`
      // keep theirs and drop them at the end of the iteration.
      if (PyDict_SetItem(dict.get(), key->get(), value->get()) < 0)
        return tl::unexpected(py::DeferredException::fetch());
    }
    return dict;
  });
}

PyGetSetDef kMetadataGetters[] = {
    {"producer_name", metadata_text<&ModelMetadataData::producer_name>, nullptr, nullptr, nullptr},
    {"graph_name", metadata_text<&ModelMetadataData::graph_name>, nullptr, nullptr, nullptr},
    {"domain", metadata_text<&ModelMetadataData::domain>, nullptr, nullptr, nullptr},
    {"description", metadata_text<&ModelMetadataData::description>, nullptr, nullptr, nullptr},
    {"version", metadata_version, nullptr, nullptr, nullptr},
    {"custom_metadata_map", metadata_custom_map, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Outputs -------------------------------------------------------------

PyObject* outputs_keys(PyObject* self, PyObject*) {
  return getter(self, [](PyObject* s) { return names_list(py::payload_of<OutputsData>(s).names); });
}

PyResult<PyRef> values_list(const OutputsData& d) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(d.values.size())));
  if (!list) return tl::unexpected(py::DeferredException::fetch());
  for (size_t i = 0; i < d.values.size(); ++i) {
    // The copy holds a second reference for the list to steal, while the payload keeps the first.
    PyRef v = d.values[i];
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  return list;
}

PyObject* outputs_values(PyObject* self, PyObject*) {
  return getter(self, [](PyObject* s) { return values_list(py::payload_of<OutputsData>(s)); });
}

PyObject* outputs_items(PyObject* self, PyObject*) {
  return getter(self, [](PyObject* s) -> PyResult<PyRef> {
    const auto& d = py::payload_of<OutputsData>(s);
    // Pairs stop at the shorter of the two vectors: three names and two values would give two
    // pairs.
    size_t n = std::min(d.names.size(), d.values.size());
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return tl::unexpected(py::DeferredException::fetch());
    for (size_t i = 0; i < n; ++i) {
      auto name = py::py_str(d.names[i]);
      if (!name) return tl::unexpected(std::move(name.error()));
      // PyTuple_Pack adds its own references to both items, so `name` can go out of scope; the new
      // tuple is then handed to the list.
      PyObject* pair = PyTuple_Pack(2, name->get(), d.values[i].get());
      if (pair == nullptr) return tl::unexpected(py::DeferredException::fetch());
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list;
  });
}

Py_ssize_t outputs_len(PyObject* self) {
  // The length counts values, not names, and so agrees with the range that `outputs_getitem`
  // accepts for positions.
  return static_cast<Py_ssize_t>(py::payload_of<OutputsData>(self).values.size());
}

std::string quoted_names(const std::vector<std::string>& names) { return support::debug_str_list(names); }

// Looks up by position or by name. An integer-like key is never tried as a name, and a missing
// position raises IndexError while a missing name raises KeyError.
PyObject* outputs_getitem(PyObject* self, PyObject* key) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    const auto& d = py::payload_of<OutputsData>(self);
    const auto count = static_cast<long long>(d.values.size());
    // Positions first: int, bool or anything with __index__.
    if (PyIndex_Check(key)) {
      long long p = PyLong_AsLongLong(key);
      // -1 is both a valid index and the error return of PyLong_AsLongLong, so only a pending
      // exception tells them apart.
      if (!(p == -1 && PyErr_Occurred())) {
        // Negative positions count from the end. With three outputs, -1 becomes 2, while -4
        // becomes -1 and is refused; the message quotes the key as the caller wrote it.
        long long q = p < 0 ? p + count : p;
        if (q < 0 || q >= count) {
          return tl::unexpected(py::index_error(fmt::format("output index {} out of range for {} output(s)", p, count)));
        }
        return d.values[static_cast<size_t>(q)];
      }
      // Reached when the conversion failed, for example on an int too large for `long long`. The
      // pending error is cleared so that the TypeError below replaces it.
      PyErr_Clear();
    } else if (PyUnicode_Check(key)) {
      auto name = py::utf8(key);
      if (!name) return tl::unexpected(std::move(name.error()));
      // Names and values are parallel vectors: the index found among the names is used directly on
      // the values. If a name occurs twice, the first one wins.
      for (size_t i = 0; i < d.names.size(); ++i)
        if (d.names[i] == *name) return d.values[i];
      return tl::unexpected(py::key_error(
          fmt::format("no output named {}; outputs are: {}", support::debug_str(*name), quoted_names(d.names))));
    }
    return tl::unexpected(py::type_error("Outputs indices must be an int (position) or str (output name)"));
  });
}

// Tests output names, although iteration yields values. The slot's protocol is 1 for found, 0 for
// absent and -1 for an error, and an operand that is not a string is an error rather than a plain
// False.
int outputs_contains(PyObject* self, PyObject* operand) {
  return py::guarded<int>(-1, [&]() -> PyResult<int> {
    if (!PyUnicode_Check(operand)) {
      return tl::unexpected(py::type_error(fmt::format(
          "argument 'name': '{}' object cannot be converted to 'PyString'", Py_TYPE(operand)->tp_name)));
    }
    auto name = py::utf8(operand);
    if (!name) return tl::unexpected(std::move(name.error()));
    for (const auto& n : py::payload_of<OutputsData>(self).names)
      if (n == *name) return 1;
    return 0;
  });
}

PyObject* outputs_iter(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto list = values_list(py::payload_of<OutputsData>(self));
    if (!list) return list;
    // The iterator holds its own reference to the temporary list, so that list outlives this
    // function. Unpacking such as `a, b = out` comes through here.
    return new_ref(PyObject_GetIter(list->get()));
  });
}

// Joins one "name: dtype shape" entry per output with commas, reading dtypes and shapes at the
// name's index, so both need an entry for each name. With no outputs the text is `Outputs()`.
PyObject* outputs_repr(PyObject* self) {
  return getter(self, [](PyObject* s) {
    const auto& d = py::payload_of<OutputsData>(s);
    std::string body;
    for (size_t i = 0; i < d.names.size(); ++i) {
      if (i > 0) body += ", ";
      body += fmt::format("{}: {} {}", d.names[i], dtype_display_name(d.dtypes[i]), support::debug_list(d.shapes[i]));
    }
    return py::py_str("Outputs(" + body + ")");
  });
}

PyObject* outputs_getattro(PyObject* self, PyObject* attr) {
  // Ordinary lookup wins, so methods and special attributes shadow output names.
  PyObject* found = PyObject_GenericGetAttr(self, attr);
  // Only an AttributeError leads on to the output names; any other exception from the lookup goes
  // back to the caller untouched. An output called "keys" is therefore reachable only as
  // `out["keys"]`.
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  // The failed lookup left an exception set, and it has to go before more Python API calls are
  // made or a value is returned.
  PyErr_Clear();
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    const auto& d = py::payload_of<OutputsData>(self);
    auto name = py::utf8(attr);
    if (!name) return tl::unexpected(std::move(name.error()));
    for (size_t i = 0; i < d.names.size(); ++i)
      if (d.names[i] == *name) return d.values[i];
    // Ending in AttributeError keeps `hasattr` and `getattr` with a default working for names that
    // are not outputs.
    return tl::unexpected(py::attribute_error(fmt::format("'Outputs' object has no output named {}; outputs are: {}",
                                                          support::debug_str(*name), quoted_names(d.names))));
  });
}

// The part of each docstring before `--` is a signature that CPython splits off into
// `__text_signature__`; `help()` shows the rest as the description.
PyMethodDef kOutputsMethods[] = {
    {"keys", outputs_keys, METH_NOARGS, "keys($self)\n--\n\nOutput names, in order."},
    {"values", outputs_values, METH_NOARGS, "values($self)\n--\n\nOutput values, in order."},
    {"items", outputs_items, METH_NOARGS, "items($self)\n--\n\n`(name, value)` pairs, in order."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kNodeArgDoc =
    "onnxruntime-style `NodeArg`: the `.name`, `.type`, and `.shape` of a model\ninput or output. Returned by "
    "[`InferenceSession::get_inputs`] /\n[`InferenceSession::get_outputs`].";
constexpr const char* kModelMetadataDoc =
    "Model-level metadata returned by [`InferenceSession::get_modelmeta`], shaped\nlike `onnxruntime.ModelMetadata`.";
constexpr const char* kOutputsDoc =
    "Multi-output result of a callable [`InferenceSession`].\n\nErgonomic access to the selected outputs, in "
    "graph/selected order:\n`out[0]`, `out[\"logits\"]`, `out.logits`, `len(out)`, unpacking\n(`a, b = sess(x)`), "
    "`.keys()`/`.values()`/`.items()`.";

// Returns the type held in `slot`, creating it on the first call. A failed creation leaves the
// slot null, so the next call tries again. There is no lock around the check and the store, so
// callers must hold the interpreter lock.
template <typename Payload>
PyResult<PyTypeObject*> cached_type(PyTypeObject*& slot, const py::TypeDef& def) {
  if (slot != nullptr) return slot;
  auto t = py::create_payload_type<Payload>(def);
  if (t) slot = *t;
  return t;
}

}  // namespace

// Yields the Python class, unlike the overload above that takes a NodeArgData and returns its type
// text.
PyResult<PyTypeObject*> node_arg_type() {
  static PyTypeObject* type = nullptr;
  return cached_type<NodeArgData>(type, {"velk.NodeArg", kNodeArgDoc, false,
                                         {{Py_tp_getset, kNodeArgGetters},
                                          {Py_tp_repr, reinterpret_cast<void*>(node_arg_repr)}}});
}

PyResult<PyTypeObject*> model_metadata_type() {
  static PyTypeObject* type = nullptr;
  return cached_type<ModelMetadataData>(type,
                                        {"velk.ModelMetadata", kModelMetadataDoc, false, {{Py_tp_getset, kMetadataGetters}}});
}

PyResult<PyTypeObject*> outputs_type() {
  static PyTypeObject* type = nullptr;
  // Length and subscript sit in the mapping slots, so a key reaches `outputs_getitem` unchanged,
  // whether negative or a string. Without the contains slot, `in` would fall back to iteration and
  // compare against values instead of names.
  return cached_type<OutputsData>(type, {"velk.Outputs",
                                         kOutputsDoc,
                                         false,
                                         {{Py_tp_methods, kOutputsMethods},
                                          {Py_mp_length, reinterpret_cast<void*>(outputs_len)},
                                          {Py_mp_subscript, reinterpret_cast<void*>(outputs_getitem)},
                                          {Py_sq_contains, reinterpret_cast<void*>(outputs_contains)},
                                          {Py_tp_iter, reinterpret_cast<void*>(outputs_iter)},
                                          {Py_tp_repr, reinterpret_cast<void*>(outputs_repr)},
                                          {Py_tp_getattro, reinterpret_cast<void*>(outputs_getattro)}}});
}

// Creates the class if this is its first use, so no earlier call to `node_arg_type()` is needed. A
// failure there is passed on and `data` is dropped.
PyResult<PyRef> make_node_arg(NodeArgData data) {
  auto t = node_arg_type();
  if (!t) return tl::unexpected(std::move(t.error()));
  return py::new_instance(*t, std::move(data));
}

PyResult<PyRef> make_model_metadata(ModelMetadataData data) {
  auto t = model_metadata_type();
  if (!t) return tl::unexpected(std::move(t.error()));
  return py::new_instance(*t, std::move(data));
}

// The payload is moved into the instance, so the references in its values now live as long as the
// Python object does.
PyResult<PyRef> make_outputs(OutputsData data) {
  auto t = outputs_type();
  if (!t) return tl::unexpected(std::move(t.error()));
  return py::new_instance(*t, std::move(data));
}

}  // namespace velk
