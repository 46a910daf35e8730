// The `pipeline.workflow` section: publication mode and output families, emit
// publication, lowering, workflow inputs and the scoping of optional ones,
// workflow outputs, then the later phases in their fixed order.
#include <fmt/format.h>

#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "corvane/metadata/workflow/workflow_state_plan.h"
#include "support/env.h"

namespace corvane::metadata {

using namespace schema;

namespace {

bool older_than(SchemaVersion v, std::uint32_t major, std::uint32_t minor) {
  return v.major < major || (v.major == major && v.minor < minor);
}

// An output that declares no family is materialized.
std::string family_display(const Value& family) {
  if (family.absent()) return "Materialized";
  return debug_form(family, kOutputFamily);
}

bool is_revisions_v1(const Value& family) {
  return !family.absent() && family.variant == kFamilyRevisions && family.items[0].field(0).s == "1";
}

std::string_view emit_mode_name(const Value& mode) { return kEmitModeVariants[mode.variant].type_name; }

bool payloadless(std::uint32_t mode) { return mode == 3 || mode == 4; }  // retract, finalize

bool family_permits(const Value& family, std::uint32_t mode) {
  const std::uint32_t kind = family.absent() ? std::uint32_t{kFamilyMaterialized} : family.variant;
  switch (kind) {
    case kFamilyMaterialized: return mode == 0 || mode == 1;  // replace, append
    case kFamilyEvents: return mode == 2;                     // event
    default: return mode != 2;                                // revisions: all but event
  }
}

// Walks every step of a list in document order, giving each its path; the
// visitor sees only emit steps. Branch cases go in key order, each as a
// one-step list at "{step}.cases.{key}", then the default at "{step}.default".
// The path is one buffer, extended and cut back around each step.
template <class Visit>
void walk_steps(const Value& steps, std::string& path, Visit& visit);

template <class Visit>
void walk_step(const Value& step, std::string& path, Visit& visit) {
  const Value& body = step.items[0];
  const std::size_t mark = path.size();
  switch (step.variant) {
    case kStepSequence:
      walk_steps(body.field(0), path.append(".steps"), visit);
      break;
    case kStepLoop:
      walk_steps(body.field(kLoopSetup), path.append(".setup"), visit);
      path.resize(mark);
      walk_steps(body.field(kLoopSteps), path.append(".steps"), visit);
      break;
    case kStepBranch: {
      const Value& cases = body.field(kBranchCases);
      for (std::size_t k = 0; k < cases.items.size(); ++k) {
        path.append(".cases.").append(cases.keys[k]).append("[0]");
        walk_step(cases.items[k], path, visit);
        path.resize(mark);
      }
      if (!body.field(kBranchDefault).absent()) walk_step(body.field(kBranchDefault), path.append(".default[0]"), visit);
      break;
    }
    case kStepEmit:
      visit(body, static_cast<const std::string&>(path));
      break;
    default:
      break;  // invoke
  }
  path.resize(mark);
}

template <class Visit>
void walk_steps(const Value& steps, std::string& path, Visit& visit) {
  const std::size_t mark = path.size();
  for (std::size_t i = 0; i < steps.items.size(); ++i) {
    fmt::format_to(std::back_inserter(path), "[{}]", i);
    walk_step(steps.items[i], path, visit);
    path.resize(mark);
  }
}

void check_emit(const Value& emit, const std::string& s, const Value& outputs, SchemaVersion version,
                Violations& out) {
  const std::string& o = emit.field(kEmitOutput).s;
  const Value* output = outputs.find(o);
  if (output == nullptr) return;  // the step walk reports undeclared outputs
  const Value& stream = emit.field(kEmitStream);
  const std::string& value = emit.field(kEmitValue).s;
  const std::uint32_t mode = emit.field(kEmitModeKey).variant;
  const std::string_view mode_name = emit_mode_name(emit.field(kEmitModeKey));
  const Value& family = output->field(kOutputFamilyKey);

  if (!stream.absent() && stream.s.empty())
    out.push_back(fmt::format(
        "{}.stream is empty for output '{}'; name a non-empty logical stream or omit it to select the output default",
        s, o));
  if (!payloadless(mode) && value.empty())
    out.push_back(fmt::format("{}.value is required for {} publication to output '{}'", s, mode_name, o));
  if (payloadless(mode) && !value.empty())
    out.push_back(fmt::format(
        "{}.value names '{}' for payloadless {} publication to output '{}' stream '{}'; remove the value because "
        "this operation cannot carry or discard a payload",
        s, value, mode_name, o, stream.absent() ? o : stream.s));
  if (payloadless(mode) &&
      (!emit.field(kEmitWhen).absent() || !emit.field(kEmitAxis).absent() || !emit.field(kEmitValidLength).absent()))
    out.push_back(fmt::format(
        "{} selects {} for output '{}', which carries no payload and therefore cannot declare `when`, "
        "`valid_length`, or `axis`",
        s, mode_name, o));
  // Before output families existed an undeclared family is no family at all.
  if (older_than(version, 1, 5) && family.absent()) return;
  if (!family_permits(family, mode))
    out.push_back(fmt::format("{} selects {} for output '{}', but its declared family {} does not permit that operation",
                              s, mode_name, o, family_display(family)));
  if (!stream.absent() && (family.absent() || family.variant == kFamilyMaterialized))
    out.push_back(fmt::format(
        "{}.stream names a stream for materialized output '{}'; materialized values have exactly one output head", s,
        o));
}

void check_publication_and_families(const Value& workflow, Violations& out) {
  const Value& mode = workflow.field(kPublicationModeKey);
  const Value& outputs = workflow.field(kWorkflowOutputs);
  if (!mode.absent() && mode.variant == kProvisionalRevisions) {
    for (std::size_t k = 0; k < outputs.items.size(); ++k) {
      const Value& family = outputs.items[k].field(kOutputFamilyKey);
      if (is_revisions_v1(family)) continue;
      out.push_back(fmt::format(
          "pipeline.workflow.publication_mode is provisional_revisions, but output '{}' has family {}; provisional "
          "publication requires every affected output to declare `family: {{ kind: revisions, version: \"1\" }}` so "
          "its transaction can be reconciled without inventing inverse operations",
          outputs.keys[k], family_display(family)));
    }
  }
  for (std::size_t k = 0; k < outputs.items.size(); ++k) {
    const Value& family = outputs.items[k].field(kOutputFamilyKey);
    if (family.absent() || family.variant != kFamilyRevisions || family.items[0].field(0).s == "1") continue;
    out.push_back(fmt::format(
        "pipeline.workflow.outputs.{}.family.version is '{}', but this runtime implements typed revision protocol "
        "version '1'; declare the exact supported version rather than relying on a compatible-looking revision",
        outputs.keys[k], family.items[0].field(0).s));
  }
}

bool runtime_role_is(const Value& role, std::string_view spelling) {
  return role.variant == kRoleRuntime &&
         kRuntimeInputRoleVariants[role.items[0].field(1).variant].spelling == spelling;
}

void check_inputs(const Value& workflow, const std::set<std::string>& driver_placeholders, Violations& out) {
  const Value& inputs = workflow.field(kWorkflowInputs);
  std::set<std::string, std::less<>> initial(inputs.keys.begin(), inputs.keys.end());
  for (std::size_t k = 0; k < inputs.items.size(); ++k) {
    const std::string& name = inputs.keys[k];
    const Value& input = inputs.items[k];
    const Value& role = input.field(kInputRole);
    const std::uint32_t source = input.field(kInputSourceKey).variant;
    const bool required = input.field(kInputRequired).b;
    const bool has_default = !input.field(kInputDefault).absent();
    const Value& present_as = input.field(kInputPresentAs);
    const bool has_present_as = !present_as.absent();

    if (!tensor_contract_basics_hold(input.field(kInputContract)))
      check_tensor_contract_basics(fmt::format("workflow input '{}'", name), input.field(kInputContract), out);
    if (source == kSourceRequest && role.variant == kRoleOpaque)
      out.push_back(fmt::format("workflow request input '{}' must declare one versioned runtime role", name));
    const bool driver_filled = driver_placeholders.contains(name) && source == kSourceLiteral &&
                               role.variant == kRoleOpaque;
    if (!required && !has_default && !has_present_as && !driver_filled)
      out.push_back(
          fmt::format("workflow input '{}' cannot be optional without a literal default or present_as predicate", name));
    if (!has_present_as) continue;
    if (required)
      out.push_back(fmt::format(
          "workflow input '{}' uses present_as but is required; presence predicates are only valid for optional "
          "inputs",
          name));
    if (has_default)
      out.push_back(fmt::format("workflow input '{}' cannot combine present_as with a literal default", name));
    if (source == kSourceLiteral || source == kSourceArtifact)
      out.push_back(
          fmt::format("workflow input '{}' can use present_as only with request or application sources", name));
    if (source == kSourceRequest && !runtime_role_is(role, "media") && !runtime_role_is(role, "constraint") &&
        !runtime_role_is(role, "session_id"))
      out.push_back(fmt::format(
          "workflow request input '{}' can use present_as only with media, constraint, or session_id roles whose "
          "absence is observable",
          name));
    if (support::trim_unicode_space(present_as.s).empty()) {
      out.push_back(fmt::format("workflow input '{}' has an empty present_as value", name));
    } else if (!initial.insert(present_as.s).second) {
      out.push_back(fmt::format("workflow input '{}' present_as value '{}' collides with another initial SSA value",
                                name, present_as.s));
    }
  }
}

bool is_float_dtype(std::string_view d) {
  return d == "fp32" || d == "fp16" || d == "bf16" || d == "float32" || d == "float16" || d == "bfloat16";
}

void check_outputs(const Value& workflow, Violations& out) {
  const Value& outputs = workflow.field(kWorkflowOutputs);
  for (std::size_t k = 0; k < outputs.items.size(); ++k) {
    const std::string& name = outputs.keys[k];
    const Value& output = outputs.items[k];
    const Value& contract = output.field(kOutputContract);
    const std::string_view role = kOutputRoleVariants[output.field(kOutputRoleKey).variant].spelling;
    const Value& media = output.field(kOutputMedia);
    if (!tensor_contract_basics_hold(contract))
      check_tensor_contract_basics(fmt::format("workflow output '{}'", name), contract, out);
    if (!media.absent()) {
      if (role != "audio")
        out.push_back(fmt::format("workflow output '{}' declares a media contract but its role is not audio", name));
      const Value& rate = media.field(kSampleRateHz);
      const Value& source_rate = media.field(kSourceSampleRateHz);
      const Value& channels = media.field(kChannels);
      if (!rate.absent() && rate.u == 0)
        out.push_back(fmt::format("workflow output '{}' media.sample_rate_hz must be greater than zero", name));
      if (!source_rate.absent() && source_rate.u == 0)
        out.push_back(fmt::format("workflow output '{}' media.source_sample_rate_hz must be greater than zero", name));
      if (!channels.absent() && channels.u == 0)
        out.push_back(fmt::format("workflow output '{}' media.channels must be greater than zero", name));
      if (rate.absent())
        out.push_back(fmt::format("workflow output '{}' audio media contract must declare sample_rate_hz", name));
      if (channels.absent())
        out.push_back(fmt::format("workflow output '{}' audio media contract must declare channels", name));
      const bool wav = kMediaContainerVariants[media.field(kMediaContainerKey).variant].spelling == "wav";
      const bool pre_adapter = kOutputStageVariants[output.field(kOutputStageKey).variant].spelling == "pre_adapter";
      const std::string& dtype = contract.field(kContractDtype).s;
      if (wav && pre_adapter && !is_float_dtype(dtype))
        out.push_back(fmt::format(
            "workflow output '{}' is a pre-adapter WAV source but its contract dtype is not floating point", name));
      if (wav && !pre_adapter && dtype != "uint8")
        out.push_back(
            fmt::format("workflow output '{}' is a post-adapter WAV but its contract dtype is not uint8", name));
    }
    const bool has_range = !output.field(kOutputValueRange).absent();
    if (role == "image" && !has_range)
      out.push_back(fmt::format("workflow image output '{}' must declare value_range", name));
    if (role != "image" && has_range)
      out.push_back(fmt::format("workflow non-image output '{}' cannot declare image value_range", name));
  }
}

}  // namespace

void check_emit_steps(const Value& steps, const Value& workflow, SchemaVersion version, std::string_view path,
                      Violations& out) {
  const Value& outputs = workflow.field(kWorkflowOutputs);
  auto visit = [&](const Value& emit, const std::string& s) { check_emit(emit, s, outputs, version, out); };
  std::string buffer(path);
  walk_steps(steps, buffer, visit);
}

void check_emit_step_gates(const Value& steps, SchemaVersion version, std::string_view path, Violations& out) {
  if (!older_than(version, 1, 5)) return;
  auto visit = [&](const Value& emit, const std::string& s) {
    if (!emit.field(kEmitStream).absent())
      if (auto e = schema_version_gate_error(version, GatedFeature::OutputFamilies, s + ".stream")) out.push_back(*e);
    if (payloadless(emit.field(kEmitModeKey).variant))
      if (auto e = schema_version_gate_error(version, GatedFeature::OutputFamilies, s + ".mode")) out.push_back(*e);
  };
  std::string buffer(path);
  walk_steps(steps, buffer, visit);
}

WalkScope initial_walk_scope(const Value& workflow, const LoweredWorkflow& lowered) {
  static const Value kPresenceFlag = [] {
    Value c = Value::record(std::size(kTensorContractFields));
    c.items[kContractDtype] = Value::string("bool");
    c.items[kContractShape] = Value::list();
    c.items[kContractOptional] = Value::boolean(false);
    c.items[kContractBatchLayout] = Value::unit_variant(kLayoutShared);
    c.items[kContractPadding] = Value::list();
    return c;
  }();
  WalkScope scope;
  const Value& inputs = workflow.field(kWorkflowInputs);
  for (std::size_t k = 0; k < inputs.keys.size(); ++k) {
    scope.defined_values.insert(inputs.keys[k]);
    scope.value_contracts.insert_or_assign(inputs.keys[k], &inputs.items[k].field(kInputContract));
  }
  for (const Value& input : inputs.items)
    if (const Value& flag = input.field(kInputPresentAs); !flag.absent()) {
      scope.defined_values.insert(flag.s);
      scope.value_contracts.insert_or_assign(flag.s, &kPresenceFlag);
    }
  scope.current_tokens.insert(lowered.initial_tokens.begin(), lowered.initial_tokens.end());
  for (const auto& [effect, token] : lowered.initial_tokens) scope.produced_tokens.insert(token);
  return scope;
}

void validate_pipeline_workflow(const Value& workflow, SchemaVersion version, Violations& out,
                                const std::set<std::string>& driver_placeholders) {
  check_publication_and_families(workflow, out);
  check_emit_steps(workflow.field(kWorkflowSteps), workflow, version, "pipeline.workflow.steps", out);
  // Every later phase reads the lowered tree; a workflow that does not lower
  // has nothing sound to check against.
  auto plan = build_state_plan(workflow);
  if (!plan) {
    out.push_back(fmt::format("pipeline.workflow lowering failed: {}", plan.error()));
    return;
  }
  const LoweredWorkflow lowered = lower_workflow(*plan);
  check_inputs(workflow, driver_placeholders, out);
  const Value& inputs = workflow.field(kWorkflowInputs);
  for (std::size_t k = 0; k < inputs.items.size(); ++k) {
    const Value& present_as = inputs.items[k].field(kInputPresentAs);
    if (!present_as.absent())
      check_optional_input_scoping(lowered.root, inputs.keys[k], present_as.s, "pipeline.workflow.steps", out);
  }
  check_outputs(workflow, out);
  check_workflow_components(workflow, out);
  check_workflow_state_cells(workflow, out);
  check_state_service_groups(workflow, out);
  // The walks over the lowered tree; the top level they leave is what the
  // serving checks see.
  WalkScope top = initial_walk_scope(workflow, lowered);
  check_workflow_steps(lowered.root, workflow, version, top, "pipeline.workflow.steps", out);
  LineageTable lineage = initial_lineage_table(workflow);
  check_padded_carrier_lineage(lowered.root, workflow, lineage, "pipeline.workflow.steps", out);
  ProvenanceTable provenance = initial_provenance_table(workflow);
  check_token_identity_provenance(lowered.root, workflow, provenance, "pipeline.workflow.steps", out);
  check_output_batch_layouts(lowered.root, top, out);
  walk_step_setup_body(lowered.root, workflow, top, "pipeline.workflow.steps", out);
  check_effects_and_row_scope(workflow, out);
  check_packing_and_ownership(workflow, out);
  check_capacity_and_state_management(workflow, out);
  check_session_scope(workflow, plan->index, out);
  check_state_plan_and_serving(workflow, *plan, top, out);
}

}  // namespace corvane::metadata
