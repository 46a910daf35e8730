// Records read from outside the inference-metadata document: the decoder
// interface record `DecoderAbi`, and the legacy speculator description of a
// model's config.json (`HuggingFaceModelConfig`), which the engine reads only
// to refuse it by name.
#pragma once

#include <string>
#include <string_view>

#include "corvane/metadata/document/descriptor.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::metadata::schema {

using namespace types;

// ---- decoder interface ----

inline constexpr VariantDesc kSequenceInputKindVariants[] = {{"token_ids", "TokenIds"}, {"inputs_embeds", "InputsEmbeds"}};
// Each variant pairs the JSON spelling with the printed name: "token_ids" is what is read and
// TokenIds what is printed. Changing the first alters which documents can be read, changing the
// second only the texts. The constants build on one another, so the variants come first, then the
// enum, then the type.
inline constexpr EnumDesc kSequenceInputKindEnum{"SequenceInputKind", EnumKind::Unit, kSequenceInputKindVariants};
inline constexpr TypeDesc kSequenceInputKind = TypeDesc::of(kSequenceInputKindEnum);
inline constexpr VariantDesc kKvOwnershipVariants[] = {{"owned", "Owned"}, {"shared", "Shared"}};
inline constexpr EnumDesc kKvOwnershipEnum{"KvOwnership", EnumKind::Unit, kKvOwnershipVariants};
inline constexpr TypeDesc kKvOwnership = TypeDesc::of(kKvOwnershipEnum);
inline constexpr VariantDesc kAbsentInputKindVariants[] = {{"zeros", "Zeros"}};
inline constexpr EnumDesc kAbsentInputKindEnum{"AbsentInputKind", EnumKind::Unit, kAbsentInputKindVariants};
inline constexpr TypeDesc kAbsentInputKind = TypeDesc::of(kAbsentInputKindEnum);
inline constexpr VariantDesc kKvStrideDimVariants[] = {
    {"kv_heads", "KvHeads"}, {"seq_capacity", "SeqCapacity"}, {"head_dim", "HeadDim"}};
inline constexpr EnumDesc kKvStrideDimEnum{"KvStrideDim", EnumKind::Unit, kKvStrideDimVariants};
inline constexpr TypeDesc kKvStrideDim = TypeDesc::of(kKvStrideDimEnum);
// A stride is described by a list of these dimensions rather than by a number, so it can name
// sizes that are known only later.
inline constexpr TypeDesc kKvStrideDimList = TypeDesc::list_of(kKvStrideDim);
inline constexpr VariantDesc kKvNamedLayoutVariants[] = {{"head_major_bnsh", "HeadMajorBnsh"},
                                                         {"seq_major_bsnh", "SeqMajorBsnh"}};
inline constexpr EnumDesc kKvNamedLayoutEnum{"KvNamedLayout", EnumKind::Unit, kKvNamedLayoutVariants};
inline constexpr TypeDesc kKvNamedLayout = TypeDesc::of(kKvNamedLayoutEnum);

// The enumerators follow the order of the field table below, so each one is the position of its
// field: kStrideSeq is 2 and "seq" is the third entry. The other key enums in this header work the
// same way; add or move a field in both places together.
enum KvAxisStridesKey { kStrideBatch, kStrideHead, kStrideSeq, kStrideHeadDim };
// An axis left out reads as an empty list, so code that uses the strides has to cope with an axis
// that names no dimension.
inline constexpr FieldDesc kKvAxisStridesFields[] = {
    {"batch", &kKvStrideDimList, Presence::Defaulted},
    {"head", &kKvStrideDimList, Presence::Defaulted},
    {"seq", &kKvStrideDimList, Presence::Defaulted},
    {"head_dim", &kKvStrideDimList, Presence::Defaulted},
};
inline constexpr RecordDesc kKvAxisStridesRecord{"KvAxisStrides", kKvAxisStridesFields, true};
inline constexpr TypeDesc kKvAxisStrides = TypeDesc::of(kKvAxisStridesRecord);

