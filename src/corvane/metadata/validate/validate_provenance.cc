// Token identity by dataflow: a token-context component's token_ids input must
// be bound to a value that provably carries token ids (a prompt_tokens input
// or a component output declared token_ids), since dtype and shape cannot tell
// token ids from position ids.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"

namespace corvane::metadata {

using namespace schema;

// Gives the phrase that completes the message in check_invoke. A recorded entry supplies its own
// text even when it is not proved; the general phrase is for a value the table does not know.
std::string ssa_value_without_semantic_source_error(const ValueProvenance* entry, std::string_view value) {
  if (entry) return entry->text;
  return fmt::format("SSA value '{}' with no proved semantic source", value);
}

// Seeds the table that the walk extends. Of the workflow inputs, those with the runtime role
// prompt_tokens alone start as proved. The others are still recorded, so that a later message can
// say where an unsuitable value came from.
ProvenanceTable initial_provenance_table(const Value& workflow) {
  ProvenanceTable table;
  const Value& inputs = workflow.field(kWorkflowInputs);
  for (std::size_t k = 0; k < inputs.keys.size(); ++k) {
    const std::string& name = inputs.keys[k];
    const Value& role = inputs.items[k].field(kInputRole);
    if (role.variant == kRoleRuntime) {
      // The role's inner variant is an index into the descriptor table. It may be read only after
      // the test above, because the other role variants need not hold this record.
      const VariantDesc& r = kRuntimeInputRoleVariants[role.items[0].field(1).variant];
      if (r.spelling == "prompt_tokens")
        table[name] = {fmt::format("workflow input '{}' with runtime role prompt_tokens", name), true};
      else
        table[name] = {fmt::format("workflow input '{}' with runtime role {}", name, r.type_name), false};
    } else {
      table[name] = {fmt::format("workflow input '{}' with opaque semantic role", name), false};
    }
  }
  return table;
}

namespace {

// Compared with the component's contract id, together with version "1", to decide whether the
// token check applies.
constexpr std::string_view kTokenContextId = "corvane.token-context";

// The entries in gathering order, joined; proved only when all are.
ValueProvenance join(const std::vector<const ValueProvenance*>& sources) {
  // Starts as proved because the flag is narrowed by each source in turn. An empty list would
  // therefore come back proved with an empty text, so callers must deal with having no sources
  // before they call this. A proved "A" and an unproved "B" give "A or B", not proved.
  ValueProvenance joined{"", true};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) joined.text += " or ";
    joined.text += sources[i]->text;
    joined.proved = joined.proved && sources[i]->proved;
  }
  return joined;
}

// Null means that no step or input has recorded the name, which check_invoke treats like an
// unproved value.
const ValueProvenance* lookup(const ProvenanceTable& table, const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// The token input is judged before the outputs are recorded, so an output that reuses the input's
// name cannot vouch for it. A component that is not declared is skipped and its outputs are left
// unrecorded.
void check_invoke(const LoweredInvoke& invoke, const Value& components, ProvenanceTable& table,
                  const std::string& path, Violations& out) {
  const Value* component = components.find(invoke.component);
  if (!component) return;
  const Value& ports = component->field(kComponentPortsKey);
  const Value& roles = ports.field(kPortsRoles);
  const Value& contract = component->field(kComponentContractKey);
  // The absence test protects the field reads after it. Components without this contract skip the
  // check, but their outputs are still recorded below.
  if (!contract.absent() && contract.field(kContractId).s == kTokenContextId &&
      contract.field(kContractVersion).s == "1") {
    const Value& inputs = ports.field(kPortsInputs);
    // Roles cover input and output ports alike, so a port with the role token_ids counts only if
    // it is also among the inputs. Otherwise a component that takes token ids and also returns
    // them would seem to have two candidates.
    std::vector<std::string_view> token_ports;
    for (std::size_t k = 0; k < roles.keys.size(); ++k)
      if (kPortRoleVariants[roles.items[k].variant].spelling == "token_ids" && inputs.find(roles.keys[k]))
        token_ports.push_back(roles.keys[k]);
    // The check needs one unambiguous port. With none or several, no binding is judged here.
    if (token_ports.size() == 1) {
      auto bound = invoke.inputs.find(std::string(token_ports[0]));
      // An unbound port has no value to trace, so it is passed over at this point.
      if (bound != invoke.inputs.end()) {
        const ValueProvenance* entry = lookup(table, bound->second);
        if (!entry || !entry->proved)
          out.push_back(fmt::format(
              "{} binds token-context component '{}' token_ids port '{}' to SSA value '{}', whose semantic "
              "provenance is {}. Bind a value originating from runtime prompt_tokens or a component output declared "
              "token_ids; dtype, rank, and shape cannot distinguish token identity from position IDs",
              path, invoke.component, token_ports[0], bound->second,
              ssa_value_without_semantic_source_error(entry, bound->second)));
      }
    }
  }
  // Whether an output is proved rests on the declared role of its port alone, not on what went
  // into the component. A port declared token_ids starts a new proved value even if all inputs
  // were unproved. An existing entry under the same name is replaced.
  for (const auto& [port, value] : invoke.outputs) {
    const Value* role = roles.find(port);
    if (!role)
      table[value] = {fmt::format("component '{}' output port '{}' with no semantic role", invoke.component, port),
                      false};
    else {
      const std::string_view spelling = kPortRoleVariants[role->variant].spelling;
      table[value] = {fmt::format("component '{}' output port '{}' declared {}", invoke.component, port, spelling),
                      spelling == "token_ids"};
    }
  }
}

}  // namespace

