/*
 * Implements a Python object that pairs a session with a fixed list of output names and forwards
 * inference to that session. make_bound_session creates the Python type on first use and moves the
 * names and the session reference into a new instance; the methods and getters then read them back
 * through data_of. run and run_with_values use the stored names when the caller gives no
 * selection, while calling the object directly goes straight to the stored names. No slot here
 * writes to the stored data, so the selection stays as it was at creation.
 */
#include "velk/bound_session.h"

#include <fmt/format.h>

#include "support/debug_fmt.h"
#include "velk/py/args.h"
#include "velk/py/object.h"
#include "velk/session.h"

namespace velk {
namespace {

using py::PyRef;
using py::PyResult;

// Lives inside the Python instance. The session is held as a reference, so the proxy keeps it
// alive after the caller has dropped its own.
struct BoundData {
  std::vector<std::string> names;
  PyRef session;
};

const BoundData& data_of(PyObject* self) { return py::payload_of<BoundData>(self); }

PyObject* bound_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto a = parse_run_args("run", args, nargs, kwnames);
    if (!a) return tl::unexpected(std::move(a.error()));
    const BoundData& d = data_of(self);
    // The stored names are reached through a const reference, so they cannot be moved out and are
    // still there for the next call. The parsed selection belongs to this call alone and is moved.
    return session_run_numpy(d.session.get(), a->selection ? std::move(a->selection) : d.names, a->feed);
  });
}

// Same selection rule as bound_run; only the session function that builds the result differs.
PyObject* bound_run_with_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto a = parse_run_args("run_with_values", args, nargs, kwnames);
    if (!a) return tl::unexpected(std::move(a.error()));
    const BoundData& d = data_of(self);
    return session_run_values(d.session.get(), a->selection ? std::move(a->selection) : d.names, a->feed);
  });
}

// Uses the tp_call convention, a tuple and a dict that is null when no keywords were given, and
// passes both on unparsed. There is no argument here that could override the stored names.
PyObject* bound_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guarded<PyObject*>(nullptr, [&]() {
    const BoundData& d = data_of(self);
    return bind_call_inputs(d.session.get(), args, kwargs, d.names);
  });
}

// The interpreter takes over the reference a method returns, so self goes out through borrow;
// steal would give away a reference that the caller still owns.
PyObject* bound_enter(PyObject* self, PyObject*) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> { return PyRef::borrow(self); });
}

const py::ArgSpec kExitSpec{"__exit__", {"_exc_type", "_exc_value", "_traceback"}, 0};

// The arguments are parsed only so that a malformed call raises; their values are not used.
// Returning False tells the with statement not to suppress an exception, so an error from the body
// carries on to the caller.
PyObject* bound_exit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    auto slots = py::parse_args(kExitSpec, args, nargs, kwnames);
    if (!slots) return tl::unexpected(std::move(slots.error()));
    return PyRef::borrow(Py_False);
  });
}

// Builds a new list on each access, so a caller that edits the result does not change the proxy's
// selection.
PyObject* bound_output_names(PyObject* self, void*) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> {
    const auto& names = data_of(self).names;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return tl::unexpected(py::DeferredException::fetch());
    for (size_t i = 0; i < names.size(); ++i) {
      auto s = py::py_str(names[i]);
      if (!s) return s;
      // PyList_SET_ITEM takes over the reference, hence release(). It does not drop a previous
      // item, which is right only because the list is new and its slots are still null.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s->release());
    }
    return list;
  });
}

PyObject* bound_session_get(PyObject* self, void*) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyResult<PyRef> { return data_of(self).session; });
}

PyObject* bound_repr(PyObject* self) {
  return py::guarded<PyObject*>(nullptr, [&]() {
    return py::py_str(fmt::format("BoundSession(outputs={})", support::debug_str_list(data_of(self).names)));
  });
}

// The METH_ flags must match each function's real signature, because the casts keep the compiler
// from noticing a mismatch. The null row ends the table.
PyMethodDef kBoundMethods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bound_run)), METH_FASTCALL | METH_KEYWORDS,
     "run($self, output_names, input_feed)\n--\n\nLike [`InferenceSession::run`], but defaults the output selection "
     "to this\nproxy's subset when `output_names` is `None`. An explicit `output_names`\nstill wins, matching the "
     "onnxruntime-shaped signature."},
    {"run_with_values", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bound_run_with_values)),
     METH_FASTCALL | METH_KEYWORDS,
     "run_with_values($self, output_names, input_feed)\n--\n\nLike [`InferenceSession::run_with_values`], but "
     "defaults the output\nselection to this proxy's subset when `output_names` is `None`."},
    {"__enter__", bound_enter, METH_NOARGS,
     "__enter__($self)\n--\n\nContext-manager entry: yields the proxy itself (no session mutation)."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bound_exit)), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\nContext-manager exit: a no-op "
     "\xE2\x80\x94 there is no shared state to restore."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only from Python.
PyGetSetDef kBoundGetters[] = {
    {"output_names", bound_output_names, nullptr, "The output names this proxy selects, in order.", nullptr},
    {"session", bound_session_get, nullptr, "The underlying session (the escape hatch back to the full surface).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kBoundDoc =
    "Lightweight proxy returned by [`InferenceSession::bind_outputs`] that applies\na fixed subset of returned "
    "outputs per call, without mutating the underlying\nsession.\n\nThe proxy holds a reference to its "
    "[`InferenceSession`] plus its own\nimmutable `names` list. Because the selection lives on the proxy (not on\n"
    "shared session state), overlapping calls across threads or asyncio tasks \xE2\x80\x94\non distinct proxies or on "
    "the base session \xE2\x80\x94 never clobber each other's\noutput selection. It is itself callable and exposes "
    "`run`/`run_with_values`\nthat default their output selection to this subset, and it doubles as a\ncontext "
    "manager (`__enter__` yields the proxy, `__exit__` is a no-op) so\n`with session.bind_outputs(\"y\") as s: s(x)` "
    "keeps working.\n\nThis is a return-value filter only: inference still computes all graph\noutputs. "
    "Output-subgraph pruning is a future optimization.";

}  // namespace

// Only a successful creation is kept, so a failed one is returned to the caller and tried again on
// the next call.
PyResult<PyTypeObject*> bound_session_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  auto t = py::create_payload_type<BoundData>({"velk.BoundSession",
                                               kBoundDoc,
                                               false,
                                               {{Py_tp_call, reinterpret_cast<void*>(bound_call)},
                                                {Py_tp_repr, reinterpret_cast<void*>(bound_repr)},
                                                {Py_tp_methods, kBoundMethods},
                                                {Py_tp_getset, kBoundGetters}}});
  if (t) type = *t;
  return t;
}

PyResult<PyRef> make_bound_session(std::vector<std::string> names, PyRef session) {
  auto t = bound_session_type();
  if (!t) return tl::unexpected(std::move(t.error()));
  return py::new_instance(*t, BoundData{std::move(names), std::move(session)});
}

}  // namespace velk
