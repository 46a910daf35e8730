// The model, quantization, hardware-requirements, package and generation
// sections of the inference-metadata document. Each record's key table is in
// declaration order (the order of the positional form and of "expected one
// of" lists); the `*Key` enumerations name the slots of the read value.
#pragma once

#include "corvane/metadata/document/descriptor.h"

namespace corvane::metadata::schema {

using namespace types;

// Builds constant descriptor tables that tell a reader which keys each record has, what type each
// value takes and whether it may be left out. Every section is built bottom up: a field table
// points at type descriptors declared earlier, a RecordDesc names the table, and TypeDesc::of,
// list_of or map_of wraps the result for the next level. The chains end in kModel, kQuantization,
// kHardware, kPackage and kGeneration. Each enumerator's number is an index into its field table,
// so enumeration and table must be edited together; nothing here makes the compiler compare them.
inline constexpr TypeDesc kI32List = TypeDesc::list_of(types::kI32);
inline constexpr TypeDesc kU32List = TypeDesc::list_of(types::kU32);
inline constexpr TypeDesc kStringList = TypeDesc::list_of(types::kString);

// ---- model ----

inline constexpr VariantDesc kScalarBroadcastVariants[] = {{"unit_batch", "UnitBatch"}};
// The variant table has a single entry, so the only index it offers is 0.
inline constexpr EnumDesc kScalarBroadcastEnum{"SequenceLengthScalarBroadcast", EnumKind::Unit,
                                               kScalarBroadcastVariants};
inline constexpr TypeDesc kScalarBroadcast = TypeDesc::of(kScalarBroadcastEnum);

// The Key suffix keeps the enumerator apart from the descriptor kScalarBroadcast. These
// enumerations are unscoped, so their names share the namespace with the constants and a duplicate
// wouldn't compile.
enum KeySequenceLengthsKey { kScalarBroadcastKey };
inline constexpr FieldDesc kKeySequenceLengthsFields[] = {
    {"scalar_broadcast", &kScalarBroadcast, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kKeySequenceLengthsRecord{"KeySequenceLengthsSpec", kKeySequenceLengthsFields, true};
inline constexpr TypeDesc kKeySequenceLengths = TypeDesc::of(kKeySequenceLengthsRecord);

// Counting from 0, kNumKvHeads is 1 and matches "num_kv_heads", and kFallbackBehavior is 7 and
// matches the last row. A key inserted in the middle of only one of the two lists shifts each
// later lookup by one.
enum AttentionKey { kAttentionType, kNumKvHeads, kNumAttentionHeads, kHeadDim, kSlidingWindow, kSinkTokens,
                    kKeySequenceLengthsKey, kFallbackBehavior };
// Only "type" is marked Required. It and fallback_behavior are plain strings with no variant
// table, so this table sets no list of accepted names; code that uses them has to handle a name it
// doesn't know.
inline constexpr FieldDesc kAttentionFields[] = {
    {"type", &kString, Presence::Required},
    {"num_kv_heads", &kU64, Presence::Optional},
    {"num_attention_heads", &kU64, Presence::Optional},
    {"head_dim", &kU64, Presence::Optional},
    {"sliding_window", &kU64, Presence::Optional},
    {"sink_tokens", &kU64, Presence::Optional},
    {"key_sequence_lengths", &kKeySequenceLengths, Presence::OptionalDefaulted},
    {"fallback_behavior", &kString, Presence::Optional},
};
inline constexpr RecordDesc kAttentionRecord{"AttentionConfig", kAttentionFields, true};
inline constexpr TypeDesc kAttention = TypeDesc::of(kAttentionRecord);

// No enumeration goes with this table; its one key is slot 0.
inline constexpr FieldDesc kChunkedPrefillFields[] = {{"chunk_size", &kU64, Presence::Optional}};
inline constexpr RecordDesc kChunkedPrefillRecord{"ChunkedPrefillConfig", kChunkedPrefillFields, true};
inline constexpr TypeDesc kChunkedPrefill = TypeDesc::of(kChunkedPrefillRecord);

enum RuntimeConfigurableKey { kPrefixCache, kChunkedPrefillKey };
// prefix_cache is an Optional bool, so a reader has three cases to handle: true, false and absent.
inline constexpr FieldDesc kRuntimeConfigurableFields[] = {
    {"prefix_cache", &kBool, Presence::Optional},
    {"chunked_prefill", &kChunkedPrefill, Presence::Optional},
};
// This record leaves the third RecordDesc argument at its default, as kShardingRecord does,
// although kModelRecord, which contains both, passes true. The argument is chosen record by
// record, so check it when copying a neighbouring declaration.
inline constexpr RecordDesc kRuntimeConfigurableRecord{"RuntimeConfigurable", kRuntimeConfigurableFields};
inline constexpr TypeDesc kRuntimeConfigurable = TypeDesc::of(kRuntimeConfigurableRecord);

enum MoERouterKey { kScoreFunction, kSelectionMethod, kNormalizeWeights, kScalingFactor, kGroupCount,
                    kGroupsPerToken, kGroupScore };
// The four Required keys come first and the three that may be missing come last. Keep it so: in
// the positional form a value is known only by its place, element 4 being group_count, and a new
// key put ahead of it would change the meaning of existing arrays.
inline constexpr FieldDesc kMoERouterFields[] = {
    {"score_function", &kString, Presence::Required},
    {"selection_method", &kString, Presence::Required},
    {"normalize_weights", &kBool, Presence::Required},
    {"scaling_factor", &kF32, Presence::Required},
    {"group_count", &kU64, Presence::OptionalDefaulted},
    {"groups_per_token", &kU64, Presence::OptionalDefaulted},
    {"group_score", &kString, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kMoERouterRecord{"MoERouterSpec", kMoERouterFields, true};
inline constexpr TypeDesc kMoERouter = TypeDesc::of(kMoERouterRecord);

// Five of these slots hold the same integer type, so two swapped names would still compile and
// read without a type error. kExpertIntermediateSize is 4 and kSharedExpertIntermediateSize is 5;
// exchanging them would silently exchange the two sizes.
enum MixtureOfExpertsKey { kRepresentation, kRoutedExpertCount, kSharedExpertCount, kExpertsPerToken,
                           kExpertIntermediateSize, kSharedExpertIntermediateSize, kActivation, kRouter };
// No row names a presence, so each takes the default of FieldDesc, whereas kMoERouterFields spells
// out its choice. A key that may be left out needs an explicit marker here.
inline constexpr FieldDesc kMixtureOfExpertsFields[] = {
    {"representation", &kString},
    {"routed_expert_count", &kU64},
    {"shared_expert_count", &kU64},
    {"experts_per_token", &kU64},
    {"expert_intermediate_size", &kU64},
    {"shared_expert_intermediate_size", &kU64},
    {"activation", &kString},
    {"router", &kMoERouter},
};
inline constexpr RecordDesc kMixtureOfExpertsRecord{"MixtureOfExpertsSpec", kMixtureOfExpertsFields, true};
inline constexpr TypeDesc kMixtureOfExperts = TypeDesc::of(kMixtureOfExpertsRecord);

// kTensorReplicated and kExpertReplicated both stand for a key spelled "replicated"; the prefixes
// keep the two enumerators distinct in one namespace. Both happen to be 2, but each belongs to its
// own table.
enum TensorShardKey { kShardAxis, kMaxShards, kTensorReplicated };
inline constexpr FieldDesc kTensorShardFields[] = {
    {"shard_axis", &kU64},
    {"max_shards", &kU64},
    {"replicated", &kStringSet, Presence::Defaulted},
};
inline constexpr RecordDesc kTensorShardRecord{"TensorShardFacts", kTensorShardFields};
inline constexpr TypeDesc kTensorShard = TypeDesc::of(kTensorShardRecord);
// The map fixes the type of the values only. Its keys are whatever names the document uses, so a
// mistyped name isn't caught by this descriptor.
inline constexpr TypeDesc kTensorShardMap = TypeDesc::map_of(kTensorShard);

enum PipelineStageKey { kStageComponents, kStageOutputs, kStageStateGroups };
// outputs is a list while components and state_groups are sets. Don't switch outputs to the set
// type for uniformity: a list keeps the document's order.
inline constexpr FieldDesc kPipelineStageFields[] = {
    {"components", &kStringSet},
    {"outputs", &kStringList, Presence::Defaulted},
    {"state_groups", &kStringSet, Presence::Defaulted},
};
inline constexpr RecordDesc kPipelineStageRecord{"PipelineStageFacts", kPipelineStageFields};
inline constexpr TypeDesc kPipelineStage = TypeDesc::of(kPipelineStageRecord);
// Stages form a list and have no name of their own, so a stage is identified by its position.
inline constexpr TypeDesc kPipelineStageList = TypeDesc::list_of(kPipelineStage);

enum ExpertShardKey { kExpertCount, kContiguousGroupsOnly, kExpertReplicated };
inline constexpr FieldDesc kExpertShardFields[] = {
    {"expert_count", &kU64},
    {"contiguous_groups_only", &kBool, Presence::Defaulted},
    {"replicated", &kStringSet, Presence::Defaulted},
};
inline constexpr RecordDesc kExpertShardRecord{"ExpertShardFacts", kExpertShardFields};
inline constexpr TypeDesc kExpertShard = TypeDesc::of(kExpertShardRecord);

enum ShardingKey { kTensorParallel, kPipelineParallel, kExpertParallel };
// The three ways of splitting have different shapes: a map of records by name, an ordered list of
// stages, and one single record. The two containers are marked Defaulted and the single record
// OptionalDefaulted, so test expert_parallel for absence before reading its slots.
inline constexpr FieldDesc kShardingFields[] = {
    {"tensor_parallel", &kTensorShardMap, Presence::Defaulted},
    {"pipeline_parallel", &kPipelineStageList, Presence::Defaulted},
    {"expert_parallel", &kExpertShard, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kShardingRecord{"ShardingContract", kShardingFields};
inline constexpr TypeDesc kSharding = TypeDesc::of(kShardingRecord);

// "vocab_size" also occurs in the tokenizer record, in another slot: kModelVocabSize is 2 and
// kTokenizerVocabSize is 1. Using the tokenizer's enumerator on a model value would compile and
// return max_sequence_length, which is an integer of the same type.
enum ModelKey { kAttentionKey, kMaxSequenceLength, kModelVocabSize, kRuntimeConfigurableKey,
                kMixtureOfExpertsKey, kShardingKey };
// No row is Required, so each capability has to be checked for presence before use, at this level
// and again inside the nested records.
inline constexpr FieldDesc kModelFields[] = {
    {"attention", &kAttention, Presence::Optional},
    {"max_sequence_length", &kU64, Presence::Optional},
    {"vocab_size", &kU64, Presence::Optional},
    {"runtime_configurable", &kRuntimeConfigurable, Presence::Optional},
    {"mixture_of_experts", &kMixtureOfExperts, Presence::OptionalDefaulted},
    {"sharding", &kSharding, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kModelRecord{"ModelCapabilities", kModelFields, true};
inline constexpr TypeDesc kModel = TypeDesc::of(kModelRecord);

// ---- quantization ----

enum QuantizationOverrideKey { kOverrideLayers, kOverrideComponent, kOverridePrecision };
// layers takes signed numbers, the only use of kI32List here, so the element type lets negative
// entries through and users must expect them. precision is the one Required key yet stands last,
// so an entry in positional form must also fill the places of layers and component.
inline constexpr FieldDesc kQuantizationOverrideFields[] = {
    {"layers", &kI32List, Presence::Optional},
    {"component", &kString, Presence::Optional},
    {"precision", &kString, Presence::Required},
};
inline constexpr RecordDesc kQuantizationOverrideRecord{"QuantizationOverride", kQuantizationOverrideFields, true};
inline constexpr TypeDesc kQuantizationOverride = TypeDesc::of(kQuantizationOverrideRecord);
inline constexpr TypeDesc kQuantizationOverrideList = TypeDesc::list_of(kQuantizationOverride);

enum QuantizationKey { kQuantizationDefault, kQuantizationOverrides };
// overrides is marked Optional, unlike the Defaulted overrides of the generation section. A reader
// has to allow for an absent value as well as an empty list.
inline constexpr FieldDesc kQuantizationFields[] = {
    {"default", &kString, Presence::Optional},
    {"overrides", &kQuantizationOverrideList, Presence::Optional},
};
inline constexpr RecordDesc kQuantizationRecord{"QuantizationIntent", kQuantizationFields, true};
inline constexpr TypeDesc kQuantization = TypeDesc::of(kQuantizationRecord);

// ---- hardware requirements ----

enum HardwareKey { kMinMemoryGb, kRequiredDtypes, kBeneficialDtypes, kKvCacheMemoryPer1k, kSupportsTensorParallel,
                   kMinTpDegree };
// The two memory figures use different units: min_memory_gb is in gigabytes, while the cache
// figure is in megabytes per thousand tokens. The enumerator kKvCacheMemoryPer1k doesn't show the
// megabytes, so convert before adding or comparing the two.
inline constexpr FieldDesc kHardwareFields[] = {
    {"min_memory_gb", &kF32, Presence::Optional},
    {"required_dtypes", &kStringList, Presence::Optional},
    {"beneficial_dtypes", &kStringList, Presence::Optional},
    {"kv_cache_memory_per_1k_tokens_mb", &kF32, Presence::Optional},
    {"supports_tensor_parallel", &kBool, Presence::Optional},
    {"min_tp_degree", &kU64, Presence::Optional},
};
inline constexpr RecordDesc kHardwareRecord{"HardwareRequirements", kHardwareFields, true};
inline constexpr TypeDesc kHardware = TypeDesc::of(kHardwareRecord);

// ---- package ----

inline constexpr FieldDesc kTokenizerArtifactFields[] = {{"location", &kString}};
// The record has one key and no enumeration, so its location is read from slot 0.
inline constexpr RecordDesc kTokenizerArtifactRecord{"TokenizerArtifact", kTokenizerArtifactFields};
inline constexpr TypeDesc kTokenizerArtifact = TypeDesc::of(kTokenizerArtifactRecord);
inline constexpr TypeDesc kTokenizerArtifactList = TypeDesc::list_of(kTokenizerArtifact);

enum TokenFactsKey { kPadTokenId, kBosTokenId, kEosTokenId, kSepTokenId, kDecoderStartTokenId, kImageTokenId,
                     kVideoTokenId, kAudioTokenId, kVisionStartTokenId };
// eos_token_id is the only list; the other ids are single numbers, so code that loops over the
// slots must treat slot 2 separately. 0 lies within the range of kU32, so decide whether an id was
// given by testing for absence, not by comparing with 0.
inline constexpr FieldDesc kTokenFactsFields[] = {
    {"pad_token_id", &kU32, Presence::OptionalDefaulted},
    {"bos_token_id", &kU32, Presence::OptionalDefaulted},
    {"eos_token_id", &kU32List, Presence::Defaulted},
    {"sep_token_id", &kU32, Presence::OptionalDefaulted},
    {"decoder_start_token_id", &kU32, Presence::OptionalDefaulted},
    {"image_token_id", &kU32, Presence::OptionalDefaulted},
    {"video_token_id", &kU32, Presence::OptionalDefaulted},
    {"audio_token_id", &kU32, Presence::OptionalDefaulted},
    {"vision_start_token_id", &kU32, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kTokenFactsRecord{"TokenFacts", kTokenFactsFields};
inline constexpr TypeDesc kTokenFacts = TypeDesc::of(kTokenFactsRecord);

enum TokenizerKey { kAlgorithm, kTokenizerVocabSize, kByteLevel, kArtifacts, kSpecialTokens };
// byte_level and artifacts are marked Defaulted, and the other three rows OptionalDefaulted. Only
// those three need a test for absence.
inline constexpr FieldDesc kTokenizerFields[] = {
    {"algorithm", &kString, Presence::OptionalDefaulted},
    {"vocab_size", &kU64, Presence::OptionalDefaulted},
    {"byte_level", &kBool, Presence::Defaulted},
    {"artifacts", &kTokenizerArtifactList, Presence::Defaulted},
    {"special_tokens", &kTokenFacts, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kTokenizerRecord{"TokenizerFacts", kTokenizerFields};
inline constexpr TypeDesc kTokenizer = TypeDesc::of(kTokenizerRecord);

enum ConstraintLanguageKey { kDialect, kDialectVersion, kDialectComponent };
// All three values are plain strings, so a wrong order in the enumeration or in a positional array
// gives no type error: a version would simply be taken for a dialect.
inline constexpr FieldDesc kConstraintLanguageFields[] = {
    {"dialect", &kString}, {"version", &kString}, {"component", &kString}};
inline constexpr RecordDesc kConstraintLanguageRecord{"ConstraintLanguageFacts", kConstraintLanguageFields};
inline constexpr TypeDesc kConstraintLanguage = TypeDesc::of(kConstraintLanguageRecord);
inline constexpr TypeDesc kConstraintLanguageList = TypeDesc::list_of(kConstraintLanguage);

// Without an enumeration the slots are bare numbers: identity is 0 and version is 1. Swapping the
// entries would break users of those numbers without a compile error.
inline constexpr FieldDesc kToolProtocolFields[] = {{"identity", &kString}, {"version", &kString}};
inline constexpr RecordDesc kToolProtocolRecord{"ToolProtocolDeclaration", kToolProtocolFields};
inline constexpr TypeDesc kToolProtocol = TypeDesc::of(kToolProtocolRecord);

enum PackageKey { kTokenizerKey, kConstraintLanguages, kToolProtocolKey };
// Several constraint languages may be listed, but there is at most one tokenizer and one tool
// protocol.
inline constexpr FieldDesc kPackageFields[] = {
    {"tokenizer", &kTokenizer, Presence::OptionalDefaulted},
    {"constraint_languages", &kConstraintLanguageList, Presence::Defaulted},
    {"tool_protocol", &kToolProtocol, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kPackageRecord{"PackageFacts", kPackageFields};
inline constexpr TypeDesc kPackage = TypeDesc::of(kPackageRecord);

// ---- generation ----

enum GenerationDefaultsKey { kDoSample, kTemperature, kTopK, kTopP, kRepetitionPenalty, kNumBeams,
                             kNumReturnSequences, kMinLength, kMaxLength, kLengthPenalty, kNoRepeatNgramSize,
                             kDiversityPenalty, kEarlyStopping };
// Despite the record's name, the table holds no default numbers; each row only says that the key
// may be missing, and the code that uses it must supply the fallback. An explicit temperature of 0
// therefore differs from none given. The rows carry types without ranges, so a top_p above 1 isn't
// ruled out here.
inline constexpr FieldDesc kGenerationDefaultsFields[] = {
    {"do_sample", &kBool, Presence::OptionalDefaulted},
    {"temperature", &kF32, Presence::OptionalDefaulted},
    {"top_k", &kU64, Presence::OptionalDefaulted},
    {"top_p", &kF32, Presence::OptionalDefaulted},
    {"repetition_penalty", &kF32, Presence::OptionalDefaulted},
    {"num_beams", &kU64, Presence::OptionalDefaulted},
    {"num_return_sequences", &kU64, Presence::OptionalDefaulted},
    {"min_length", &kU64, Presence::OptionalDefaulted},
    {"max_length", &kU64, Presence::OptionalDefaulted},
    {"length_penalty", &kF32, Presence::OptionalDefaulted},
    {"no_repeat_ngram_size", &kU64, Presence::OptionalDefaulted},
    {"diversity_penalty", &kF32, Presence::OptionalDefaulted},
    {"early_stopping", &kBool, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kGenerationDefaultsRecord{"GenerationDefaults", kGenerationDefaultsFields, true};
inline constexpr TypeDesc kGenerationDefaults = TypeDesc::of(kGenerationDefaultsRecord);

enum OverrideConstraintKey { kMinimum, kMaximum };
// Bounds are 64-bit while generation settings such as temperature are kF32. 0.1 rounded to 32 bits
// and widened again is about 0.1000000015, which is above a maximum of 0.1, so compare both at the
// same precision. Either bound may be missing, and nothing in the table requires minimum to be at
// or below maximum.
inline constexpr FieldDesc kOverrideConstraintFields[] = {
    {"minimum", &kF64, Presence::OptionalDefaulted},
    {"maximum", &kF64, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kOverrideConstraintRecord{"GenerationOverrideConstraint", kOverrideConstraintFields};
inline constexpr TypeDesc kOverrideConstraint = TypeDesc::of(kOverrideConstraintRecord);

enum GenerationOverrideKey { kOverrideInput, kOverrideConstraintKey };
// input leaves its presence to the default of FieldDesc, while constraint is marked as one that
// may be missing; an override without it has no bounds to apply.
inline constexpr FieldDesc kGenerationOverrideFields[] = {
    {"input", &kString},
    {"constraint", &kOverrideConstraint, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kGenerationOverrideRecord{"GenerationOverride", kGenerationOverrideFields};
inline constexpr TypeDesc kGenerationOverride = TypeDesc::of(kGenerationOverrideRecord);
// The map key names the override and the record's input is a separate string; the descriptor
// doesn't require the two to match.
inline constexpr TypeDesc kGenerationOverrideMap = TypeDesc::map_of(kGenerationOverride);

enum GenerationKey { kDefaultsKey, kOverridesKey };
// defaults is a single record that may be absent, while overrides is a Defaulted map that can be
// walked without a test for absence.
inline constexpr FieldDesc kGenerationFields[] = {
    {"defaults", &kGenerationDefaults, Presence::OptionalDefaulted},
    {"overrides", &kGenerationOverrideMap, Presence::Defaulted},
};
inline constexpr RecordDesc kGenerationRecord{"GenerationContract", kGenerationFields};
inline constexpr TypeDesc kGeneration = TypeDesc::of(kGenerationRecord);

}  // namespace corvane::metadata::schema
