// Preprocessing programs against the workflow adapters that run them: one
// adapter per program, its encoded input, one invocation, and every program
// output bound to that invocation with the same contract.
#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validate_internal.h"
#include "corvane/metadata/workflow/workflow_state_plan.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// One row per kind of program. The key members hold field positions, which lets check_modality
// read output records with different layouts through the same code.
struct Modality {
  std::string_view name;
  std::string_view identity;
  // Position of the program inside the preprocessing record.
  std::size_t program_key;
  // Positions inside one output record of that program.
  std::size_t name_key, content_key, dtype_key, contract_key, optional_key;
};

// Image and video share the vision output layout and differ in identity and program key, while
// audio has its own set of positions. A new row is picked up by the loop in
// check_preprocessing_adapters.
constexpr Modality kModalities[] = {
    {"image", "corvane.image-preprocess", kPreprocessImage, kVisionOutputName, kVisionOutputContent,
     kVisionOutputDtype, kVisionOutputContract, kVisionOutputOptional},
    {"video", "corvane.video-preprocess", kPreprocessVideo, kVisionOutputName, kVisionOutputContent,
     kVisionOutputDtype, kVisionOutputContract, kVisionOutputOptional},
    {"audio", "corvane.audio-preprocess", kPreprocessAudio, kAudioOutputName, kAudioOutputContent, kAudioOutputDtype,
     kAudioOutputContract, kAudioOutputOptional},
};

// Finds the components implemented by the adapter with this identity at version "1"; the same
// identity at another version is not counted. The returned names and pointers refer into
// components, which must outlive them.
std::vector<std::pair<std::string_view, const Value*>> collect_preprocess_adapters(const Value& components,
                                                                                   std::string_view identity) {
  std::vector<std::pair<std::string_view, const Value*>> found;
  for (std::size_t k = 0; k < components.items.size(); ++k) {
    const Value& impl = components.items[k].field(kComponentImplementation);
    // The variant test comes first because items[0] is read as an adapter record.
    if (impl.variant == kImplAdapter && impl.items[0].field(0).s == identity && impl.items[0].field(1).s == "1")
      found.emplace_back(components.keys[k], &components.items[k]);
  }
  return found;
}

// Every invocation of `component` in a lowered step tree, in walk order.
void collect_component_invocations(const SequencePlan& seq, std::string_view component,
                                   std::vector<const InvokePlan*>& found);

// Counts places in the tree, not runs. An invocation in a loop body is found once however often
// the loop turns, and one in each of two branch cases is found twice, even though a single case
// runs.
void collect_component_invocations(const StepPlan& step, std::string_view component,
                                   std::vector<const InvokePlan*>& found) {
  if (const auto* inv = std::get_if<InvokePlan>(&step.node)) {
    if (inv->component == component) found.push_back(inv);
  } else if (const auto* seq = std::get_if<SequencePlan>(&step.node)) {
    collect_component_invocations(*seq, component, found);
  } else if (const auto* lp = std::get_if<LoopPlan>(&step.node)) {
    collect_component_invocations(lp->setup, component, found);
    collect_component_invocations(lp->body, component, found);
  } else if (const auto* br = std::get_if<BranchPlan>(&step.node)) {
    for (const auto& [name, arm] : br->cases) collect_component_invocations(*arm, component, found);
    if (br->default_arm) collect_component_invocations(*br->default_arm, component, found);
  }
}

// The two overloads call each other: loop setup and body are sequences and enter here, and each of
// their steps goes back to the step overload. This is why one of them is declared ahead.
void collect_component_invocations(const SequencePlan& seq, std::string_view component,
                                   std::vector<const InvokePlan*>& found) {
  for (const StepPlan& st : seq.steps) collect_component_invocations(st, component, found);
}

