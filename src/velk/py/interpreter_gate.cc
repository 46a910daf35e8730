#include "velk/py/interpreter_gate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velk::py {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable idle;
  size_t inside = 0;
  bool closing = false;
  std::atomic<bool> closing_seen{false};
  bool installed = false;  // guarded by the interpreter lock
};

// Never destroyed: owner threads may consult it while the process exits.
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

// The at-exit step: close the gate, then wait, with the interpreter lock
// released, for the threads inside it to finish.
PyObject* close_gate(PyObject*, PyObject*) {
  Gate& g = gate();
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(g.mu);
    g.closing = true;
    g.closing_seen.store(true, std::memory_order_release);
    g.idle.wait(lock, [&] { return g.inside == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef kCloseGate = {"_velk_close_interpreter_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

PyResult<int> install_interpreter_gate() {
  Gate& g = gate();
  if (g.installed) return 0;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return tl::unexpected(DeferredException::fetch());
  PyRef fn = PyRef::steal(PyCFunction_New(&kCloseGate, nullptr));
  if (!fn) return tl::unexpected(DeferredException::fetch());
  PyRef r = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (!r) return tl::unexpected(DeferredException::fetch());
  g.installed = true;
  return 0;
}

bool enter_interpreter_gate() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (g.closing) return false;
  ++g.inside;
  return true;
}

void leave_interpreter_gate() noexcept {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mu);
    --g.inside;
  }
  g.idle.notify_all();
}

bool interpreter_closing() noexcept { return gate().closing_seen.load(std::memory_order_acquire); }

}  // namespace velk::py
