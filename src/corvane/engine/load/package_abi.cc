/*
 * Flattens a decoder ABI record from the package metadata into the struct the decode loop binds,
 * and decides whether a metadata document describes one autoregressive decoder. The conversion
 * reaches record fields by schema index and lets each value's kind decide whether the result is
 * present or absent. The decoder question first asks for the workflow's unique entry and, when
 * that does not settle it, asks again on a copy without the speculative proposer. No state is kept
 * between calls and the input documents are left unchanged.
 */
#include "corvane/engine/load/package_abi.h"

#include <fmt/format.h>

#include <vector>

#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::engine::load {

namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;

namespace {

// Gives nullopt for a value of another kind, so an undeclared name stays distinct from a declared
// empty string, which is returned as it is.
std::optional<std::string> text_of(const Value& v) {
  if (v.kind != ValueKind::String) return std::nullopt;
  return v.s;
}

// Does not look at the kind: a value without items gives an empty vector, so callers that must
// tell "not declared" from "empty" use text_list instead.
std::vector<std::string> texts_of(const Value& list) {
  std::vector<std::string> out;
  out.reserve(list.items.size());
  for (const Value& v : list.items) out.push_back(v.s);
  return out;
}

// Only a value that is not a list gives nullopt; a list without elements gives a present but empty
// vector.
std::optional<std::vector<std::string>> text_list(const Value& v) {
  if (v.kind != ValueKind::List) return std::nullopt;
  return texts_of(v);
}

// Either lookup can come back null, for an unknown component or one without a contract id, and
// both cases answer false.
bool decoder_has_contract(const Value& workflow, const std::string& name) {
  const Value* c = metadata::component(workflow, name);
  const std::string* id = c ? metadata::contract_id(*c) : nullptr;
  return id && *id == kAutoregressiveDecodeContract;
}

}  // namespace

decode::DecoderAbi to_decode_abi(const Value& abi) {
  decode::DecoderAbi out;
  // Variant 1 selects embeddings and every other variant token ids; a field that is not a variant
  // leaves the struct's own default in place.
  if (const Value& source = abi.field(sc::kSequenceSource); source.kind == ValueKind::Variant)
    out.sequence_source =
        source.variant == 1 ? decode::SequenceInputKind::InputsEmbeds : decode::SequenceInputKind::TokenIds;
  out.token_input = text_of(abi.field(sc::kTokenInput));
  out.position_ids_input = text_of(abi.field(sc::kPositionIdsInputKey));
  out.attention_mask_input = text_of(abi.field(sc::kAttentionMaskInputKey));
  out.inputs_embeds_input = text_of(abi.field(sc::kInputsEmbedsInput));
  out.encoder_hidden_states_input = text_of(abi.field(sc::kEncoderHiddenStatesInput));
  out.audio_features_input = text_of(abi.field(sc::kAudioFeaturesInput));
  out.logits_output = text_of(abi.field(sc::kLogitsOutput));
  out.hidden_output = text_of(abi.field(sc::kHiddenOutput));
  out.kv_inputs = text_list(abi.field(sc::kKvInputs));
  out.kv_outputs = text_list(abi.field(sc::kKvOutputs));
  // The cross-attention lists are plain vectors in the flat form, so here an undeclared list and
  // an empty one look the same, unlike the two KV lists above.
  out.cross_kv_inputs = texts_of(abi.field(sc::kCrossKvInputs));
  out.cross_kv_outputs = texts_of(abi.field(sc::kCrossKvOutputs));
  // The braces fill the pair by position, so the order input, output, init, update has to match
  // the member order of the target struct.
  for (const Value& pair : abi.field(sc::kStatePairs).items)
    out.state_pairs.push_back({pair.field(sc::kPairInput).s, pair.field(sc::kPairOutput).s,
                               pair.field(sc::kPairInit).s, pair.field(sc::kPairUpdate).s});
  // Only the map's keys are carried over; its values are dropped.
  if (const Value& optional = abi.field(sc::kOptionalInputs); optional.kind == ValueKind::Map)
    out.optional_inputs = optional.keys;
  // static_cache is set only when the record is there, so its presence alone tells the decode loop
  // that the package declares a static cache.
  if (const Value& cache = abi.field(sc::kStaticCacheKey); cache.kind == ValueKind::Record) {
    decode::StaticCacheIoSpec spec;
    spec.write_indices_input = cache.field(sc::kWriteIndicesInput).s;
    spec.kv_sequence_length_input = cache.field(sc::kKvSequenceLengthInput).s;
    spec.key_cache_inputs = texts_of(cache.field(sc::kKeyCacheInputs));
    spec.value_cache_inputs = texts_of(cache.field(sc::kValueCacheInputs));
    spec.key_cache_outputs = texts_of(cache.field(sc::kKeyCacheOutputs));
    spec.value_cache_outputs = texts_of(cache.field(sc::kValueCacheOutputs));
    out.static_cache = std::move(spec);
  }
  return out;
}

