// A workflow lowered into a token-versioned plan: every step of the tree gets
// a planned twin, and every durable thing a step can change (an effect, a
// state cell as "state:{cell}", the output stream as "stream") is a resource
// versioned like a single-assignment variable. A step that changes a resource
// consumes its current token and mints a fresh one; loops and branches mint
// join tokens where their iterations or arms leave a resource changed.
//
//   auto plan = build_state_plan(workflow);          // or the first problem
//   if (!plan) report("pipeline.workflow lowering failed: " + plan.error());
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/metadata/document/value.h"
#include "corvane/metadata/workflow/workflow_index.h"

namespace corvane::metadata {

// (token before, token after).
using TokenTransition = std::pair<std::string, std::string>;
// Resource name to its current token.
using TokenMap = std::map<std::string, std::string>;

struct StepPlan;

struct SequencePlan {
  std::vector<StepPlan> steps;
};

struct InvokePlan {
  std::string component;
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> outputs;
  std::map<std::string, TokenTransition> effects;
};

struct CarryPlan {
  std::string source;  // the resolved carry-in source
  CarryInFlag flag = CarryInFlag::Initializer;
  std::string cell;
  std::string next;
  TokenTransition carry_in;   // (header token, carry-in token)
  TokenTransition carry_out;  // (token before, token after)
};

struct LoopJoin {
  std::string entry;
  std::string header;
  std::string body_end;
  std::string exit;
  bool operator==(const LoopJoin&) const = default;
};

struct LoopPlan {
  SequencePlan setup;
  SequencePlan body;
  std::vector<CarryPlan> carries;
  std::map<std::string, LoopJoin> joins;
  std::string continue_when;
  std::string max_iterations;
  std::uint32_t termination = 0;  // LoopTermination
  Value iteration;                // WorkflowLoopIteration, or absent
};

struct BranchJoin {
  std::string entry;
  std::map<std::string, std::string> cases;  // case name to its arm's final token
  std::string default_arm;
  std::string exit;
  bool operator==(const BranchJoin&) const = default;
};

struct BranchPlan {
  std::string predicate;
  std::map<std::string, std::unique_ptr<StepPlan>> cases;
  std::unique_ptr<StepPlan> default_arm;  // null without `default`
  Value outputs;                          // the branch's `outputs` map
  std::map<std::string, BranchJoin> joins;
};

struct EmitPlan {
  std::string value;
  std::optional<std::string> when;
  std::optional<std::string> valid_length;
  std::string output;
  std::optional<std::string> stream_name;  // the step's `stream`
  std::uint32_t mode = 0;                  // EmitMode
  std::optional<std::uint64_t> axis;
  TokenTransition stream;  // the "stream" resource
};

struct StepPlan {
  std::variant<SequencePlan, InvokePlan, LoopPlan, BranchPlan, EmitPlan> node;
};

struct StatePlan {
  SequencePlan root;
  WorkflowInvocationIndex index;
  TokenMap initial_tokens;
};

// `workflow` is a read `WorkflowSpecWire`. The first problem ends the build.
tl::expected<StatePlan, std::string> build_state_plan(const Value& workflow);

// The state cells judged from the index: duplicate read and write edges,
// missing or ambiguous final writers of semantic session state, terminal
// representations, unbound state ports and initialization cycles. Starts with
// the index's own diagnostics; never fails.
std::vector<std::string> validate_state_plan(const Value& workflow, const WorkflowInvocationIndex& index);

}  // namespace corvane::metadata
