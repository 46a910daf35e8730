// The preprocessing section of the inference-metadata document (the root key
// `preprocessing`): the image and video programs with their transform steps,
// and the audio program. Every record here is lenient, and every optional key
// may be left off the end of a JSON array.
#pragma once

#include "corvane/metadata/document/descriptor.h"
#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::metadata::schema {

using namespace types;

// Descriptors refer to one another by address, as in &kPpStringList. They are namespace-scope
// constants so that those addresses stay valid and can be used at compile time, and each must be
// declared before the tables that point to it.
inline constexpr TypeDesc kPpStringList = TypeDesc::list_of(kString);
// Elements are single precision, unlike the scalar kF64 fields such as scale and pad_value.
inline constexpr TypeDesc kF32List = TypeDesc::list_of(kF32);

// ---- image transform step ----

enum VisionSizeVariant { kSizeSquare, kSizeDimensions };
// Numbers the rows of the table below, so the two must stay in the same order.
enum VisionDimensionsKey { kSizeWidth, kSizeHeight };
inline constexpr FieldDesc kVisionDimensionsFields[] = {{"width", &kU32}, {"height", &kU32}};
// Map form only; keys other than the two are skipped.
inline constexpr RecordDesc kVisionDimensionsRecord =
    RecordDesc("Dimensions", kVisionDimensionsFields, true).variant_of("VisionSizeSpec").without_positional_form();
inline constexpr TypeDesc kVisionDimensions = TypeDesc::of(kVisionDimensionsRecord);
// Same order as VisionSizeVariant. The variants are untagged, so the text names neither and its
// shape decides: 224 reads as kSizeSquare, and {"width": 640, "height": 480} as kSizeDimensions.
inline constexpr VariantDesc kVisionSizeVariants[] = {VariantDesc::alternative("Square", kU32),
                                                      VariantDesc::alternative("Dimensions", kVisionDimensions)};
inline constexpr EnumDesc kVisionSizeEnum{"VisionSizeSpec", EnumKind::Untagged, kVisionSizeVariants};
inline constexpr TypeDesc kVisionSize = TypeDesc::of(kVisionSizeEnum);

// Each name is the position of its row in kVisionTransformFields, from kOp at 0 to kFrameStride at
// 33. A key added to one must be added at the same place in the other, or later lookups read the
// wrong field. Adding it at the end also keeps the meaning of existing JSON arrays.
enum VisionTransformKey { kOp, kTransformInputs, kTransformOutputs, kTransformSize, kTransformMode, kInterpolation,
                          kMinPixels, kMaxPixels, kSizeMultiple, kMaxPatches, kPoolingKernelSize, kTransformScale,
                          kMean, kStd, kTileSize, kMaxTiles, kIncludeThumbnail, kThumbnailOrder,
                          kThumbnailInterpolation, kCanvasPadValue, kMaskPatchSize, kPatchSize, kTemporalPatchSize,
                          kMergeSize, kChannelOrder, kTemporalOrder, kPatchOrder, kCoordinateOrder, kTransformFlatten,
                          kTransformPadValue, kTransformTargetLength, kFps, kNumFrames, kFrameStride };
// Short name for the presence that most rows below use. Rows without a presence argument are the
// keys a document must supply.
inline constexpr Presence kOpt = Presence::OptionalDefaulted;
// One flat table serves every kind of step, and only op is required. Nothing here ties a key to an
// op, so a step that carries keys its op has no use for, or lacks ones it needs, still fits this
// table.
inline constexpr FieldDesc kVisionTransformFields[] = {
    {"op", &kString},
    {"inputs", &kPpStringList, kOpt},
    {"outputs", &kPpStringList, kOpt},
    {"size", &kVisionSize, kOpt},
    {"mode", &kString, kOpt},
    {"interpolation", &kString, kOpt},
    {"min_pixels", &kUsize, kOpt},
    {"max_pixels", &kUsize, kOpt},
    {"size_multiple", &kUsize, kOpt},
    {"max_patches", &kUsize, kOpt},
    {"pooling_kernel_size", &kUsize, kOpt},
    {"scale", &kF64, kOpt},
    {"mean", &kF32List, kOpt},
    {"std", &kF32List, kOpt},
    {"tile_size", &kUsize, kOpt},
    {"max_tiles", &kUsize, kOpt},
    {"include_thumbnail", &kBool, kOpt},
    {"thumbnail_order", &kString, kOpt},
    {"thumbnail_interpolation", &kString, kOpt},
    {"canvas_pad_value", &kF64, kOpt},
    {"mask_patch_size", &kUsize, kOpt},
    {"patch_size", &kUsize, kOpt},
    {"temporal_patch_size", &kUsize, kOpt},
    {"merge_size", &kUsize, kOpt},
    {"channel_order", &kString, kOpt},
    {"temporal_order", &kString, kOpt},
    {"patch_order", &kString, kOpt},
    {"coordinate_order", &kString, kOpt},
    {"flatten", &kBool, kOpt},
    {"pad_value", &kF64, kOpt},
    {"target_length", &kUsize, kOpt},
    {"fps", &kF64, kOpt},
    {"num_frames", &kUsize, kOpt},
    {"frame_stride", &kUsize, kOpt},
};
inline constexpr RecordDesc kVisionTransformRecord{"VisionTransform", kVisionTransformFields, true};
inline constexpr TypeDesc kVisionTransform = TypeDesc::of(kVisionTransformRecord);
inline constexpr TypeDesc kVisionTransformList = TypeDesc::list_of(kVisionTransform);

// ---- image and video programs ----

