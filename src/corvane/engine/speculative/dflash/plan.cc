/*
 * Turns a package's speculative contract and workflow into the plan the DFlash proposal code runs
 * on, or into a refusal that says why it cannot. Resolution picks out the flat-block part of the
 * contract, checks version and structure, then looks up how the workflow invokes proposer and
 * target. The admitted entry point puts the workflow's admission result in front of that. A
 * separate summary path reads the same contract for reporting and skips these checks, so it can
 * describe contracts that resolution refuses.
 */
#include <fmt/format.h>

#include "corvane/engine/speculative/dflash/dflash.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::engine::dflash {

namespace sc = metadata::schema;
using decode::boxed;
using metadata::ValueKind;

namespace {

constexpr uint32_t kPromptTokensRole = 1;  // RuntimeInputRole prompt_tokens

// Null means the contract uses another proposal form, which callers treat as an ordinary outcome.
// The kind must be tested before the variant index, since items[0] is the block's payload only for
// this variant.
const Value* flat_block(const Value& contract) {
  const Value& execution = contract.field(sc::kProposalExecutionKey);
  if (execution.kind != ValueKind::Variant || execution.variant != sc::kDFlashFlatBlockKind) return nullptr;
  return &execution.items[0];
}

std::string_view structure_name(const Value& structure) {
  return sc::kDFlashStructureVariants[structure.variant].spelling;
}

}  // namespace

// The plan keeps pointers into the contract rather than copies, so the contract must outlive the
// plan and stay unmodified while it is in use.
Boxed<DFlashPlan> resolve_dflash_plan(const Value& contract, const Value& workflow) {
  const Value* flat = flat_block(contract);
  if (!flat)
    return boxed(
        "speculative.proposal_execution is not dflash_flat_block; candidate-tree, chained, and generic block contracts "
        "are independent proposal forms");
  DFlashPlan plan;
  plan.contract = &contract;
  plan.version = flat->field(sc::kDFlashVersion).s;
  plan.conditioning = &flat->field(sc::kDFlashConditioningKey);
  plan.block = &flat->field(sc::kDFlashBlock);
  plan.outputs = &flat->field(sc::kDFlashOutputsKey);
  plan.shared_weights = &flat->field(sc::kDFlashSharedWeightsKey);
  plan.accepted_prefix_state = &flat->field(sc::kAcceptedPrefixState);
  plan.structure = &flat->field(sc::kDFlashStructureKey);
  // Structure variant 0 is the only one executed here. Refusing now keeps later steps from reading
  // a contract whose block they would interpret wrongly.
  if (plan.version != "1" || plan.structure->variant != 0)
    return boxed(fmt::format(
        "this runtime executes only DFlash flat-block version 1 with structure base; version {} / {} must be refused "
        "at admission",
        plan.version, structure_name(*plan.structure)));
  plan.proposer_name = contract.field(sc::kSpecProposer).s;
  plan.target_name = contract.field(sc::kSpecTarget).s;
  const Value& steps = workflow.field(sc::kWorkflowSteps);
  auto proposer = pipeline::find_component_invocation(steps, plan.proposer_name);
  if (!proposer)
    return boxed(fmt::format(
        "DFlash proposer '{}' is never invoked by the workflow, so its explicit bindings cannot be resolved",
        plan.proposer_name));
  auto target = pipeline::find_component_invocation(steps, plan.target_name);
  if (!target)
    return boxed(fmt::format(
        "DFlash target '{}' is never invoked by the workflow, so hidden and verifier outputs cannot be resolved",
        plan.target_name));
  plan.proposer = std::move(*proposer);
  plan.target = std::move(*target);
  // The verifier's token port is the one bound to the declared prompt input,
  // never guessed from a port name.
  const Value& inputs = workflow.field(sc::kWorkflowInputs);
  // Counts every matching binding but keeps only the first port. Zero and several matches are both
  // refused, and the message can give the real number: two ports bound to prompt_tokens inputs
  // report 2.
  uint64_t found = 0;
  for (const auto& [port, value] : plan.target.inputs) {
    const Value* input = inputs.find(value);
    if (!input) continue;
    const Value& role = input->field(sc::kInputRole);
    if (role.kind != ValueKind::Variant || role.variant != sc::kRoleRuntime) continue;
    if (role.items[0].field(1).variant != kPromptTokensRole) continue;
    if (found++ == 0) plan.prompt_port = port;
  }
  if (found != 1)
    return boxed(fmt::format(
        "DFlash target '{}' must bind exactly one declared runtime prompt_tokens input; found {}. The verifier token "
        "port is semantic metadata, never inferred from a port name.",
        plan.target_name, found));
  return plan;
}

// Returns nothing when there is no workflow, no speculative contract or a different proposal form.
// Strings are copied out, so the summary does not depend on the runtime's lifetime.
std::optional<DFlashPlanSummary> dflash_plan_summary(const PipelineRuntime& runtime) {
  if (!runtime.workflow || !runtime.workflow->speculative) return std::nullopt;
  const Value& contract = *runtime.workflow->speculative;
  const Value* flat = flat_block(contract);
  if (!flat) return std::nullopt;
  DFlashPlanSummary out;
  out.version = flat->field(sc::kDFlashVersion).s;
  out.proposer = contract.field(sc::kSpecProposer).s;
  out.target = contract.field(sc::kSpecTarget).s;
  for (const Value& source : flat->field(sc::kDFlashConditioningKey).field(sc::kConditioningSources).items)
    out.conditioning_sources.push_back(
        fmt::format("{}::{}", source.field(sc::kValueRefComponent).s, source.field(sc::kValueRefOutput).s));
  for (const Value& name : contract.field(sc::kRollbackState).items) out.rollback_state.push_back(name.s);
  for (const Value& name : flat->field(sc::kDraftPrivateState).items) out.draft_private_state.push_back(name.s);
  const Value& structure = flat->field(sc::kDFlashStructureKey);
  out.structure = std::string(structure_name(structure));
  out.max_proposal_width = contract.field(sc::kMaxProposalWidth).u;
  const bool declared = !flat->field(sc::kDFlashOutputsKey).field(sc::kProposalProbabilities).absent();
  // A structure of variant 1 can carry its own conditional probabilities, so sampling counts as
  // possible even if the outputs declare none. The variant test comes first because items[0] has
  // this layout only there.
  const bool selector = structure.variant == 1 &&
                        !structure.items[0].field(0).field(sc::kConditionalProbabilitiesOutput).absent();
  out.sampling_possible = declared || selector;
  return out;
}

// The runtime must already hold a workflow, as it is dereferenced without a test. An admission
// refusal is reported ahead of a missing contract.
Boxed<DFlashPlan> admitted_dflash_plan(const PipelineRuntime& runtime) {
  const pipeline::PreparedWorkflow& wf = *runtime.workflow;
  if (auto refusal = wf.admission.refusal()) return boxed(pipeline::refusal_message(*refusal));
  if (!wf.speculative) return boxed("package declares no speculative contract");
  return resolve_dflash_plan(*wf.speculative, wf.spec);
}

}  // namespace corvane::engine::dflash
