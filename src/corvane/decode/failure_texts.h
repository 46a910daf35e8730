// The engine's failure texts that several operations share, as fmt format
// strings. A text ending in ": {}" is followed by its source error's
// display text; the source itself is not kept.
#pragma once

#include <string>
#include <string_view>

namespace corvane::failure_text {

// ---- workflow values, emit, branch and loop ----
// value name
inline constexpr std::string_view kWorkflowEmitValueUnavailable = "workflow emit value '{}' is unavailable";
// output name
inline constexpr std::string_view kWorkflowEmitReferencesUndeclaredOutput = "workflow emit references undeclared output '{}'";
// the `valid_length` value name
inline constexpr std::string_view kWorkflowEmitValidLengthInvalid = "workflow emit valid_length '{}' is invalid";
// branch output name
inline constexpr std::string_view kWorkflowBranchOutputDefaultValue = "workflow branch output '{}' has no default value";
// branch output name, case name
inline constexpr std::string_view kWorkflowBranchOutputValueCase = "workflow branch output '{}' has no value for case '{}'";
// branch output name, value name
inline constexpr std::string_view kWorkflowBranchOutputSelectedUnavailableValue = "workflow branch output '{}' selected unavailable value '{}'";
// value name
inline constexpr std::string_view kWorkflowLoopValueUnavailable = "workflow loop value '{}' is unavailable";
// carried value name
inline constexpr std::string_view kWorkflowLoopBodyDidProduce = "workflow loop body did not produce '{}'";
// state name
inline constexpr std::string_view kWorkflowStateShapeGrowthOverflowed = "workflow state '{}' shape growth overflowed";
// output name
inline constexpr std::string_view kMaterializedOutputExhaustedSequenceCursor = "materialized output '{}' exhausted its sequence cursor";
// output name
inline constexpr std::string_view kMaterializedOutputExhaustedHeadCursor = "materialized output '{}' exhausted its head cursor";
// state name
inline constexpr std::string_view kAdvisorySessionStateResolvedFinalWriter = "advisory session state '{}' has no resolved final writer";
// state name, value name
inline constexpr std::string_view kAdvisorySessionStateFinalValue = "advisory session state '{}' has no final value '{}'";
// input name
inline constexpr std::string_view kParameterOverlayInputUnavailable = "parameter overlay input '{}' is unavailable";
// input name, the row value
inline constexpr std::string_view kRowSelectionInputContainsNegativeSource = "row selection input '{}' contains negative source row {}";
inline constexpr std::string_view kWorkflowHostTypedProvisionalRevisionTransport = "this workflow host has no typed provisional revision transport; use publication_mode: commit_only or install a transaction-aware output transport";

// ---- preprocessing adapters ----
// component name, port name
inline constexpr std::string_view kWorkflowImagePreprocessingAdapterDeclaredOutput = "workflow image preprocessing adapter '{}' has no declared output port '{}'";
// component name, port name
inline constexpr std::string_view kWorkflowAudioPreprocessingAdapterDeclaredOutput = "workflow audio preprocessing adapter '{}' has no declared output port '{}'";
// component name, value name
inline constexpr std::string_view kImagePreprocessingAdapterDidProduceDeclared = "image preprocessing adapter '{}' did not produce declared SSA output '{}'";
// component name, value name
inline constexpr std::string_view kAudioPreprocessingAdapterDidProduceDeclared = "audio preprocessing adapter '{}' did not produce declared SSA output '{}'";

// ---- stable components and execution islands ----
// shape
inline constexpr std::string_view kTensorShapeTooLarge = "tensor shape {} is too large";

// ---- component contracts ----
// component name, contract id
inline constexpr std::string_view kImplementedContractWithoutExecutor =
    "workflow component '{}' declares contract '{}', which this runtime implements but no executor was available for "
    "this request";
// component name, contract id
inline constexpr std::string_view kContractWithoutExecutor =
    "workflow component '{}' declares contract '{}', which no runtime executor implements";
// The contracts the runtime executes itself.
bool is_runtime_contract(std::string_view contract);
// The failure of a component that no executor serves.
std::string missing_executor(std::string_view component, std::string_view contract);

// ---- dflash ----
// proposer component, input port, value name
inline constexpr std::string_view kDFlashProposerInputReferencesUnavailableWorkflow = "DFlash proposer '{}' input '{}' references unavailable workflow value '{}'";
// proposer component, output name
inline constexpr std::string_view kDFlashProposerDidProduceCandidateTokens = "DFlash proposer '{}' did not produce candidate_tokens output '{}'";
// proposer component, input port
inline constexpr std::string_view kDFlashProposerNoiseInputDeclareFixed = "DFlash proposer '{}' noise input '{}' must declare a fixed block extent; proposal width is runtime policy within that structural capacity";
// source
inline constexpr std::string_view kShapeDFlashNoiseEmbeddings = "shape DFlash noise embeddings: {}";
// target component, input port
inline constexpr std::string_view kDFlashTargetBoundPromptTokenInput = "DFlash target '{}' has no bound prompt token input '{}'";
// token id, block position, verifier vocabulary size
inline constexpr std::string_view kDFlashProposedTokenAtPositionOutside = "DFlash proposed token {} at position {} outside verifier vocabulary {}";
// initializer name, element type
inline constexpr std::string_view kDFlashOutputProjectionUnsupportedElementType = "DFlash output projection '{}' has unsupported element type {}";
// initializer name
inline constexpr std::string_view kDFlashOutputProjectionInitializerBytes = "DFlash output projection '{}' has no initializer bytes";
// initializer name; source
inline constexpr std::string_view kMaterializeDFlashOutputProjection = "materialize DFlash output projection '{}': {}";
// table initializer, component, the initializer's ONNX data type by name ("Undefined", "Float32", "Uint8", "Int8", "Uint16", "Int16", "Int32", "Int64", "String", "Bool", "Float16", "Float64", "Uint32", "Uint64", "Complex64", "Complex128", "BFloat16", "Float8E4M3FN", "Float8E4M3FNUZ", "Float8E5M2", "Float8E5M2FNUZ", "Uint4", "Int4", "Float4E2M1", "Float8E8M0" for data types 0 to 24), the path of the component's model file
inline constexpr std::string_view kTokenEmbeddingTableComponentElementType = "token_embedding.table '{}' of component '{}' has element type {} ({}), which the workflow value currency does not carry";
// table initializer
inline constexpr std::string_view kTokenEmbeddingTableWeightBytes = "token_embedding.table '{}' has no weight bytes";
// table initializer; source
inline constexpr std::string_view kFailedMaterializeEmbeddingTable = "failed to materialize embedding table '{}': {}";
// state name, source component, source port
inline constexpr std::string_view kDFlashStateSourceWorkflowBinding = "DFlash state '{}' source {}::{} has no workflow binding";
// state name, axis, baseline shape
inline constexpr std::string_view kDFlashStateSequenceAxisOutsideBaseline = "DFlash state '{}' sequence axis {} is outside baseline shape {}";
// state name
inline constexpr std::string_view kDFlashTargetStateCannotSelectSnapshot = "DFlash target state '{}' cannot select a snapshot for an empty committed path";
// state name, axis; source
inline constexpr std::string_view kRemoveDFlashStatePrefixAxis = "remove DFlash state '{}' prefix axis {}: {}";

// ---- candidate trees ----
// path position, node index
inline constexpr std::string_view kCandidateTreeProposedPathPositionReferences = "candidate-tree proposed path position {} references absent node {}";
// none; the source is retained as cause
inline constexpr std::string_view kCandidateTreeStagedToolCallObservation = "candidate-tree staged tool-call observation failed before semantic commit";

// ---- mtp and eagle-3 ----
// source
inline constexpr std::string_view kFailedCreateMTPDecodeSession = "Failed to create MTP decode session: {}";
// source
inline constexpr std::string_view kFailedCreateEAGLE3DecodeSession = "Failed to create EAGLE-3 decode session: {}";
// source
inline constexpr std::string_view kFailedReadTargetHiddenStateTensor = "Failed to read target hidden-state tensor: {}";
// source
inline constexpr std::string_view kFailedReadLogitsTensor = "Failed to read logits tensor: {}";
// source
inline constexpr std::string_view kMTPProposalStepFailed = "MTP proposal step failed: {}";
// source
inline constexpr std::string_view kEAGLE3ProposalStepFailed = "EAGLE-3 proposal step failed: {}";
// source
inline constexpr std::string_view kFailedRewindMTPProposal = "Failed to rewind MTP proposal: {}";

// ---- workflow values on onnx runtime ----
// source
inline constexpr std::string_view kFailedAliasValue = "failed to alias a value: {}";
// source
inline constexpr std::string_view kFailedCloneValue = "failed to clone a value: {}";
// source
inline constexpr std::string_view kFailedViewResidentValue = "failed to view a resident value: {}";
// source
inline constexpr std::string_view kFailedNarrowHostValue = "failed to narrow a host value: {}";
// source
inline constexpr std::string_view kFailedMaterializeGatheredRows = "failed to materialize gathered rows: {}";
// source
inline constexpr std::string_view kFailedWriteScatteredRow = "failed to write a scattered row: {}";
// shape, element type, CUDA device index; source
inline constexpr std::string_view kFailedAdoptTensorFromCUDADevice = "failed to adopt a {} {} tensor from CUDA device {} onto the host: {}";
// source
inline constexpr std::string_view kFailedAllocateHostTensor = "failed to allocate a host tensor: {}";
// source
inline constexpr std::string_view kFailedAliasCloneORTValue = "Failed to alias-clone ORT value: {}";
// element type; source
inline constexpr std::string_view kFailedCloneORTValue = "Failed to clone {} ORT value: {}";
// input name; source
inline constexpr std::string_view kFailedBuildInt64Input = "failed to build Int64 input '{}': {}";
// input name; source
inline constexpr std::string_view kFailedBuildInt32Input = "failed to build Int32 input '{}': {}";

// ---- kv state ----
// input name; source
inline constexpr std::string_view kFailedCreateEmptyKVInput = "Failed to create empty KV input '{}': {}";
// source
inline constexpr std::string_view kFailedConcatenateCachedKVTensor = "Failed to concatenate cached KV tensor: {}";
// byte count, input name; source
inline constexpr std::string_view kFailedAllocateBytesLoopStateInput = "failed to allocate {} bytes for loop-state input '{}': {}";
// sequence id; source
inline constexpr std::string_view kFailedAdvanceKVSequence = "Failed to advance KV sequence {}: {}";
// source
inline constexpr std::string_view kFailedAdvanceDraftKVSequence = "Failed to advance draft KV sequence: {}";
// sequence id; source
inline constexpr std::string_view kFailedApplyKVSlidingWindowSequence = "Failed to apply KV sliding window for sequence {}: {}";
inline constexpr std::string_view kPositionLengthExceedsI64 = "position length exceeds i64";
inline constexpr std::string_view kNextPositionIdOverflow = "next position id overflow";

// ---- decode steps, detokenisation and pipeline setup ----
// source
inline constexpr std::string_view kORTSessionRunFailed = "ORT session run failed: {}";
// source
inline constexpr std::string_view kModelContextLengthExceededDuringORT = "model context length exceeded during ORT decode; configure inference metadata `model.max_sequence_length` or GenerateOptions::max_context to stop cleanly before the context window is exceeded: {}";
// token id; source
inline constexpr std::string_view kFailedDetokenizeToken = "failed to detokenize token {}: {}";
// source
inline constexpr std::string_view kFailedLoadWorkflowComponents = "Failed to load workflow components: {}";
// source
inline constexpr std::string_view kFailedLowerWorkflowMetadata = "Failed to lower workflow metadata: {}";
// source
inline constexpr std::string_view kFailedPlanWorkflowExecutionIslands = "Failed to plan workflow execution islands: {}";

// Context text, a colon and a space, then the source's own text (which may
// be empty).
std::string over_source(std::string_view context, std::string_view source);

// The failure of a decode step's session run: the context-length text when
// the run error reports a Gather index past the model's tables, else the
// plain run failure.
std::string session_run_failure(std::string_view run_error);

}  // namespace corvane::failure_text
