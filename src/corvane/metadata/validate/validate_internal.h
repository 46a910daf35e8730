// The check groups of the workflow validation, one per phase; each appends
// to the violation list and never stops the others.
#pragma once

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "corvane/metadata/validate/validation.h"
#include "corvane/metadata/workflow/workflow_lowering.h"
#include "corvane/metadata/workflow/workflow_state_plan.h"

namespace corvane::metadata {

// True when `check_tensor_contract_basics` has nothing to say about the
// contract (callers skip formatting its subject then).
bool tensor_contract_basics_hold(const Value& contract);

// ---- control values and contract transfers ----

// int8 ... uint64, exactly.
bool is_integer_dtype(std::string_view dtype);
// A bool scalar or row vector (loop continuation, emission predicates).
void check_bool_control(const Value& contract, std::string_view path, Violations& out);
// An integer scalar or static [1] (loop bounds, recurrence increments).
void check_static_integer_control(const Value& contract, std::string_view path, Violations& out);
// An integer scalar or row vector (valid lengths).
void check_row_integer_control(const Value& contract, std::string_view path, Violations& out);
// A value flowing into a place with its own contract.
void check_contract_transfer(const Value& source, const Value& destination, std::string_view path, Violations& out);
// A value entering or leaving a state cell; a growing cell's axis is free only
// for a loop body's output.
void check_state_contract(const Value& value, const Value& cell, const Value& recurrence, bool body_output,
                          std::string_view path, Violations& out);
// A value emitted with a valid length into an output.
void check_prefix_emission(const Value& value, const Value& output, std::string_view path, Violations& out);

// "{subject} references value '{name}' before definition" when `name` is not
// in `defined`.
template <class Set>
void require_defined(const Set& defined, std::string_view name, std::string_view subject, Violations& out) {
  if (defined.find(name) == defined.end())
    out.push_back(fmt::format("{} references value '{}' before definition", subject, name));
}

// ---- the step walk ----

// The program state at one point of the step walk: defined values, their
// known contracts (views into the document), each effect's current token and
// every token produced so far. A loop or branch scope sees its enclosing
// scope through `parent` instead of copying it (the enclosing scope does not
// change while the nested one is alive); its own definitions and token moves
// stay local. A
// loop scope records produced tokens in `produced_into`, the enclosing scope.
struct WalkScope {
  std::set<std::string, std::less<>> defined_values;
  std::map<std::string, const Value*, std::less<>> value_contracts;
  std::map<std::string, std::string, std::less<>> current_tokens;
  std::set<std::string, std::less<>> produced_tokens;
  const WalkScope* parent = nullptr;
  WalkScope* produced_into = nullptr;

