// Schema-version gates over the typed document: a document must declare a
// version at least as new as every structure it uses (so that an older
// reader refuses it as too new instead of misreading it), and some
// declarations became mandatory from a version on.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/validate/validation.h"

namespace corvane::metadata {

using namespace schema;

namespace {

// Strictly older, with the major number deciding first. For a threshold of 1.8, version 1.7 is
// older, while 1.8 and 2.0 are not: a larger minor can't make up for a smaller major, and a larger
// major passes whatever its minor.
bool older_than(SchemaVersion v, std::uint32_t major, std::uint32_t minor) {
  return v.major < major || (v.major == major && v.minor < minor);
}

bool is_compressed_attention_role(const Value& role) {
  // Must come before the table lookup, because an absent role has no variant to use as an index.
  if (role.absent()) return false;
  const std::string_view s = kStatePortRoleVariants[role.variant].spelling;
  return s == "compressed_kv" || s == "compression_carry" || s == "index_key" || s == "index_carry";
}

// Any one of three signs is enough: the group's kind, the presence of properties, or a port alias
// with a compressed role. The third catches a group that has another kind and no properties, so it
// takes the nested walk over components and their aliases.
bool is_compressed_attention_group(const Value& group) {
  if (kStateKindVariants[group.field(kGroupKind).variant].spelling == "compressed_attention") return true;
  if (!group.field(kGroupPropertiesKey).absent()) return true;
  const Value& ports = group.field(kGroupPorts);
  for (const Value& component : ports.items)
    for (const Value& alias : component.items)
      if (is_compressed_attention_role(alias.field(kAliasRole))) return true;
  return false;
}

void check_workflow_gates(const Value& workflow, SchemaVersion v, Violations& out) {
  // A1: the first compressed-attention state group, once.
  const Value& serving = workflow.field(kWorkflowServing);
  // The presence test guards the read of the state service below. From 1.8 on the groups need no
  // inspection at all.
  if (!serving.absent() && older_than(v, 1, 8)) {
    const Value& groups = serving.field(kServingStateService).field(0);
    for (std::size_t k = 0; k < groups.items.size(); ++k) {
      if (!is_compressed_attention_group(groups.items[k])) continue;
      if (auto e = schema_version_gate_error(v, GatedFeature::CompressedAttention,
                                             "pipeline.workflow.serving.state_service.groups." + groups.keys[k]))
        out.push_back(*e);
      // Stops after the first matching group, so a document with several of them gets a single
      // message that names the earliest.
      break;
    }
  }
  // A2: the publication mode begins, and is required, at 1.7.
  constexpr std::string_view kModePath = "pipeline.workflow.publication_mode";
  const bool has_mode = !workflow.field(kPublicationModeKey).absent();
  // The two tests are opposites, so at most one of them fires. At 1.6 a declared mode is reported
  // and a missing one is fine; at 1.7 it is the other way round.
  if (!older_than(v, 1, 7) && !has_mode)
    out.push_back(schema_version_required_error(
        v, GatedFeature::PublicationMode, kModePath,
        "Declare `publication_mode: commit_only` or `publication_mode: provisional_revisions`"));
  if (older_than(v, 1, 7) && has_mode)
    if (auto e = schema_version_gate_error(v, GatedFeature::PublicationMode, kModePath)) out.push_back(*e);
  // A3: output families begin, and are required, at 1.5.
  const Value& outputs = workflow.field(kWorkflowOutputs);
  // Unlike the state groups above, this loop doesn't stop at the first hit: outputs are judged one
  // by one, and three of them without a family at 1.5 give three messages.
  for (std::size_t k = 0; k < outputs.items.size(); ++k) {
    const std::string path = fmt::format("pipeline.workflow.outputs.{}.family", outputs.keys[k]);
    const bool declared = !outputs.items[k].field(kOutputFamilyKey).absent();
    if (!older_than(v, 1, 5) && !declared)
      out.push_back(schema_version_required_error(
          v, GatedFeature::OutputFamilies, path,
          "Declare exactly one of `{ kind: materialized }`, `{ kind: events }`, or `{ kind: revisions, version: \"1\" }`"));
    if (older_than(v, 1, 5) && declared)
      if (auto e = schema_version_gate_error(v, GatedFeature::OutputFamilies, path)) out.push_back(*e);
  }
  // A4: streams and payloadless modes of emit steps.
  check_emit_step_gates(workflow.field(kWorkflowSteps), v, "pipeline.workflow.steps", out);
}

// Contract-shaped structures that 1.1 introduced: padding first, then a
// token_packed ownership chain.
std::optional<std::string> contract_structure(const Value& contract, std::string_view label) {
  // The returned phrase starts with a verb because the caller places it right after "this
  // package". Padding wins when a contract has both structures. A token_packed layout with no
  // levels isn't counted.
  if (!contract.field(kContractPadding).items.empty()) return fmt::format("declares padding on {}", label);
  const Value& layout = contract.field(kContractBatchLayout);
  if (layout.variant == kLayoutTokenPacked && !layout.items[0].field(1).items.empty())
    return fmt::format("declares a token_packed ownership chain on {}", label);
  return std::nullopt;
}

// The first structure of the document that schema version 1.1 introduced.
std::optional<std::string> first_v1_1_structure(const Value& doc) {
  // The search order decides which structure the message names: video preprocessing, batch
  // capacity, image and audio outputs, then workflow inputs, outputs, state and component ports. A
  // document with both batch_capacity and a padded input is reported for batch_capacity.
  const Value& pre = doc.field(kPreprocessingKey);
  if (!pre.absent() && !pre.field(kPreprocessVideo).absent()) return std::string("declares preprocessing.video");
  const Value& pipeline = doc.field(kPipelineKey);
  // Kept as a pointer because a document may have no pipeline, yet its preprocessing outputs must
  // still be searched before giving up.
  const Value* workflow = pipeline.absent() ? nullptr : &pipeline.field(0);
  if (workflow != nullptr) {
    const Value& components = workflow->field(kWorkflowComponents);
    for (std::size_t k = 0; k < components.items.size(); ++k)
      if (!components.items[k].field(kComponentBatchCapacity).absent())
        return fmt::format("declares batch_capacity on workflow component '{}'", components.keys[k]);
  }
  if (!pre.absent()) {
    // Image and audio outputs are read through separate field keys. The table lets one loop serve
    // both, and a wrong key here would read a different field of the output.
    struct Program {
      std::size_t key, name, contract;
      std::string_view label;
    };
    for (const Program& p : {Program{kPreprocessImage, kVisionOutputName, kVisionOutputContract, "preprocessing.image"},
                             Program{kPreprocessAudio, kAudioOutputName, kAudioOutputContract, "preprocessing.audio"}}) {
      const Value& program = pre.field(p.key);
      if (program.absent()) continue;
      for (const Value& output : program.field(kProgramOutputs).items) {
        const Value& contract = output.field(p.contract);
        // The contract is optional on a program output, and without one there is nothing to
        // inspect.
        if (contract.absent()) continue;
        if (auto s = contract_structure(contract, fmt::format("{} output '{}'", p.label, output.field(p.name).s)))
          return s;
      }
    }
  }
  // Past this point the workflow is dereferenced without further tests.
  if (workflow == nullptr) return std::nullopt;
  // The return type is spelled out because the two returns, an optional string and nullopt, would
  // not deduce to one type.
  auto first_in = [](const Value& map, std::size_t contract_key, std::string_view what) -> std::optional<std::string> {
    for (std::size_t k = 0; k < map.items.size(); ++k)
      if (auto s = contract_structure(map.items[k].field(contract_key), fmt::format("{} '{}'", what, map.keys[k])))
        return s;
    return std::nullopt;
  };
  if (auto s = first_in(workflow->field(kWorkflowInputs), kInputContract, "workflow input")) return s;
  if (auto s = first_in(workflow->field(kWorkflowOutputs), kOutputContract, "workflow output")) return s;
  if (auto s = first_in(workflow->field(kWorkflowState), kCellContract, "workflow state")) return s;
  const Value& components = workflow->field(kWorkflowComponents);
  for (std::size_t k = 0; k < components.items.size(); ++k) {
    // Ports are searched separately from first_in because a port entry is itself the contract,
    // with no inner field to go through, and its label needs both the component and the port name.
    const Value& ports = components.items[k].field(kComponentPortsKey);
    for (auto [key, word] : {std::pair{kPortsInputs, "input"}, std::pair{kPortsOutputs, "output"}}) {
      const Value& map = ports.field(key);
      for (std::size_t p = 0; p < map.items.size(); ++p)
        if (auto s = contract_structure(
                map.items[p], fmt::format("workflow component '{}' {} '{}'", components.keys[k], word, map.keys[p])))
          return s;
    }
  }
  return std::nullopt;
}

// The gates are independent and none returns early, so a document can collect several messages.
// One at 1.0 with special_tokens, tool_protocol and speculative gets at least three. Messages show
// the declared text and, in parentheses, the version formatted from v.
void check_document_gates(const Value& doc, SchemaVersion v, std::string_view declared, Violations& out) {
  const std::string vt = fmt_schema_version(v);
  // The text arrives as a parameter, so fmt::runtime is needed and the compiler can't check its
  // placeholders. A text passed here must use them in this order: introducing version, declared
  // text, formatted version, introducing version. Asking for a fifth argument would throw when the
  // message is built.
  auto gate = [&](std::uint32_t minor, std::string_view text) {
    const std::string intro = fmt_schema_version({1, minor});
    out.push_back(fmt::format(fmt::runtime(text), intro, declared, vt, intro));
  };
  const Value& package = doc.field(kPackageKey);
  if (!package.absent()) {
    // Presence is tested from the outside in, so special_tokens is looked up only in a tokenizer
    // that exists.
    const Value& tokenizer = package.field(kTokenizerKey);
    if (!tokenizer.absent() && !tokenizer.field(kSpecialTokens).absent() && older_than(v, 1, 2))
      gate(2,
           "this package declares `package.tokenizer.special_tokens`, which schema version {} introduced, but declares "
           "schema_version '{}' ({}); declare schema_version '{}' so an older reader refuses the package as a newer "
           "contract rather than reporting `special_tokens` as an unknown field");
    if (!package.field(kToolProtocolKey).absent() && older_than(v, 1, 3))
      gate(3,
           "this package declares `package.tool_protocol`, which schema version {} introduced, but declares "
           "schema_version '{}' ({}); declare schema_version '{}' so an older reader refuses the package as a newer "
           "contract rather than guessing a tool protocol");
  }
  const Value& speculative = doc.field(kSpeculativeKey);
  if (!speculative.absent() && older_than(v, 1, 6))
    gate(6,
         "this package declares `speculative`, which workflow-native canonical speculation schema version {} "
         "introduced, but declares schema_version '{}' ({}); declare schema_version '{}' so older runtimes fail before "
         "mutation");
  const Value& pipeline = doc.field(kPipelineKey);
  if (!pipeline.absent() && older_than(v, 1, 4)) {
    for (const Value& component : pipeline.field(0).field(kWorkflowComponents).items) {
      const Value& contract = component.field(kComponentContractKey);
      // Only this exact contract id triggers the gate; components with another contract, or none,
      // are passed over. The break below keeps it to one message however many components declare
      // it.
      if (contract.absent() || contract.field(kContractId).s != "corvane.token-context") continue;
      const std::string intro = fmt_schema_version({1, 4});
      // Formatted here rather than through gate, because this text takes the contract name as an
      // additional first argument.
      out.push_back(fmt::format(
          "this package declares the {} component contract, which schema version {} introduced, but declares "
          "schema_version '{}' ({}); declare schema_version '{}' so an older reader refuses the package instead of "
          "silently ignoring the token-identity contract",
          "corvane.token-context@1", intro, declared, vt, intro));
      break;
    }
  }
  // Has the same version condition as the general speculative gate above, so a flat-block document
  // older than 1.6 gets both messages, the general one first.
  if (!speculative.absent() && older_than(v, 1, 6)) {
    const Value& execution = speculative.field(kProposalExecutionKey);
    if (!execution.absent() && execution.variant == kDFlashFlatBlockKind)
      gate(6,
           "this package declares DFlash flat-block proposal semantics, which schema version {} introduced, but "
           "declares schema_version '{}' ({}); declare schema_version '{}' so an older reader refuses the package "
           "before ignoring its target-hidden conditioning and accepted-prefix state contract");
  }
  // Only versions before 1.1, such as 1.0, pay for the search through the document. It yields at
  // most one structure and so one message. The formatted version appears twice in the text, as the
  // declared version and as the one the reader was built for.
  if (older_than(v, 1, 1)) {
    if (auto structure = first_v1_1_structure(doc)) {
      const std::string intro = fmt_schema_version({1, 1});
      out.push_back(fmt::format(
          "this package {}, which schema version {} introduced, but declares schema_version '{}' ({}). Every "
          "structure in this schema refuses fields it does not know, so a reader built for {} would reject this "
          "document with a puzzled unknown-field error; declare schema_version '{}' so it is refused for the reason "
          "that is true",
          *structure, intro, declared, vt, vt, intro));
    }
  }
}

}  // namespace

// Workflow gates need a pipeline, while document gates run regardless, since package and
// preprocessing structures can be used without one. Workflow messages come first in the list.
void check_schema_version_gates(const Value& document, SchemaVersion v, std::string_view declared, Violations& out) {
  const Value& pipeline = document.field(kPipelineKey);
  if (!pipeline.absent()) check_workflow_gates(pipeline.field(0), v, out);
  check_document_gates(document, v, declared, out);
}

}  // namespace corvane::metadata
