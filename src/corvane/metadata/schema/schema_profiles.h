// Task profiles of the inference-metadata document (the root key `profiles`).
#pragma once

#include "corvane/metadata/document/descriptor.h"

namespace corvane::metadata::schema {

using namespace types;

// The held value is the position in this list, so "required" is 0 and "ignorable" is 1. The
// default function below relies on that position, and reordering the entries would change what an
// omitted requirement means.
inline constexpr VariantDesc kProfileRequirementVariants[] = {{"required", "Required"}, {"ignorable", "Ignorable"}};
inline constexpr EnumDesc kProfileRequirementEnum{"ProfileRequirement", EnumKind::Unit, kProfileRequirementVariants};
inline constexpr TypeDesc kProfileRequirement = TypeDesc::of(kProfileRequirementEnum);

inline constexpr VariantDesc kPoolingKindVariants[] = {
    {"mean", "Mean"}, {"max", "Max"}, {"cls", "Cls"}, {"last_token", "LastToken"}};
inline constexpr EnumDesc kPoolingKindEnum{"PoolingKind", EnumKind::Unit, kPoolingKindVariants};
inline constexpr TypeDesc kPoolingKind = TypeDesc::of(kPoolingKindEnum);

enum PoolingKey { kPoolingKindKey, kPoolingAxis, kPoolingNormalize };
// Entries must stay in the order of PoolingKey, because a read record is indexed with those
// constants. The same order is what a JSON array form fills, so inserting an entry in the middle
// also changes how positional documents read.
inline constexpr FieldDesc kPoolingFields[] = {
    {"kind", &kPoolingKind},
    {"axis", &kU64},
    {"normalize", &kBool, Presence::Defaulted},
};
inline constexpr RecordDesc kPoolingRecord{"PoolingSpec", kPoolingFields};
inline constexpr TypeDesc kPooling = TypeDesc::of(kPoolingRecord);

inline constexpr TypeDesc kProfileStringList = TypeDesc::list_of(kString);

enum DecodingVocabularyKey { kVocabularySource, kVocabularySize, kWordDelimiter, kIgnoredTokens, kVocabularyTokens };
// An omitted size or delimiter stays absent and has to be tested for. The two token lists are
// Defaulted instead, so a reader of the record can walk them without an absence test.
inline constexpr FieldDesc kDecodingVocabularyFields[] = {
    {"source", &kString},
    {"size", &kU64, Presence::OptionalDefaulted},
    {"word_delimiter", &kString, Presence::OptionalDefaulted},
    {"ignored_tokens", &kProfileStringList, Presence::Defaulted},
    {"tokens", &kProfileStringList, Presence::Defaulted},
};
inline constexpr RecordDesc kDecodingVocabularyRecord{"DecodingVocabulary", kDecodingVocabularyFields};
inline constexpr TypeDesc kDecodingVocabulary = TypeDesc::of(kDecodingVocabularyRecord);

enum SequenceDecodingKey { kDecodingKind, kBlankId, kCollapseRepeats, kTimeAxis, kClassAxis, kDecodingLengths,
                           kDecodingVocabularyKey };
// The kind is free text, not an enum, so an unfamiliar kind passes the read and has to be judged
// by whoever uses the record. Both axes are required, while blank_id may be absent.
inline constexpr FieldDesc kSequenceDecodingFields[] = {
    {"kind", &kString},
    {"blank_id", &kU32, Presence::OptionalDefaulted},
    {"collapse_repeats", &kBool, Presence::Defaulted},
    {"time_axis", &kU64},
    {"class_axis", &kU64},
    {"lengths", &kString, Presence::OptionalDefaulted},
    {"vocabulary", &kDecodingVocabulary, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kSequenceDecodingRecord{"SequenceDecodingSpec", kSequenceDecodingFields};
inline constexpr TypeDesc kSequenceDecoding = TypeDesc::of(kSequenceDecodingRecord);

inline constexpr TypeDesc kRoleMap = TypeDesc::map_of(kString);

inline Value default_profile_requirement() { return Value::unit_variant(0); }

enum TaskProfileKey { kProfileKind, kProfileVersion, kProfileRequirementKey, kProfileOutputs, kProfilePooling,
                      kProfileDecoding, kGenerationAffecting };
// A requirement left out becomes variant 0, "required", through the default function. Pooling and
// decoding are independent and may both be absent.
inline constexpr FieldDesc kTaskProfileFields[] = {
    {"kind", &kString},
    {"version", &kString},
    {"requirement", &kProfileRequirement, Presence::Defaulted, &default_profile_requirement},
    {"outputs", &kRoleMap, Presence::Defaulted},
    {"pooling", &kPooling, Presence::OptionalDefaulted},
    {"decoding", &kSequenceDecoding, Presence::OptionalDefaulted},
    {"generation_affecting", &kBool, Presence::Defaulted},
};
inline constexpr RecordDesc kTaskProfileRecord{"TaskProfile", kTaskProfileFields};
inline constexpr TypeDesc kTaskProfile = TypeDesc::of(kTaskProfileRecord);
// Keys are free profile names. When a JSON document repeats one, the later entry replaces the
// earlier, unlike a repeated record field, which is refused.
inline constexpr TypeDesc kTaskProfileMap = TypeDesc::map_of(kTaskProfile);

}  // namespace corvane::metadata::schema
