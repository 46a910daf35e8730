// Soft shape resolution of a run and the decode-plan memo.
//
// Every run needs the concrete dims of the values with a declared shape.
// In a decode loop consecutive runs differ only in a few growing symbols.
// A run whose symbols grew from the previous run's (the same symbols, none
// smaller, at least one larger) builds the memo: which symbols grew, and
// which values' declared dims mention them. A later run replays it when it
// binds the same caller buffers (the binding signature) and the same
// symbols, each at the memo's value but the grown ones, which may take any
// value: the other values keep their dims and only those that depend on a
// grown symbol are evaluated again.
#pragma once

#include "ostrel/session/executor/executor.h"
#include "ostrel/session/tensor/dispatch.h"

namespace ostrel::session {

// A fresh table of every value whose declared dims all evaluate under the
// bindings; values mentioning an unbound symbol are left to their kernels.
ResolvedShapes resolve_soft_shapes(const SessionExecutor& ex, const SymbolBindings& symbols);

// The run shape table of a run (through the memo when the run is eligible).
// `eligible` tells whether the run used the memo; the caller hands the table
// back with `retain_run_shapes` once the run is done.
ResolvedShapes resolve_run_shapes(SessionExecutor& ex, const SymbolBindings& symbols, const RunBindings& bindings,
                                  bool top_level, bool& eligible);
void retain_run_shapes(SessionExecutor& ex, ResolvedShapes shapes, bool eligible);

}  // namespace ostrel::session
