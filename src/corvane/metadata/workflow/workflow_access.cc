/*
 * Answers lookups over a read workflow: direct ones that follow fields to a component, port,
 * contract or alias, and two prebuilt indexes for repeated questions. One index inverts the
 * groups' port tables so that aliases are found by group and cell; the other walks the step tree
 * once and records what each invocation binds to each port. A missing entry shows up as a null
 * pointer or an empty list. The pointers and string views handed out refer into the workflow,
 * which must outlive them.
 */
#include "corvane/metadata/workflow/workflow_access.h"

#include "corvane/metadata/schema/schema_workflow.h"
#include "support/env.h"

namespace corvane::metadata {

namespace s = schema;

const Value* component(const Value& workflow, std::string_view name) {
  return workflow.field(s::kWorkflowComponents).find(name);
}

const Value* input_port(const Value& component, std::string_view port) {
  return component.field(s::kComponentPortsKey).field(s::kPortsInputs).find(port);
}

const Value* output_port(const Value& component, std::string_view port) {
  return component.field(s::kComponentPortsKey).field(s::kPortsOutputs).find(port);
}

const std::string* contract_id(const Value& component) {
  const Value& contract = component.field(s::kComponentContractKey);
  return contract.absent() ? nullptr : &contract.field(s::kContractId).s;
}

// Whitespace-only ids or versions count as missing, because both are trimmed before the emptiness
// test.
bool has_versioned_contract(const Value& component) {
  const Value& contract = component.field(s::kComponentContractKey);
  return !contract.absent() && !support::trim_unicode_space(contract.field(s::kContractId).s).empty() &&
         !support::trim_unicode_space(contract.field(s::kContractVersion).s).empty();
}

const Value* state_groups(const Value& workflow) {
  const Value& serving = workflow.field(s::kWorkflowServing);
  if (serving.absent()) return nullptr;
  return &serving.field(s::kServingStateService).field(0);
}

// Null covers several cases alike: the cell names no group, the group is not declared, the group
// has no ports for the component, or those ports do not list the cell.
const Value* cell_alias(const Value& groups, const Value& cell_decl, std::string_view component_name,
                        std::string_view cell) {
  const Value& group_name = cell_decl.field(s::kCellServiceGroup);
  if (group_name.absent()) return nullptr;
  const Value* group = groups.find(group_name.s);
  if (!group) return nullptr;
  const Value* aliases = group->field(s::kGroupPorts).find(component_name);
  return aliases ? aliases->find(cell) : nullptr;
}

CellAliases::CellAliases(const Value* groups) {
  if (!groups) return;
  for (std::size_t g = 0; g < groups->items.size(); ++g) {
    const Value& ports = groups->items[g].field(s::kGroupPorts);
    // Components form the outer loop, so the entries of one (group, cell) pair keep the order in
    // which the group's ports list them.
    for (std::size_t c = 0; c < ports.items.size(); ++c)
      for (std::size_t a = 0; a < ports.items[c].items.size(); ++a)
        index_[{groups->keys[g], ports.items[c].keys[a]}].push_back({ports.keys[c], &ports.items[c].items[a]});
  }
}

const std::vector<CellAliases::Entry>& CellAliases::of(std::string_view group, std::string_view cell) const {
  // A static empty list lets a miss return a reference that stays valid, and using find keeps a
  // lookup from adding entries.
  static const std::vector<Entry> kNone;
  auto it = index_.find({group, cell});
  return it == index_.end() ? kNone : it->second;
}

PortBindings::PortBindings(const Value& steps) {
  for (const Value& st : steps.items) add_step(st);
}

void PortBindings::add_step(const Value& step) {
  const Value& body = step_payload(step);
  switch (step.variant) {
    case s::kStepSequence:
      for (const Value& st : body.field(0).items) add_step(st);
      break;
    case s::kStepInvoke: {
      // Bindings are appended without removing duplicates: two invocations that both bind port p
      // of one component to x leave x in the list twice.
      const std::string& comp = body.field(s::kInvokeComponent).s;
      const Value& inputs = body.field(s::kInvokeInputs);
      const Value& outputs = body.field(s::kInvokeOutputs);
      for (std::size_t k = 0; k < inputs.keys.size(); ++k)
        bindings_[{comp, inputs.keys[k]}].push_back(inputs.items[k].s);
      // An input key takes precedence within one invocation. If port p is bound to a in the inputs
      // and b in the outputs, only a is recorded for it.
      for (std::size_t k = 0; k < outputs.keys.size(); ++k)
        if (!inputs.find(outputs.keys[k])) bindings_[{comp, outputs.keys[k]}].push_back(outputs.items[k].s);
      break;
    }
    case s::kStepLoop:
      for (const Value& st : body.field(s::kLoopSetup).items) add_step(st);
      for (const Value& st : body.field(s::kLoopSteps).items) add_step(st);
      break;
    case s::kStepBranch: {
      for (const Value& c : body.field(s::kBranchCases).items) add_step(c);
      const Value& def = body.field(s::kBranchDefault);
      if (!def.absent()) add_step(def);
      break;
    }
    default: break;  // emit
  }
}

const std::vector<std::string>& PortBindings::of(std::string_view component_name, std::string_view port) const {
  static const std::vector<std::string> kNone;
  // The map's keys own their strings, so both views are copied into a key for the search.
  auto it = bindings_.find(std::pair<std::string, std::string>(component_name, port));
  return it == bindings_.end() ? kNone : it->second;
}

}  // namespace corvane::metadata
