// Whole-workflow checks and analyses over the authored step tree: the
// generation-loop validator (the shape of loop the engine's decode drive can
// execute), the debug form of workflow steps that its messages print, and
// the analyses that decide how strictly a turn seeds its inputs.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/decode/decode_values.h"
#include "corvane/metadata/document/value.h"
#include "corvane/metadata/workflow/workflow_index.h"

namespace corvane::engine::pipeline {

using decode::Boxed;
using decode::BoxedError;
using decode::BoxedStatus;

inline constexpr std::string_view kAutoregressiveDecode = "corvane.autoregressive-decode";
inline constexpr std::string_view kTokenPolicy = "corvane.token-policy";
inline constexpr std::string_view kContinuousBatch = "corvane.continuous-batch";
inline constexpr std::string_view kSpeculativeBlock = "corvane.speculative-block";
// The contracts that the runtime's hosts execute, in registration order.
inline constexpr std::string_view kRuntimeContracts[] = {kAutoregressiveDecode, kTokenPolicy, kContinuousBatch,
                                                         kSpeculativeBlock};

// `workflow` is a read `WorkflowSpecWire`.
BoxedStatus validate_generation_loop(const metadata::Value& workflow);

// The debug form of a read `WorkflowStep`: Invoke { component: "c", inputs: {}, outputs: {} }.
std::string workflow_step_debug(const metadata::Value& step);
// The debug form of a read `TensorContract`.
std::string tensor_contract_debug(const metadata::Value& contract);

// ---- request-seeding analyses ----

// Every step followed by its nested steps (sequence children, loop setup then
// body, branch cases in key order then default).
std::vector<const metadata::Value*> flatten_workflow_steps(const metadata::Value& steps);
// Inputs that only invocations of the listed contracts read.
std::set<std::string> collect_host_supplied_inputs(const metadata::Value& workflow,
                                                   const std::vector<std::string>& contract_ids);
// Inputs left unseeded when the caller does not supply them; `index` is the
// workflow's invocation index (index_workflow_invocations of `workflow`),
// which a prepared workflow keeps in its state plan.
std::set<std::string> collect_pass_through_inputs(const metadata::Value& workflow,
                                                  const metadata::WorkflowInvocationIndex& index);
enum class ServingControl : uint8_t { Active = 0, Done = 1, AcceptedLen = 2 };
// The declared inputs that seed the serving contract's control cells.
std::map<std::string, ServingControl> collect_serving_controls(const metadata::Value& workflow);

}  // namespace corvane::engine::pipeline
