// The workflow's step tree in the lowered form that the validator's walks
// read: every step with the SSA names it reads and defines and the effect
// tokens it consumes and produces, loops with their carries and effect
// threads, branches with their output joins and effect merges.
//
//   auto plan = build_state_plan(workflow);
//   LoweredWorkflow lowered = lower_workflow(*plan);
//   walk(lowered.root, lowered.initial_tokens);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/document/value.h"
#include "corvane/metadata/workflow/workflow_state_plan.h"

namespace corvane::metadata {

struct EffectTransition {
  std::string consumes;
  std::string produces;
};

struct LoweredStep;

struct LoweredSequence {
  std::vector<LoweredStep> nodes;
};

struct LoweredInvoke {
  std::string component;
  std::map<std::string, std::string> inputs;   // port -> value
  std::map<std::string, std::string> outputs;  // port -> value
  std::map<std::string, EffectTransition> effects;
};

struct WorkflowLoopCarry {
  std::string cell;
  std::string current;         // the value entering the first iteration
  CarryInFlag current_source = CarryInFlag::Initializer;
  std::string body_input;      // the name the body reads the carried value by
  std::string body_output;     // the value the body yields for the next iteration
  std::string next;            // the name of the final value after the loop
  EffectTransition read_effect;
  EffectTransition write_effect;
};

struct WorkflowLoopEffect {
  std::string incoming;
  std::string body_input;
  std::string body_output;
  std::string produces;
};

struct LoopIterationValue {
  std::string name;
  const Value* contract = nullptr;  // a `TensorContract` of the document
};

struct LoweredLoop {
  std::unique_ptr<LoweredStep> setup;  // a sequence
  std::unique_ptr<LoweredStep> body;   // a sequence
  std::string continue_when;
  std::string max_iterations;
  std::uint32_t termination = 0;
  std::optional<LoopIterationValue> iteration;
  std::vector<WorkflowLoopCarry> carried;
  std::map<std::string, WorkflowLoopEffect> effects;
};

struct WorkflowBranchOutput {
  std::map<std::string, std::string> cases;  // case -> value
  std::optional<std::string> default_value;
};

struct WorkflowBranchEffectMerge {
  std::string incoming;
  std::map<std::string, std::string> cases;  // case -> successor token
  std::optional<std::string> default_token;
  std::string produces;
};

struct LoweredBranch {
  std::string predicate;
  std::map<std::string, std::unique_ptr<LoweredStep>> cases;
  std::unique_ptr<LoweredStep> default_step;  // null without `default`
  std::map<std::string, WorkflowBranchOutput> outputs;
  std::map<std::string, WorkflowBranchEffectMerge> effects;
};

struct LoweredEmit {
  std::string value;
  std::optional<std::string> when;
  std::optional<std::string> valid_length;
  std::string output;
  std::optional<std::string> stream;
  std::uint32_t mode = 0;  // EmitMode
  std::optional<std::uint64_t> axis;
  std::string effect_name;
  EffectTransition effect;
};

enum class WorkflowDevice : std::uint8_t { Cpu, Cuda, DirectMl, CoreMl, WebGpu, Npu };
std::string_view name_of(WorkflowDevice device);

struct LoweredTransfer {
  std::string input;
  std::string output;
  WorkflowDevice device = WorkflowDevice::Cpu;
};

struct LoweredIsland {
  std::uint64_t id = 0;  // position in the engine's island list
};

struct LoweredStep {
  std::variant<LoweredSequence, LoweredInvoke, LoweredLoop, LoweredBranch, LoweredEmit, LoweredTransfer,
               LoweredIsland>
      node;
};

struct LoweredWorkflow {
  LoweredStep root;  // a sequence
  TokenMap initial_tokens;
};

// The lowered tree of a planned workflow. A carry's body reads the carried
// value under the cell's name and yields (and publishes after the loop) its
// `next`; the emit stream is the effect "stream".
LoweredWorkflow lower_workflow(const StatePlan& plan);

// The printed form of a node of the tree, by the interpreter's names:
// Sequence { nodes }, Invoke { component, inputs, outputs, effects }, Loop,
// Branch, Emit, Transfer { input, output, device }, ExecutionIsland { id }.
schema::DebugNode workflow_node_debug(const LoweredStep& step);

}  // namespace corvane::metadata
