// The speculative section of the inference-metadata document (the root key
// `speculative`): the contract, its proposal-execution kinds (DFlash flat
// block, chained, MTP, candidate tree) and the value references they share.
#pragma once

#include <optional>
#include <string>

#include "corvane/metadata/document/descriptor.h"

namespace corvane::metadata::schema {

using namespace types;

// ---- value references ----

enum InitializerRefKey { kRefComponent, kRefInitializer };
// The order matters beyond the key enum: finish_speculative_contract reads items 0 and 1 directly
// as its sort key. Swapping the two entries would sort the shared weights by initializer first.
inline constexpr FieldDesc kInitializerRefFields[] = {{"component", &kString}, {"initializer", &kString}};
inline constexpr RecordDesc kInitializerRefRecord{"SpeculativeInitializerRef", kInitializerRefFields};
inline constexpr TypeDesc kInitializerRef = TypeDesc::of(kInitializerRefRecord);
// A plain list, which keeps document order and repeated entries. The shared weights become a set
// only when the finishing step runs after the read.
inline constexpr TypeDesc kInitializerRefList = TypeDesc::list_of(kInitializerRef);

enum ValueRefKey { kValueRefComponent, kValueRefOutput };
// Names one output of one component. Both parts are required, so a reference that was read always
// has two texts, though nothing here checks that the component or the output exists.
inline constexpr FieldDesc kValueRefFields[] = {{"component", &kString}, {"output", &kString}};
inline constexpr RecordDesc kValueRefRecord{"SpeculativeValueRef", kValueRefFields};
inline constexpr TypeDesc kValueRef = TypeDesc::of(kValueRefRecord);
inline constexpr TypeDesc kValueRefList = TypeDesc::list_of(kValueRef);

enum TokenEmbeddingSourceKey { kEmbeddingComponent, kEmbeddingTable, kEmbeddingScale };
// A scale left out stays absent and no number is put in its place, so code that uses it has to
// test for absence before reading it as a 32-bit float.
inline constexpr FieldDesc kTokenEmbeddingSourceFields[] = {
    {"component", &kString}, {"table", &kString}, {"scale", &kF32, Presence::OptionalDefaulted}};
inline constexpr RecordDesc kTokenEmbeddingSourceRecord{"TokenEmbeddingSource", kTokenEmbeddingSourceFields};
inline constexpr TypeDesc kTokenEmbeddingSource = TypeDesc::of(kTokenEmbeddingSourceRecord);

// ---- DFlash flat block ----

inline constexpr FieldDesc kConcatenateFields[] = {{"axis", &kU64}};
// Records that serve as an enum's payload are tied to that enum by variant_of. The variant list
// that follows has to point at the same record, so the two are changed together.
inline constexpr RecordDesc kConcatenateRecord =
    RecordDesc("Concatenate", kConcatenateFields).variant_of("DFlashFeatureCombination");
// With one entry the document must still name the combination, and a second way of combining can
// be added later without changing the shape of existing documents. New entries belong at the end,
// since the held variant is a position in this list.
inline constexpr VariantDesc kFeatureCombinationVariants[] = {{"concatenate", "Concatenate", &kConcatenateRecord}};
inline constexpr EnumDesc kFeatureCombinationEnum{"DFlashFeatureCombination", EnumKind::InternallyTagged,
                                                  kFeatureCombinationVariants};
inline constexpr TypeDesc kFeatureCombination = TypeDesc::of(kFeatureCombinationEnum);

enum DFlashConditioningKey { kConditioningSources, kConditioningProposerInput, kConditioningCombination };
// Sources is a list, so its order is kept, and each source is a full component and output
// reference. The proposer input is a bare name, because it belongs to the proposer the contract
// already names.
inline constexpr FieldDesc kDFlashConditioningFields[] = {
    {"sources", &kValueRefList}, {"proposer_input", &kString}, {"combination", &kFeatureCombination}};
inline constexpr RecordDesc kDFlashConditioningRecord{"DFlashConditioning", kDFlashConditioningFields};
inline constexpr TypeDesc kDFlashConditioning = TypeDesc::of(kDFlashConditioningRecord);

enum DFlashBlockLayoutKey { kNoiseEmbeddingsInput, kMaskedPositionsInput, kPositionIdsInput, kAttentionMaskInput,
                            kAnchorPosition, kFirstCandidatePosition, kMaskTokenId };
// The table reads across each row and then down, which is the order of DFlashBlockLayoutKey:
// masked_positions_input is 1, attention_mask_input is 3, anchor_position is 4 and mask_token_id
// is 6. All seven are required. Reading the columns downwards while editing would misplace an
// entry and shift the members after it.
inline constexpr FieldDesc kDFlashBlockLayoutFields[] = {
    {"noise_embeddings_input", &kString}, {"masked_positions_input", &kString},
    {"position_ids_input", &kString},     {"attention_mask_input", &kString},
    {"anchor_position", &kU64},           {"first_candidate_position", &kU64},
    {"mask_token_id", &kU32},
};
inline constexpr RecordDesc kDFlashBlockLayoutRecord{"DFlashBlockLayout", kDFlashBlockLayoutFields};
inline constexpr TypeDesc kDFlashBlockLayout = TypeDesc::of(kDFlashBlockLayoutRecord);

enum DFlashOutputsKey { kDFlashCandidateTokens, kProposalProbabilities, kVerifierLogits };
// The first two entries are bare output names, while the verifier logits are a full reference that
// says which component produces them. Only the proposal probabilities may be left out, and they
// then read as absent.
inline constexpr FieldDesc kDFlashOutputsFields[] = {
    {"candidate_tokens", &kString},
    {"proposal_probabilities", &kString, Presence::OptionalDefaulted},
    {"verifier_logits", &kValueRef},
};
inline constexpr RecordDesc kDFlashOutputsRecord{"DFlashOutputs", kDFlashOutputsFields};
inline constexpr TypeDesc kDFlashOutputs = TypeDesc::of(kDFlashOutputsRecord);

// Both spellings hold the same two dimensions in opposite order, so the layout has to be written
// out. The projection record gives it no default, and a document without it is refused.
inline constexpr VariantDesc kOutputProjectionLayoutVariants[] = {{"hidden_vocabulary", "HiddenVocabulary"},
                                                                  {"vocabulary_hidden", "VocabularyHidden"}};
inline constexpr EnumDesc kOutputProjectionLayoutEnum{"OutputProjectionLayout", EnumKind::Unit,
                                                      kOutputProjectionLayoutVariants};
inline constexpr TypeDesc kOutputProjectionLayout = TypeDesc::of(kOutputProjectionLayoutEnum);

enum DFlashOutputProjectionKey { kProjectionComponent, kProjectionInitializer, kProjectionProposerInput,
                                 kProjectionLayout };
// Joins the two ends of a shared weight: component and initializer say where the tensor comes
// from, and proposer_input says where it is fed in.
inline constexpr FieldDesc kDFlashOutputProjectionFields[] = {
    {"component", &kString}, {"initializer", &kString}, {"proposer_input", &kString},
    {"layout", &kOutputProjectionLayout}};
inline constexpr RecordDesc kDFlashOutputProjectionRecord{"DFlashOutputProjection", kDFlashOutputProjectionFields};
inline constexpr TypeDesc kDFlashOutputProjection = TypeDesc::of(kDFlashOutputProjectionRecord);

enum DFlashSharedWeightsKey { kInputEmbedding, kOutputProjection };
// The two halves are different records because each needs its own extras: the embedding may carry
// a scale, and the projection must carry a layout.
inline constexpr FieldDesc kDFlashSharedWeightsFields[] = {
    {"input_embedding", &kTokenEmbeddingSource}, {"output_projection", &kDFlashOutputProjection}};
inline constexpr RecordDesc kDFlashSharedWeightsRecord{"DFlashSharedWeights", kDFlashSharedWeightsFields};
inline constexpr TypeDesc kDFlashSharedWeights = TypeDesc::of(kDFlashSharedWeightsRecord);

// Commit payloads have no key enum, so code reads them by number. Source is kept at position 0 in
// both variants, which lets it be fetched the same way whichever was chosen. The snapshot form
// adds its axis at position 1.
inline constexpr FieldDesc kCommitSequenceFields[] = {{"source", &kValueRef}};
inline constexpr RecordDesc kCommitSequenceRecord =
    RecordDesc("Sequence", kCommitSequenceFields).variant_of("DFlashStateCommit");
inline constexpr FieldDesc kCommitSnapshotsFields[] = {{"source", &kValueRef}, {"axis", &kU64}};
inline constexpr RecordDesc kCommitSnapshotsRecord =
    RecordDesc("PrefixSnapshots", kCommitSnapshotsFields).variant_of("DFlashStateCommit");
inline constexpr VariantDesc kStateCommitVariants[] = {
    {"sequence", "Sequence", &kCommitSequenceRecord},
    {"prefix_snapshots", "PrefixSnapshots", &kCommitSnapshotsRecord},
};
inline constexpr EnumDesc kStateCommitEnum{"DFlashStateCommit", EnumKind::InternallyTagged, kStateCommitVariants};
inline constexpr TypeDesc kStateCommit = TypeDesc::of(kStateCommitEnum);
// Maps a state name to the way that state is committed, so each state in one block can use a
// different variant.
inline constexpr TypeDesc kStateCommitMap = TypeDesc::map_of(kStateCommit);

enum DFlashSelectorKey { kSelectedTokensOutput, kCandidateIdsOutput, kConditionalProbabilitiesOutput, kSelectorTopK,
                         kSelectorRank };
// The conditional probabilities are the one optional entry, and it sits in the middle. In the JSON
// array form it still takes up its place, so top_k is the fourth element whether or not a
// probability output is named.
inline constexpr FieldDesc kDFlashSelectorFields[] = {
    {"selected_tokens_output", &kString},
    {"candidate_ids_output", &kString},
    {"conditional_probabilities_output", &kString, Presence::OptionalDefaulted},
    {"top_k", &kU64},
    {"rank", &kU64},
};
inline constexpr RecordDesc kDFlashSelectorRecord{"DFlashSelectorContract", kDFlashSelectorFields};
inline constexpr TypeDesc kDFlashSelector = TypeDesc::of(kDFlashSelectorRecord);

enum DFlashConvolutionKey { kKernelSize, kGroupSize, kFirstPositionReadsAnchor };
// The flag is required although it is a boolean, so a document has to state the choice and silence
// is never taken as false.
inline constexpr FieldDesc kDFlashConvolutionFields[] = {
    {"kernel_size", &kU64}, {"group_size", &kU64}, {"first_position_reads_anchor", &kBool}};
inline constexpr RecordDesc kDFlashConvolutionRecord{"DFlashConvolutionContract", kDFlashConvolutionFields};
inline constexpr TypeDesc kDFlashConvolution = TypeDesc::of(kDFlashConvolutionRecord);

inline constexpr FieldDesc kSelectorConvolutionFields[] = {
    {"selector", &kDFlashSelector}, {"convolution", &kDFlashConvolution}};
inline constexpr RecordDesc kSelectorConvolutionRecord =
    RecordDesc("SelectorConvolutionV1", kSelectorConvolutionFields).variant_of("DFlashStructure");
// A null record means that the variant has no members of its own, so naming "base" is all it
// needs. The other variant requires both the selector and the convolution, at positions 0 and 1.
inline constexpr VariantDesc kDFlashStructureVariants[] = {
    {"base", "Base", nullptr},
    {"selector_convolution_v1", "SelectorConvolutionV1", &kSelectorConvolutionRecord},
};
inline constexpr EnumDesc kDFlashStructureEnum{"DFlashStructure", EnumKind::InternallyTagged,
                                               kDFlashStructureVariants};
inline constexpr TypeDesc kDFlashStructure = TypeDesc::of(kDFlashStructureEnum);

// One set descriptor serves the private state here and both the shared and the rollback state of
// the contract. Unlike the list of weight references, a set of strings is handled by the generic
// reader and needs no finishing step in this section.
inline constexpr TypeDesc kSpecStringSet = TypeDesc::string_set();

enum DFlashFlatBlockKey { kDFlashVersion, kDFlashConditioningKey, kDFlashBlock, kDFlashOutputsKey,
                          kDFlashSharedWeightsKey, kDraftPrivateState, kAcceptedPrefixState, kDFlashStructureKey };
// The private state may be left out, but the accepted prefix state may not, so a block without any
// such state still has to write the map. The structure is required too, and a plain block names
// "base" explicitly.
inline constexpr FieldDesc kDFlashFlatBlockFields[] = {
    {"version", &kString},
    {"conditioning", &kDFlashConditioning},
    {"block", &kDFlashBlockLayout},
    {"outputs", &kDFlashOutputs},
    {"shared_weights", &kDFlashSharedWeights},
    {"draft_private_state", &kSpecStringSet, Presence::Defaulted},
    {"accepted_prefix_state", &kStateCommitMap},
    {"structure", &kDFlashStructure},
};
inline constexpr RecordDesc kDFlashFlatBlockRecord =
    RecordDesc("DflashFlatBlock", kDFlashFlatBlockFields).variant_of("SpeculativeProposalExecution");

// ---- chained, MTP and candidate-tree kinds ----

enum RecurrenceBindingKey { kRecurrenceState, kRecurrenceInput, kRecurrenceOutput };
// Ties a named state to the input that takes it in and the output that yields its next value. All
// three are plain names without a component.
inline constexpr FieldDesc kRecurrenceBindingFields[] = {{"state", &kString}, {"input", &kString}, {"output", &kString}};
inline constexpr RecordDesc kRecurrenceBindingRecord{"SpeculativeRecurrenceBinding", kRecurrenceBindingFields};
inline constexpr TypeDesc kRecurrenceBinding = TypeDesc::of(kRecurrenceBindingRecord);
// Used by the chained kind and by the accepted-prefix state of the MTP kind, so a change to the
// binding record affects both.
inline constexpr TypeDesc kRecurrenceBindingList = TypeDesc::list_of(kRecurrenceBinding);

enum ChainedKey { kChainedTokenEmbeddingInput, kChainedLogitsOutput, kChainedRecurrent, kFoldedCarryOutput,
                  kFoldedCarrySeed, kChainedTokenEmbedding };
// Recurrent bindings left out are filled by default, so a loop over them needs no absence test.
// The last three entries do stay absent, each on its own, and have to be tested one by one. The
// carry output is a bare name, while its seed is a full reference because it may come from another
// component.
inline constexpr FieldDesc kChainedFields[] = {
    {"token_embedding_input", &kString},
    {"logits_output", &kString},
    {"recurrent", &kRecurrenceBindingList, Presence::Defaulted},
    {"folded_carry_output", &kString, Presence::OptionalDefaulted},
    {"folded_carry_seed", &kValueRef, Presence::OptionalDefaulted},
    {"token_embedding", &kTokenEmbeddingSource, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kChainedRecord =
    RecordDesc("Chained", kChainedFields).variant_of("SpeculativeProposalExecution");

// "bsh" has to stay first, since an omitted layout becomes variant 0.
inline constexpr VariantDesc kHiddenLayoutVariants[] = {{"bsh", "Bsh"}, {"bshc", "Bshc"}};
inline constexpr EnumDesc kHiddenLayoutEnum{"HiddenLayout", EnumKind::Unit, kHiddenLayoutVariants};
inline constexpr TypeDesc kHiddenLayout = TypeDesc::of(kHiddenLayoutEnum);

enum MtpSharedWeightsKey { kMtpEmbedding, kMtpLmHead };
// Both weights use the same reference record as the contract's shared_weights, so the two can be
// compared member by member. Neither has a scale or a layout here, unlike their DFlash
// counterparts.
inline constexpr FieldDesc kMtpSharedWeightsFields[] = {{"embedding", &kInitializerRef}, {"lm_head", &kInitializerRef}};
inline constexpr RecordDesc kMtpSharedWeightsRecord{"MtpSharedWeights", kMtpSharedWeightsFields};
inline constexpr TypeDesc kMtpSharedWeights = TypeDesc::of(kMtpSharedWeightsRecord);

// An accepted prefix may be named without listing bindings, because the list has a default.
inline constexpr FieldDesc kAcceptedPrefixFields[] = {
    {"recurrent", &kRecurrenceBindingList, Presence::Defaulted}};
inline constexpr RecordDesc kAcceptedPrefixRecord =
    RecordDesc("AcceptedPrefix", kAcceptedPrefixFields).variant_of("MtpProposalState");
// The first entry has to be one without members. An omitted state is filled with a bare variant 0,
// and a variant that needs a payload could not be made that way.
inline constexpr VariantDesc kMtpStateVariants[] = {
    {"proposal_local", "ProposalLocal", nullptr},
    {"accepted_prefix", "AcceptedPrefix", &kAcceptedPrefixRecord},
};
inline constexpr EnumDesc kMtpStateEnum{"MtpProposalState", EnumKind::InternallyTagged, kMtpStateVariants};
inline constexpr TypeDesc kMtpState = TypeDesc::of(kMtpStateEnum);

// An omitted multiplier reads as 1, which leaves a size multiplied by it unchanged.
inline Value default_hc_mult() { return Value::uint(1); }
// Two unrelated enums share this function, so moving the first entry of either list silently
// changes what older documents mean when they omit that key.
inline Value default_unit_variant() { return Value::unit_variant(0); }  // the first variant (`bsh`, `proposal_local`)

enum MtpKey { kTargetHidden, kTargetHiddenInput, kMtpTokenEmbeddingInput, kMtpHiddenOutput, kMtpHiddenLayout,
              kMtpHiddenSize, kMtpHcMult, kMtpStateOutput, kMtpWeights, kMtpStateKey };
// Defaults sit between required entries, so positions still count them: hidden_layout is 4,
// hidden_size is 5 and hc_mult is 6. A document that omits the layout, the multiplier and the
// state ends up with "bsh", 1 and "proposal_local". The state output has no default value and
// reads as absent, so it has to be tested before use.
inline constexpr FieldDesc kMtpFields[] = {
    {"target_hidden", &kValueRef},
    {"target_hidden_input", &kString},
    {"token_embedding_input", &kString},
    {"hidden_output", &kString},
    {"hidden_layout", &kHiddenLayout, Presence::Defaulted, &default_unit_variant},
    {"hidden_size", &kU64},
    {"hc_mult", &kU64, Presence::Defaulted, &default_hc_mult},
    {"state_output", &kString, Presence::OptionalDefaulted},
    {"weights", &kMtpSharedWeights},
    {"state", &kMtpState, Presence::Defaulted, &default_unit_variant},
};
inline constexpr RecordDesc kMtpRecord = RecordDesc("Mtp", kMtpFields).variant_of("SpeculativeProposalExecution");

// One field table serves both topology records, because each needs a single output name. Only the
// variant tells how that output is to be interpreted, so it must be checked before the output is
// used. A field added here would appear in both.
inline constexpr FieldDesc kTopologyOutputFields[] = {{"output", &kString}};
inline constexpr RecordDesc kParentIndicesRecord =
    RecordDesc("ParentIndices", kTopologyOutputFields).variant_of("CandidateTreeTopology");
inline constexpr RecordDesc kAncestorMaskRecord =
    RecordDesc("AncestorMask", kTopologyOutputFields).variant_of("CandidateTreeTopology");
inline constexpr VariantDesc kTopologyVariants[] = {
    {"parent_indices", "ParentIndices", &kParentIndicesRecord},
    {"ancestor_mask", "AncestorMask", &kAncestorMaskRecord},
};
inline constexpr EnumDesc kTopologyEnum{"CandidateTreeTopology", EnumKind::InternallyTagged, kTopologyVariants};
inline constexpr TypeDesc kTopology = TypeDesc::of(kTopologyEnum);

enum CandidateTreeKey { kTreeCandidateTokens, kTreeTopology };
// The topology is required, so a tree can't be declared with its tokens alone.
inline constexpr FieldDesc kCandidateTreeFields[] = {{"candidate_tokens", &kString}, {"topology", &kTopology}};
inline constexpr RecordDesc kCandidateTreeRecord =
    RecordDesc("CandidateTree", kCandidateTreeFields).variant_of("SpeculativeProposalExecution");

enum ProposalExecutionVariant { kBlockKind, kDFlashFlatBlockKind, kChainedKind, kMtpKind, kCandidateTreeKind };
// Entries must match ProposalExecutionVariant position for position, since code compares the held
// variant with those constants: "block" is 0 and "mtp" is 3. "block" has no record, so there is no
// payload to read for it. A new kind goes at the end of both lists, together with its own record.
inline constexpr VariantDesc kProposalExecutionVariants[] = {
    {"block", "Block", nullptr},
    {"dflash_flat_block", "DflashFlatBlock", &kDFlashFlatBlockRecord},
    {"chained", "Chained", &kChainedRecord},
    {"mtp", "Mtp", &kMtpRecord},
    {"candidate_tree", "CandidateTree", &kCandidateTreeRecord},
};
inline constexpr EnumDesc kProposalExecutionEnum{"SpeculativeProposalExecution", EnumKind::InternallyTagged,
                                                 kProposalExecutionVariants};
inline constexpr TypeDesc kProposalExecution = TypeDesc::of(kProposalExecutionEnum);

// ---- contract ----

inline constexpr FieldDesc kRuntimePathFields[] = {{"binding", &kString}};
// The accepted path comes either from a runtime binding, given as a bare name, or from a
// component, given as a full value reference. Each payload has one member at position 0, but the
// types differ, so the variant decides whether text or a record is found there.
inline constexpr RecordDesc kRuntimePathRecord =
    RecordDesc("Runtime", kRuntimePathFields).variant_of("SpeculativeAcceptedPath");
inline constexpr FieldDesc kComponentPathFields[] = {{"value", &kValueRef}};
inline constexpr RecordDesc kComponentPathRecord =
    RecordDesc("Component", kComponentPathFields).variant_of("SpeculativeAcceptedPath");
inline constexpr VariantDesc kAcceptedPathVariants[] = {
    {"runtime", "Runtime", &kRuntimePathRecord},
    {"component", "Component", &kComponentPathRecord},
};
inline constexpr EnumDesc kAcceptedPathEnum{"SpeculativeAcceptedPath", EnumKind::InternallyTagged,
                                            kAcceptedPathVariants};
inline constexpr TypeDesc kAcceptedPath = TypeDesc::of(kAcceptedPathEnum);

// Both outputs are required once the object is written. That is what lets
// speculative_sampling_refusal test only whether the object is absent: if it is present, proposal
// and target are both there.
inline constexpr FieldDesc kProbabilityOutputsFields[] = {{"proposal", &kValueRef}, {"target", &kValueRef}};
inline constexpr RecordDesc kProbabilityOutputsRecord{"SpeculativeProbabilityOutputs", kProbabilityOutputsFields};
inline constexpr TypeDesc kProbabilityOutputs = TypeDesc::of(kProbabilityOutputsRecord);

enum VerificationKey { kTargetOutput, kAcceptedPathKey, kProbabilities };
// A contract without probabilities is still valid to read. It is turned down only when sampling is
// asked for, so greedy verification needs no more than the first two entries.
inline constexpr FieldDesc kVerificationFields[] = {
    {"target_output", &kValueRef},
    {"accepted_path", &kAcceptedPath},
    {"probabilities", &kProbabilityOutputs, Presence::OptionalDefaulted},
};
inline constexpr RecordDesc kVerificationRecord{"SpeculativeVerification", kVerificationFields};
inline constexpr TypeDesc kVerification = TypeDesc::of(kVerificationRecord);

// A subset is described by a size alone and a mapping by the name of an artifact. Position 0
// therefore holds a number in one variant and text in the other.
inline constexpr FieldDesc kSubsetFields[] = {{"proposer_vocab_size", &kU64}};
inline constexpr RecordDesc kSubsetRecord = RecordDesc("Subset", kSubsetFields).variant_of("SpeculativeVocabulary");
inline constexpr FieldDesc kMappedFields[] = {{"artifact", &kString}};
inline constexpr RecordDesc kMappedRecord = RecordDesc("Mapped", kMappedFields).variant_of("SpeculativeVocabulary");
// The contract gives the vocabulary no default, so even the case without members, "identical", has
// to be stated.
inline constexpr VariantDesc kSpeculativeVocabularyVariants[] = {
    {"identical", "Identical", nullptr},
    {"subset", "Subset", &kSubsetRecord},
    {"mapped", "Mapped", &kMappedRecord},
};
inline constexpr EnumDesc kSpeculativeVocabularyEnum{"SpeculativeVocabulary", EnumKind::InternallyTagged,
                                                     kSpeculativeVocabularyVariants};
inline constexpr TypeDesc kSpeculativeVocabulary = TypeDesc::of(kSpeculativeVocabularyEnum);

// Both sides of a binding are text. The contract uses the type twice, once for the proposer's
// ports and once for the target's.
inline constexpr TypeDesc kPortBindingMap = TypeDesc::map_of(kString);

enum SpeculativeKey { kSpecIdentity, kSpecVersion, kSpecProposer, kSpecTarget, kProposalExecutionKey,
                      kPortBindings, kTargetPortBindings, kSharedState, kSharedWeights, kSpecVocabulary,
                      kMaxProposalWidth, kDistributionPreserving, kVerificationKey, kRollbackState };
// The order must follow SpeculativeKey, since the finishing step and the sampling check index the
// record with it: shared_weights is 8, distribution_preserving is 11 and verification is 12. An
// entry added to only one of the two lists would make them read the wrong member.
// Proposal_execution left out reads as absent and is not turned into "block", so code has to
// handle both.
inline constexpr FieldDesc kSpeculativeFields[] = {
    {"identity", &kString},
    {"version", &kString},
    {"proposer", &kString},
    {"target", &kString},
    {"proposal_execution", &kProposalExecution, Presence::OptionalDefaulted},
    {"port_bindings", &kPortBindingMap, Presence::Defaulted},
    {"target_port_bindings", &kPortBindingMap, Presence::Defaulted},
    {"shared_state", &kSpecStringSet, Presence::Defaulted},
    // An ordered set of records: sorted and made unique after the read
    // (see canonicalize_speculative in schema_root.h).
    {"shared_weights", &kInitializerRefList, Presence::Defaulted},
    {"vocabulary", &kSpeculativeVocabulary},
    {"max_proposal_width", &kU64},
    {"distribution_preserving", &kBool, Presence::Defaulted},
    {"verification", &kVerification},
    {"rollback_state", &kSpecStringSet, Presence::Defaulted},
};
inline constexpr RecordDesc kSpeculativeRecord{"SpeculativeContract", kSpeculativeFields};
inline constexpr TypeDesc kSpeculative = TypeDesc::of(kSpeculativeRecord);

}  // namespace corvane::metadata::schema


namespace corvane::metadata::schema {

// `shared_weights` is an ordered set: sorted by component, then initializer,
// each reference kept once. Called on a read `SpeculativeContract`.
void finish_speculative_contract(Value& contract);

// Whether a request may sample under this contract: nothing when it may, else
// the message that refuses it.
std::optional<std::string> speculative_sampling_refusal(const Value& contract);

}  // namespace corvane::metadata::schema