// Follows the steps in execution order, writing each defined value into the table. Arms and bodies
// get copies, so what they define stays local unless a branch output or a loop carry brings it
// out.
void check_token_identity_provenance(const LoweredStep& step, const Value& workflow, ProvenanceTable& table,
                                     const std::string& path, Violations& out) {
  const Value& components = workflow.field(kWorkflowComponents);
  if (const auto* seq = std::get_if<LoweredSequence>(&step.node)) {
    for (std::size_t i = 0; i < seq->nodes.size(); ++i)
      check_token_identity_provenance(seq->nodes[i], workflow, table, fmt::format("{}.nodes[{}]", path, i), out);
  } else if (const auto* invoke = std::get_if<LoweredInvoke>(&step.node)) {
    check_invoke(*invoke, components, table, path, out);
  } else if (const auto* transfer = std::get_if<LoweredTransfer>(&step.node)) {
    const ValueProvenance* entry = lookup(table, transfer->input);
    // A transfer passes on the meaning of its input unchanged. An unknown input still produces an
    // entry, unproved, whose text names that input, so a later message points to the value before
    // the transfer.
    table[transfer->output] =
        entry ? *entry
              : ValueProvenance{fmt::format("transferred SSA value '{}' with no proved semantic source",
                                            transfer->input),
                                false};
  } else if (const auto* branch = std::get_if<LoweredBranch>(&step.node)) {
    std::map<std::string, ProvenanceTable> case_tables;
    for (const auto& [name, body] : branch->cases) {
      // Each case begins with the values known before the branch and cannot see those of its
      // siblings.
      ProvenanceTable copy = table;
      check_token_identity_provenance(*body, workflow, copy, fmt::format("{}.cases[{}]", path, name), out);
      case_tables.emplace(name, std::move(copy));
    }
    // With no default step, a default value is looked up among the values that existed before the
    // branch.
    ProvenanceTable default_table = table;
    if (branch->default_step)
      check_token_identity_provenance(*branch->default_step, workflow, default_table, path + ".default", out);
    for (const auto& [name, output] : branch->outputs) {
      // The pointers refer to the case tables and the default table, not to the outer one, so
      // writing an output below does not disturb them.
      std::vector<const ValueProvenance*> sources;
      for (const auto& [c, value] : output.cases)
        if (auto t = case_tables.find(c); t != case_tables.end())
          if (const ValueProvenance* e = lookup(t->second, value)) sources.push_back(e);
      if (output.default_value)
        if (const ValueProvenance* e = lookup(default_table, *output.default_value)) sources.push_back(e);
      // The empty case is handled apart because join would call an empty list proved. Otherwise a
      // branch that yields prompt tokens in one case and position ids in another is unproved, and
      // its text names both.
      ValueProvenance joined =
          sources.empty()
              ? ValueProvenance{fmt::format("branch output '{}' with unresolved semantic sources", name), false}
              : join(sources);
      table[name] = std::move(joined);
    }
  } else if (const auto* loop = std::get_if<LoweredLoop>(&step.node)) {
    // Setup writes to the outer table, so the carries read below can start from values it defines.
    if (loop->setup) check_token_identity_provenance(*loop->setup, workflow, table, path + ".setup", out);
    ProvenanceTable body = table;
    // The counter is recorded as unproved, so binding it to a token port is reported with a text
    // that says what it is.
    if (loop->iteration)
      body[loop->iteration->name] = {fmt::format("loop induction value '{}'", loop->iteration->name), false};
    for (const WorkflowLoopCarry& carry : loop->carried) {
      const ValueProvenance* entry = lookup(table, carry.current);
      // Inside the body, the carried value has the standing of the value that enters the loop.
      // With no entry, the state cell is named as its origin and nothing is proved.
      body[carry.body_input] =
          entry ? *entry
                : ValueProvenance{fmt::format("state cell '{}' from its typed initializer or prior session state",
                                              carry.cell),
                                  false};
    }
    if (loop->body) check_token_identity_provenance(*loop->body, workflow, body, path + ".body", out);
    // After the loop, the value may be the entering one or the body's result, so both have to be
    // proved. Prompt tokens at entry and a token_ids output from the body give a proved value,
    // while an unproved entry makes the result unproved whatever the body returns.
    for (const WorkflowLoopCarry& carry : loop->carried) {
      std::vector<const ValueProvenance*> sources;
      if (const ValueProvenance* e = lookup(table, carry.current)) sources.push_back(e);
      if (const ValueProvenance* e = lookup(body, carry.body_output)) sources.push_back(e);
      ValueProvenance joined = sources.empty()
                                   ? ValueProvenance{fmt::format("loop-carried state cell '{}'", carry.cell), false}
                                   : join(sources);
      table[carry.next] = std::move(joined);
    }
  }
}

}  // namespace corvane::metadata
