// Guards threads that take the interpreter lock from outside a module call
// (an engine's owner thread running a callback, a caller returning from a
// wait) against interpreter shutdown. Asking for the lock once shutdown has
// begun ends or aborts the asking thread, so shutdown is held back at its
// first step (the interpreter's at-exit callbacks) until every thread inside
// the gate has left, and no thread enters afterwards.
#pragma once

#include "velk/py/error.h"

namespace velk::py {

// Registers the at-exit step once per process; the interpreter lock must be
// held.
PyResult<int> install_interpreter_gate();

// Counts the calling thread in before it asks for the interpreter lock;
// false once shutdown has begun (the thread must not ask then).
bool enter_interpreter_gate() noexcept;

// Counts the thread out once it no longer needs to ask for the lock.
void leave_interpreter_gate() noexcept;

// Whether shutdown has begun.
bool interpreter_closing() noexcept;

}  // namespace velk::py
