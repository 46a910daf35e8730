/*
 * Sorts the session-scoped cells of an indexed workflow by what takes them to the next turn, and
 * gathers the cells that loops carry in a step tree. The sorting needs just the finished index,
 * whose reader lists tell loop carries from port reads. The gathering recurses over the steps
 * themselves and adds to a set the caller owns.
 */
#include "corvane/metadata/workflow/session_carriers.h"

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/metadata/workflow/workflow_index.h"

namespace corvane::metadata {

namespace s = schema;

SessionCarriers collect_flagged_entry_sets(const WorkflowInvocationIndex& index) {
  SessionCarriers out;
  for (const auto& [name, entry] : index.state_cells) {
    if (!entry.session) continue;
    // The first match wins: continuation, then loop carry, then group. A cell that a loop carries
    // and a port also reads counts as LoopCarry.
    if (entry.continuation) {
      out.carriers.emplace(name, SessionCarrier::Continuation);
      continue;
    }
    bool loop_carried = false;
    for (const StateReader& r : entry.readers) loop_carried = loop_carried || r.kind == StateReader::Kind::LoopCarry;
    if (loop_carried) {
      out.carriers.emplace(name, SessionCarrier::LoopCarry);
    } else if (entry.readers.empty()) {
      // Being in a group is not enough: without a reader, no invocation binds the cell's input
      // alias.
      out.uncarried.insert(name);
    } else {
      out.carriers.emplace(name, SessionCarrier::StateServiceGroup);
    }
  }
  return out;
}

void collect_loop_carried_cells(const Value& step, std::set<std::string>& cells) {
  const Value& body = step_payload(step);
  switch (step.variant) {
    case s::kStepSequence:
      for (const Value& st : body.field(0).items) collect_loop_carried_cells(st, cells);
      break;
    case s::kStepLoop:
      for (const Value& carry : body.field(s::kLoopCarried).items) cells.insert(carry.field(s::kCarryCell).s);
      for (const Value& st : body.field(s::kLoopSetup).items) collect_loop_carried_cells(st, cells);
      for (const Value& st : body.field(s::kLoopSteps).items) collect_loop_carried_cells(st, cells);
      break;
    case s::kStepBranch: {
      for (const Value& c : body.field(s::kBranchCases).items) collect_loop_carried_cells(c, cells);
      const Value& def = body.field(s::kBranchDefault);
      if (!def.absent()) collect_loop_carried_cells(def, cells);
      break;
    }
    default: break;  // invoke, emit
  }
}

}  // namespace corvane::metadata