  bool defined(std::string_view name) const;
  const Value* contract(std::string_view name) const;
  // The effect's current token, or nullptr when it is unknown.
  const std::string* token(std::string_view effect) const;
  bool produced(std::string_view token) const;
  // Records `token`; false when it was produced before.
  bool produce(const std::string& token);
};

// Moves `effect` by `t`: the current token must be the one consumed, the
// produced one must be new; the produced one becomes current in any case.
void apply_effect_transition(const std::string& effect, const EffectTransition& t, WalkScope& scope,
                             std::string_view path, Violations& out);

// The state cells a step leaves updated, each with the value that holds it.
std::map<std::string, std::string> collect_state_updates(const LoweredStep& step);

// The scope before the first step: the workflow inputs, their presence flags
// (rank-0 bool) and the initial effect tokens.
WalkScope initial_walk_scope(const Value& workflow, const LoweredWorkflow& lowered);

// Walks `step` and everything below it in execution order, updating `scope`.
void check_workflow_steps(const LoweredStep& step, const Value& workflow, SchemaVersion version, WalkScope& scope,
                          const std::string& path, Violations& out);

// Where each SSA value's valid lengths come from: the value's own possible
// origins and, per padded axis, the possible origins of that axis's lengths.
using LineageSet = std::set<std::string>;
struct ValueLineage {
  LineageSet own;
  std::map<std::size_t, LineageSet> axes;
};
using LineageTable = std::map<std::string, ValueLineage>;

// The workflow inputs with the lengths their padding entries name.
LineageTable initial_lineage_table(const Value& workflow);

// Every padded carrier bound to a component travels with its own lengths.
void check_padded_carrier_lineage(const LoweredStep& step, const Value& workflow, LineageTable& table,
                                  const std::string& path, Violations& out);

// Where an SSA value comes from and whether that proves it holds token ids.
struct ValueProvenance {
  std::string text;
  bool proved = false;
};
using ProvenanceTable = std::map<std::string, ValueProvenance>;

// The description of `value`: its entry's text, or a no-source text.
std::string ssa_value_without_semantic_source_error(const ValueProvenance* entry, std::string_view value);

// The workflow inputs by semantic role.
ProvenanceTable initial_provenance_table(const Value& workflow);

// Every token-context invocation reads token ids it can prove.
void check_token_identity_provenance(const LoweredStep& step, const Value& workflow, ProvenanceTable& table,
                                     const std::string& path, Violations& out);

// Every emit into one output carries one batch layout (values as `top`
// knows them).
void check_output_batch_layouts(const LoweredStep& root, const WalkScope& top, Violations& out);

// Each emit against its declared output: ragged emission, packed and padded
// companions, layout agreement and per-request values of a serving workflow.
void walk_step_setup_body(const LoweredStep& root, const Value& workflow, const WalkScope& top,
                          const std::string& path, Violations& out);

// ---- workflow phases ----

// Component names, implementations, port contracts, versioned contracts and
// their bindings, token-context components and built-in adapter actions.
void check_workflow_components(const Value& workflow, Violations& out);

// State cells: contract, session lease, varying axis and service-group binding.
void check_workflow_state_cells(const Value& workflow, Violations& out);

// State service groups, in name order.
void check_state_service_groups(const Value& workflow, Violations& out);

// Component effect domains, effect contracts and component row scopes.
void check_effects_and_row_scope(const Value& workflow, Violations& out);

// Packing and padding companions of every value and port, then ownership
// level extents, pairings and supplied owner maps across the workflow.
void check_packing_and_ownership(const Value& workflow, Violations& out);

// Batch capacity of every component that declares it, then the management,
// release and publication of state cells.
void check_capacity_and_state_management(const Value& workflow, Violations& out);

// Session-scoped cells: their carriers and conversation continuations, from
// the workflow's invocation index.
void check_session_scope(const Value& workflow, const WorkflowInvocationIndex& index, Violations& out);

// The state plan's own findings, then the serving contract: a served workflow
// declares state groups and, with them, the per-row accepted length.
// `top` is the top-level scope that the step walk left.
void check_state_plan_and_serving(const Value& workflow, const StatePlan& plan, const WalkScope& top,
                                  Violations& out);

// Reads of optional input `input` in the lowered tree `root` (at `path`)
// outside the true case of a branch on its presence flag `present_as`.
void check_optional_input_scoping(const LoweredStep& root, std::string_view input, std::string_view present_as,
                                  std::string_view path, Violations& out);

// ---- document sections ----

// Image, video and audio programs against their workflow adapters.
void check_preprocessing_adapters(const Value& document, Violations& out);

// The ordered EOS id set, retired EOS inputs and `generation_eos` loops (the
// loop rules from workflow version 1.2 on).
void check_eos_facts(const Value& document, SchemaVersion workflow_version, Violations& out);

// The adapters section, against the workflow when there is one.
void validate_adapter_service(const Value& adapters, const Value* workflow, Violations& out);

// Generation overrides, then task profiles and their decoding.
void check_generation_and_profiles(const Value& document, Violations& out);

// A DFlash flat-block proposal execution of the speculative section.
void validate_dflash_flat_block(const Value& section, const Value& workflow, Violations& out);

// The speculative section against its workflow.
void validate_speculative_contract(const Value& document, Violations& out);
// The workflow inputs a candidate-tree driver supplies each turn: the inputs
// the target binds to its derived roles (ancestor mask of a parent-index
// tree, position ids, accepted tokens) and the accepted-path binding.
std::set<std::string> candidate_tree_driver_placeholders(const Value& document);

}  // namespace corvane::metadata