enum KvStrideDescriptorKey { kStrides, kReservationOffsetElements, kReservationSeqSlots };
// Only `strides` has to be given. A missing offset takes its default value, whereas missing slots
// stay absent, so that "not stated" can be told from a stated number.
inline constexpr FieldDesc kKvStrideDescriptorFields[] = {
    {"strides", &kKvAxisStrides},
    {"reservation_offset_elements", &kU64, Presence::Defaulted},
    {"reservation_seq_slots", &kU64, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kKvStrideDescriptorRecord{"KvStrideDescriptor", kKvStrideDescriptorFields, true};
inline constexpr TypeDesc kKvStrideDescriptor = TypeDesc::of(kKvStrideDescriptorRecord);

// The order matches the alternatives below, so an enumerator is also the position of its
// alternative.
enum KvCacheLayoutVariant { kLayoutNamed, kLayoutStrides };
// The names Named and Strides are not written in the JSON. The form of the value chooses: the
// string "head_major_bnsh" fits the first alternative, and an object with a `strides` key fits the
// second.
inline constexpr VariantDesc kKvCacheLayoutVariants[] = {VariantDesc::alternative("Named", kKvNamedLayout),
                                                         VariantDesc::alternative("Strides", kKvStrideDescriptor)};
inline constexpr EnumDesc kKvCacheLayoutEnum{"KvCacheLayout", EnumKind::Untagged, kKvCacheLayoutVariants};
inline constexpr TypeDesc kKvCacheLayout = TypeDesc::of(kKvCacheLayoutEnum);

// Shared by the decoder interface, its static cache and the speculator's verifier, so a change to
// this type affects all three.
inline constexpr TypeDesc kAbiStringList = TypeDesc::list_of(kString);

enum StaticCacheKey { kWriteIndicesInput, kKvSequenceLengthInput, kKeyCacheInputs, kValueCacheInputs,
                      kKeyCacheOutputs, kValueCacheOutputs };
// None of the six fields has a presence mark, so all of them must be given once a static cache is
// described. Leaving out the cache as a whole is allowed, through the `static_cache` field of the
// decoder interface.
inline constexpr FieldDesc kStaticCacheFields[] = {
    {"write_indices_input", &kString},   {"kv_sequence_length_input", &kString},
    {"key_cache_inputs", &kAbiStringList}, {"value_cache_inputs", &kAbiStringList},
    {"key_cache_outputs", &kAbiStringList}, {"value_cache_outputs", &kAbiStringList},
};
inline constexpr RecordDesc kStaticCacheRecord{"StaticCacheIoSpec", kStaticCacheFields, true};
inline constexpr TypeDesc kStaticCache = TypeDesc::of(kStaticCacheRecord);

enum AbsentInputKey { kAbsentKind, kAbsentShape };
// The shape uses the same type as workflow shapes, so it can hold symbols as well as fixed sizes,
// as in [1, "N"]. Both fields are required.
inline constexpr FieldDesc kAbsentInputFields[] = {{"kind", &kAbsentInputKind}, {"shape", &kShape}};
inline constexpr RecordDesc kAbsentInputRecord{"AbsentInputSpec", kAbsentInputFields, true};
inline constexpr TypeDesc kAbsentInput = TypeDesc::of(kAbsentInputRecord);

// An empty result means that the value is accepted; any other text is the reason for refusing it.
// The result is a view, so a check must return text that outlives the call, as the string literals
// here do. Only the empty string is refused: a single space passes.
inline std::string_view check_presence_key(const Value& v) {
  return v.s.empty() ? std::string_view("presence keys must not be empty") : std::string_view();
}
// A type of its own, so that the check applies to presence keys and leaves the plain strings of
// the other fields unrestricted.
inline constexpr TypeDesc kPresenceKey = TypeDesc::of(ScalarType::String).with_check(&check_presence_key);

enum OptionalInputKey { kPresence, kAbsent };
inline constexpr FieldDesc kOptionalInputFields[] = {{"presence", &kPresenceKey}, {"absent", &kAbsentInput}};
inline constexpr RecordDesc kOptionalInputRecord{"OptionalInputSpec", kOptionalInputFields, true};
inline constexpr TypeDesc kOptionalInput = TypeDesc::of(kOptionalInputRecord);
// The check for empty text covers the `presence` value inside each entry, not the key under which
// the entry stands in the map.
inline constexpr TypeDesc kOptionalInputMap = TypeDesc::map_of(kOptionalInput);

enum LoopStatePairKey { kPairInput, kPairOutput, kPairInit, kPairUpdate };
// A pair needs only its two ends: {"input": "a", "output": "b"} is complete, and `init` and
// `update` then stay absent.
inline constexpr FieldDesc kLoopStatePairFields[] = {
    {"input", &kString},
    {"output", &kString},
    {"init", &kString, Presence::OptionalDefaulted},
    {"update", &kString, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kLoopStatePairRecord{"LoopStatePair", kLoopStatePairFields, true};
inline constexpr TypeDesc kLoopStatePair = TypeDesc::of(kLoopStatePairRecord);
inline constexpr TypeDesc kLoopStatePairList = TypeDesc::list_of(kLoopStatePair);

// These enumerators are unscoped and share the namespace with the type constants, which is why the
// key for `kv_ownership` is kKvOwnershipKey beside the type kKvOwnership. A new key must avoid the
// names of the types in this header and in the workflow header.
enum DecoderAbiKey { kSequenceSource, kKvOwnershipKey, kKvLayout, kTokenInput, kInputsEmbedsInput,
                     kAttentionMaskInputKey, kPositionIdsInputKey, kLogitsOutput, kHiddenOutput, kKvInputs, kKvOutputs,
                     kAbiAliasing, kEncoderHiddenStatesInput, kAudioFeaturesInput, kCrossKvInputs, kCrossKvOutputs,
                     kStatePairs, kOptionalInputs, kStaticCacheKey };
// With this mark a missing field stays absent instead of turning into an empty string or list, so
// a reader can tell an undeclared port from a declared one. It is used for the decoder interface
// and for the speculator description.
inline constexpr Presence kAbsentOk = Presence::OptionalDefaulted;
// No field is required, so an empty object is a valid decoder interface. Only `optional_inputs`
// reads as an empty map when it is missing; the others read as absent and need a presence test
// before use.
inline constexpr FieldDesc kDecoderAbiFields[] = {
    {"sequence_source", &kSequenceInputKind, kAbsentOk},
    {"kv_ownership", &kKvOwnership, kAbsentOk},
    {"kv_layout", &kKvCacheLayout, kAbsentOk},
    {"token_input", &kString, kAbsentOk},
    {"inputs_embeds_input", &kString, kAbsentOk},
    {"attention_mask_input", &kString, kAbsentOk},
    {"position_ids_input", &kString, kAbsentOk},
    {"logits_output", &kString, kAbsentOk},
    {"hidden_output", &kString, kAbsentOk},
    {"kv_inputs", &kAbiStringList, kAbsentOk},
    {"kv_outputs", &kAbiStringList, kAbsentOk},
    {"aliasing", &kAliasing, kAbsentOk},
    {"encoder_hidden_states_input", &kString, kAbsentOk},
    {"audio_features_input", &kString, kAbsentOk},
    {"cross_kv_inputs", &kAbiStringList, kAbsentOk},
    {"cross_kv_outputs", &kAbiStringList, kAbsentOk},
    {"state_pairs", &kLoopStatePairList, kAbsentOk},
    {"optional_inputs", &kOptionalInputMap, Presence::Defaulted},
    {"static_cache", &kStaticCache, kAbsentOk},
};
// Unlike the other records in this header, this one leaves the third argument at its default. Keep
// the difference in mind when copying a neighbouring declaration.
inline constexpr RecordDesc kDecoderAbiRecord{"DecoderAbi", kDecoderAbiFields};
inline constexpr TypeDesc kDecoderAbi = TypeDesc::of(kDecoderAbiRecord);

// ---- legacy speculator description ----

inline constexpr VariantDesc kTargetHiddenLayoutVariants[] = {{"BSH", "Bsh"}, {"BSHC", "Bshc"}};
// The JSON spellings are in capitals, "BSH" and "BSHC", and differ from the printed names Bsh and
// Bshc.
inline constexpr EnumDesc kTargetHiddenLayoutEnum{"TargetHiddenLayout", EnumKind::Unit, kTargetHiddenLayoutVariants};
inline constexpr TypeDesc kTargetHiddenLayout = TypeDesc::of(kTargetHiddenLayoutEnum);
inline constexpr VariantDesc kSpeculatorKvModeVariants[] = {{"proposal_local", "ProposalLocal"},
                                                            {"accepted_prefix", "AcceptedPrefix"}};
inline constexpr EnumDesc kSpeculatorKvModeEnum{"SpeculatorKvMode", EnumKind::Unit, kSpeculatorKvModeVariants};
inline constexpr TypeDesc kSpeculatorKvMode = TypeDesc::of(kSpeculatorKvModeEnum);
// Although there is just one variant, the source is still written out in the JSON and is a
// required field of the initializer record below.
inline constexpr VariantDesc kMtpInitializerSourceVariants[] = {{"target_initializer", "TargetInitializer"}};
inline constexpr EnumDesc kMtpInitializerSourceEnum{"MtpInitializerSource", EnumKind::Unit,
                                                    kMtpInitializerSourceVariants};
inline constexpr TypeDesc kMtpInitializerSource = TypeDesc::of(kMtpInitializerSourceEnum);

enum MtpTargetInitializerKey { kInitializerSource, kInitializerName };
inline constexpr FieldDesc kMtpTargetInitializerFields[] = {{"source", &kMtpInitializerSource}, {"name", &kString}};
inline constexpr RecordDesc kMtpTargetInitializerRecord{"MtpTargetInitializer", kMtpTargetInitializerFields, true};
inline constexpr TypeDesc kMtpTargetInitializer = TypeDesc::of(kMtpTargetInitializerRecord);

inline constexpr TypeDesc kUsizeList = TypeDesc::list_of(kUsize);
enum SharedKvGroupKey { kKvGroupName, kTargetLayers, kKeyInput, kValueInput, kTargetKeyInput, kTargetValueInput };
// Only the name is required. Missing target layers read as an empty list, while each of the four
// inputs is absent or present on its own, so a key input does not imply a value input.
inline constexpr FieldDesc kSharedKvGroupFields[] = {
    {"name", &kString},
    {"target_layers", &kUsizeList, Presence::Defaulted},
    {"key_input", &kString, Presence::OptionalDefaulted},
    {"value_input", &kString, Presence::OptionalDefaulted},
    {"target_key_input", &kString, Presence::OptionalDefaulted},
    {"target_value_input", &kString, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kSharedKvGroupRecord{"SharedKvGroup", kSharedKvGroupFields, true};
inline constexpr TypeDesc kSharedKvGroup = TypeDesc::of(kSharedKvGroupRecord);
inline constexpr TypeDesc kSharedKvGroupList = TypeDesc::list_of(kSharedKvGroup);

// `name_or_path` may be left out of an object but not off an array.
enum SpeculatorVerifierKey { kNameOrPath, kArchitectures };
inline constexpr FieldDesc kSpeculatorVerifierFields[] = {
    {"name_or_path", &kString, Presence::Optional},
    {"architectures", &kAbiStringList, Presence::Defaulted},
};
// Because the name is optional and the architectures have a default, an empty object is a valid
// verifier.
inline constexpr RecordDesc kSpeculatorVerifierRecord{"SpeculatorVerifier", kSpeculatorVerifierFields, true};
inline constexpr TypeDesc kSpeculatorVerifier = TypeDesc::of(kSpeculatorVerifierRecord);

// A function and not a constant, because the field table holds a pointer to it. It supplies 4 when
// `num_speculative_tokens` is missing; a number in the document takes precedence.
inline Value default_speculative_tokens() { return Value::uint(4); }

// `proposal_type` is held as written; `classify_proposal_type` gives its kind.
enum SpeculatorConfigKey { kProposalType, kNumSpeculativeTokens, kVerifier, kSpeculatorModel, kSpeculatorIo,
                           // Positions belong to one table only. The key "logits_output" is at 8
                           // here but at 7 in the decoder interface, so kSpeculatorLogitsOutput
                           // and kLogitsOutput cannot stand in for each other.
                           kBackboneHiddenSize, kSpeculatorVocabSize, kProjectedStateOutput, kSpeculatorLogitsOutput,
                           kSpeculatorInputEmbedding, kSharedKv, kTargetHiddenOutput, kTargetHiddenLayoutKey,
                           kTargetHiddenSize, kSpeculatorHcMult, kMtpHiddenOutputKey, kMtpStateOutputKey,
                           kSpeculatorKvModeKey, kSpeculatorEmbedding, kSpeculatorLmHead };
// Only `proposal_type` is required: {"proposal_type": "mtp"} reads with 4 speculative tokens, an
// empty `shared_kv` list and the rest absent. The type is a plain string, so an unfamiliar one is
// still read and can be quoted in a message. `io` nests a whole decoder interface, which is why
// that has to be declared above.
inline constexpr FieldDesc kSpeculatorConfigFields[] = {
    {"proposal_type", &kString},
    {"num_speculative_tokens", &kUsize, Presence::Defaulted, &default_speculative_tokens},
    {"verifier", &kSpeculatorVerifier, kAbsentOk},
    {"model", &kString, kAbsentOk},
    {"io", &kDecoderAbi, kAbsentOk},
    {"backbone_hidden_size", &kUsize, kAbsentOk},
    {"vocab_size", &kUsize, kAbsentOk},
    {"projected_state_output", &kString, kAbsentOk},
    {"logits_output", &kString, kAbsentOk},
    {"input_embedding", &kString, kAbsentOk},
    {"shared_kv", &kSharedKvGroupList, Presence::Defaulted},
    {"target_hidden_output", &kString, kAbsentOk},
    {"target_hidden_layout", &kTargetHiddenLayout, kAbsentOk},
    {"target_hidden_size", &kUsize, kAbsentOk},
    {"hc_mult", &kUsize, kAbsentOk},
    {"mtp_hidden_output", &kString, kAbsentOk},
    {"mtp_state_output", &kString, kAbsentOk},
    {"kv_mode", &kSpeculatorKvMode, kAbsentOk},
    {"embedding", &kMtpTargetInitializer, kAbsentOk},
    {"lm_head", &kMtpTargetInitializer, kAbsentOk},
};
inline constexpr RecordDesc kSpeculatorConfigRecord{"SpeculatorConfig", kSpeculatorConfigFields, true};
inline constexpr TypeDesc kSpeculatorConfig = TypeDesc::of(kSpeculatorConfigRecord);

// The field may be missing, so a model configuration without a speculator reads successfully and
// shows the field as absent. A speculator that is present is read by the full rules of its record.
inline constexpr FieldDesc kHuggingFaceModelConfigFields[] = {{"speculator_config", &kSpeculatorConfig, kAbsentOk}};
inline constexpr RecordDesc kHuggingFaceModelConfigRecord{"HuggingFaceModelConfig", kHuggingFaceModelConfigFields, true};
inline constexpr TypeDesc kHuggingFaceModelConfig = TypeDesc::of(kHuggingFaceModelConfigRecord);

// Unknown is an ordinary result and not a failure, so code that switches over the kinds has to
// handle it. A new kind needs its spellings in `classify_proposal_type` and its name in
// `fmt_proposal_type`.
enum class SpeculatorProposalKind : std::uint8_t { Eagle3, PEagle, Mtp, DFlash, SharedKv, Unknown };

// The kind of a `proposal_type` text (ASCII letters compared without case).
SpeculatorProposalKind classify_proposal_type(std::string_view text);

// The printed form of a proposal type: the kind's name, or for an unknown
// kind `Unknown("text")` with the text quoted and escaped.
std::string fmt_proposal_type(std::string_view text);

}  // namespace corvane::metadata::schema
