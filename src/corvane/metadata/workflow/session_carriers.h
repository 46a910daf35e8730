// How each session-scoped state cell of a workflow reaches the next turn: a
// continuation replays the conversation as a prompt prefix, a loop carries the
// cell, or a state service group holds it for an invocation that binds its
// alias port. Cells with none of these are named.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "corvane/metadata/document/value.h"
#include "corvane/metadata/workflow/workflow_index.h"

namespace corvane::metadata {

enum class SessionCarrier : std::uint8_t { Continuation = 0, LoopCarry = 1, StateServiceGroup = 2 };

struct SessionCarriers {
  std::map<std::string, SessionCarrier> carriers;  // session-scoped cells with a carrier
  std::set<std::string> uncarried;                 // session-scoped cells without one
};

// From the workflow's invocation index (`index_workflow_invocations`).
SessionCarriers collect_flagged_entry_sets(const WorkflowInvocationIndex& index);

// Adds the `cell` of every carry of every loop in `step` and below it.
void collect_loop_carried_cells(const Value& step, std::set<std::string>& cells);

}  // namespace corvane::metadata
