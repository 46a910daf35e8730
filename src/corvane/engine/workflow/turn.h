// One workflow turn from request to values: the request of a generation
// call (`WorkflowExecution`), its preparation into a turn (component
// overrides, seeded and checked inputs, rebuilt literals), the turn
// executor that runs the prepared step tree, and the tokens-output drive
// that turns a workflow turn into generated token ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/decode/row_plan.h"
#include "corvane/engine/pipeline/generation_loop.h"
#include "corvane/engine/workflow/interpreter.h"
#include "corvane/engine/sampling/generate_options.h"
#include "corvane/metadata/document/value.h"

namespace corvane::text {
struct LoadedTokenizer;
}

namespace corvane::engine::pipeline {

struct WorkflowPrompt {
  enum class Kind : uint8_t { Text, Tokens, Rows };
  Kind kind = Kind::Tokens;
  std::string text;
  std::vector<uint32_t> tokens;
  std::vector<std::vector<uint32_t>> rows;
};

// A request-scoped control signal that a caller shares with a speculative
// driver: its state byte (0 running, 1 cancellation requested, 2 semantic
// commit begun, 3 committed) changes only by compare-and-swap.
struct GenerationControl {
  std::atomic<uint8_t> state{0};
  std::function<BoxedStatus(CancellationPoint)> checkpoint;
  std::function<bool()> is_cancelled;
};

// True when the driver now owns the semantic commit (state 0 -> 2), false
// when cancellation was requested; the checkpoint callback's error as is.
Boxed<bool> begin_semantic_commit(GenerationControl& control);
// The checkpoint callback's error at output publication, or whether
// cancellation is requested; the state is left as it is.
Boxed<bool> output_checkpoint(GenerationControl& control);

struct WorkflowExecution {
  sampling::GenerateOptions options;
  WorkflowPrompt prompt;
  std::optional<std::string> session_id;
  std::map<std::string, OrtTensor> application_inputs;
  std::map<std::string, std::string> component_overrides;
  // Whether the workflow itself stops on end-of-sequence tokens.
  bool eos_in_workflow = false;
  std::shared_ptr<GenerationControl> generation_control;
};

struct PreparedTurn {
  std::optional<std::string> session_id;
  // The session's committed baseline version this turn was prepared against
  // (session turns of workflows with session state only).
  std::optional<uint64_t> bound_baseline;
  Values values;
  std::map<std::string, std::string> application_input_names;
  SymbolTable symbols;
  DynamicSymbols dynamic_symbols;
  std::map<std::string, std::string> component_overrides;
  uint64_t request_rows = 1;
  bool eos_by_engine = true;
  std::optional<uint64_t> max_new_tokens;  // the request's token budget
  // The session's conversation followed by this request's prompt, when the
  // workflow continues a conversation.
  std::optional<std::vector<int64_t>> conversation_tokens;
};

// A request input's tensor for its runtime role; nothing when the role
// binds no value. `contract` is the input's `TensorContract`.
Boxed<std::optional<OrtTensor>> bind_request_input(uint32_t role, const WorkflowExecution& request,
                                                   const metadata::Value& contract);

struct SeededInputs {
  Values values;
  // input -> the package literal it was seeded from (held by the workflow
  // declaration, never copied per turn)
  std::map<std::string, const metadata::Value*> literals;
  std::map<std::string, metadata::Value> made;  // input -> the literal made for a serving control
  // The literal `input` was seeded from; nullptr when none.
  const metadata::Value* literal(const std::string& input) const {
    if (auto it = literals.find(input); it != literals.end()) return it->second;
    auto it = made.find(input);
    return it == made.end() ? nullptr : &it->second;
  }
};
Boxed<SeededInputs> seed_request_inputs(const metadata::Value& spec, const WorkflowExecution& request,
                                        std::map<std::string, OrtTensor> application_inputs,
                                        const std::set<std::string>& host_supplied,
                                        const std::set<std::string>& pass_through,
                                        const std::map<std::string, ServingControl>& serving_controls);

BoxedStatus check_component_overrides(const metadata::Value& spec, const std::map<std::string, std::string>& overrides);

Boxed<PreparedTurn> prepare_workflow_turn(const PipelineRuntime& runtime, WorkflowExecution request,
                                          const std::vector<std::string>& host_contracts);
// The preparation the speculative drivers use: a package whose speculative
// mode was refused at load is refused here too, before anything is bound.
Boxed<PreparedTurn> prepare_admitted_workflow_turn(const PipelineRuntime& runtime, WorkflowExecution request,
                                                   const std::vector<std::string>& host_contracts = {});

// The turn's rows and symbols once the request's row selection (when the
// workflow declares one and the request supplied it) has moved the inputs
// into their selected rows; without a selection the prepared ones. Shared
// by the turn executor and the per-token drive.
struct PlannedRows {
  uint64_t rows = 1;
  SymbolTable symbols;
  std::optional<decode::RowPlan> plan;  // nothing without a row selection
};
Boxed<PlannedRows> plan_turn_rows(const metadata::Value& spec, const PreparedTurn& prepared, Values& values);

// What the caller of a turn asks its finalisation to check: a plain
// generation turn (no decode core hosting it) must leave a readable tokens
// output before it commits.
struct TurnFinalization {
  bool plain_generation = false;
  const sampling::GenerateOptions* options = nullptr;
  const text::LoadedTokenizer* tokenizer = nullptr;
};

// One atomic turn: the session's lease, the transaction and its journal,
// the steps, finalisation and commit, or an abort to the admitted baseline.
// The turn's value table when it committed.
Boxed<Values> execute_workflow_turn(PipelineRuntime& runtime, PreparedTurn turn, WorkflowHost* host,
                                    const TurnFinalization* finalization = nullptr);

// Checks what the turn emitted, stages the session's states and effect
// cursors and the journal's stream states, and commits the transaction
// (with the advisory writes). Nothing is committed on an error.
Boxed<TurnOutcome> finalize_workflow_turn(PipelineRuntime& runtime, Values& values,
                                          const std::map<std::string, std::string>& state_values, TurnContext& turn,
                                          TurnTransaction& transaction, const PreparedTurn& prepared,
                                          const TurnFinalization* finalization);

// The bound a conversation state declares: the smallest value of the
// integer control its recurrence names.
Boxed<uint64_t> conversation_bound(const std::string& state, const metadata::Value& cell, const Values& values);

// The values of the declared outputs (the output itself, its per-row and its
// indexed values), taken out of `values`.
Values collect_output_values(const metadata::Value& spec, Values values);

}  // namespace corvane::engine::pipeline