std::optional<decode::StateAliasing> abi_aliasing(const Value& abi) {
  const Value& a = abi.field(sc::kAbiAliasing);
  if (a.kind != ValueKind::Variant) return std::nullopt;
  // The case numbers are positions in the schema's variant list and must follow its order; an
  // index outside 0 to 2 is reported as no declaration.
  switch (a.variant) {
    case 0: return decode::StateAliasing::Permitted;
    case 1: return decode::StateAliasing::Required;
    case 2: return decode::StateAliasing::Forbidden;
    default: return std::nullopt;
  }
}

// Checks the kind at each level before reading a field below it, so a document without a pipeline
// or workflow answers false instead of being indexed as a record.
bool is_single_decoder_package(const Value& metadata) {
  if (metadata.kind != ValueKind::Record) return false;
  const Value& pipeline = metadata.field(sc::kPipelineKey);
  if (pipeline.kind != ValueKind::Record) return false;
  const Value& workflow = pipeline.field(0);
  if (workflow.kind != ValueKind::Record) return false;
  // A unique decoder without the contract does not end the search; control falls through to the
  // speculative section below.
  if (const auto found = metadata::lookup_unique_entry(workflow);
      found.decoder && decoder_has_contract(workflow, *found.decoder))
    return true;

  // An MTP package: its proposer is a second decoder-like component; set it
  // aside and the target must be what remains.
  const Value& spec = metadata.field(sc::kSpeculativeKey);
  if (spec.kind != ValueKind::Record) return false;
  const Value& execution = spec.field(sc::kProposalExecutionKey);
  if (execution.kind != ValueKind::Variant || execution.variant != sc::kMtpKind) return false;
  // The document is const and the lookup takes a whole workflow, so the proposer is removed from a
  // copy.
  Value without_proposer = workflow;
  Value& components = without_proposer.items[sc::kWorkflowComponents];
  const std::string& proposer = spec.field(sc::kSpecProposer).s;
  bool removed = false;
  for (std::size_t k = 0; k < components.keys.size(); ++k) {
    if (components.keys[k] != proposer) continue;
    // Keys and items are parallel, so both lose the same index; erasing from one alone would pair
    // later names with the wrong components.
    components.keys.erase(components.keys.begin() + static_cast<std::ptrdiff_t>(k));
    components.items.erase(components.items.begin() + static_cast<std::ptrdiff_t>(k));
    removed = true;
    break;
  }
  if (!removed) return false;
  const auto rest = metadata::lookup_unique_entry(without_proposer);
  // With components decoder, mtp_head and token_policy and proposer mtp_head, the lookup sees
  // decoder and token_policy, finds decoder and compares it with the section's target. The
  // contract id is not consulted on this path.
  return rest.decoder && *rest.decoder == spec.field(sc::kSpecTarget).s;
}

std::string migration_notice(const std::string& dir) {
  return fmt::format(
      "{}: this package declares no pipeline.workflow.\n\nA single decoder is declared exactly like every other "
      "pipeline: a workflow with one ONNX component whose ports carry roles, a state_service group owning its KV "
      "cache, and a generation loop. Packages carrying the retired `model.io` block are no longer loadable.\n\n"
      "Convert the package once, offline:\n    migrate_model_io {}\n",
      dir, dir);
}

}  // namespace corvane::engine::load
