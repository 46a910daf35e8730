/*
 * Looks up an extension's identity and version in a fixed table and returns either the matching
 * row or a typed refusal. The resolver checks in a set order: exact pair, surface, availability,
 * then the consumer's own requirement, and the first check that fails decides the kind of error.
 * The tool-protocol entry points call it with a fixed surface, consumer and remedy, then turn a
 * refusal into text and a row into an enum value. The table is constant and its texts are
 * literals, so row pointers and spans handed to callers stay valid for the life of the program.
 */
#include "corvane/metadata/tool_calls/extension_registry.h"

#include <array>

namespace corvane::metadata {
namespace {

using S = ExtensionSurface;

// These texts reach callers through results and refusal messages, and the tests compare them
// literally, so rewording one changes visible output.
constexpr std::string_view kToolSite = "package.tool_protocol";
constexpr std::string_view kToolAuthority = "corvane_metadata::tool_protocol::resolve";
constexpr std::string_view kSpecSite = "speculative.identity + speculative.version";
constexpr std::string_view kFlatBlockSite = "speculative.proposal_execution { kind: dflash_flat_block, version }";
constexpr std::string_view kAdmission = "corvane_engine::WorkflowExecutionAdmission";
// The <name> part is printed as it stands; nothing here replaces it with the component's real
// name.
constexpr std::string_view kAdapterSite = "pipeline.workflow.components.<name>.implementation { kind: adapter }";
constexpr std::string_view kWorkflow = "corvane_engine::pipeline::workflow";
constexpr std::string_view kLoaderSite = "adapters.artifacts.<name>.weights[].loader_capability";
constexpr std::string_view kAdapterService = "corvane_metadata::validate_adapter_service";

// Lookup stops at the first row with a matching pair, whatever its surface, so a pair listed a
// second time on another surface would never be reached. Row order also shows in refusals, which
// list versions and pairs as they stand here. Versions are plain text: "v1" and "1" differ. When
// adding a row, raise the array size too; a size larger than the list would leave blank rows at
// the end.
constexpr std::array<ExtensionRow, 19> kRegistry{{
    {"tagged-json", "v1", S::ToolProtocol, kToolSite, kToolAuthority, true},
    {"atem-xml", "v1", S::ToolProtocol, kToolSite, kToolAuthority, true},
    {"corvane.token-context", "1", S::ComponentContract, "pipeline.workflow.components.<name>.contract",
     "corvane_metadata::validate_token_context_component", true},
    {"corvane.speculative", "1", S::SpeculativeExecutionContract, kSpecSite, kAdmission, true},
    {"corvane.dflash-flat-block", "1", S::SpeculativeExecutionContract, kFlatBlockSite, kAdmission, true},
    {"corvane.dflash-flat-block", "2", S::SpeculativeExecutionContract, kFlatBlockSite, kAdmission, false},
    {"corvane.grammar-guidance", "1", S::ComponentAdapterAbi, kAdapterSite, kWorkflow, true},
    {"corvane.telemetry", "1", S::ComponentAdapterAbi, kAdapterSite, kWorkflow, true},
    {"corvane.parameter-overlay", "1", S::ComponentAdapterAbi, kAdapterSite, kWorkflow, true},
    {"corvane.image-preprocess", "1", S::ComponentAdapterAbi, kAdapterSite, kWorkflow, true},
    {"corvane.video-preprocess", "1", S::ComponentAdapterAbi, kAdapterSite, kWorkflow, true},
    {"corvane.audio-preprocess", "1", S::ComponentAdapterAbi, kAdapterSite, kWorkflow, true},
    {"corvane.text-assembly", "1", S::ComponentAdapterAbi, kAdapterSite, kWorkflow, true},
    {"corvane.adapters", "1", S::PackageAdapterService, "adapters.application_capability", kAdapterService, true},
    {"corvane.adapters.json", "1", S::AdapterArtifactLoader, kLoaderSite, kAdapterService, true},
    {"onnxruntime.lora-adapter", "1", S::AdapterArtifactLoader, kLoaderSite, kAdapterService, true},
    {"corvane.adapters.hf-peft", "1", S::AdapterArtifactLoader, kLoaderSite, kAdapterService, true},
    {"corvane.adapters.safetensors", "1", S::AdapterArtifactLoader, kLoaderSite, kAdapterService, true},
    {"corvane.kv-checkpoint", "1", S::StateCheckpointAdapter,
     "pipeline.workflow.serving.state_service.groups.<name>.checkpoint",
     "corvane_metadata::validation::validate_checkpoint_extension", false},
}};

// The separator goes in front of an item once the list has text, so "1" followed by "2" gives "1,
// 2" with nothing trailing.
void append_listed(std::string& list, std::string_view item) {
  if (!list.empty()) list += ", ";
  list += item;
}

}  // namespace

std::span<const ExtensionRow> extension_registry() { return kRegistry; }

// Works for any surface, despite its name. The checks run from "unknown" to "known but not
// usable", so a pair with several problems is reported for the earliest one.
tl::expected<ResolvedExtension, ExtensionRequirementError> resolve_tool_protocol(
    ExtensionSurface surface, std::string_view identity, std::string_view version, std::string declaration_site,
    const ExtensionConsumer& consumer, std::string_view remedy) {
  // Filled in before any check, so each refusal below has only its kind left to set. On success
  // the object is dropped.
  ExtensionRequirementError error;
  error.subject = std::move(declaration_site);
  error.identity = std::string(identity);
  error.version = std::string(version);
  error.hint = std::string(remedy);
  const std::string surface_text(surface_name(surface));

  // The exact pair first, on any surface; the surface is judged after.
  const ExtensionRow* row = nullptr;
  for (const ExtensionRow& r : kRegistry) {
    if (r.identity == identity && r.version == version) {
      row = &r;
      break;
    }
  }
  // Separates a wrong version from an unknown identity, looking only at rows of the requested
  // surface. For example, "corvane.token-context" version "2" on the tool protocol surface matches
  // no exact pair, and that surface has no row with this identity, so it is refused as an
  // unregistered identity although version "1" exists elsewhere.
  if (row == nullptr) {
    std::string versions;
    // Availability is not considered, so a known but unavailable version is listed as registered
    // too.
    for (const ExtensionRow& r : kRegistry)
      if (r.surface == surface && r.identity == identity) append_listed(versions, r.version);
    if (!versions.empty()) {
      error.kind = ExtensionRequirementError::UnregisteredVersion{surface_text, std::move(versions)};
      return tl::unexpected(std::move(error));
    }
    std::string pairs;
    for (const ExtensionRow& r : kRegistry)
      if (r.surface == surface) append_listed(pairs, std::string(r.identity) + "@" + std::string(r.version));
    // "none" stands in when the surface has no rows, so the message never ends in an empty list.
    error.kind = ExtensionRequirementError::UnregisteredIdentity{surface_text, pairs.empty() ? "none" : pairs};
    return tl::unexpected(std::move(error));
  }
  // Judged before availability: an unavailable pair on the wrong surface is told where it belongs,
  // not that it is unavailable.
  if (row->surface != surface) {
    error.kind = ExtensionRequirementError::WrongSurface{surface_text, std::string(surface_name(row->surface)),
                                                         std::string(row->declaration_site)};
    return tl::unexpected(std::move(error));
  }
  if (!row->available) {
    error.kind = ExtensionRequirementError::Unavailable{"known, but unavailable (fail closed)",
                                                        std::string(row->authority), consumer.consumer};
    return tl::unexpected(std::move(error));
  }
  // Comes last, so a requirement is refused on its own account only when the row is otherwise
  // usable. The requirement's remedy travels in the kind, beside the caller's general hint.
  if (consumer.requirement) {
    error.kind = ExtensionRequirementError::UnsupportedByConsumer{
        std::string(row->authority), consumer.consumer, consumer.requirement->reason, consumer.requirement->remedy};
    return tl::unexpected(std::move(error));
  }
  return ResolvedExtension{row, std::string(row->authority), consumer.consumer};
}

// The owner becomes the start of the reported site: "pkg" gives "pkg.package.tool_protocol".
tl::expected<ToolProtocol, std::string> check_tool_protocol_declaration(std::string_view identity,
                                                                        std::string_view version,
                                                                        std::string_view owner) {
  auto resolved = resolve_tool_protocol(
      ExtensionSurface::ToolProtocol, identity, version, std::string(owner) + ".package.tool_protocol",
      ExtensionConsumer::plain("transport-neutral incremental parsing and request rendering"),
      "Use a registered tool protocol exact pair implemented by this runtime; do not add required_capabilities or a "
      "core capability flag.");
  // Past this point the surface and exact version are settled, so identity alone picks the enum
  // value. Any identity other than "atem-xml" maps to tagged JSON, so a new row on this surface
  // needs its own branch below.
  if (!resolved) return tl::unexpected(fmt_extension_requirement_error(resolved.error()));
  // Only the two tool-protocol rows sit on this surface.
  return resolved->row->identity == "atem-xml" ? ToolProtocol::AtemXmlV1 : ToolProtocol::TaggedJsonV1;
}

tl::expected<ToolProtocol, std::string> check_supplied_tool_protocol(std::string_view identity,
                                                                     std::string_view version) {
  return check_tool_protocol_declaration(identity, version, "the supplied tool protocol declaration");
}

}  // namespace corvane::metadata
