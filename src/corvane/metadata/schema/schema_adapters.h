// The adapters section of the inference-metadata document (the root key
// `adapters`): the adapter service contract, the adapter artifacts and the
// LoRA target manifest.
#pragma once

#include "corvane/metadata/document/descriptor.h"

namespace corvane::metadata::schema {

using namespace types;

// ---- target manifest and bindings ----

enum TargetBindingKey { kBindingTarget, kBindingWeightKey, kBindingRank, kBindingAlpha };
// Rows must stay in the order of TargetBindingKey, since a key is used as the field's position:
// kBindingRank is 2 and "rank" is the third row. Inserting a row without its key shifts every
// later lookup.
inline constexpr FieldDesc kTargetBindingFields[] = {
    {"target", &kString},
    {"weight_key", &kString},
    {"rank", &kUsize, Presence::OptionalDefaulted},
    {"alpha", &kF64, Presence::OptionalDefaulted},
};
// Descriptors build on one another: the field table goes into the record, the record into the
// type, the type into the list. Each must therefore be declared before the next one uses it.
inline constexpr RecordDesc kTargetBindingRecord{"AdapterTargetBinding", kTargetBindingFields};
inline constexpr TypeDesc kTargetBinding = TypeDesc::of(kTargetBindingRecord);
inline constexpr TypeDesc kTargetBindingList = TypeDesc::list_of(kTargetBinding);

// These keys are unscoped and convert silently to a position, so a key from another record
// compiles but reads the wrong field: kSliceRank is 3, while kBindingRank is 2.
enum TargetSliceKey { kSliceRole, kSliceOffset, kSliceWidth, kSliceRank, kSliceAlpha };
inline constexpr FieldDesc kTargetSliceFields[] = {
    {"role", &kString},
    {"offset", &kUsize},
    {"width", &kUsize},
    {"rank", &kUsize, Presence::OptionalDefaulted},
    {"alpha", &kF64, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kTargetSliceRecord{"LoraTargetSlice", kTargetSliceFields};
inline constexpr TypeDesc kTargetSlice = TypeDesc::of(kTargetSliceRecord);

enum GraphInputBindingKey { kGraphInputA, kGraphInputB, kGraphInputScale };
// `scale` is a string like `a` and `b`, not a number as `alpha` is in the other records, and is
// the optional one of the three.
inline constexpr FieldDesc kGraphInputBindingFields[] = {
    {"a", &kString}, {"b", &kString}, {"scale", &kString, Presence::OptionalDefaulted}};
inline constexpr RecordDesc kGraphInputBindingRecord{"LoraGraphInputBinding", kGraphInputBindingFields};
inline constexpr TypeDesc kGraphInputBinding = TypeDesc::of(kGraphInputBindingRecord);

enum TargetDescriptorKey { kTargetId, kTargetComponent, kTargetInitializer, kTargetLayerIndex, kTargetNodeName,
                           kTargetOutputName, kTargetActivationDtype, kTargetInputFeatures, kTargetOutputFeatures,
                           kTargetRank, kTargetAlpha, kTargetOutputSlice, kTargetGraphInputs };
// Thirteen rows matching TargetDescriptorKey, from `id` at 0 to `graph_inputs` at 12. The last two
// are optional nested records, so test them for absence before reading their inner fields. Rank
// and alpha can appear both here and inside `output_slice`; the schema does not say which wins.
inline constexpr FieldDesc kTargetDescriptorFields[] = {
    {"id", &kString},
    {"component", &kString},
    {"initializer", &kString},
    {"layer_index", &kUsize, Presence::OptionalDefaulted},
    {"node_name", &kString},
    {"output_name", &kString},
    {"activation_dtype", &kString},
    {"input_features", &kUsize},
    {"output_features", &kUsize},
    {"rank", &kUsize, Presence::OptionalDefaulted},
    {"alpha", &kF64, Presence::OptionalDefaulted},
    {"output_slice", &kTargetSlice, Presence::OptionalDefaulted},
    {"graph_inputs", &kGraphInputBinding, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kTargetDescriptorRecord{"LoraTargetDescriptor", kTargetDescriptorFields};
inline constexpr TypeDesc kTargetDescriptor = TypeDesc::of(kTargetDescriptorRecord);
inline constexpr TypeDesc kTargetDescriptorList = TypeDesc::list_of(kTargetDescriptor);

// With a single field there is no key enum; `targets` is read at position 0. The record makes the
// manifest an object around the list, not a bare list.
inline constexpr FieldDesc kTargetManifestFields[] = {{"targets", &kTargetDescriptorList}};
inline constexpr RecordDesc kTargetManifestRecord{"LoraTargetManifest", kTargetManifestFields};
inline constexpr TypeDesc kTargetManifest = TypeDesc::of(kTargetManifestRecord);

// ---- artifacts ----

inline constexpr VariantDesc kWeightFormatVariants[] = {
    {"json", "Json"}, {"ort_genai", "OrtGenai"}, {"hf_peft", "HfPeft"}, {"safetensors", "Safetensors"}};
// A parsed enum value carries the variant's position, so json is 0 and safetensors is 3. Code that
// casts this position to its own enum depends on the order.
inline constexpr EnumDesc kWeightFormatEnum{"AdapterWeightFormat", EnumKind::Unit, kWeightFormatVariants};
inline constexpr TypeDesc kWeightFormat = TypeDesc::of(kWeightFormatEnum);

// `scale_encoding` names no default function below, so unlike the weight formats, the order here
// does not choose a default.
inline constexpr VariantDesc kScaleEncodingVariants[] = {{"alpha_over_rank", "AlphaOverRank"}, {"baked", "Baked"}};
inline constexpr EnumDesc kScaleEncodingEnum{"AdapterScaleEncoding", EnumKind::Unit, kScaleEncodingVariants};
inline constexpr TypeDesc kScaleEncoding = TypeDesc::of(kScaleEncodingEnum);

// Shared default for `format`, `discovery_fallback` and `eviction`, giving json, disabled and lru.
// Putting a new variant first in one of those lists would silently change what an omitted field
// means.
inline Value ad_first_variant() { return Value::unit_variant(0); }

// The last key ends in Key because kWeightFormat is already the type descriptor, and unscoped
// enumerators share the namespace with it. Several service keys further down are named this way
// for the same reason.
enum WeightArtifactKey { kWeightLocation, kWeightLoaderCapability, kWeightConfigLocation, kWeightScaleEncoding,
                         kWeightFormatKey };
inline constexpr FieldDesc kWeightArtifactFields[] = {
    {"location", &kString},
    {"loader_capability", &kString},
    {"config_location", &kString, Presence::OptionalDefaulted},
    {"scale_encoding", &kScaleEncoding},
    {"format", &kWeightFormat, Presence::Defaulted, &ad_first_variant},
};
inline constexpr RecordDesc kWeightArtifactRecord{"AdapterWeightArtifact", kWeightArtifactFields};
inline constexpr TypeDesc kWeightArtifact = TypeDesc::of(kWeightArtifactRecord);
inline constexpr TypeDesc kWeightArtifactList = TypeDesc::list_of(kWeightArtifact);

enum ProvenanceKey { kProducer, kProvenanceSource, kProvenanceRevision };
inline constexpr FieldDesc kProvenanceFields[] = {
    {"producer", &kString},
    {"source", &kString, Presence::OptionalDefaulted},
    {"revision", &kString, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kProvenanceRecord{"AdapterProvenance", kProvenanceFields};
inline constexpr TypeDesc kProvenance = TypeDesc::of(kProvenanceRecord);

enum AdapterArtifactKey { kArtifactIndex, kArtifactIdentity, kArtifactVersion, kArtifactRank, kArtifactAlpha,
                          kArtifactDtype, kArtifactWeights, kArtifactBindings, kArtifactProvenance };
// Rank and alpha have no optional marker here, unlike in the bindings and targets, where they are
// OptionalDefaulted. `weights` and `bindings` are Defaulted but `provenance` is OptionalDefaulted,
// so code reading it must allow for an absent record.
inline constexpr FieldDesc kAdapterArtifactFields[] = {
    {"index", &kUsize},
    {"identity", &kString},
    {"version", &kString},
    {"rank", &kUsize},
    {"alpha", &kF64},
    {"dtype", &kString},
    {"weights", &kWeightArtifactList, Presence::Defaulted},
    {"bindings", &kTargetBindingList, Presence::Defaulted},
    {"provenance", &kProvenance, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kAdapterArtifactRecord{"AdapterArtifact", kAdapterArtifactFields};
inline constexpr TypeDesc kAdapterArtifact = TypeDesc::of(kAdapterArtifactRecord);
// Artifacts are keyed by the names used in the document. Nothing in the schema ties that name to
// the artifact's own `identity` or `index`, so agreement between them has to be checked elsewhere
// if it matters.
inline constexpr TypeDesc kAdapterArtifactMap = TypeDesc::map_of(kAdapterArtifact);

// ---- service contract ----

inline constexpr VariantDesc kDiscoveryFallbackVariants[] = {{"disabled", "Disabled"}, {"tooling_only", "ToolingOnly"}};
inline constexpr EnumDesc kDiscoveryFallbackEnum{"AdapterDiscoveryFallback", EnumKind::Unit, kDiscoveryFallbackVariants};
inline constexpr TypeDesc kDiscoveryFallback = TypeDesc::of(kDiscoveryFallbackEnum);

enum SelectionKey { kSelectionSegments, kSelectionAdapterCounts, kSelectionScales, kSelectionActive,
                    kSelectionMaxAdapters };
// The first four fields are strings, and `max_adapters` is the one number. `active` alone is
// optional, so look for absence before using its text.
inline constexpr FieldDesc kSelectionFields[] = {
    {"segments", &kString},
    {"adapter_counts", &kString},
    {"scales", &kString},
    {"active", &kString, Presence::OptionalDefaulted},
    {"max_adapters", &kUsize},
};
inline constexpr RecordDesc kSelectionRecord{"AdapterSelectionContract", kSelectionFields};
inline constexpr TypeDesc kSelection = TypeDesc::of(kSelectionRecord);

// With one variant, "lru" is both the sole spelling listed and the default at position 0. Add
// further policies after it to keep that default.
inline constexpr VariantDesc kEvictionPolicyVariants[] = {{"lru", "Lru"}};
inline constexpr EnumDesc kEvictionPolicyEnum{"AdapterEvictionPolicy", EnumKind::Unit, kEvictionPolicyVariants};
inline constexpr TypeDesc kEvictionPolicy = TypeDesc::of(kEvictionPolicyEnum);

// Used by the `max_entries` field and by the whole-record default below, so the value 16 is
// written once and the two cannot drift apart.
inline Value default_max_entries() { return Value::uint(16); }
// Builds the default for the record as a whole, while the field defaults cover single fields.
// Items follow AdapterCacheKey: position 0 is 16 and position 1 is variant 0, lru. A new cache
// field needs a larger count here and its own item, or the two kinds of default disagree.
inline Value default_adapter_cache() {
  Value v = Value::record(2);
  v.items[0] = default_max_entries();
  v.items[1] = Value::unit_variant(0);
  return v;
}
enum AdapterCacheKey { kCacheMaxEntries, kCacheEviction };
inline constexpr FieldDesc kAdapterCacheFields[] = {
    {"max_entries", &kUsize, Presence::Defaulted, &default_max_entries},
    {"eviction", &kEvictionPolicy, Presence::Defaulted, &ad_first_variant},
};
// Just the function's address is stored, so the descriptor can be constexpr although the Value
// itself is built at run time.
inline constexpr RecordDesc kAdapterCacheRecord =
    RecordDesc("AdapterCacheContract", kAdapterCacheFields).with_record_default(&default_adapter_cache);
inline constexpr TypeDesc kAdapterCache = TypeDesc::of(kAdapterCacheRecord);

inline Value ad_true() { return Value::boolean(true); }
// The loop sets all three flags at once, matching the ad_true default on each field below. A flag
// that should start as false needs its own assignment here as well as a different field default.
inline Value default_adapter_planning() {
  Value v = Value::record(3);
  for (Value& s : v.items) s = Value::boolean(true);
  return v;
}
enum AdapterPlanningKey { kBucketByAdapterSet, kStableBuffers, kInvalidateCaptureOnEviction };
inline constexpr FieldDesc kAdapterPlanningFields[] = {
    {"bucket_by_adapter_set", &kBool, Presence::Defaulted, &ad_true},
    {"stable_buffers", &kBool, Presence::Defaulted, &ad_true},
    {"invalidate_capture_on_eviction", &kBool, Presence::Defaulted, &ad_true},
};
inline constexpr RecordDesc kAdapterPlanningRecord =
    RecordDesc("AdapterPlanningContract", kAdapterPlanningFields).with_record_default(&default_adapter_planning);
inline constexpr TypeDesc kAdapterPlanning = TypeDesc::of(kAdapterPlanningRecord);

enum AdapterServiceKey { kTargetManifestKey, kDiscoveryFallbackKey, kSelectionKey, kApplicationCapability,
                         kPortableFallback, kAdapterArtifacts, kAdapterCacheKey, kAdapterPlanningKey };
// `cache` and `planning` name no default function here because their records carry one through
// with_record_default. `portable_fallback` names none either and, unlike the planning flags, is
// not given ad_true.
inline constexpr FieldDesc kAdapterServiceFields[] = {
    {"target_manifest", &kTargetManifest},
    {"discovery_fallback", &kDiscoveryFallback, Presence::Defaulted, &ad_first_variant},
    {"selection", &kSelection},
    {"application_capability", &kString},
    {"portable_fallback", &kBool, Presence::Defaulted},
    {"artifacts", &kAdapterArtifactMap, Presence::Defaulted},
    {"cache", &kAdapterCache, Presence::Defaulted},
    {"planning", &kAdapterPlanning, Presence::Defaulted},
};
inline constexpr RecordDesc kAdapterServiceRecord{"AdapterServiceContract", kAdapterServiceFields};
// Outermost type of the section: the manifest, selection, artifacts, cache and planning
// descriptors above are all reached from it through the field table.
inline constexpr TypeDesc kAdapterService = TypeDesc::of(kAdapterServiceRecord);

}  // namespace corvane::metadata::schema
