/*
 * Walks the step tree of a workflow document to gather bound names, contracts, emitted values and
 * port bindings. walk_list and walk_step call each other and pass each step to a callback that
 * ends the walk by returning true; the collectors return false to see the whole tree, while the
 * binding lookup stops at its first hit. collect_workflow_scope joins two collectors with the
 * inputs, state cells and outputs, and the order of its passes decides which contract a shared
 * name ends up with.
 */
#include "corvane/metadata/workflow/workflow_scope.h"

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::metadata {

namespace s = schema;

namespace {

// Calls `f` on `step` and every step below it, in walk order; stops as soon
// as `f` returns true and reports whether it did.
template <class F>
bool walk_step(const Value& step, F& f);

template <class F>
bool walk_list(const Value& steps, F& f) {
  for (const Value& st : steps.items)
    if (walk_step(st, f)) return true;
  return false;
}

template <class F>
bool walk_step(const Value& step, F& f) {
  // The step itself comes before its children, so a hit on a parent wins over one nested inside
  // it.
  if (f(step)) return true;
  const Value& body = step_payload(step);
  switch (step.variant) {
    case s::kStepSequence: return walk_list(body.field(0), f);
    // The short-circuit skips the loop's steps once something in its setup has matched.
    case s::kStepLoop: return walk_list(body.field(s::kLoopSetup), f) || walk_list(body.field(s::kLoopSteps), f);
    case s::kStepBranch:
      for (const Value& c : body.field(s::kBranchCases).items)
        if (walk_step(c, f)) return true;
      return !body.field(s::kBranchDefault).absent() && walk_step(body.field(s::kBranchDefault), f);
    default: return false;
  }
}

}  // namespace

// Names that a step merely reads, such as a carry's initial value or a branch's predicate, are not
// added. The set holds views of strings in the document and merges duplicates.
void collect_step_bound_names(const Value& steps, NameSet& names) {
  auto f = [&](const Value& step) {
    const Value& body = step_payload(step);
    switch (step.variant) {
      case s::kStepInvoke:
        for (const Value& v : body.field(s::kInvokeOutputs).items) names.insert(v.s);
        break;
      case s::kStepLoop:
        if (!body.field(s::kLoopIterationKey).absent())
          names.insert(body.field(s::kLoopIterationKey).field(s::kIterationValue).s);
        for (const Value& carry : body.field(s::kLoopCarried).items) names.insert(carry.field(s::kCarryNext).s);
        break;
      case s::kStepBranch:
        for (const std::string& k : body.field(s::kBranchOutputs).keys) names.insert(k);
        break;
      case s::kStepEmit: names.insert(body.field(s::kEmitOutput).s); break;
      default: break;
    }
    return false;
  };
  walk_list(steps, f);
}

void collect_invocation_output_contracts(const Value& steps, const Value& workflow, ContractMap& contracts) {
  const Value& components = workflow.field(s::kWorkflowComponents);
  auto f = [&](const Value& step) {
    if (step.variant != s::kStepInvoke) return false;
    const Value& body = step_payload(step);
    const Value* comp = components.find(body.field(s::kInvokeComponent).s);
    // An unknown component is passed over without a message, as is an undeclared port below. If a
    // component declares only output o, outputs {o: h, undeclared: u} maps h to the contract of o
    // and leaves u without one.
    if (comp == nullptr) return false;
    const Value& ports = comp->field(s::kComponentPortsKey).field(s::kPortsOutputs);
    const Value& bound = body.field(s::kInvokeOutputs);
    for (std::size_t k = 0; k < bound.items.size(); ++k)
      if (const Value* c = ports.find(bound.keys[k])) contracts.insert_or_assign(bound.items[k].s, c);
    return false;
  };
  walk_list(steps, f);
}

WorkflowScope collect_workflow_scope(const Value& workflow) {
  WorkflowScope scope;
  const Value& steps = workflow.field(s::kWorkflowSteps);
  collect_step_bound_names(steps, scope.names);
  const Value& inputs = workflow.field(s::kWorkflowInputs);
  for (std::size_t k = 0; k < inputs.items.size(); ++k) {
    scope.names.insert(inputs.keys[k]);
    // This pass and the state pass overwrite, so a name that is both an input and a state cell
    // ends with the cell's contract.
    scope.contracts.insert_or_assign(inputs.keys[k], &inputs.items[k].field(s::kInputContract));
    const Value& present_as = inputs.items[k].field(s::kInputPresentAs);
    if (!present_as.absent()) scope.names.insert(present_as.s);
  }
  const Value& cells = workflow.field(s::kWorkflowState);
  for (std::size_t k = 0; k < cells.items.size(); ++k) {
    scope.names.insert(cells.keys[k]);
    scope.contracts.insert_or_assign(cells.keys[k], &cells.items[k].field(s::kCellContract));
  }
  const Value& outputs = workflow.field(s::kWorkflowOutputs);
  for (std::size_t k = 0; k < outputs.items.size(); ++k) {
    scope.names.insert(outputs.keys[k]);
    // try_emplace leaves an existing contract alone: a name that is an int8 input and an int32
    // output stays int8.
    scope.contracts.try_emplace(outputs.keys[k], &outputs.items[k].field(s::kOutputContract));
  }
  // Has to run last, because its contracts must replace those mapped from inputs, cells and
  // outputs.
  collect_invocation_output_contracts(steps, workflow, scope.contracts);
  return scope;
}

void collect_emitted_values(const Value& step, const NameSet& names, NameSet& emitted) {
  auto f = [&](const Value& st) {
    if (st.variant == s::kStepEmit) {
      const std::string& value = step_payload(st).field(s::kEmitValue).s;
      // Inserts the view of the emit's own string, not the entry in names, so the result does not
      // depend on what backs that set.
      if (names.count(value)) emitted.insert(value);
    }
    return false;
  };
  walk_step(step, f);
}

std::optional<std::string_view> find_invocation_input_binding(const Value& step, std::string_view component,
                                                              std::string_view port) {
  std::optional<std::string_view> found;
  auto f = [&](const Value& st) {
    if (st.variant != s::kStepInvoke) return false;
    const Value& body = step_payload(st);
    if (body.field(s::kInvokeComponent).s != component) return false;
    // An invocation of the right component that does not bind the port leaves found empty, and the
    // walk goes on to later steps.
    if (const Value* v = body.field(s::kInvokeInputs).find(port)) found = std::string_view(v->s);
    return found.has_value();
  };
  walk_step(step, f);
  return found;
}

}  // namespace corvane::metadata
