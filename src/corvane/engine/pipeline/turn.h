// One workflow turn from request to values: the request of a generation
// call (`WorkflowExecution`), its preparation into a turn (component
// overrides, seeded and checked inputs, rebuilt literals), the turn
// executor that runs the prepared step tree, and the tokens-output drive
// that turns a workflow turn into generated token ids.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/engine/pipeline/generation_loop.h"
#include "corvane/engine/pipeline/interpreter.h"
#include "corvane/engine/sampling/generate_options.h"
#include "corvane/metadata/value.h"

namespace corvane::engine::pipeline {

struct WorkflowPrompt {
  enum class Kind : uint8_t { Text, Tokens, Rows };
  Kind kind = Kind::Tokens;
  std::string text;
  std::vector<uint32_t> tokens;
  std::vector<std::vector<uint32_t>> rows;
};

struct WorkflowExecution {
  sampling::GenerateOptions options;
  WorkflowPrompt prompt;
  std::optional<std::string> session_id;
  std::map<std::string, OrtTensor> application_inputs;
  std::map<std::string, std::string> component_overrides;
  // Whether the workflow itself stops on end-of-sequence tokens.
  bool eos_in_workflow = false;
};

struct PreparedTurn {
  std::optional<std::string> session_id;
  Values values;
  std::map<std::string, std::string> application_input_names;
  SymbolTable symbols;
  DynamicSymbols dynamic_symbols;
  std::map<std::string, std::string> component_overrides;
  uint64_t request_rows = 1;
  bool eos_by_engine = true;
};

// A request input's tensor for its runtime role; nothing when the role
// binds no value. `contract` is the input's `TensorContract`.
Boxed<std::optional<OrtTensor>> bind_request_input(uint32_t role, const WorkflowExecution& request,
                                                   const metadata::Value& contract);

struct SeededInputs {
  Values values;
  std::map<std::string, metadata::Value> literals;  // input -> the literal it was seeded from
};
Boxed<SeededInputs> seed_request_inputs(const metadata::Value& spec, const WorkflowExecution& request,
                                        std::map<std::string, OrtTensor> application_inputs,
                                        const std::set<std::string>& host_supplied,
                                        const std::set<std::string>& pass_through,
                                        const std::map<std::string, ServingControl>& serving_controls);

BoxedStatus check_component_overrides(const metadata::Value& spec, const std::map<std::string, std::string>& overrides);

Boxed<PreparedTurn> prepare_workflow_turn(const PipelineRuntime& runtime, WorkflowExecution request,
                                          const std::vector<std::string>& host_contracts);

// Runs the prepared turn; the turn's value table when every step succeeded.
Boxed<Values> execute_workflow_turn(PipelineRuntime& runtime, PreparedTurn turn, WorkflowHost* host);

// The values of the declared outputs (the output itself, its per-row and its
// indexed values), taken out of `values`.
Values collect_output_values(const metadata::Value& spec, Values values);

// The generated tokens of one turn.
struct WorkflowGeneration {
  std::vector<uint32_t> token_ids;
  sampling::FinishReason finish_reason;
  std::string text;
};
using TokenSink = std::function<BoxedStatus(const std::string& text, uint32_t token, const sampling::FinishReason* finish)>;
Boxed<WorkflowGeneration> run_workflow_generation(PipelineRuntime& runtime, WorkflowExecution request,
                                                  const TokenSink* sink);

}  // namespace corvane::engine::pipeline