// Checks go from the program alone, to the adapter, to its invocation, and then to each output. A
// stage that cannot name a single adapter or invocation reports this and returns, because the
// later stages depend on it.
void check_modality(const Modality& m, const Value& doc, const Value& workflow, Violations& out) {
  const Value& components = workflow.field(kWorkflowComponents);
  const auto adapters = collect_preprocess_adapters(components, m.identity);
  const Value& preprocessing = doc.field(kPreprocessingKey);
  // An absent preprocessing section and an absent program both become null. The section is tested
  // first, before a field of it is read.
  const Value* program = preprocessing.absent() || preprocessing.field(m.program_key).absent()
                             ? nullptr
                             : &preprocessing.field(m.program_key);
  // No program and no adapter is the normal case for an unused modality and passes silently. An
  // adapter without a program is reported.
  if (program == nullptr) {
    if (!adapters.empty())
      out.push_back(fmt::format("workflow adapter components using {}@1 require preprocessing.{} metadata", m.identity,
                                m.name));
    return;
  }
  const Value& outputs = program->field(kProgramOutputs);
  // Maps each output name to its content role. If a name occurs twice, emplace keeps the first
  // role. The views refer to strings in the document.
  std::map<std::string_view, std::string_view> content;
  for (const Value& o : outputs.items) content.emplace(o.field(m.name_key).s, o.field(m.content_key).s);
  auto companion = [&](std::string_view declaring, std::string_view name, std::string_view role,
                       std::string_view label) {
    // A name that matches no output of this program is passed over here; the role is compared only
    // when the output exists.
    auto it = content.find(name);
    if (it == content.end() || it->second == role) return;
    out.push_back(fmt::format(
        "preprocessing.{} output '{}' names '{}' as its {}, but that output carries content role '{}'; a companion "
        "says what it is by its role, and the roles that say this are '{}'",
        m.name, declaring, name, label, it->second, role));
  };
  // This runs before the adapter count is checked, so role mistakes are reported even when the
  // adapter is absent or duplicated.
  for (const Value& o : outputs.items) {
    const Value& contract = o.field(m.contract_key);
    if (contract.absent() || contract.field(kContractBatchLayout).variant != kLayoutTokenPacked) continue;
    // Each packing level names two companions, one for offsets and one for owners. If a level
    // gives offs as its offsets and the output offs has the role pack_owner, the offsets call
    // reports it.
    for (const Value& level : contract.field(kContractBatchLayout).items[0].field(1).items) {
      companion(o.field(m.name_key).s, level.field(kLevelOffsets).s, "pack_offsets", "ownership offsets");
      companion(o.field(m.name_key).s, level.field(kLevelOwner).s, "pack_owner", "ownership owner map");
    }
  }
  // Zero and several are both errors. With two adapters there would be no telling whose ports the
  // program outputs should match.
  if (adapters.size() != 1) {
    out.push_back(fmt::format("preprocessing.{} requires exactly one workflow adapter component using {}@1, found {}",
                              m.name, m.identity, adapters.size()));
    return;
  }
  const auto [adapter_name, adapter] = adapters[0];
  const Value& ports = adapter->field(kComponentPortsKey);
  if (const Value* encoded = ports.field(kPortsInputs).find("encoded")) {
    const std::string& dtype = encoded->field(kContractDtype).s;
    // The input must be a flat run of bytes. A uint8 shape with one dimension passes, while one
    // with a leading batch dimension has rank 2 and is reported.
    const std::size_t rank = encoded->field(kContractShape).items.size();
    if (dtype != "uint8" || rank != 1)
      out.push_back(fmt::format("workflow {} preprocessing adapter '{}' input 'encoded' must be uint8 rank 1, got {} rank {}",
                                m.name, adapter_name, dtype, rank));
  } else {
    out.push_back(fmt::format("workflow {} preprocessing adapter '{}' must declare input 'encoded'", m.name, adapter_name));
  }
  // A workflow that does not lower is reported by the workflow checks.
  const auto plan = build_state_plan(workflow);
  if (!plan) return;
  // These pointers refer into the plan, as does the output map taken from them below, so the plan
  // has to stay alive until the end of the function.
  std::vector<const InvokePlan*> invocations;
  collect_component_invocations(plan->root, adapter_name, invocations);
  // Zero invocations leave the outputs unproduced, and with two there would be no single set of
  // bindings to compare.
  if (invocations.size() != 1) {
    out.push_back(fmt::format("workflow {} preprocessing adapter '{}' must be invoked exactly once, found {} invocations",
                              m.name, adapter_name, invocations.size()));
    return;
  }
  // Maps the adapter's output port to the SSA value it defines, so the key is the port and the
  // mapped string is the value.
  const std::map<std::string, std::string>& bound = invocations[0]->outputs;
  for (const Value& o : outputs.items) {
    const std::string& name = o.field(m.name_key).s;
    const Value& optional = o.field(m.optional_key);
    // Reported without leaving the loop, since the contract and the binding can still be checked.
    if (!optional.absent() && optional.b)
      out.push_back(fmt::format(
          "preprocessing.{} output '{}' cannot be optional in a workflow; every declared adapter SSA output must be "
          "materialized",
          m.name, name));
    const Value& contract = o.field(m.contract_key);
    // Every later comparison reads the contract, so the output is left here.
    if (contract.absent()) {
      out.push_back(fmt::format("preprocessing.{} output '{}' must declare a TensorContract for workflow use", m.name, name));
      continue;
    }
    if (o.field(m.dtype_key).s != contract.field(kContractDtype).s)
      out.push_back(fmt::format("preprocessing.{} output '{}' dtype '{}' disagrees with its TensorContract '{}'", m.name,
                                name, o.field(m.dtype_key).s, contract.field(kContractDtype).s));
    const std::string* port = nullptr;
    // The program names its outputs by SSA value, so the map is searched by value to get the port.
    // With pixel_values bound to image_px, the output image_px leads to port pixel_values. If two
    // ports bind the same value, the first in key order is taken.
    for (auto it = bound.begin(); it != bound.end() && port == nullptr; ++it)
      if (it->second == name) port = &it->first;
    if (port == nullptr) {
      out.push_back(fmt::format("preprocessing.{} output '{}' must be a declared SSA output of adapter invocation '{}'",
                                m.name, name, adapter_name));
      continue;
    }
    // The dtype was compared within the program record above. Here the program's whole contract is
    // held against the one the component declares for that port.
    const Value* port_contract = ports.field(kPortsOutputs).find(*port);
    if (port_contract == nullptr)
      out.push_back(fmt::format("workflow {} preprocessing adapter '{}' has no output port '{}'", m.name, adapter_name,
                                *port));
    else if (!tensor_contracts_strictly_equal(contract, *port_contract))
      out.push_back(fmt::format("preprocessing.{} output '{}' has a contract incompatible with its adapter output port",
                                m.name, name));
  }
}

}  // namespace

// Without a pipeline there is no workflow to compare with, so nothing is reported. Otherwise each
// modality is checked independently, and a failure in one does not hide those of another.
void check_preprocessing_adapters(const Value& doc, Violations& out) {
  const Value& pipeline = doc.field(kPipelineKey);
  if (pipeline.absent()) return;
  for (const Modality& m : kModalities) check_modality(m, doc, pipeline.field(0), out);
}

}  // namespace corvane::metadata