enum VisionOutputKey { kVisionOutputSource, kVisionOutputName, kVisionOutputContent, kVisionOutputDtype,
                       kVisionOutputContract, kVisionOutputPadValue, kVisionOutputOptional };
// The first four keys are required, so the shortest array form is those four strings in this
// order.
inline constexpr FieldDesc kVisionOutputFields[] = {
    {"source", &kString},
    {"name", &kString},
    {"content", &kString},
    {"dtype", &kString},
    {"contract", &kTensorContract, kOpt},
    {"pad_value", &kF64, kOpt},
    {"optional", &kBool, kOpt},
};
inline constexpr RecordDesc kVisionOutputRecord{"VisionOutputBinding", kVisionOutputFields, true};
inline constexpr TypeDesc kVisionOutput = TypeDesc::of(kVisionOutputRecord);
inline constexpr TypeDesc kVisionOutputList = TypeDesc::list_of(kVisionOutput);

// Used for both kinds of program: the vision and the audio field tables must each keep transforms
// at 0 and outputs at 1.
enum ProgramKey { kProgramTransforms, kProgramOutputs };
// Transforms may be left out and get a default, but outputs may not. As outputs comes last, an
// array form has to give both elements.
inline constexpr FieldDesc kVisionProgramFields[] = {
    {"transforms", &kVisionTransformList, Presence::Defaulted},
    {"outputs", &kVisionOutputList},
};
inline constexpr RecordDesc kVisionProgramRecord{"VisionPreprocessingProgram", kVisionProgramFields, true};
inline constexpr TypeDesc kVisionProgram = TypeDesc::of(kVisionProgramRecord);

// ---- audio program ----

enum AudioTransformKey { kAudioOp, kAudioInputs, kAudioOutputs, kSampleRate, kAudioChannels, kEpsilon, kAudioScale,
                         kAudioMode, kAudioPadValue, kAudioTargetLength, kNumMelBins, kNFft, kHopLength, kWinLength,
                         kWindow, kMelScale };
// As with the vision step, op alone is required. The sample rate is limited to 32 bits, whereas
// the other whole-number keys are kUsize.
inline constexpr FieldDesc kAudioTransformFields[] = {
    {"op", &kString},
    {"inputs", &kPpStringList, kOpt},
    {"outputs", &kPpStringList, kOpt},
    {"sample_rate", &kU32, kOpt},
    {"channels", &kUsize, kOpt},
    {"epsilon", &kF64, kOpt},
    {"scale", &kF64, kOpt},
    {"mode", &kString, kOpt},
    {"pad_value", &kF64, kOpt},
    {"target_length", &kUsize, kOpt},
    {"num_mel_bins", &kUsize, kOpt},
    {"n_fft", &kUsize, kOpt},
    {"hop_length", &kUsize, kOpt},
    {"win_length", &kUsize, kOpt},
    {"window", &kString, kOpt},
    {"mel_scale", &kString, kOpt},
};
inline constexpr RecordDesc kAudioTransformRecord{"AudioTransform", kAudioTransformFields, true};
inline constexpr TypeDesc kAudioTransform = TypeDesc::of(kAudioTransformRecord);
inline constexpr TypeDesc kAudioTransformList = TypeDesc::list_of(kAudioTransform);

// Name is 0 and source is 1, the reverse of VisionOutputKey. Both are strings, so mixing up the
// two enums, or the two array forms, would swap the values without a type error.
enum AudioOutputKey { kAudioOutputName, kAudioOutputSource, kAudioOutputContent, kAudioOutputDtype,
                      kAudioOutputContract, kAudioOutputPadValue, kAudioOutputOptional };
inline constexpr FieldDesc kAudioOutputFields[] = {
    {"name", &kString},
    {"source", &kString},
    {"content", &kString},
    {"dtype", &kString},
    {"contract", &kTensorContract, kOpt},
    {"pad_value", &kF64, kOpt},
    {"optional", &kBool, kOpt},
};
inline constexpr RecordDesc kAudioOutputRecord{"AudioOutputBinding", kAudioOutputFields, true};
inline constexpr TypeDesc kAudioOutput = TypeDesc::of(kAudioOutputRecord);
inline constexpr TypeDesc kAudioOutputList = TypeDesc::list_of(kAudioOutput);

// Has no enum of its own. Its rows are looked up through ProgramKey, so they must stay in the same
// order as the vision program's.
inline constexpr FieldDesc kAudioProgramFields[] = {
    {"transforms", &kAudioTransformList, Presence::Defaulted},
    {"outputs", &kAudioOutputList},
};
inline constexpr RecordDesc kAudioProgramRecord{"AudioPreprocessingProgram", kAudioProgramFields, true};
inline constexpr TypeDesc kAudioProgram = TypeDesc::of(kAudioProgramRecord);

// ---- the section ----

enum PreprocessingKey { kPreprocessImage, kPreprocessVideo, kPreprocessAudio };
// Image and video point to the same descriptor, so a change to the vision step affects both, and
// keys such as fps and num_frames are accepted under image as well. Each of the three programs may
// be missing.
inline constexpr FieldDesc kPreprocessingFields[] = {
    {"image", &kVisionProgram, kOpt},
    {"video", &kVisionProgram, kOpt},
    {"audio", &kAudioProgram, kOpt},
};
inline constexpr RecordDesc kPreprocessingRecord{"PreprocessingSpec", kPreprocessingFields, true};
inline constexpr TypeDesc kPreprocessing = TypeDesc::of(kPreprocessingRecord);

}  // namespace corvane::metadata::schema
