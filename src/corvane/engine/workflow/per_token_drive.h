// The per-token drive: a workflow whose whole work is one flat generation
// loop runs one loop iteration per call under its caller's host, outside
// the turn executor. No transaction is opened and nothing is finalised or
// committed; the caller checks afterwards that the tokens the loop emitted
// are the ones its decode core committed.
//
//   auto drive = run_per_token_workflow(rt, std::move(request), host.implemented_contracts(), &host);
//   while (*advance_per_token_drive(*drive, rt, &host)) {}
//   check_token_stream_agreement(rt, *drive, committed);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/engine/workflow/interpreter.h"
#include "corvane/engine/workflow/turn.h"

namespace corvane::engine::pipeline {

// Nothing when the per-token drive may run the prepared workflow, else the
// first obstacle's text.
std::optional<std::string_view> per_token_drive_obstacle(const PipelineRuntime& runtime);

struct PerTokenDrive {
  Values values;
  std::map<std::string, std::string> state_values;
  TurnContext turn;  // no journal
  std::optional<std::string> session_id;
  std::map<std::string, std::string> application_input_names;
  std::optional<std::vector<int64_t>> conversation_tokens;
  uint64_t iteration = 0;  // the next iteration's index
  uint64_t bound = 0;      // what loop setup returned
};

// Prepares the request's turn and runs the loop's setup.
Boxed<PerTokenDrive> run_per_token_workflow(PipelineRuntime& runtime, WorkflowExecution request,
                                            const std::vector<std::string>& host_contracts, WorkflowHost* host);

// One loop iteration; false once the loop has finished (and on every call
// after). A failed iteration leaves the drive's index where it was.
Boxed<bool> advance_per_token_drive(PerTokenDrive& drive, PipelineRuntime& runtime, WorkflowHost* host);

// The ids the pass left in the workflow's tokens output (its first output,
// by name, whose role is tokens); empty without such an output or value.
Boxed<std::vector<int64_t>> read_pass_token_output(const PipelineRuntime& runtime, const Values& values);

// The loop's emitted tokens must equal `committed`.
BoxedStatus check_token_stream_agreement(const PipelineRuntime& runtime, const PerTokenDrive& drive,
                                         const std::vector<uint32_t>& committed);

}  // namespace corvane::engine::pipeline
