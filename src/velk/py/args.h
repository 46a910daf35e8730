// Argument descriptions and extraction for fast calls with keywords.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/py/error.h"

namespace velk::py {

struct ArgSpec {
  const char* func_name;                        // as shown in errors, e.g. "load"
  std::vector<const char*> positional;          // positional-or-keyword names, in order
  size_t required = 0;                          // leading positional parameters that must be given
  std::vector<const char*> keyword_only = {};   // optional keyword-only names
};

// Borrowed argument slots: the positional ones first, then the keyword-only
// ones. An optional parameter given as None is stored as absent (null).
using ArgSlots = std::vector<PyObject*>;

PyResult<ArgSlots> parse_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The same for the tuple-and-dict calling convention (__new__, __call__).
PyResult<ArgSlots> parse_call_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// Text of a `str` argument.
PyResult<std::string> arg_text(const ArgSpec& spec, const char* param, PyObject* obj);

// A sequence of `str` (a `str` itself is refused).
PyResult<std::vector<std::string>> arg_name_list(const ArgSpec& spec, const char* param, PyObject* obj);

// UTF-8 text of a `str`, or a deferred error.
PyResult<std::string> utf8(PyObject* str);

}  // namespace velk::py
