// Running a built session: the run entries (a top-level run, a nested run of
// a control-flow body), the scoped run that binds the inputs, walks the plan
// node by node and collects every graph output in graph-output order.
//
// A run borrows the caller's input tensors (it copies their bytes, or reads
// them in place for the length of the run, never writing them) and returns
// tensors that own their storage. The executor is used by one run at a time;
// nested runs happen on the same thread inside a node of the enclosing run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ostrel/session/executor/executor.h"
#include "ostrel/session/sequence/sequence_value.h"
#include "ostrel/session/session_error.h"
#include "ostrel/session/tensor/dispatch.h"
#include "ostrel/session/tensor/tensor.h"

namespace ostrel::session {

struct RtSession;

// One supplied input: the graph-input name (compared byte for byte) and the
// caller's tensor, which must outlive the run; for an input declared as a
// sequence, the caller's sequence instead (its elements are shared, never
// written).
struct RunInput {
  std::string name;
  const Tensor* tensor = nullptr;
  const SequenceValue* sequence = nullptr;
};

// A graph output that was written into caller-bound memory and has no tensor.
struct BoundOutput {};

// One graph output of a run: a tensor, nothing (written into caller-bound
// memory), or a sequence whose elements share the run's buffers.
using RunOutputValue = std::variant<Tensor, BoundOutput, SequenceValue>;
using RunOutputs = std::vector<RunOutputValue>;

// Values that control-flow bodies capture from the enclosing graphs, by name.
using OuterScope = std::unordered_map<std::string, Tensor>;

// The session's tensor-only run: every graph output as a tensor, in
// graph-output order. Errors of the run are returned unchanged.
SessionResult<std::vector<Tensor>> run_session(RtSession& session, std::span<const RunInput> inputs);

// One graph output as the caller receives it.
using SessionOutput = std::variant<Tensor, SequenceValue>;
// The same run, with sequence outputs as sequences.
SessionResult<std::vector<SessionOutput>> run_session_outputs(RtSession& session, std::span<const RunInput> inputs);

// A top-level run of an executor.
SessionResult<RunOutputs> run_with_placement(SessionExecutor& executor, std::span<const RunInput> inputs);

// Gives the executor's staged owned buffer (if any) back to its provider;
// a failure is the run's provider error.
SessionResult<void> release_staged_owned_buffer(SessionExecutor& executor);

// Builds, for each If of the executor, the executor of every branch whose
// captured values all have declared types and shapes, as its first run
// would; a branch that cannot be built is left to its run.
void prepare_branch_executors(SessionExecutor& executor);

// A nested run of a control-flow body's executor; the outer-scope values are
// those of the enclosing run.
SessionResult<RunOutputs> run_subgraph_scoped(SessionExecutor& executor, std::span<const RunInput> inputs,
                                              const OuterScope& outer, const RunBindings& bindings);

// One run: per-run state, input checks and binding, shapes, kernels, the node
// loop and output collection.
SessionResult<RunOutputs> run_scoped(SessionExecutor& executor, std::span<const RunInput> inputs,
                                     const OuterScope& outer, const RunBindings& bindings);

// The end-of-run boundary: consumes the validation a bound run opened and
// releases an exact-use requirement.
SessionResult<void> check_route_residency_boundary(SessionExecutor& executor);

// The run depth of the calling thread (0 outside any run).
uint32_t current_run_depth();

}  // namespace ostrel::session
