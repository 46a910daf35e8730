// Workflow state cells: their contracts, session-lease features, varying
// axis and the state service group they bind.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"

namespace corvane::metadata {

using namespace schema;

// Goes through the workflow's state cells by index, reading name and declaration from the parallel
// keys and items, and appends a message to out for each rule a cell breaks. Each cell passes its
// own contract, session and axis checks first. Only a cell that names a state service group goes
// on to be compared with that group and with the serving settings. A violation does not stop the
// walk, so one cell can yield several messages.
void check_workflow_state_cells(const Value& workflow, Violations& out) {
  const Value& cells = workflow.field(kWorkflowState);
  const Value& serving = workflow.field(kWorkflowServing);
  // Without a serving section groups stays null, so a cell that names a group is reported as
  // binding an unknown one.
  const Value* groups = serving.absent() ? nullptr : &serving.field(kServingStateService).field(0);
  for (std::size_t k = 0; k < cells.items.size(); ++k) {
    const std::string& name = cells.keys[k];
    const Value& cell = cells.items[k];
    const Value& contract = cell.field(kCellContract);
    const std::size_t rank = contract.field(kContractShape).items.size();
    const Value& session = cell.field(kCellSession);
    const Value& recurrence = cell.field(kCellRecurrence);

    if (!tensor_contract_basics_hold(contract))
      check_tensor_contract_basics(fmt::format("workflow state '{}'", name), contract, out);
    if (kStateScopeVariants[cell.field(kCellScope).variant].spelling == "invocation" && !session.absent())
      out.push_back(fmt::format("workflow state '{}' has session lease settings but invocation scope", name));
    if (!session.absent()) {
      if (kMutationPolicyVariants[session.field(kLeasePolicy).variant].spelling == "copy_on_write")
        out.push_back(fmt::format(
            "workflow state '{}' requests copy-on-write session mutation, which this runtime does not support", name));
      if (!session.field(kLeaseTtlSeconds).absent())
        out.push_back(
            fmt::format("workflow state '{}' declares session TTL, which this runtime does not yet enforce", name));
      if (session.field(kOptimisticMetadataVersion).b)
        out.push_back(fmt::format(
            "workflow state '{}' requests optimistic metadata versioning, which this runtime does not support", name));
    }
    // Growing and bounded cells vary along their recurrence axis.
    std::optional<std::uint64_t> axis;
    // Both varying kinds keep their axis in the first payload field, while an invariant cell
    // leaves axis empty and skips the axis checks. Axes count from zero: with rank 3, axis 2
    // passes and axis 3 is reported.
    if (recurrence.variant != kRecurrenceInvariant) axis = recurrence.items[0].field(0).u;
    if (axis && *axis >= rank)
      out.push_back(fmt::format("workflow state '{}' varies on axis {}, outside rank {}", name, *axis, rank));

    const Value& group_name = cell.field(kCellServiceGroup);
    if (group_name.absent()) continue;
    const Value* group = groups == nullptr ? nullptr : groups->find(group_name.s);
    if (group == nullptr) {
      out.push_back(fmt::format("workflow state '{}' binds unknown state service group '{}'", name, group_name.s));
      // The checks below dereference group, so an unresolved name must end this cell here.
      continue;
    }
    const Value& sequence_axis = group->field(kSequenceAxis);
    if (!sequence_axis.absent()) {
      if (sequence_axis.u >= rank)
        out.push_back(fmt::format("state service group '{}' sequence_axis {} is outside state '{}' rank {}",
                                  group_name.s, sequence_axis.u, name, rank));
      // A cell without an axis may still bind a group that has a sequence_axis; only two stated
      // axes can disagree.
      if (axis && *axis != sequence_axis.u)
        out.push_back(fmt::format(
            "workflow state '{}' recurrence axis Some({}) disagrees with state service group '{}' sequence_axis {}",
            name, *axis, group_name.s, sequence_axis.u));
    } else if (axis) {
      out.push_back(fmt::format(
          "workflow state '{}' varies along axis Some({}), but state service group '{}' declares no sequence_axis",
          name, *axis, group_name.s));
    }
    const std::uint32_t layout = contract.field(kContractBatchLayout).variant;
    if (layout != kLayoutRequestAligned && layout != kLayoutRequestExpanded)
      out.push_back(fmt::format(
          "workflow state '{}' binds state service group '{}' but its contract does not declare a request_aligned "
          "batch_layout; compaction would be underivable",
          name, group_name.s));
    if (recurrence.variant == kRecurrenceGrowing) {
      const std::string& increment = recurrence.items[0].field(1).s;
      // Reading serving is valid here because a group was found, which requires the serving
      // section to be present. The accepted length must be the very value name the cell grows by,
      // so an absent binding fails just as a different name does.
      const Value& accepted = serving.field(kServingAcceptedLen);
      if (accepted.absent() || accepted.s != increment)
        out.push_back(fmt::format(
            "state service state '{}' grows by '{}', but serving.accepted_len does not bind that per-row value", name,
            increment));
    }
  }
}

}  // namespace corvane::metadata
