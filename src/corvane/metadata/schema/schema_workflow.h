// The workflow section of the inference-metadata document
// (`pipeline.workflow`): the workflow record, its step tree, tensor contracts,
// inputs and outputs, components, effects, state cells, the serving contract
// and the state groups of the state service.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvane/metadata/document/descriptor.h"

namespace corvane::metadata::schema {

using namespace types;

// Defaults shared by the workflow records.
inline Value wf_first_variant() { return Value::unit_variant(0); }
// Default for a flag that holds unless the document denies it. `required` of a workflow input uses
// it, so an input that does not mention the key counts as required.
inline Value wf_true() { return Value::boolean(true); }
// A key whose absence must stay visible (it reads as absent; null is refused).
inline Value wf_undeclared() { return Value(); }

// Descriptors refer to one another by address, so element types need names and static storage
// before they can be used in a field table. `inline` gives one object for the whole program;
// without it every source file that includes this header would get its own copy at its own
// address.
inline constexpr TypeDesc kWfStringList = TypeDesc::list_of(kString);
inline constexpr TypeDesc kWfStringMap = TypeDesc::map_of(kString);

// ---- scalar and literal values ----

enum ScalarValueVariant { kScalarBool, kScalarInt, kScalarFloat, kScalarText };
// The order must match ScalarValueVariant, because a read value carries only the index of its
// alternative. Moving Text to the front, for example, would make kScalarBool select a text.
inline constexpr VariantDesc kScalarValueVariants[] = {
    VariantDesc::alternative("Bool", kBool), VariantDesc::alternative("Int", kI64),
    VariantDesc::alternative("Float", kF64), VariantDesc::alternative("Text", kString)};
// Untagged: the document holds the bare literal, such as true, 7 or \"x\", and its form decides
// the variant. No key says which one was meant, so a further alternative must be distinguishable
// by its form alone.
inline constexpr EnumDesc kScalarValueEnum{"ScalarValue", EnumKind::Untagged, kScalarValueVariants};
inline constexpr TypeDesc kScalarValue = TypeDesc::of(kScalarValueEnum);
inline constexpr TypeDesc kScalarValueList = TypeDesc::packed_list_of(kScalarValue);
inline constexpr TypeDesc kScalarValueMap = TypeDesc::map_of(kScalarValue);

enum LiteralValueVariant { kLiteralScalar, kLiteralList };
// A literal is one scalar or one flat list of scalars. The list's elements are scalar values and
// not literals, so nested lists such as [[1, 2]] match neither alternative.
inline constexpr VariantDesc kLiteralValueVariants[] = {VariantDesc::alternative("Scalar", kScalarValue),
                                                        VariantDesc::alternative("List", kScalarValueList)};
inline constexpr EnumDesc kLiteralValueEnum{"LiteralValue", EnumKind::Untagged, kLiteralValueVariants};
inline constexpr TypeDesc kLiteralValue = TypeDesc::of(kLiteralValueEnum);

// ---- tensor contracts ----

// A shape dimension is written as an integer or a text; "Any" is the
// unconstrained extent. The read value is a variant of this enumeration:
// Fixed holds the extent (i64 >= 0), Symbol the name, Any nothing.
enum ShapeDimensionVariant { kDimFixed, kDimSymbol, kDimAny };
// Runs on a dimension that was read as an integer or a text and either returns a refusal or leaves
// the final form in v; an empty result means accepted. Examples: -1 is refused, 0 and 16 stay
// Fixed, \"batch\" stays a Symbol, \"\" is refused and \"Any\" becomes kDimAny. The input must be
// Fixed or Symbol, because the text branches read items[0] and a kDimAny value has no payload.
inline std::string_view refine_shape_dimension(Value& v) {
  if (v.variant == kDimFixed) {
    // Zero passes, so an empty extent is a legal dimension and users of a shape cannot assume a
    // positive one.
    if (v.items[0].i < 0) return "tensor dimensions must be non-negative";
  } else if (v.items[0].s.empty()) {
    return "tensor symbols must not be empty";
  } else if (v.items[0].s == "Any") {
    // Replaces the whole value, payload included, so later code recognises the unconstrained
    // extent by its variant and need not compare text. The match is exact: \"any\" stays an
    // ordinary symbol.
    v = Value::unit_variant(kDimAny);
  }
  return {};
}
// The first two entries describe forms a document can hold. The third has no type to read;
// refine_shape_dimension produces it from the text \"Any\", and it is listed so that kDimAny has
// an entry at index 2.
inline constexpr VariantDesc kRepresentationVariants[] = {VariantDesc::alternative("Fixed", kI64),
                                                          VariantDesc::alternative("Symbol", kString),
                                                          VariantDesc("", "Any")};
// The refine hook belongs to the enumeration and not to one field, so the same checks apply
// wherever kShapeDimension is used, including each element of kShape.
inline constexpr EnumDesc kRepresentationEnum =
    EnumDesc("Representation", EnumKind::Untagged, kRepresentationVariants).with_refine(&refine_shape_dimension);
inline constexpr TypeDesc kShapeDimension = TypeDesc::of(kRepresentationEnum);
inline constexpr TypeDesc kShape = TypeDesc::list_of(kShapeDimension);

// The field that uses this enumeration, `extent` of an ownership level, is optional without a
// default, so neither variant may be assumed when the key is missing.
inline constexpr VariantDesc kLevelExtentVariants[] = {{"preserved", "Preserved"}, {"produced", "Produced"}};
inline constexpr EnumDesc kLevelExtentEnum{"LevelExtent", EnumKind::Unit, kLevelExtentVariants};
inline constexpr TypeDesc kLevelExtent = TypeDesc::of(kLevelExtentEnum);

enum OwnershipLevelKey { kLevelOffsets, kLevelOwner, kLevelExtentKey };
// `offsets` and `owner` are plain texts here: the descriptor checks their type, not whether they
// name an existing value.
inline constexpr FieldDesc kOwnershipLevelFields[] = {
    {"offsets", &kString}, {"owner", &kString}, {"extent", &kLevelExtent, Presence::OptionalDefaulted}};
inline constexpr RecordDesc kOwnershipLevelRecord{"OwnershipLevel", kOwnershipLevelFields};
inline constexpr TypeDesc kOwnershipLevel = TypeDesc::of(kOwnershipLevelRecord);
inline constexpr TypeDesc kOwnershipLevelList = TypeDesc::list_of(kOwnershipLevel);

// `axis` is slot 0 in the aligned, expanded and packed layouts alike, and what sets a layout apart
// comes after it: the factor or the levels in slot 1. Code that needs just the axis can read slot
// 0 for these three, so keep it first.
inline constexpr FieldDesc kAxisFields[] = {{"axis", &kUsize}};
inline constexpr RecordDesc kRequestAlignedRecord = RecordDesc("RequestAligned", kAxisFields).variant_of("BatchLayout");
inline constexpr FieldDesc kRequestExpandedFields[] = {{"axis", &kUsize}, {"factor", &kUsize}};
inline constexpr RecordDesc kRequestExpandedRecord =
    RecordDesc("RequestExpanded", kRequestExpandedFields).variant_of("BatchLayout");
inline constexpr FieldDesc kTokenPackedFields[] = {{"axis", &kUsize}, {"levels", &kOwnershipLevelList}};
inline constexpr RecordDesc kTokenPackedRecord = RecordDesc("TokenPacked", kTokenPackedFields).variant_of("BatchLayout");
// The two layouts at the ends, shared and runtime_sequence_state, have no payload. Check the
// variant before asking for an axis.
enum BatchLayoutVariant { kLayoutShared, kLayoutRequestAligned, kLayoutRequestExpanded, kLayoutTokenPacked,
                          kLayoutRuntimeSequenceState };
// `shared` has to stay first: batch_layout of a tensor contract takes variant 0 when the key is
// missing, so another entry in front would change the meaning of documents that leave it out.
inline constexpr VariantDesc kBatchLayoutVariants[] = {
    {"shared", "Shared", nullptr},
    {"request_aligned", "RequestAligned", &kRequestAlignedRecord},
    {"request_expanded", "RequestExpanded", &kRequestExpandedRecord},
    {"token_packed", "TokenPacked", &kTokenPackedRecord},
    {"runtime_sequence_state", "RuntimeSequenceState", nullptr},
};
inline constexpr EnumDesc kBatchLayoutEnum{"BatchLayout", EnumKind::InternallyTagged, kBatchLayoutVariants};
inline constexpr TypeDesc kBatchLayout = TypeDesc::of(kBatchLayoutEnum);

enum PaddedDimensionKey { kPaddedDimension, kValidLengths };
// Links a dimension to its valid lengths, both given as text. Whether the dimension occurs in the
// shape of the same contract cannot be expressed by this table.
inline constexpr FieldDesc kPaddedDimensionFields[] = {{"dimension", &kString}, {"valid_lengths", &kString}};
inline constexpr RecordDesc kPaddedDimensionRecord{"PaddedDimension", kPaddedDimensionFields};
// The suffix Type is needed because kPaddedDimension is already the key of slot 0, and unscoped
// enumerators share the namespace with the descriptors.
inline constexpr TypeDesc kPaddedDimensionType = TypeDesc::of(kPaddedDimensionRecord);
inline constexpr TypeDesc kPaddedDimensionList = TypeDesc::list_of(kPaddedDimensionType);

enum TensorContractKey { kContractDtype, kContractShape, kContractOptional, kContractBatchLayout, kContractPadding };
// The order must match TensorContractKey, since fields are fetched by slot number. `dtype` and
// `shape` must be written; a contract that names just those two is not optional, has a shared
// layout and has no padding. The last two keys can be left out of written text at their defaults
// without loss, because a missing key reads back as the same value.
inline constexpr FieldDesc kTensorContractFields[] = {
    {"dtype", &kString},
    {"shape", &kShape},
    {"optional", &kBool, Presence::Defaulted},
    FieldDesc{"batch_layout", &kBatchLayout, Presence::Defaulted, &wf_first_variant}.omitted_at_default(),
    FieldDesc{"padding", &kPaddedDimensionList, Presence::Defaulted}.omitted_at_default(),
};
inline constexpr RecordDesc kTensorContractRecord{"TensorContract", kTensorContractFields};
inline constexpr TypeDesc kTensorContract = TypeDesc::of(kTensorContractRecord);
inline constexpr TypeDesc kTensorContractMap = TypeDesc::map_of(kTensorContract);

// ---- inputs ----

inline constexpr VariantDesc kRuntimeInputRoleVariants[] = {
    {"prompt_text", "PromptText"},
    {"prompt_tokens", "PromptTokens"},
    {"negative_prompt_text", "NegativePromptText"},
    {"negative_prompt_tokens", "NegativePromptTokens"},
    {"media", "Media"},
    {"max_iterations", "MaxIterations"},
    {"max_output_tokens", "MaxOutputTokens"},
    {"eos_token_ids", "EosTokenIds"},
    {"eos_token_lengths", "EosTokenLengths"},
    {"seed", "Seed"},
    {"guidance_scale", "GuidanceScale"},
    {"width", "Width"},
    {"height", "Height"},
    {"denoising_strength", "DenoisingStrength"},
    {"sampling_temperature", "SamplingTemperature"},
    {"sampling_top_k", "SamplingTopK"},
    {"sampling_top_p", "SamplingTopP"},
    {"sampling_min_p", "SamplingMinP"},
    {"constraint", "Constraint"},
    {"session_id", "SessionId"},
    {"row_selection", "RowSelection"},
    {"adapter_segments", "AdapterSegments"},
    {"adapter_counts", "AdapterCounts"},
    {"adapter_scales", "AdapterScales"},
    {"adapter_active", "AdapterActive"},
};
inline constexpr EnumDesc kRuntimeInputRoleEnum{"RuntimeInputRole", EnumKind::Unit, kRuntimeInputRoleVariants};
inline constexpr TypeDesc kRuntimeInputRole = TypeDesc::of(kRuntimeInputRoleEnum);

// A runtime role is a pair: the role name together with a version text. Neither has a default, so
// a role without its version is refused.
inline constexpr FieldDesc kRuntimeRoleFields[] = {{"version", &kString}, {"role", &kRuntimeInputRole}};
inline constexpr RecordDesc kRuntimeRoleRecord = RecordDesc("Runtime", kRuntimeRoleFields).variant_of("SemanticInputRole");
enum SemanticInputRoleVariant { kRoleRuntime, kRoleOpaque };
// `opaque` has no payload, so the role name can be looked up only after the variant was found to
// be kRoleRuntime.
inline constexpr VariantDesc kSemanticInputRoleVariants[] = {{"runtime", "Runtime", &kRuntimeRoleRecord},
                                                             {"opaque", "Opaque", nullptr}};
inline constexpr EnumDesc kSemanticInputRoleEnum{"SemanticInputRole", EnumKind::InternallyTagged,
                                                 kSemanticInputRoleVariants};
inline constexpr TypeDesc kSemanticInputRole = TypeDesc::of(kSemanticInputRoleEnum);

inline constexpr FieldDesc kApplicationSourceFields[] = {{"name", &kString}};
inline constexpr RecordDesc kApplicationSourceRecord =
    RecordDesc("Application", kApplicationSourceFields).variant_of("WorkflowInputSource");
inline constexpr FieldDesc kArtifactSourceFields[] = {{"path", &kString}};
inline constexpr RecordDesc kArtifactSourceRecord =
    RecordDesc("Artifact", kArtifactSourceFields).variant_of("WorkflowInputSource");
enum InputSourceVariant { kSourceRequest, kSourceApplication, kSourceLiteral, kSourceArtifact };
// `request` and `literal` carry nothing further. The literal itself is not part of the source: the
// field of a workflow input that can hold one is `default`.
inline constexpr VariantDesc kInputSourceVariants[] = {
    {"request", "Request", nullptr},
    {"application", "Application", &kApplicationSourceRecord},
    {"literal", "Literal", nullptr},
    {"artifact", "Artifact", &kArtifactSourceRecord},
};
inline constexpr EnumDesc kInputSourceEnum{"WorkflowInputSource", EnumKind::InternallyTagged, kInputSourceVariants};
inline constexpr TypeDesc kInputSource = TypeDesc::of(kInputSourceEnum);

// The Key suffix on the source slot keeps it apart from the descriptor kInputSource in the same
// namespace; an enumerator of the same name would not compile.
enum WorkflowInputKey { kInputContract, kInputRole, kInputSourceKey, kInputRequired, kInputDefault, kInputPresentAs,
                        kInputExternallySuppliable };
// The smallest input gives contract, role and source, and then counts as required. `required` and
// `default` are independent in this table, so an input may state both. `default` and `present_as`
// have no fallback value and must be tested for absence.
inline constexpr FieldDesc kWorkflowInputFields[] = {
    {"contract", &kTensorContract},
    {"role", &kSemanticInputRole},
    {"source", &kInputSource},
    {"required", &kBool, Presence::Defaulted, &wf_true},
    {"default", &kLiteralValue, Presence::OptionalDefaulted},
    {"present_as", &kString, Presence::OptionalDefaulted},
    FieldDesc{"externally_suppliable", &kBool, Presence::Defaulted}.omitted_at_default(),
};
inline constexpr RecordDesc kWorkflowInputRecord{"WorkflowInput", kWorkflowInputFields};
inline constexpr TypeDesc kWorkflowInput = TypeDesc::of(kWorkflowInputRecord);
inline constexpr TypeDesc kWorkflowInputMap = TypeDesc::map_of(kWorkflowInput);

// ---- outputs ----

inline constexpr VariantDesc kOutputRoleVariants[] = {{"tokens", "Tokens"}, {"text", "Text"},   {"image", "Image"},
                                                      {"video", "Video"},   {"audio", "Audio"}, {"tensor", "Tensor"},
                                                      {"event", "Event"}};
inline constexpr EnumDesc kOutputRoleEnum{"WorkflowOutputRole", EnumKind::Unit, kOutputRoleVariants};
inline constexpr TypeDesc kOutputRole = TypeDesc::of(kOutputRoleEnum);

inline constexpr FieldDesc kRevisionsFields[] = {{"version", &kString}};
inline constexpr RecordDesc kRevisionsRecord = RecordDesc("Revisions", kRevisionsFields).variant_of("WorkflowOutputFamily");
enum OutputFamilyVariant { kFamilyMaterialized, kFamilyEvents, kFamilyRevisions };
// Indexes follow OutputFamilyVariant. Reading variant 0 means that the document wrote
// `materialized`; a missing family does not come out as this variant but as an absent value.
inline constexpr VariantDesc kOutputFamilyVariants[] = {
    {"materialized", "Materialized", nullptr}, {"events", "Events", nullptr}, {"revisions", "Revisions", &kRevisionsRecord}};
inline constexpr EnumDesc kOutputFamilyEnum{"WorkflowOutputFamily", EnumKind::InternallyTagged, kOutputFamilyVariants};
inline constexpr TypeDesc kOutputFamily = TypeDesc::of(kOutputFamilyEnum);

inline constexpr VariantDesc kPixelValueRangeVariants[] = {
    {"zero_to_one", "ZeroToOne"}, {"negative_one_to_one", "NegativeOneToOne"}, {"zero_to_255", "ZeroTo255"}};
inline constexpr EnumDesc kPixelValueRangeEnum{"PixelValueRange", EnumKind::Unit, kPixelValueRangeVariants};
inline constexpr TypeDesc kPixelValueRange = TypeDesc::of(kPixelValueRangeEnum);

inline constexpr VariantDesc kOutputStageVariants[] = {{"pre_adapter", "PreAdapter"}, {"post_adapter", "PostAdapter"}};
inline constexpr EnumDesc kOutputStageEnum{"OutputStage", EnumKind::Unit, kOutputStageVariants};
inline constexpr TypeDesc kOutputStage = TypeDesc::of(kOutputStageEnum);

inline constexpr VariantDesc kMediaContainerVariants[] = {{"raw", "Raw"}, {"wav", "Wav"}};
inline constexpr EnumDesc kMediaContainerEnum{"MediaContainer", EnumKind::Unit, kMediaContainerVariants};
inline constexpr TypeDesc kMediaContainer = TypeDesc::of(kMediaContainerEnum);
inline constexpr VariantDesc kMediaEncodingVariants[] = {{"pcm_s16_le", "PcmS16Le"}, {"pcm_f32_le", "PcmF32Le"}};
inline constexpr EnumDesc kMediaEncodingEnum{"MediaEncoding", EnumKind::Unit, kMediaEncodingVariants};
inline constexpr TypeDesc kMediaEncoding = TypeDesc::of(kMediaEncodingEnum);
inline constexpr VariantDesc kMediaDeliveryVariants[] = {{"buffered", "Buffered"}, {"streaming", "Streaming"}};
inline constexpr EnumDesc kMediaDeliveryEnum{"MediaDelivery", EnumKind::Unit, kMediaDeliveryVariants};
inline constexpr TypeDesc kMediaDelivery = TypeDesc::of(kMediaDeliveryEnum);

enum MediaOutputKey { kMediaContainerKey, kMediaEncodingKey, kSampleRateHz, kSourceSampleRateHz, kChannels,
                      kMediaDeliveryKey };
// Container and encoding are mandatory once a media record is present. The two rates and the
// channel count are optional and get no assumed number, so a consumer has to handle their absence;
// a missing delivery reads as `buffered`, variant 0.
inline constexpr FieldDesc kMediaOutputFields[] = {
    {"container", &kMediaContainer},
    {"encoding", &kMediaEncoding},
    {"sample_rate_hz", &kU32, Presence::OptionalDefaulted},
    {"source_sample_rate_hz", &kU32, Presence::OptionalDefaulted},
    {"channels", &kU16, Presence::OptionalDefaulted},
    {"delivery", &kMediaDelivery, Presence::Defaulted, &wf_first_variant},
};
inline constexpr RecordDesc kMediaOutputRecord{"MediaOutputContract", kMediaOutputFields};
inline constexpr TypeDesc kMediaOutput = TypeDesc::of(kMediaOutputRecord);

enum WorkflowOutputKey { kOutputContract, kOutputRoleKey, kOutputFamilyKey, kOutputValueRange, kOutputStageKey,
                         kOutputMedia };
// `stage` has no default, so an output must say on which side of the adapter it is taken.
// `value_range` and `media` are optional whatever the role is: that a range goes with an image,
// say, is not expressed in this table.
inline constexpr FieldDesc kWorkflowOutputFields[] = {
    {"contract", &kTensorContract},
    {"role", &kOutputRole},
    // Left out reads as absent: materialized, but not declared (the version
    // gates and the emit checks tell the two apart).
    {"family", &kOutputFamily, Presence::Defaulted, &wf_undeclared},
    {"value_range", &kPixelValueRange, Presence::OptionalDefaulted},
    {"stage", &kOutputStage},
    {"media", &kMediaOutput, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kWorkflowOutputRecord{"WorkflowOutputWire", kWorkflowOutputFields};
inline constexpr TypeDesc kWorkflowOutput = TypeDesc::of(kWorkflowOutputRecord);
inline constexpr TypeDesc kWorkflowOutputMap = TypeDesc::map_of(kWorkflowOutput);

// ---- components: capacity, row scope, effects ----

enum CapacityBudgetKey { kBudgetDimensions, kBudgetMaxTotal };
// One max_total belongs to a whole list of dimensions, not to one dimension. Separate limits
// therefore take separate entries in `budgets`.
inline constexpr FieldDesc kCapacityBudgetFields[] = {{"dimensions", &kWfStringList}, {"max_total", &kUsize}};
inline constexpr RecordDesc kCapacityBudgetRecord{"CapacityBudget", kCapacityBudgetFields};
inline constexpr TypeDesc kCapacityBudget = TypeDesc::of(kCapacityBudgetRecord);
inline constexpr TypeDesc kCapacityBudgetList = TypeDesc::list_of(kCapacityBudget);

enum BatchCapacityKey { kUniformDimensions, kBudgets };
// Both keys have defaults, so an empty object is a valid capacity with no dimensions and no
// budgets. That is not the same as a component without batch_capacity, where the whole record is
// absent.
inline constexpr FieldDesc kBatchCapacityFields[] = {
    FieldDesc{"uniform_dimensions", &kWfStringList, Presence::Defaulted}.omitted_at_default(),
    FieldDesc{"budgets", &kCapacityBudgetList, Presence::Defaulted}.omitted_at_default()};
inline constexpr RecordDesc kBatchCapacityRecord{"ComponentBatchCapacity", kBatchCapacityFields};
inline constexpr TypeDesc kBatchCapacity = TypeDesc::of(kBatchCapacityRecord);

enum RowScopeKey { kRowAxis, kRowStateful };
// The axis must be given whenever a row scope is written. A component without row scope has no
// record at all, so there is no axis 0 to fall back on.
inline constexpr FieldDesc kRowScopeFields[] = {{"axis", &kUsize}, {"stateful", &kBool, Presence::Defaulted}};
inline constexpr RecordDesc kRowScopeRecord{"ComponentRowScope", kRowScopeFields};
inline constexpr TypeDesc kRowScope = TypeDesc::of(kRowScopeRecord);

inline constexpr VariantDesc kRetryClassVariants[] = {
    {"pure", "Pure"}, {"idempotent", "Idempotent"}, {"transactional", "Transactional"}, {"non_retryable", "NonRetryable"}};
inline constexpr EnumDesc kRetryClassEnum{"EffectRetryClass", EnumKind::Unit, kRetryClassVariants};
inline constexpr TypeDesc kRetryClass = TypeDesc::of(kRetryClassEnum);

inline constexpr FieldDesc kRewindableFields[] = {{"max_depth", &kUsize}};
inline constexpr RecordDesc kRewindableRecord = RecordDesc("Rewindable", kRewindableFields).variant_of("SpeculationSafety");
enum SpeculationSafetyVariant { kSafetyNone, kSafetyClonable, kSafetyRewindable };
// `none` must stay at index 0, because speculation_safety falls back to the first variant. With
// `clonable` in front, effects that say nothing would suddenly claim to be clonable.
inline constexpr VariantDesc kSpeculationSafetyVariants[] = {
    {"none", "None", nullptr}, {"clonable", "Clonable", nullptr}, {"rewindable", "Rewindable", &kRewindableRecord}};
inline constexpr EnumDesc kSpeculationSafetyEnum{"SpeculationSafety", EnumKind::InternallyTagged,
                                                 kSpeculationSafetyVariants};
inline constexpr TypeDesc kSpeculationSafety = TypeDesc::of(kSpeculationSafetyEnum);

enum EffectContractKey { kEffectRetry, kEffectSpeculationSafety };
// The retry class has to be stated, as no default is provided for it. The speculation safety may
// be left out and then makes the weakest claim, `none`.
inline constexpr FieldDesc kEffectContractFields[] = {
    {"retry", &kRetryClass}, {"speculation_safety", &kSpeculationSafety, Presence::Defaulted, &wf_first_variant}};
inline constexpr RecordDesc kEffectContractRecord{"EffectContract", kEffectContractFields};
inline constexpr TypeDesc kEffectContract = TypeDesc::of(kEffectContractRecord);
inline constexpr TypeDesc kEffectContractMap = TypeDesc::map_of(kEffectContract);

// ---- components ----

inline constexpr FieldDesc kOnnxFields[] = {{"artifact", &kString}};
inline constexpr RecordDesc kOnnxRecord = RecordDesc("Onnx", kOnnxFields).variant_of("ComponentImplementation");
// The artifact is optional for an adapter but mandatory for an ONNX implementation, and it sits in
// slot 2 here against slot 0 there. Code that wants the artifact has to branch on the variant
// first.
inline constexpr FieldDesc kAdapterImplFields[] = {
    {"abi", &kString}, {"version", &kString}, {"artifact", &kString, Presence::OptionalDefaulted}};
inline constexpr RecordDesc kAdapterImplRecord =
    RecordDesc("Adapter", kAdapterImplFields).variant_of("ComponentImplementation");
enum ImplementationVariant { kImplOnnx, kImplAdapter, kImplBinding };
// `binding` names neither an artifact nor an ABI, so a reader must not ask for its payload.
inline constexpr VariantDesc kImplementationVariants[] = {
    {"onnx", "Onnx", &kOnnxRecord}, {"adapter", "Adapter", &kAdapterImplRecord}, {"binding", "Binding", nullptr}};
inline constexpr EnumDesc kImplementationEnum{"ComponentImplementation", EnumKind::InternallyTagged,
                                              kImplementationVariants};
inline constexpr TypeDesc kImplementation = TypeDesc::of(kImplementationEnum);

inline constexpr VariantDesc kPortRoleVariants[] = {
    {"token_ids", "TokenIds"},         {"inputs_embeds", "InputsEmbeds"},
    {"attention_mask", "AttentionMask"}, {"position_ids", "PositionIds"},
    {"logits", "Logits"},              {"hidden_states", "HiddenStates"},
    {"encoder_hidden_states", "EncoderHiddenStates"}, {"audio_features", "AudioFeatures"}};
inline constexpr EnumDesc kPortRoleEnum{"PortRole", EnumKind::Unit, kPortRoleVariants};
inline constexpr TypeDesc kPortRole = TypeDesc::of(kPortRoleEnum);
inline constexpr TypeDesc kPortRoleMap = TypeDesc::map_of(kPortRole);

enum ComponentPortsKey { kPortsInputs, kPortsOutputs, kPortsRoles };
// Inputs and outputs are separate maps, so the same port name may occur on both sides. Roles form
// a third map beside them, and its keys are not compared with the port names at this level.
inline constexpr FieldDesc kComponentPortsFields[] = {
    {"inputs", &kTensorContractMap, Presence::Defaulted},
    {"outputs", &kTensorContractMap, Presence::Defaulted},
    FieldDesc{"roles", &kPortRoleMap, Presence::Defaulted}.omitted_at_default(),
};
inline constexpr RecordDesc kComponentPortsRecord{"ComponentPorts", kComponentPortsFields};
inline constexpr TypeDesc kComponentPorts = TypeDesc::of(kComponentPortsRecord);

inline constexpr VariantDesc kEquivalenceVariants[] = {
    {"bitwise", "Bitwise"}, {"distribution_preserving", "DistributionPreserving"}, {"semantic", "Semantic"}};
inline constexpr EnumDesc kEquivalenceEnum{"EquivalenceClass", EnumKind::Unit, kEquivalenceVariants};
inline constexpr TypeDesc kEquivalence = TypeDesc::of(kEquivalenceEnum);
// The index counts into kEquivalenceVariants: 0 bitwise, 1 distribution_preserving, 2 semantic. An
// entry inserted before `semantic` would silently change the default, so this number has to move
// with the table.
inline Value default_equivalence() { return Value::unit_variant(2); }  // semantic

enum ComponentContractKey { kContractId, kContractVersion, kContractEquivalence, kContractBindings,
                            kContractParameters };
// Parameter values are scalars, not literals, so a list is not accepted here although the default
// of a workflow input may be one. Without a stated equivalence the contract reads as semantic.
inline constexpr FieldDesc kComponentContractFields[] = {
    {"id", &kString},
    {"version", &kString},
    {"equivalence", &kEquivalence, Presence::Defaulted, &default_equivalence},
    {"bindings", &kWfStringMap, Presence::Defaulted},
    {"parameters", &kScalarValueMap, Presence::Defaulted},
};
inline constexpr RecordDesc kComponentContractRecord{"ComponentContract", kComponentContractFields};
inline constexpr TypeDesc kComponentContract = TypeDesc::of(kComponentContractRecord);

enum WorkflowComponentKey { kComponentImplementation, kComponentPortsKey, kComponentContractKey,
                            kApplicationOverridable, kComponentEffects, kComponentRowScope, kCacheAffectsState,
                            kComponentBatchCapacity };
// Just the implementation is mandatory. `contract`, `row_scope` and `batch_capacity` stay absent
// when left out, while `ports` has a default and can be read without such a test. `effects` holds
// names; the effect contracts themselves stand in the workflow's own `effects` map.
inline constexpr FieldDesc kWorkflowComponentFields[] = {
    {"implementation", &kImplementation},
    {"ports", &kComponentPorts, Presence::Defaulted},
    {"contract", &kComponentContract, Presence::OptionalDefaulted},
    {"application_overridable", &kBool, Presence::Defaulted},
    {"effects", &kWfStringList, Presence::Defaulted},
    {"row_scope", &kRowScope, Presence::OptionalDefaulted},
    FieldDesc{"cache_affects_state", &kStringSet, Presence::Defaulted}.omitted_at_default(),
    {"batch_capacity", &kBatchCapacity, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kWorkflowComponentRecord{"WorkflowComponent", kWorkflowComponentFields};
inline constexpr TypeDesc kWorkflowComponent = TypeDesc::of(kWorkflowComponentRecord);
inline constexpr TypeDesc kWorkflowComponentMap = TypeDesc::map_of(kWorkflowComponent);

// ---- state cells ----

inline constexpr VariantDesc kStateClassVariants[] = {{"semantic", "Semantic"}, {"advisory", "Advisory"}};
inline constexpr EnumDesc kStateClassEnum{"WorkflowStateClass", EnumKind::Unit, kStateClassVariants};
inline constexpr TypeDesc kStateClass = TypeDesc::of(kStateClassEnum);
// Scope has no default in a state cell, so its author must choose. The order is fixed by
// kStateScopeSession below, which has to equal the index of `session`.
inline constexpr VariantDesc kStateScopeVariants[] = {{"invocation", "Invocation"}, {"session", "Session"}};
inline constexpr EnumDesc kStateScopeEnum{"WorkflowStateScope", EnumKind::Unit, kStateScopeVariants};
// The variant index of a session-scoped state cell.
inline constexpr uint32_t kStateScopeSession = 1;
inline constexpr TypeDesc kStateScope = TypeDesc::of(kStateScopeEnum);
// `workflow` is first because a cell that does not name its management takes variant 0.
inline constexpr VariantDesc kStateManagementVariants[] = {
    {"workflow", "Workflow"}, {"runtime", "Runtime"}, {"external", "External"}};
inline constexpr EnumDesc kStateManagementEnum{"StateManagement", EnumKind::Unit, kStateManagementVariants};
inline constexpr TypeDesc kStateManagement = TypeDesc::of(kStateManagementEnum);
inline constexpr VariantDesc kReleaseBoundaryVariants[] = {
    {"invocation", "Invocation"}, {"session", "Session"}, {"row", "Row"}};
inline constexpr EnumDesc kReleaseBoundaryEnum{"StateReleaseBoundary", EnumKind::Unit, kReleaseBoundaryVariants};
inline constexpr TypeDesc kReleaseBoundary = TypeDesc::of(kReleaseBoundaryEnum);
// `exclusive` leads because the policy of a session lease falls back to variant 0; with the two
// swapped, leases without a policy would become copy_on_write.
inline constexpr VariantDesc kMutationPolicyVariants[] = {{"exclusive", "Exclusive"}, {"copy_on_write", "CopyOnWrite"}};
inline constexpr EnumDesc kMutationPolicyEnum{"SessionMutationPolicy", EnumKind::Unit, kMutationPolicyVariants};
inline constexpr TypeDesc kMutationPolicy = TypeDesc::of(kMutationPolicyEnum);

// `increment` and `max` are texts while the axis is a number, so a limit is given by name or as
// text and not as a JSON integer. In the bounded form `max` moves from slot 2 to slot 1, since
// there is no increment.
inline constexpr FieldDesc kGrowingFields[] = {{"axis", &kUsize}, {"increment", &kString}, {"max", &kString}};
inline constexpr RecordDesc kGrowingRecord = RecordDesc("Growing", kGrowingFields).variant_of("ShapeRecurrence");
inline constexpr FieldDesc kBoundedFields[] = {{"axis", &kUsize}, {"max", &kString}};
inline constexpr RecordDesc kBoundedRecord = RecordDesc("Bounded", kBoundedFields).variant_of("ShapeRecurrence");
enum ShapeRecurrenceVariant { kRecurrenceInvariant, kRecurrenceGrowing, kRecurrenceBounded };
// `invariant` carries no record, so there is no axis to read for it. The recurrence of a state
// cell has no default: even an unchanging shape has to be declared.
inline constexpr VariantDesc kShapeRecurrenceVariants[] = {
    {"invariant", "Invariant", nullptr}, {"growing", "Growing", &kGrowingRecord}, {"bounded", "Bounded", &kBoundedRecord}};
inline constexpr EnumDesc kShapeRecurrenceEnum{"ShapeRecurrence", EnumKind::InternallyTagged, kShapeRecurrenceVariants};
inline constexpr TypeDesc kShapeRecurrence = TypeDesc::of(kShapeRecurrenceEnum);

inline constexpr FieldDesc kPromptPrefixFields[] = {{"prompt_input", &kString}, {"tokens_output", &kString}};
inline constexpr RecordDesc kPromptPrefixRecord =
    RecordDesc("PromptPrefix", kPromptPrefixFields).variant_of("SessionContinuation");
// A single variant, but still tagged: the document has to write the tag `prompt_prefix`, and code
// reaches prompt_input and tokens_output through the variant's payload.
inline constexpr VariantDesc kContinuationVariants[] = {{"prompt_prefix", "PromptPrefix", &kPromptPrefixRecord}};
inline constexpr EnumDesc kContinuationEnum{"SessionContinuation", EnumKind::InternallyTagged, kContinuationVariants};
inline constexpr TypeDesc kContinuation = TypeDesc::of(kContinuationEnum);

enum SessionLeaseKey { kLeasePolicy, kLeaseTtlSeconds, kOptimisticMetadataVersion, kLeaseContinuation };
// An empty lease object is valid and means exclusive mutation. An absent ttl_seconds is not a ttl
// of zero, so test for absence before using the number.
inline constexpr FieldDesc kSessionLeaseFields[] = {
    {"policy", &kMutationPolicy, Presence::Defaulted, &wf_first_variant},
    {"ttl_seconds", &kU64, Presence::OptionalDefaulted},
    {"optimistic_metadata_version", &kBool, Presence::Defaulted},
    {"continuation", &kContinuation, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kSessionLeaseRecord{"SessionLeaseContract", kSessionLeaseFields};
inline constexpr TypeDesc kSessionLease = TypeDesc::of(kSessionLeaseRecord);

enum StateCellKey { kCellContract, kCellClass, kCellScope, kCellInitializer, kCellRecurrence, kCellManagement,
                    kCellReleaseBoundary, kCellServiceGroup, kCellSession };
// Contract, scope, initializer and recurrence must be written. A cell that adds nothing else is
// semantic and managed by the workflow. `scope` and `session` are separate slots, and this table
// does not demand a lease for a session-scoped cell or forbid one on an invocation-scoped cell.
inline constexpr FieldDesc kStateCellFields[] = {
    {"contract", &kTensorContract},
    {"class", &kStateClass, Presence::Defaulted, &wf_first_variant},
    {"scope", &kStateScope},
    {"initializer", &kString},
    {"recurrence", &kShapeRecurrence},
    {"management", &kStateManagement, Presence::Defaulted, &wf_first_variant},
    {"release_boundary", &kReleaseBoundary, Presence::OptionalDefaulted},
    {"service_group", &kString, Presence::OptionalDefaulted},
    {"session", &kSessionLease, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kStateCellRecord{"WorkflowStateCell", kStateCellFields};
inline constexpr TypeDesc kStateCell = TypeDesc::of(kStateCellRecord);
inline constexpr TypeDesc kStateCellMap = TypeDesc::map_of(kStateCell);

// ---- state groups ----

inline constexpr VariantDesc kStateKindVariants[] = {
    {"full_attention", "FullAttention"}, {"sliding_attention", "SlidingAttention"},
    {"multi_latent_attention", "MultiLatentAttention"}, {"compressed_attention", "CompressedAttention"},
    {"recurrent", "Recurrent"}, {"cross_attention", "CrossAttention"}, {"encoder", "Encoder"}};
inline constexpr EnumDesc kStateKindEnum{"StateKind", EnumKind::Unit, kStateKindVariants};
inline constexpr TypeDesc kStateKind = TypeDesc::of(kStateKindEnum);

inline constexpr VariantDesc kCompressionRatioVariants[] = {{"ratio4", "Ratio4"}, {"ratio128", "Ratio128"}};
inline constexpr EnumDesc kCompressionRatioEnum{"CompressionRatio", EnumKind::Unit, kCompressionRatioVariants};
inline constexpr TypeDesc kCompressionRatio = TypeDesc::of(kCompressionRatioEnum);
inline constexpr VariantDesc kRecordFormatVariants[] = {
    {"f32", "F32"}, {"fp8_e4m3_block64", "Fp8E4m3Block64"}, {"fp4_e2m1_block32", "Fp4E2m1Block32"}};
inline constexpr EnumDesc kRecordFormatEnum{"CompressedRecordFormat", EnumKind::Unit, kRecordFormatVariants};
inline constexpr TypeDesc kRecordFormat = TypeDesc::of(kRecordFormatEnum);
// `standard` is first because a compressed-attention record without `recurrence` takes variant 0.
inline constexpr VariantDesc kCompressedRecurrenceVariants[] = {
    {"standard", "Standard"}, {"multi_token_prediction", "MultiTokenPrediction"}};
inline constexpr EnumDesc kCompressedRecurrenceEnum{"CompressedRecurrence", EnumKind::Unit,
                                                    kCompressedRecurrenceVariants};
inline constexpr TypeDesc kCompressedRecurrence = TypeDesc::of(kCompressedRecurrenceEnum);

enum CompressedAttentionKey { kRatio, kRecordFormatKey, kCompressedRecurrenceKey };
// Ratio and record format have no default, so they must be spelled out once the properties are
// given. The Key suffixes in the enum avoid a clash with the descriptors kRecordFormat and
// kCompressedRecurrence.
inline constexpr FieldDesc kCompressedAttentionFields[] = {
    {"ratio", &kCompressionRatio},
    {"record_format", &kRecordFormat},
    {"recurrence", &kCompressedRecurrence, Presence::Defaulted, &wf_first_variant},
};
inline constexpr RecordDesc kCompressedAttentionRecord =
    RecordDesc("CompressedAttention", kCompressedAttentionFields).variant_of("StateGroupProperties");
// `compressed_attention` occurs here as a tag and in kStateKindVariants as a kind. They are
// separate fields of the group, and nothing in the tables makes one follow from the other.
inline constexpr VariantDesc kGroupPropertiesVariants[] = {
    {"compressed_attention", "CompressedAttention", &kCompressedAttentionRecord}};
inline constexpr EnumDesc kGroupPropertiesEnum{"StateGroupProperties", EnumKind::InternallyTagged,
                                               kGroupPropertiesVariants};
inline constexpr TypeDesc kGroupProperties = TypeDesc::of(kGroupPropertiesEnum);

inline constexpr VariantDesc kAliasingVariants[] = {
    {"permitted", "Permitted"}, {"required", "Required"}, {"forbidden", "Forbidden"}};
inline constexpr EnumDesc kAliasingEnum{"StateAliasing", EnumKind::Unit, kAliasingVariants};
inline constexpr TypeDesc kAliasing = TypeDesc::of(kAliasingEnum);
// Index 2 of kAliasingVariants, so a group that says nothing about aliasing forbids it. As with
// default_equivalence, the number and the table order have to change together; 0 would turn
// silence into permission.
inline Value default_aliasing() { return Value::unit_variant(2); }  // forbidden

// Append and replace have a record without fields, where other variants in this header that carry
// no data pass nullptr. Do not exchange one form for the other without checking how the reader and
// writer treat the two.
inline constexpr RecordDesc kAppendUpdateRecord = RecordDesc("Append", {}).variant_of("StateUpdateWire");
inline constexpr RecordDesc kReplaceUpdateRecord = RecordDesc("Replace", {}).variant_of("StateUpdateWire");
enum IndexedScatterKey { kWriteIndices, kScatterCapacity, kWriteIndicesPorts, kKvLengthPorts };
// `write_indices` and `capacity` are mandatory texts. The two port maps may be missing; of these,
// just kv_length_ports is marked for omission when it equals its default.
inline constexpr FieldDesc kIndexedScatterFields[] = {
    {"write_indices", &kString},
    {"capacity", &kString},
    {"write_indices_ports", &kWfStringMap, Presence::Defaulted},
    FieldDesc{"kv_length_ports", &kWfStringMap, Presence::Defaulted}.omitted_at_default(),
};
inline constexpr RecordDesc kIndexedScatterRecord =
    RecordDesc("IndexedScatter", kIndexedScatterFields).variant_of("StateUpdateWire");
enum StateUpdateVariant { kUpdateAppend, kUpdateReplace, kUpdateIndexedScatter };
inline constexpr VariantDesc kStateUpdateVariants[] = {{"append", "Append", &kAppendUpdateRecord},
                                                       {"replace", "Replace", &kReplaceUpdateRecord},
                                                       {"indexed_scatter", "IndexedScatter", &kIndexedScatterRecord}};
inline constexpr EnumDesc kStateUpdateEnum{"StateUpdateWire", EnumKind::InternallyTagged, kStateUpdateVariants};
inline constexpr TypeDesc kStateUpdate = TypeDesc::of(kStateUpdateEnum);

enum StateReuseKey { kPrefixReusable, kEvictablePrefix };
// Both flags may be missing, and so may the whole record in a state group, so support for reuse
// has to be declared by the document.
inline constexpr FieldDesc kStateReuseFields[] = {
    {"prefix_reusable", &kBool, Presence::Defaulted}, {"evictable_prefix", &kBool, Presence::Defaulted}};
inline constexpr RecordDesc kStateReuseRecord{"StateReuse", kStateReuseFields};
inline constexpr TypeDesc kStateReuse = TypeDesc::of(kStateReuseRecord);

enum GroupCapabilitiesKey { kRollbackPositions, kSnapshot, kFork, kCascade };
// rollback_positions has three cases to keep apart: absent, zero and a positive count. Absence
// means that nothing was stated, and no number is substituted for it.
inline constexpr FieldDesc kGroupCapabilitiesFields[] = {
    {"rollback_positions", &kUsize, Presence::OptionalDefaulted},
    {"snapshot", &kBool, Presence::Defaulted},
    {"fork", &kBool, Presence::Defaulted},
    FieldDesc{"cascade", &kStringSet, Presence::Defaulted}.omitted_at_default(),
};
inline constexpr RecordDesc kGroupCapabilitiesRecord{"StateGroupCapabilities", kGroupCapabilitiesFields};
inline constexpr TypeDesc kGroupCapabilities = TypeDesc::of(kGroupCapabilitiesRecord);

inline constexpr FieldDesc kCheckpointFields[] = {{"adapter", &kString}, {"version", &kString}};
inline constexpr RecordDesc kCheckpointRecord{"StateCheckpointContract", kCheckpointFields};
inline constexpr TypeDesc kCheckpoint = TypeDesc::of(kCheckpointRecord);

// `read_write` has to stay at index 0, since an alias without `access` takes the first variant. A
// read-only port therefore has to be marked as such.
inline constexpr VariantDesc kPortAccessVariants[] = {{"read_write", "ReadWrite"}, {"read_only", "ReadOnly"}};
inline constexpr EnumDesc kPortAccessEnum{"StatePortAccess", EnumKind::Unit, kPortAccessVariants};
inline constexpr TypeDesc kPortAccess = TypeDesc::of(kPortAccessEnum);
inline constexpr VariantDesc kStatePortRoleVariants[] = {
    {"key", "Key"}, {"value", "Value"}, {"combined", "Combined"}, {"compressed_kv", "CompressedKv"},
    {"compression_carry", "CompressionCarry"}, {"index_key", "IndexKey"}, {"index_carry", "IndexCarry"}};
inline constexpr EnumDesc kStatePortRoleEnum{"StatePortRole", EnumKind::Unit, kStatePortRoleVariants};
inline constexpr TypeDesc kStatePortRole = TypeDesc::of(kStatePortRoleEnum);

enum PortAliasKey { kAliasInput, kAliasOutput, kAliasAccess, kAliasRole, kAliasLayer };
// Only the input name is mandatory. An alias may lack an output, a role or a layer, so test these
// for absence; layer 0 is a real value and not a sign that the key was missing.
inline constexpr FieldDesc kPortAliasFields[] = {
    {"input", &kString},
    {"output", &kString, Presence::OptionalDefaulted},
    FieldDesc{"access", &kPortAccess, Presence::Defaulted, &wf_first_variant}.omitted_at_default(),
    {"role", &kStatePortRole, Presence::OptionalDefaulted},
    {"layer", &kUsize, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kPortAliasRecord{"StatePortAlias", kPortAliasFields};
inline constexpr TypeDesc kPortAlias = TypeDesc::of(kPortAliasRecord);
inline constexpr TypeDesc kPortAliasMap = TypeDesc::map_of(kPortAlias);
// Two nested maps, so it takes two keys to reach an alias record: the outer map leads to a map of
// aliases and that one to the alias. This is the type of `ports` in a state group.
inline constexpr TypeDesc kComponentPortAliasMap = TypeDesc::map_of(kPortAliasMap);

enum StateGroupKey { kGroupKind, kGroupPropertiesKey, kSequenceAxis, kGroupLayout, kLogicalLengths, kGroupAliasing,
                     kGroupUpdate, kTotalLength, kGroupReuse, kGroupCapabilitiesKey, kGroupCheckpoint, kGroupPorts };
// Kind and layout are the mandatory fields. `properties`, `update` and `checkpoint` have no
// default and may be absent, so check them before looking at a variant or slot. A group without
// `capabilities` still has a record there, because that field is defaulted.
inline constexpr FieldDesc kStateGroupFields[] = {
    {"kind", &kStateKind},
    {"properties", &kGroupProperties, Presence::OptionalDefaulted},
    {"sequence_axis", &kUsize, Presence::OptionalDefaulted},
    {"layout", &kString},
    {"logical_lengths", &kString, Presence::OptionalDefaulted},
    {"aliasing", &kAliasing, Presence::Defaulted, &default_aliasing},
    {"update", &kStateUpdate, Presence::OptionalDefaulted},
    {"total_length", &kString, Presence::OptionalDefaulted},
    {"reuse", &kStateReuse, Presence::Defaulted},
    {"capabilities", &kGroupCapabilities, Presence::Defaulted},
    {"checkpoint", &kCheckpoint, Presence::OptionalDefaulted},
    {"ports", &kComponentPortAliasMap, Presence::Defaulted},
};
inline constexpr RecordDesc kStateGroupRecord{"StateGroupContract", kStateGroupFields};
inline constexpr TypeDesc kStateGroup = TypeDesc::of(kStateGroupRecord);
inline constexpr TypeDesc kStateGroupMap = TypeDesc::map_of(kStateGroup);

// ---- serving ----

inline constexpr FieldDesc kStateServiceFields[] = {{"groups", &kStateGroupMap, Presence::Defaulted}};
inline constexpr RecordDesc kStateServiceRecord{"StateServiceContract", kStateServiceFields};
inline constexpr TypeDesc kStateService = TypeDesc::of(kStateServiceRecord);

enum ServingKey { kServingActive, kServingDone, kServingAcceptedLen, kServingStateService };
// `state_service` must be present, but its `groups` may be left out, so an empty object is the
// shortest form. `active`, `done` and `accepted_len` are texts that refer to values, not flags or
// numbers themselves.
inline constexpr FieldDesc kServingFields[] = {
    {"active", &kString},
    {"done", &kString},
    {"accepted_len", &kString, Presence::OptionalDefaulted},
    {"state_service", &kStateService},
};
inline constexpr RecordDesc kServingRecord{"ServingServiceContract", kServingFields};
inline constexpr TypeDesc kServing = TypeDesc::of(kServingRecord);

// ---- steps ----

extern const TypeDesc kWorkflowStep;
// Steps contain steps, so the list and map types are built before kWorkflowStep has a value. This
// works in a constant expression as long as just the address of the declared object is used;
// copying its contents here would not compile. The definition at the end of the section closes the
// cycle.
inline constexpr TypeDesc kWorkflowStepList = TypeDesc::list_of(kWorkflowStep);
inline constexpr TypeDesc kWorkflowStepMap = TypeDesc::map_of(kWorkflowStep);

// `predicate` is first because a loop without `termination` takes variant 0.
inline constexpr VariantDesc kLoopTerminationVariants[] = {{"predicate", "Predicate"},
                                                           {"generation_eos", "GenerationEos"}};
inline constexpr EnumDesc kLoopTerminationEnum{"LoopTermination", EnumKind::Unit, kLoopTerminationVariants};
inline constexpr TypeDesc kLoopTermination = TypeDesc::of(kLoopTerminationEnum);

inline constexpr VariantDesc kEmitModeVariants[] = {
    {"replace", "Replace"}, {"append", "Append"}, {"event", "Event"}, {"retract", "Retract"}, {"finalize", "Finalize"}};
inline constexpr EnumDesc kEmitModeEnum{"EmitMode", EnumKind::Unit, kEmitModeVariants};
inline constexpr TypeDesc kEmitMode = TypeDesc::of(kEmitModeEnum);

enum CarryKey { kCarryCell, kCarryInitial, kCarryNext };
// `next` is mandatory and `initial` is not, so a carried cell may come without a starting value of
// its own. Code that seeds the loop has to handle that absence.
inline constexpr FieldDesc kCarryFields[] = {
    {"cell", &kString}, {"initial", &kString, Presence::OptionalDefaulted}, {"next", &kString}};
inline constexpr RecordDesc kCarryRecord{"WorkflowCarry", kCarryFields};
inline constexpr TypeDesc kCarry = TypeDesc::of(kCarryRecord);
inline constexpr TypeDesc kCarryList = TypeDesc::list_of(kCarry);

enum LoopIterationKey { kIterationValue, kIterationContract };
inline constexpr FieldDesc kLoopIterationFields[] = {{"value", &kString}, {"contract", &kTensorContract}};
inline constexpr RecordDesc kLoopIterationRecord{"WorkflowLoopIteration", kLoopIterationFields};
inline constexpr TypeDesc kLoopIteration = TypeDesc::of(kLoopIterationRecord);

enum BranchOutputKey { kBranchOutputCases, kBranchOutputDefault };
// Each case is mapped to a text here, whereas `cases` of the branch step itself maps to steps. The
// two maps are read independently, so agreement of their keys is not settled by these tables.
inline constexpr FieldDesc kBranchOutputFields[] = {
    {"cases", &kWfStringMap}, {"default", &kString, Presence::OptionalDefaulted}};
inline constexpr RecordDesc kBranchOutputRecord{"WorkflowBranchOutput", kBranchOutputFields};
inline constexpr TypeDesc kBranchOutput = TypeDesc::of(kBranchOutputRecord);
inline constexpr TypeDesc kBranchOutputMap = TypeDesc::map_of(kBranchOutput);

// A sequence is how several steps fit where one step is expected, as in a branch case. Its list
// must be written.
inline constexpr FieldDesc kSequenceStepFields[] = {{"steps", &kWorkflowStepList}};
inline constexpr RecordDesc kSequenceStepRecord = RecordDesc("Sequence", kSequenceStepFields).variant_of("WorkflowStep");

enum InvokeKey { kInvokeComponent, kInvokeInputs, kInvokeOutputs };
// Inputs and outputs are text-to-text maps and may be missing, so a component without bindings can
// be invoked by name alone. The component name is not resolved against the workflow's components
// here.
inline constexpr FieldDesc kInvokeStepFields[] = {
    {"component", &kString}, {"inputs", &kWfStringMap, Presence::Defaulted}, {"outputs", &kWfStringMap, Presence::Defaulted}};
inline constexpr RecordDesc kInvokeStepRecord = RecordDesc("Invoke", kInvokeStepFields).variant_of("WorkflowStep");

enum LoopKey { kLoopSetup, kLoopSteps, kLoopContinueWhen, kLoopMaxIterations, kLoopTerminationKey, kLoopIterationKey,
               kLoopCarried };
// `max_iterations` and `continue_when` are texts, so the bound is given by reference and not as a
// JSON number. Both are mandatory, also with generation_eos termination. `setup` is a list apart
// from `steps` and may be left out; `iteration` is absent unless declared.
inline constexpr FieldDesc kLoopStepFields[] = {
    {"setup", &kWorkflowStepList, Presence::Defaulted},
    {"steps", &kWorkflowStepList},
    {"continue_when", &kString},
    {"max_iterations", &kString},
    {"termination", &kLoopTermination, Presence::Defaulted, &wf_first_variant},
    {"iteration", &kLoopIteration, Presence::OptionalDefaulted},
    {"carried", &kCarryList, Presence::Defaulted},
};
inline constexpr RecordDesc kLoopStepRecord = RecordDesc("Loop", kLoopStepFields).variant_of("WorkflowStep");

enum BranchKey { kBranchPredicate, kBranchCases, kBranchDefault, kBranchOutputs };
// Each case, like the default, holds exactly one step, so a case with two steps wraps them in a
// `sequence`. `default` may be absent, in which case the tables give no step for an unmatched
// predicate. The field stores the address of kWorkflowStep, which is still undefined at this
// point.
inline constexpr FieldDesc kBranchStepFields[] = {
    {"predicate", &kString},
    {"cases", &kWorkflowStepMap},
    {"default", &kWorkflowStep, Presence::OptionalDefaulted},
    {"outputs", &kBranchOutputMap, Presence::Defaulted},
};
inline constexpr RecordDesc kBranchStepRecord = RecordDesc("Branch", kBranchStepFields).variant_of("WorkflowStep");

enum EmitKey { kEmitValue, kEmitWhen, kEmitValidLength, kEmitOutput, kEmitStream, kEmitModeKey, kEmitAxis };
// `output` and `mode` are mandatory, but `value` may be left out, which allows an emission such as
// `finalize` to be written without one. `value` is defaulted while `when`, `valid_length`,
// `stream` and `axis` are optional, so a missing `value` is not to be looked for with the same
// absence test.
inline constexpr FieldDesc kEmitStepFields[] = {
    FieldDesc{"value", &kString, Presence::Defaulted}.omitted_at_default(),
    {"when", &kString, Presence::OptionalDefaulted},
    {"valid_length", &kString, Presence::OptionalDefaulted},
    {"output", &kString},
    {"stream", &kString, Presence::OptionalDefaulted},
    {"mode", &kEmitMode},
    {"axis", &kUsize, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kEmitStepRecord = RecordDesc("Emit", kEmitStepFields).variant_of("WorkflowStep");

enum WorkflowStepVariant { kStepSequence, kStepInvoke, kStepLoop, kStepBranch, kStepEmit };
// The order must match WorkflowStepVariant, because code that walks the tree picks the payload's
// key enumeration by this index. A new kind needs an enumerator, a record and an entry here at the
// same position.
inline constexpr VariantDesc kWorkflowStepVariants[] = {
    {"sequence", "Sequence", &kSequenceStepRecord}, {"invoke", "Invoke", &kInvokeStepRecord},
    {"loop", "Loop", &kLoopStepRecord},             {"branch", "Branch", &kBranchStepRecord},
    {"emit", "Emit", &kEmitStepRecord}};
inline constexpr EnumDesc kWorkflowStepEnum{"WorkflowStep", EnumKind::InternallyTagged, kWorkflowStepVariants};
// Defines the object declared at the start of the section. The lists, maps and the branch default
// already hold its address, so defining it here completes the recursion, and a step tree can nest
// to a depth the types do not limit.
inline constexpr TypeDesc kWorkflowStep = TypeDesc::of(kWorkflowStepEnum);

// ---- the workflow record ----

inline constexpr FieldDesc kManifestFields[] = {{"adapter_abis", &kWfStringMap, Presence::Defaulted}};
// Builds by hand the record that kManifestFields describes: one slot, holding an empty map for
// adapter_abis. The slot count and the kinds of value must follow that table, so a second manifest
// field would need record(2) and a value for slot 1.
inline Value default_manifest() {
  Value v = Value::record(1);
  v.items[0] = Value::map();
  return v;
}
// The default hangs on the record type and not on the field that uses it: `manifest` in
// kWorkflowFields is declared without a presence or default of its own.
inline constexpr RecordDesc kManifestRecord =
    RecordDesc("WorkflowManifest", kManifestFields).with_record_default(&default_manifest);
inline constexpr TypeDesc kManifest = TypeDesc::of(kManifestRecord);

enum PublicationModeVariant { kCommitOnly, kProvisionalRevisions };
// Variant 0 here means that `commit_only` was written. The workflow field does not use
// wf_first_variant, so a missing key does not end up as this variant.
inline constexpr VariantDesc kPublicationModeVariants[] = {{"commit_only", "CommitOnly"},
                                                           {"provisional_revisions", "ProvisionalRevisions"}};
inline constexpr EnumDesc kPublicationModeEnum{"WorkflowPublicationMode", EnumKind::Unit, kPublicationModeVariants};
inline constexpr TypeDesc kPublicationMode = TypeDesc::of(kPublicationModeEnum);

// `publication_mode` left out reads as absent: commit_only, not declared.
enum WorkflowKey { kWorkflowManifest, kWorkflowInputs, kWorkflowOutputs, kPublicationModeKey, kWorkflowComponents,
                   kWorkflowState, kWorkflowEffects, kWorkflowServing, kWorkflowSteps };
// Manifest, components and steps have to be written; inputs, outputs, state and effects may be
// left out. Test `serving` and `publication_mode` for absence before reading them. Names in the
// steps that point to components, cells or outputs are plain text at this level, so resolving them
// takes a pass over the finished value.
inline constexpr FieldDesc kWorkflowFields[] = {
    {"manifest", &kManifest},
    {"inputs", &kWorkflowInputMap, Presence::Defaulted},
    {"outputs", &kWorkflowOutputMap, Presence::Defaulted},
    {"publication_mode", &kPublicationMode, Presence::Defaulted, &wf_undeclared},
    {"components", &kWorkflowComponentMap},
    {"state", &kStateCellMap, Presence::Defaulted},
    {"effects", &kEffectContractMap, Presence::Defaulted},
    {"serving", &kServing, Presence::OptionalDefaulted},
    {"steps", &kWorkflowStepList},
};
inline constexpr RecordDesc kWorkflowRecord{"WorkflowSpecWire", kWorkflowFields};
inline constexpr TypeDesc kWorkflow = TypeDesc::of(kWorkflowRecord);

// The enclosing `pipeline` object has a single slot, so the workflow is slot 0 of a value read
// with kPipeline, and the step list is slot kWorkflowSteps of that.
inline constexpr FieldDesc kPipelineFields[] = {{"workflow", &kWorkflow}};
inline constexpr RecordDesc kPipelineRecord{"PipelineSpec", kPipelineFields};
inline constexpr TypeDesc kPipeline = TypeDesc::of(kPipelineRecord);

}  // namespace corvane::metadata::schema
