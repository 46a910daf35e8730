/*
 * Answers lookups on a workflow that has already been read by walking its value tree with the
 * schema's field constants. The pointers handed out are borrowed, so they are good only while the
 * tree they came from stays alive and unchanged. state_groups yields the groups that cell_alias
 * then searches, and port_bindings walks the step tree through two helpers that call each other.
 */
#include "corvane/metadata/workflow_access.h"

#include "corvane/metadata/schema_workflow.h"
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

// A contract with a blank id still gives a pointer, to the blank string; only a missing contract
// gives nullptr.
const std::string* contract_id(const Value& component) {
  const Value& contract = component.field(s::kComponentContractKey);
  return contract.absent() ? nullptr : &contract.field(s::kContractId).s;
}

bool has_versioned_contract(const Value& component) {
  const Value& contract = component.field(s::kComponentContractKey);
  // Trimming makes an id or version of nothing but spaces count as blank.
  return !contract.absent() && !support::trim_unicode_space(contract.field(s::kContractId).s).empty() &&
         !support::trim_unicode_space(contract.field(s::kContractVersion).s).empty();
}

const Value* state_groups(const Value& workflow) {
  const Value& serving = workflow.field(s::kWorkflowServing);
  if (serving.absent()) return nullptr;
  // Read by position, so this depends on the groups staying first in the state service record.
  return &serving.field(s::kServingStateService).field(0);
}

const Value* cell_alias(const Value& groups, const Value& cell_decl, std::string_view component_name,
                        std::string_view cell) {
  const Value& group_name = cell_decl.field(s::kCellServiceGroup);
  if (group_name.absent()) return nullptr;
  // The search narrows from group to component to cell, and a miss at any level gives nullptr.
  const Value* group = groups.find(group_name.s);
  if (!group) return nullptr;
  const Value* aliases = group->field(s::kGroupPorts).find(component_name);
  return aliases ? aliases->find(cell) : nullptr;
}

namespace {

void collect_bindings(const Value& steps, std::string_view comp, std::string_view port,
                      std::vector<std::string>& out);

void collect_step(const Value& step, std::string_view comp, std::string_view port, std::vector<std::string>& out) {
  const Value& body = step_payload(step);
  switch (step.variant) {
    case s::kStepSequence: collect_bindings(body.field(0), comp, port, out); break;
    case s::kStepInvoke: {
      if (body.field(s::kInvokeComponent).s != comp) break;
      // Inputs win: a port that is a key in both maps adds one binding, the input's.
      if (const Value* b = body.field(s::kInvokeInputs).find(port)) {
        out.push_back(b->s);
      } else if (const Value* o = body.field(s::kInvokeOutputs).find(port)) {
        out.push_back(o->s);
      }
      break;
    }
    case s::kStepLoop:
      collect_bindings(body.field(s::kLoopSetup), comp, port, out);
      collect_bindings(body.field(s::kLoopSteps), comp, port, out);
      break;
    case s::kStepBranch: {
      for (const Value& c : body.field(s::kBranchCases).items) collect_step(c, comp, port, out);
      const Value& def = body.field(s::kBranchDefault);
      if (!def.absent()) collect_step(def, comp, port, out);
      break;
    }
    default: break;  // emit
  }
}

void collect_bindings(const Value& steps, std::string_view comp, std::string_view port,
                      std::vector<std::string>& out) {
  for (const Value& st : steps.items) collect_step(st, comp, port, out);
}

}  // namespace

// Repeats are kept, so two invocations that both bind the port to "x" give {"x", "x"}; no match
// gives an empty vector.
std::vector<std::string> port_bindings(const Value& steps, std::string_view component_name, std::string_view port) {
  std::vector<std::string> out;
  collect_bindings(steps, component_name, port, out);
  return out;
}

}  // namespace corvane::metadata
