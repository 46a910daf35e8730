/*
 * Maps the arguments of a Python call onto one slot per declared parameter, then converts single
 * slots to C++ strings. Calls made with a tuple and a dict are first flattened into the fast-call
 * layout, so both conventions share the same matching and error texts. Failures travel back as
 * error values in the result. Slots hold no references, so the call's arguments must outlive them.
 */
#include "velk/py/args.h"

#include <fmt/format.h>

namespace velk::py {

// Copies the text because the buffer belongs to the str object. The explicit length keeps embedded
// null characters; a lone surrogate cannot be encoded and gives an error.
PyResult<std::string> utf8(PyObject* str) {
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &len);
  if (data == nullptr) return tl::unexpected(DeferredException::fetch());
  return std::string(data, static_cast<size_t>(len));
}

// With positional {a, b} and keyword-only {c}, the call f(1, c=3) arrives as args [1, 3], nargs 1
// and kwnames (c); the slots become [1, null, 3].
PyResult<ArgSlots> parse_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const size_t npos = spec.positional.size();
  ArgSlots slots(npos + spec.keyword_only.size(), nullptr);
  // Must come before the copy below, which would otherwise spill into the keyword-only slots or
  // past the end.
  if (static_cast<size_t>(nargs) > npos) {
    return tl::unexpected(type_error(fmt::format("{}() takes {} positional argument{} but {} were given", spec.func_name,
                                                 npos, npos == 1 ? "" : "s", nargs)));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      auto name = utf8(PyTuple_GET_ITEM(kwnames, k));
      if (!name) return tl::unexpected(std::move(name.error()));
      // The size, one past the last slot, stands for "no such name".
      size_t slot = slots.size();
      for (size_t i = 0; i < npos; ++i)
        if (*name == spec.positional[i]) slot = i;
      for (size_t i = 0; i < spec.keyword_only.size(); ++i)
        if (*name == spec.keyword_only[i]) slot = npos + i;
      if (slot == slots.size()) {
        return tl::unexpected(
            type_error(fmt::format("{}() got an unexpected keyword argument '{}'", spec.func_name, *name)));
      }
      // None still counts as a value at this point, so f(None, a=1) is reported as a duplicate.
      if (slots[slot] != nullptr) {
        return tl::unexpected(
            type_error(fmt::format("{}() got multiple values for argument '{}'", spec.func_name, *name)));
      }
      // Keyword values follow the positional ones, in the order of kwnames.
      slots[slot] = args[nargs + k];
    }
  }
  for (size_t i = 0; i < spec.required; ++i) {
    if (slots[i] == nullptr) {
      return tl::unexpected(type_error(
          fmt::format("{}() missing required argument '{}' (pos {})", spec.func_name, spec.positional[i], i + 1)));
    }
  }
  // Runs after the duplicate and required checks, which need to tell None from absent. A required
  // argument given as None stays None.
  for (size_t i = spec.required; i < slots.size(); ++i)
    if (slots[i] == Py_None) slots[i] = nullptr;
  return slots;
}

PyResult<ArgSlots> parse_call_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  // Slots borrow from `args` and `kwargs`, which the caller keeps alive.
  std::vector<PyObject*> flat;
  flat.reserve(static_cast<size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  PyRef kwnames;
  // Without keywords the names stay null and parse_args skips its keyword loop.
  if (nkw > 0) {
    kwnames = PyRef::steal(PyTuple_New(nkw));
    if (!kwnames) return tl::unexpected(DeferredException::fetch());
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return tl::unexpected(type_error(fmt::format("{}() keywords must be strings", spec.func_name)));
      // The dict lends the key but the tuple takes over a reference, so one is added first. Name
      // and value are stored in the same pass to keep their positions matched.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      flat.push_back(value);
    }
  }
  return parse_args(spec, flat.data(), nargs, kwnames.get());
}

// The object must not be null, so test an optional slot before passing it here.
PyResult<std::string> arg_text(const ArgSpec& spec, const char* param, PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    return tl::unexpected(type_error(fmt::format("{}() argument '{}': '{}' object cannot be converted to 'str'",
                                                 spec.func_name, param, Py_TYPE(obj)->tp_name)));
  }
  return utf8(obj);
}

PyResult<std::vector<std::string>> arg_name_list(const ArgSpec& spec, const char* param, PyObject* obj) {
  // A str is itself a sequence: "ab" would otherwise be read as the names "a" and "b".
  if (PyUnicode_Check(obj)) {
    return tl::unexpected(
        type_error(fmt::format("{}() argument '{}': expected a sequence of str, not a single str", spec.func_name, param)));
  }
  // A list or tuple is used as it is and other iterables are copied to a list; seq keeps the
  // borrowed items alive.
  PyRef seq = PyRef::steal(PySequence_Fast(obj, ""));
  if (!seq) {
    // Drops Python's own exception, as the error returned next replaces it.
    PyErr_Clear();
    return tl::unexpected(type_error(fmt::format("{}() argument '{}': '{}' object cannot be converted to 'Sequence'",
                                                 spec.func_name, param, Py_TYPE(obj)->tp_name)));
  }
  std::vector<std::string> out;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(item)) {
      return tl::unexpected(type_error(fmt::format("{}() argument '{}': '{}' object cannot be converted to 'str'",
                                                   spec.func_name, param, Py_TYPE(item)->tp_name)));
    }
    auto s = utf8(item);
    if (!s) return tl::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace velk::py
