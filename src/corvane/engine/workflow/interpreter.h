// The step executor of the workflow interpreter: `invoke_component` runs
// one node of the prepared step tree (sequence, invoke, loop, branch, emit,
// transfer, island) over the turn's value table, and recursively every node
// below it; emits publish through the turn's journal. Components run as plain ONNX Runtime sessions, built-in
// adapters, identity bindings, or inside the turn's host when the host
// implements their contract.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/engine/adapters/adapters.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/engine/pipeline/values.h"
#include "corvane/engine/pipeline/workflow_host.h"

namespace corvane::engine::pipeline {

// Everything of the turn state a step reads or writes besides the value
// table and the state-cell map (which a branch scopes).
struct TurnContext {
  SymbolTable symbols;
  DynamicSymbols dynamic_symbols;
  uint64_t request_rows = 1;
  uint64_t workflow_requests = 1;  // the logical requests the workflow's inputs carry
  // The request's max_new_tokens: a loop that emits tokens runs at most this
  // many iterations, whatever bound the package gives it.
  std::optional<uint64_t> token_budget;
  std::map<std::string, uint64_t> value_counters;
  std::map<std::string, std::string> turn_overrides;
  WorkflowTurnStats stats;
  WorkflowHost* host = nullptr;
  OutputPublicationJournal* journal = nullptr;  // none outside a transaction
};

BoxedStatus invoke_component(PipelineRuntime& runtime, const LoweredStep& step, Values& values,
                             std::map<std::string, std::string>& state_values, TurnContext& turn);

// A loop one iteration at a time: its setup (returning the iteration bound),
// then each iteration, which reports whether the loop goes on.
Boxed<uint64_t> setup_workflow_loop(PipelineRuntime& runtime, const metadata::LoweredLoop& loop, Values& values,
                                    std::map<std::string, std::string>& state_values, TurnContext& turn);
enum class LoopOutcome : uint8_t { Continue, Finished };
Boxed<LoopOutcome> run_loop_iteration(PipelineRuntime& runtime, const metadata::LoweredLoop& loop, uint64_t index,
                                      Values& values, std::map<std::string, std::string>& state_values,
                                      TurnContext& turn);

// ---- components ----

// The ONNX path of an invocation: the effective component's session run
// with the bound inputs; every session output, in session order.
Boxed<std::vector<std::pair<std::string, OrtTensor>>> execute_onnx_component(
    PipelineRuntime& runtime, const std::string& requested, const std::string& effective,
    const metadata::Value& component, const SymbolTable& symbols,
    const std::vector<std::pair<std::string, const OrtTensor*>>& inputs, const Bindings& outputs);

// The same run for a driver outside an invocation step, checked against the
// component's declared ports (for the inputs and outputs that name one) and
// its request rows.
Boxed<std::vector<std::pair<std::string, OrtTensor>>> run_stable_onnx_component(
    PipelineRuntime& runtime, const std::string& name, const std::vector<std::pair<std::string, const OrtTensor*>>& inputs,
    const Bindings& outputs, const SymbolTable& symbols, uint64_t request_rows);

// The bound inputs point into the value table, which stays unchanged until
// the component has run.
struct BoundInputs {
  std::vector<std::pair<std::string, const OrtTensor*>> inputs;  // port order
  SymbolTable symbols;
};
Boxed<BoundInputs> bind_component_inputs(const std::string& name, const metadata::Value& component,
                                         const Bindings& inputs, const Values& values, bool typed);
Boxed<std::vector<std::pair<std::string, OrtTensor>>> check_outputs_produced(const std::string& name,
                                                                              const Bindings& outputs, Values& values,
                                                                              bool typed);
void remove_step_outputs(const Bindings& outputs, Values& values);

// `component` is the requested one; the result is what actually runs.
struct EffectiveInvocation {
  std::string name;
  const metadata::Value* component = nullptr;
  Bindings inputs;
  Bindings outputs;
};
Boxed<EffectiveInvocation> resolve_component_override(const metadata::Value& spec, const std::string& name,
                                                      const metadata::Value& component, const Bindings& inputs,
                                                      const Bindings& outputs,
                                                      const std::map<std::string, std::string>& overrides);

// ---- step queries ----
// The invoke steps of a sequence, in order and through nested sequences;
// loops, branches and the other steps are not descended.
std::vector<const metadata::LoweredInvoke*> collect_invoke_steps(const LoweredStep& step);
std::set<std::string> collect_emitted_names(const LoweredStep& step);
bool emits_tokens_output(const LoweredStep& step, const metadata::Value& spec);
// Whether some session-scoped state cell of the workflow is carried to the
// next turn (by a continuation, a loop carry or a state service group), from
// the workflow's invocation index (a prepared workflow's state plan holds it).
bool has_carried_session_state(const metadata::WorkflowInvocationIndex& index);

}  // namespace corvane::engine::pipeline
