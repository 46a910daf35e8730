// The failure texts of the built-in workflow adapters, the request adapters
// with their portable bundles, and the state service group proof, as fmt
// format strings. A text a caller puts in front of a cause is followed by
// ": " and the cause when rendered.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvane/decode/decode_values.h"

namespace corvane::engine::pipeline::adapter_text {

// A text of this table with its fields filled in, and the failure of it.
template <typename... Args>
std::string format(std::string_view text, Args&&... args) {
  // The text arrives as a parameter and is no compile-time constant, so fmt::runtime moves the
  // format check to run time. Too few arguments, or one that does not suit its field, throws
  // fmt::format_error when the message is built; surplus arguments are dropped silently. Fields
  // are filled strictly in order, so keep the order noted for each text when editing either side.
  return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}
// Returns the unexpected side of a result, so a function that returns tl::expected with this error
// type can return the call directly. The text is rendered at once, and the arguments need not
// outlive the call. For example, fail(kCountsRows, 3, 2) carries "adapter counts has 3 rows but
// the batch has 2".
template <typename... Args>
tl::unexpected<decode::BoxedError> fail(std::string_view text, Args&&... args) {
  return decode::boxed(format(text, std::forward<Args>(args)...));
}

// ---- the invocation frame ----
// component, port
inline constexpr std::string_view kRequiresInputPort = "workflow adapter '{}' requires input port '{}'";
// value name
inline constexpr std::string_view kInputValueUnavailable = "workflow adapter input value '{}' is unavailable";
// contract id, role
inline constexpr std::string_view kContractNoBinding = "workflow contract '{}' has no '{}' binding";
// contract id, parameter
inline constexpr std::string_view kContractStringParameter = "workflow contract '{}' requires string parameter '{}'";
// component, port
inline constexpr std::string_view kRequiresOutputBinding = "workflow adapter '{}' requires output binding for port '{}'";
// component, port
inline constexpr std::string_view kNoDeclaredOutputPort = "workflow adapter '{}' has no declared output port '{}'";
// component, abi, version
inline constexpr std::string_view kUnsupportedAbi = "workflow adapter '{}' requires unsupported ABI {}@{}";
// The integer-range failure that the row texts below stand in front of.
inline constexpr std::string_view kNumberTooSmall = "number too small to fit in target type";

// ---- grammar guidance ----
inline constexpr std::string_view kGrammarContract = "grammar guidance adapter is missing its versioned contract";
// action
inline constexpr std::string_view kGrammarUnknownAction = "workflow grammar adapter has unknown action '{}'";
// component
inline constexpr std::string_view kGrammarShapes = "workflow grammar adapter '{}' received incompatible runtime shapes";
// This text has no field, unlike its neighbours; a component name passed with it would vanish
// without an error.
inline constexpr std::string_view kGrammarTableOverflow = "workflow grammar transition-table shape overflows usize";
// component
inline constexpr std::string_view kGrammarTableSize = "workflow grammar adapter '{}' transition table size is invalid";
// row
inline constexpr std::string_view kGrammarValidLengthNegative = "grammar valid_length for row {} must be non-negative";
// component, row, valid_length, token width
inline constexpr std::string_view kGrammarValidLengthWidth =
    "workflow grammar adapter '{}' row {} valid_length {} exceeds token width {}";
// row
inline constexpr std::string_view kGrammarStateNegative = "grammar state for row {} must be non-negative";
// component, row, state, state count
inline constexpr std::string_view kGrammarStateOutside = "workflow grammar adapter '{}' row {} state {} is outside {} states";
// row
inline constexpr std::string_view kGrammarTokenNegative = "grammar token for row {} must be non-negative";
// component, state
inline constexpr std::string_view kGrammarInvalidState = "workflow grammar adapter '{}' transition produced invalid state {}";
// component, token, row, position
inline constexpr std::string_view kGrammarCommitRejected =
    "workflow grammar commit adapter '{}' rejected token {} at row {}, position {}";

// ---- telemetry ----
inline constexpr std::string_view kTelemetryContract = "telemetry adapter is missing its versioned contract";
// action
inline constexpr std::string_view kTelemetryUnknownAction = "workflow telemetry adapter has unknown action '{}'";
// Both timestamp texts are complete as they stand and take no arguments.
inline constexpr std::string_view kTelemetryOverflow = "workflow telemetry timestamp exceeds int64";
inline constexpr std::string_view kTelemetryOneValue = "workflow telemetry timestamp must contain one value";

// ---- media preprocessing (each first {} is the component) ----
inline constexpr std::string_view kMediaRequiresMetadata = "workflow {} preprocessing adapter '{}' requires preprocessing.{} metadata";
// Two fields: the unquoted word before "preprocessing", then the quoted adapter. The port name
// 'encoded' is spelled out in this text and the next two, so renaming the port means changing all
// three.
inline constexpr std::string_view kMediaRequiresEncoded = "workflow {} preprocessing adapter '{}' requires input 'encoded'";
inline constexpr std::string_view kMediaNoEncodedPort =
    "workflow {} preprocessing adapter '{}' has no declared input port 'encoded'";
inline constexpr std::string_view kMediaEncodedType = "workflow {} preprocessing adapter '{}' input 'encoded' must be uint8 rank 1";
// component, names
inline constexpr std::string_view kMediaUnboundOutputs = "{} preprocessing adapter '{}' produced outputs without workflow bindings: {}";
// value name
inline constexpr std::string_view kValueUnavailable = "workflow value '{}' is unavailable";
// Takes no fields. The pieces are joined by the compiler exactly as written, so each must keep its
// trailing space or two words run together.
inline constexpr std::string_view kVideoRefused =
    "encoded video-container decode and temporal sampling are not implemented; use the grouped frame-sequence "
    "preprocessing API with ordered encoded frames, or provide a supported video decoder adapter";

// ---- state service groups ----
// group, value name
inline constexpr std::string_view kGroupCapacity = "state service group '{}' capacity '{}'";
// The fields are group and value name; the 0 is part of the text. A capacity of n allows positions
// 0 to n - 1, so a capacity of 0 leaves no position to write to.
inline constexpr std::string_view kGroupZeroCapacity =
    "state service group '{}' declares capacity '{}' = 0, so no write destination is legal";
// The only field is the group. Without the axis there is no dimension along which the extent of a
// state could be compared with the capacity.
inline constexpr std::string_view kGroupNoAxis = "state service group '{}' uses indexed_scatter without a sequence_axis";
// group, axis, port, value name, shape
inline constexpr std::string_view kGroupStateShape =
    "state service group '{}' declares sequence_axis {} but state '{}' value '{}' has shape {}";
// group, port, value name, extent, axis, capacity
inline constexpr std::string_view kGroupStateExtent =
    "state service group '{}' state '{}' value '{}' has extent {} along sequence_axis {}, but the group declares a "
    "fixed capacity of {}";
// Fields are group, then value name, here and in the type text that follows. The two keep a
// missing value apart from one that is present but no integer vector.
inline constexpr std::string_view kGroupWritesUnavailable = "state service group '{}' write destinations '{}' are unavailable";
inline constexpr std::string_view kGroupWritesType = "state service group '{}' write destinations '{}' must be an integer vector";
// group, row, destination, capacity
inline constexpr std::string_view kGroupWriteOutside =
    "state service group '{}' would write row {} to position {}, outside its capacity of {}";
// The lengths have the same pair of failures as the write destinations, with the same field order:
// group, then value name.
inline constexpr std::string_view kGroupLengthsUnavailable = "state service group '{}' logical_lengths '{}' are unavailable";
inline constexpr std::string_view kGroupLengthsType = "state service group '{}' logical_lengths '{}' must be an integer vector";
// group, row, length, capacity
inline constexpr std::string_view kGroupLengthBeyond =
    "state service group '{}' declares row {} valid to length {}, beyond its capacity of {}";
// group, lengths, destinations
inline constexpr std::string_view kGroupCounts =
    "state service group '{}' has {} logical lengths but {} write destinations; every row writes on every step";

// ---- request adapters: the turn's selection ----
// capability
inline constexpr std::string_view kPortableDisabled =
    "adapter capability '{}' is unavailable in the portable workflow runtime and portable_fallback is disabled";
// This text and the next speak of the service counts and ask for host int64. The counts texts
// below, kCountsAbsent and kCountsInt64, are worded without "service" and without "host", so the
// two sets are not interchangeable.
inline constexpr std::string_view kCountsUnavailable = "adapter service counts input '{}' is unavailable";
inline constexpr std::string_view kCountsType = "adapter service counts input '{}' must be host int64";
// The three absence texts and the three type texts after them take just the input's name. Segments
// and counts are to be int64, scales float32.
inline constexpr std::string_view kSegmentsAbsent = "adapter segments input '{}' is absent";
inline constexpr std::string_view kCountsAbsent = "adapter counts input '{}' is absent";
inline constexpr std::string_view kScalesAbsent = "adapter scales input '{}' is absent";
inline constexpr std::string_view kSegmentsType = "adapter segments input '{}' must be int64";
inline constexpr std::string_view kCountsInt64 = "adapter counts input '{}' must be int64";
inline constexpr std::string_view kScalesType = "adapter scales input '{}' must be float32";
inline constexpr std::string_view kSelectionOverflow = "adapter selection shape overflows usize";
// The one field is the expected product, not the length that was found: a batch of 2 with
// max_adapters 4 prints 8.
inline constexpr std::string_view kSelectionLength =
    "adapter segments and scales must each contain batch * max_adapters = {} values";
// The count of rows found comes first and the batch size second. Both are plain numbers, so
// swapping them would go unnoticed by fmt.
inline constexpr std::string_view kCountsRows = "adapter counts has {} rows but the batch has {}";
inline constexpr std::string_view kCountNegative = "adapter count for row {} must be non-negative";
// The count comes before the row here, while kCountNegative takes only the row. Arguments 5, 2, 4
// read "adapter count 5 for row 2 exceeds max_adapters 4".
inline constexpr std::string_view kCountAbove = "adapter count {} for row {} exceeds max_adapters {}";
// Fields are ID, row, slot. The next text takes slot before row, so the arguments cannot be copied
// from one to the other.
inline constexpr std::string_view kUndeclaredId = "adapter ID {} for row {} slot {} is undeclared";
// The padding values -1 and 0 are written into the text; a change of the padding rule has to be
// made here as well.
inline constexpr std::string_view kUnpaddedSlot = "unused adapter slot {} for row {} must be padded with ID -1 and scale 0";
inline constexpr std::string_view kMaskRows = "adapter active mask has {} rows but the selection has {}";
// The number of distinct adapters comes first, then the cache's limit. An adapter shared by
// several rows counts once, so rows using a, a and b activate 2.
inline constexpr std::string_view kTooManyAdapters =
    "request activates {} distinct adapters but the adapter cache holds only {}; increase adapters.cache.max_entries";
// Fields are row, then adapter, as in kUndeclaredAdapter; kScaleRange between them takes adapter,
// scale, row instead.
inline constexpr std::string_view kDuplicateAdapter = "adapter selection for batch row {} contains duplicate adapter '{}'";
// The bounds are fixed in the text and both ends are included: 16 is within the range and 16.5 is
// not. "Finite" rules out NaN and the infinities.
inline constexpr std::string_view kScaleRange = "adapter '{}' scale {} for batch row {} must be finite and within [-16, 16]";
inline constexpr std::string_view kUndeclaredAdapter = "adapter selection for batch row {} references undeclared adapter '{}'";

// ---- request adapters: loading a portable bundle ----
// identity, version, dtype
inline constexpr std::string_view kBundleDtype = "portable JSON adapter fallback requires float32, but {}@{} declares {}";
// identity, version, capability
inline constexpr std::string_view kBundleNoJson =
    "portable adapter fallback has no JSON artifact for {}@{}; use an execution provider with '{}' support";
// The texts that begin with "failed to" are put in front of a cause, so they end without
// punctuation and leave the ": " to the rendering.
inline constexpr std::string_view kResolveRoot = "failed to resolve package root '{}'";
inline constexpr std::string_view kResolveArtifact = "failed to resolve adapter artifact '{}'";
// Fields are artifact, then package root. The text is about where the path leads once resolved, so
// a relative path with ".." can be refused although it is written as a path below the root.
inline constexpr std::string_view kArtifactOutside = "adapter artifact '{}' resolves outside package root '{}'";
// Followed by its cause, this reads for example "failed to load adapter artifact 'a.json': not a
// regular file", using one of the two causes below.
inline constexpr std::string_view kLoadArtifact = "failed to load adapter artifact '{}'";
// The causes of a load failure that the file system does not give.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// size, limit
inline constexpr std::string_view kBundleTooLarge =
    "the file holds {} bytes, more than the {} bytes a portable adapter bundle may hold";
inline constexpr std::string_view kInvalidJson = "adapter artifact '{}' is invalid JSON";
// Fields are identity, version and target, and in the next text identity, version and target key.
// The first two print joined, as in name@1.
inline constexpr std::string_view kUndeclaredTarget = "adapter {}@{} binding references undeclared target '{}'";
inline constexpr std::string_view kNoTargetKey = "adapter {}@{} artifact has no target key '{}'";
// Six fields: the two parts of the target name, then found and expected counts for A, then the
// same for B. Both factors are printed even when one fits, as in "A has 6 values (expected 8), B
// has 8 values (expected 8)".
inline constexpr std::string_view kFactorShape =
    "adapter target '{}.{}' shape mismatch: A has {} values (expected {}), B has {} values (expected {})";
// artifact path, target key, a or b, element index
inline constexpr std::string_view kFactorRange =
    "adapter artifact '{}' factor {}.{}[{}] exceeds the float32 range adapter factors are applied in";

// ---- parameter overlay ----
inline constexpr std::string_view kOverlayContract = "parameter overlay adapter is missing its versioned contract";
// Both binding texts take the overlay first and the missing binding second.
inline constexpr std::string_view kOverlayNoInput = "parameter overlay '{}' has no input binding '{}'";
inline constexpr std::string_view kOverlayNoOutput = "parameter overlay '{}' has no output binding '{}'";
// The fields are the input's name and the rank found, not its shape: an input of shape [2, 5, 8]
// prints "got 3".
inline constexpr std::string_view kOverlayRank = "parameter overlay input '{}' must have rank 2 [batch, features], got {}";
inline constexpr std::string_view kOverlayBatchNegative = "adapter batch is negative";
inline constexpr std::string_view kOverlayFeaturesNegative = "adapter feature dimension is negative";
inline constexpr std::string_view kOverlayHostFloat = "portable parameter overlay requires host float32 input";
inline constexpr std::string_view kOverlayNoContext = "parameter overlay executed without a request adapter context";
// The context's row count comes first, then the batch of the overlay input. The two must match
// because each input row takes its adapters from the context row of the same index.
inline constexpr std::string_view kOverlayContextRows = "adapter context holds {} rows but the overlay input has batch {}";
inline constexpr std::string_view kAdapterNotLoaded = "adapter '{}' is not loaded";
// The target takes two arguments, printed as one dotted name, so this text needs three in all.
inline constexpr std::string_view kAdapterNoTarget = "adapter '{}' does not target parameter '{}.{}'";
// Seven fields: adapter, the two parts of the target, the expected pair of widths, then the pair
// found. The four widths are bare numbers, so only their order tells expected from found.
inline constexpr std::string_view kTargetWidths = "adapter '{}' target '{}.{}' expects [{}, {}], got [{}, {}]";
// Input features come first, output features second. Equal widths such as 8 and 8 satisfy the
// rule, while 8 and 16 do not.
inline constexpr std::string_view kBaseRowWidths =
    "base row without adapters requires matching input/output features, got {} and {}";

}  // namespace corvane::engine::pipeline::adapter_text
