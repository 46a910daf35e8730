/*
 * Derives what the engine needs to know about a decoder package before it runs: its directory,
 * metadata, reported device, KV page costs and speculation method. The functions share no state
 * and are joined by their values: the resolved directory feeds load_inference_metadata, whose
 * document decide_speculation reads, and a PageAccounting feeds derive_bytes_per_token. Problems
 * in a package or its configuration come back as boxed messages for the caller. Conditions that
 * can be worked around, such as missing metadata, are logged and loading goes on.
 */
#include "corvane/engine/load/setup.h"

#include <fmt/format.h>

#include <memory>

#include "corvane/engine/load/backend.h"
#include "corvane/engine/load/metadata_access.h"
#include "corvane/decode/model_files.h"
#include "corvane/decode/port_metadata.h"
#include "corvane/engine/load/model_load.h"
#include "corvane/genai_config/genai_import.h"
#include "corvane/engine/load/placement.h"
#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/package/legacy_speculator.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/ort/profile.h"
#include "corvane/runtime_config/diagnostics.h"
#include "corvane/runtime_config/runtime_env.h"
#include "support/internal_error.h"

namespace corvane::engine::load {

namespace fs = std::filesystem;
namespace sc = metadata::schema;
namespace rc = runtime_config;
using decode::boxed;
using metadata::Value;
using metadata::ValueKind;

using runtime_config::ascii_lower;

// Whether a package manifest can be read decides the route. Only the package route uses the
// variant selection; a plain directory ignores the preferred provider.
Boxed<decode::ModelDirectory> resolve_decoder_directory(const fs::path& dir, const ort::SessionConfig& config) {
  CORVANE_PROFILE_SPAN(span, "engine.resolve_model_directory");
  decode::VariantSelection selection;
  selection.execution_provider = preferred_provider_name(config);
  auto resolved = decode::read_package_manifest_components(dir) ? decode::discover_package_directory(dir, selection)
                                                                : decode::discover_model_directory(dir);
  if (!resolved) return boxed(fmt::format("Failed to resolve model directory: {}", resolved.error().message()));
  return std::move(*resolved);
}

// Sends an empty document through the normal reader, so the defaults have the same shape as a
// document from disk. Its input is fixed, so a failure cannot be the package's doing and is thrown
// instead of returned.
Value default_inference_metadata() {
  auto doc = sc::read_inference_metadata("{}", false);
  if (!doc) throw support::InternalError("the empty inference-metadata document does not read");
  return std::move(*doc);
}

// The sources are tried in a strict order. A declared document ends the search at once, so legacy
// settings and genai_config.json are looked at only when there is none.
Boxed<Value> load_inference_metadata(const decode::ModelDirectory& dir) {
  CORVANE_PROFILE_SPAN(span, "engine.metadata_load");
  if (dir.inference_metadata) {
    auto doc = metadata::load_metadata_document(*dir.inference_metadata);
    if (!doc) return boxed(fmt::format("Failed to load metadata: {}", doc.error().message()));
    return std::move(*doc);
  }
  // This has to come before the import: otherwise a package with a legacy sidecar and a
  // genai_config.json would load with its speculation settings silently left out.
  auto legacy = metadata::migrate_legacy_speculator(dir.directory);
  if (!legacy) return boxed(fmt::format("Failed to inspect legacy speculation: {}", legacy.error().message()));
  if (*legacy)
    return boxed(fmt::format(
        "package '{}' declares legacy speculative sidecar configuration ({}) but no workflow-native "
        "`inference_metadata` declaration. Legacy sidecars are importer input only and are never runtime authority. "
        "Re-export the package with `schema_version: v1.6` and `speculative: {{ identity: corvane.speculative, "
        "version: '1', ... }}`; preserve the legacy descriptor only as migration evidence.",
        dir.directory.string(), (*legacy)->proposal_type.name()));

  // The import works without graph information when the model cannot be read.
  auto ports = decode::read_decoder_graph_ports(dir.model_file);
  if (!ports) return boxed(std::move(ports.error()));
  // A bare file name such as model.onnx has an empty parent path, so the current directory is
  // searched instead.
  const fs::path search_dir = dir.model_file.has_parent_path() ? dir.model_file.parent_path() : fs::path(".");
  // The result has two layers: an empty optional means that no configuration was found, and an
  // error inside it means that one was found but not converted. A file named by the directory is
  // wrapped at once, so a failure there is reported and never turns into defaults.
  auto imported = dir.genai_config
                      ? std::optional(genai_config::import_genai_config_file(*dir.genai_config, *ports, true))
                      : genai_config::import_genai_config_in_dir(search_dir, *ports, true);
  if (!imported) {
    rc::warn(kTargetEngine, "No inference metadata found, using defaults");
    return default_inference_metadata();
  }
  if (!*imported) return boxed(fmt::format("Failed to convert genai_config.json: {}", imported->error().message()));
  // Keys that cannot be carried over do not stop the load. They are named in the message and again
  // as a separate field of the event.
  if (!(*imported)->dropped_keys.empty()) {
    const std::string keys =
        fmt::format("{}", fmt::join(genai_config::report_unrepresented_genai_keys((*imported)->dropped_keys), ", "));
    rc::warn(kTargetEngine,
             fmt::format("genai_config.json import dropped keys the inference metadata contract does not carry: {}", keys),
             {{"dropped_keys", keys}});
  }
  rc::info(kTargetEngine,
           "No inference_metadata.yaml found; derived the inference metadata from genai_config.json for ONNX Runtime "
           "GenAI compatibility");
  return std::move((*imported)->metadata);
}

// The first provider that is not CPU returns from inside the loop, so later ones are not examined,
// not even for a negative id. An empty or all-CPU chain gives the default device.
Boxed<EngineDevice> select_engine_device(const ort::SessionConfig& config) {
  for (const ort::ProviderSpec& p : config.providers) {
    if (p.descriptor.device_class == ort::kDeviceCpu) continue;
    const int32_t id = p.descriptor.device_id.value_or(0);
    // Checked before the cast below, which would turn -1 into 4294967295. A missing id counts as
    // 0.
    if (id < 0) return boxed(fmt::format("execution provider {} has negative device id {}", p.request.name, id));
    if (p.is_nvidia()) return EngineDevice{EngineDevice::Kind::Cuda, "", static_cast<uint32_t>(id)};
    return EngineDevice{EngineDevice::Kind::Other, ascii_lower(p.request.name), static_cast<uint32_t>(id)};
  }
  return EngineDevice{};
}

bool needs_kv_page_accounting(bool has_kv_bridge, const decode::DecodePath& path) {
  return has_kv_bridge || decode_path_keeps_kv(path);
}

// The page size counts tokens here. As the byte size is unknown and KV is marked as not required,
// derive_bytes_per_token answers this accounting with the configured value or with none, not with
// an error.
Boxed<PageAccounting> page_size_only_accounting(uint64_t page_size) {
  if (page_size == 0) return boxed(std::string(governor::kPageSizeZeroMessage));
  return PageAccounting{std::nullopt, page_size, false};
}

Boxed<std::optional<uint64_t>> derive_bytes_per_token(std::optional<uint64_t> configured,
                                                      const PageAccounting& accounting) {
  // A configured value wins unchecked, even where the page geometry would give another.
  if (configured) return configured;
  if (accounting.page_size_bytes && accounting.tokens_per_page != 0) {
    const uint64_t b = *accounting.page_size_bytes;
    const uint64_t n = accounting.tokens_per_page;
    // Rounds up so that a page's cost is not understated: 1000 bytes over 3 tokens give 333 with a
    // remainder, hence 334. Adding the remainder test afterwards avoids the overflow that b + n -
    // 1 could cause.
    return std::optional<uint64_t>(b / n + (b % n != 0 ? 1 : 0));
  }
  if (!accounting.page_size_bytes && accounting.kv_required)
    return boxed(fmt::format(
        "cannot derive scheduler bytes_per_token because KV page byte geometry is unknown for {} token(s) per page; "
        "fix by declaring kv_inputs and kv_outputs so admission uses real KV memory costs",
        accounting.tokens_per_page));
  return std::optional<uint64_t>();
}

BoxedError governor_init_failure(const BoxedError& cause) {
  return BoxedError::text(fmt::format("Failed to initialize Resource Governor: {}", cause.render()));
}

// Checks the configured method and fills in what it lacks. Without one, a loaded draft model is
// enough to choose draft speculation. Methods with no branch here, such as Eagle3, are returned
// unchanged.
Boxed<SpeculationMethod> resolve_speculation_method(SpeculationMethod configured, bool draft_model_loaded,
                                                    const MtpServices& mtp) {
  if (std::holds_alternative<NoSpeculation>(configured))
    return draft_model_loaded ? SpeculationMethod{DraftModelSpeculation{}} : SpeculationMethod{NoSpeculation{}};
  if (auto* m = std::get_if<MtpSpeculation>(&configured)) {
    // An empty std::function throws when called, so a build without this service is reported as an
    // error first.
    if (!mtp.load_hidden_declaration) return boxed("MTP speculation is not available in this engine build");
    auto config = mtp.load_hidden_declaration(m->config);
    if (!config) return tl::unexpected(config.error());
    return SpeculationMethod{MtpSpeculation{std::move(*config)}};
  }
  if (const auto* p = std::get_if<PromptLookup>(&configured);
      p && sampling::zero_prompt_lookup_option(p->ngram, p->max_tokens))
    return boxed("prompt-lookup ngram and max_tokens must be greater than zero");
  return configured;
}

// Chooses between the package's MTP contract and the plain configured method. A configured MTP
// method either fails for want of a contract or takes the contract's path, so from here it never
// reaches the MTP branch of resolve_speculation_method.
Boxed<SpeculationMethod> decide_speculation(const SpeculationMethod& configured, const Value& metadata,
                                            const fs::path& model_dir, bool draft_model_loaded,
                                            uint64_t speculative_width, const MtpServices& mtp) {
  const Value* spec = present(metadata, sc::kSpeculativeKey);
  const Value* execution = spec ? present(*spec, sc::kProposalExecutionKey) : nullptr;
  const bool mtp_contract =
      execution && execution->kind == ValueKind::Variant && execution->variant == sc::kMtpKind;
  const bool wants_mtp = std::holds_alternative<MtpSpeculation>(configured);
  if (wants_mtp && !mtp_contract)
    return boxed(
        "MTP was requested through runtime configuration, but this package declares no canonical MTP proposal "
        "contract. Runtime configuration controls enablement and width only; re-export `inference_metadata` with "
        "speculative.proposal_execution.kind: mtp.");
  bool preserving = false;
  if (spec)
    if (const Value* d = present(*spec, sc::kDistributionPreserving); d && d->kind == ValueKind::Bool) preserving = d->b;
  // A contract alone does not switch MTP on. It is used on request, or unasked when no method is
  // configured and the package declares the proposal distribution-preserving. That second case
  // goes ahead of a loaded draft model, while a configured prompt lookup stays in force.
  const bool mtp_path =
      mtp_contract && (wants_mtp || (std::holds_alternative<NoSpeculation>(configured) && preserving));
  if (!mtp_path) return resolve_speculation_method(configured, draft_model_loaded, mtp);

  const Value* model = present(metadata, sc::kModelKey);
  const Value* vocab = model ? present(*model, sc::kModelVocabSize) : nullptr;
  if (!vocab || vocab->kind != ValueKind::UInt || vocab->u == 0)
    return boxed("canonical MTP speculation requires model.vocab_size; declare the target vocabulary in package metadata");
  uint64_t max_width = 0;
  // Reading spec without a null check is sound here, because mtp_path implies a contract and the
  // contract was found inside spec.
  if (const Value* w = present(*spec, sc::kMaxProposalWidth); w && w->kind == ValueKind::UInt) max_width = w->u;
  const uint64_t contract_tokens = max_width == 0 ? 0 : max_width - 1;
  // One position of the declared width is not a draft token. A width of 5 with a runtime width of
  // 3 gives min(4, 3) = 3. A width of 1, or none declared, leaves 0, which is raised to 1; the
  // test for zero above keeps the unsigned subtraction from wrapping.
  const uint64_t draft_tokens = std::max<uint64_t>(std::min(contract_tokens, speculative_width), 1);
  if (!mtp.load_declaration) return boxed("MTP speculation is not available in this engine build");
  // The head's settings come from the package alone. The values inside a configured MtpSpeculation
  // are not passed on; only the fact that it was chosen counts.
  auto config = mtp.load_declaration(metadata, model_dir, vocab->u, draft_tokens);
  if (!config) return tl::unexpected(config.error());
  return SpeculationMethod{MtpSpeculation{std::move(*config)}};
}

}  // namespace corvane::engine::load
