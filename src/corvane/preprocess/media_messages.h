// The texts of media preprocessing, as fmt format strings, grouped by the
// step that reports them.
#pragma once

#include <string_view>

namespace corvane::preprocess::msg {

// ---- image program compile ----
inline constexpr std::string_view kTooManyTransforms = "preprocessing.image.transforms contains {} entries, exceeding the supported limit of {}";
// Takes the entry count and then the limit. Both are numbers, so swapping them would still compile
// and print a false limit; check the argument order at the call whenever a text is reworded.
inline constexpr std::string_view kTooManyOutputs = "preprocessing.image.outputs contains {} entries, exceeding the supported limit of {}";
// Forms one rule with kEmptyOutputs: typed transforms and typed outputs are declared together or
// not at all.
inline constexpr std::string_view kEmptyTransforms = "preprocessing.image.transforms must not be empty when typed image outputs are declared";
inline constexpr std::string_view kEmptyOutputs = "preprocessing.image.outputs must not be empty when typed image transforms are declared";
// The reverse case, a flatten with no unflattened patches before it, has its own text in
// kFlattenOrder.
inline constexpr std::string_view kFlattenMissing = "image patchify flatten=false requires a following flatten transform before packed output";
// The dimension's name comes first and its value second, so the same text can serve several axes.
inline constexpr std::string_view kInvalidVisionDim = "vision input has invalid {} dimension {}";
inline constexpr std::string_view kDynamicVisionDim = "dynamic vision input {} requires preprocessing.image.resize.size metadata";
inline constexpr std::string_view kVisionDimTooLarge = "vision input {} dimension {} is too large";
inline constexpr std::string_view kOutputSpecAlloc = "failed to allocate image output specifications";
// Read together, the order texts down to kPadNeedsPatchify give one sequence: decode, convert_rgb,
// resize, then tile, rescale and normalize, then patchify, flatten and pad. They state no order
// among tile, rescale and normalize.
inline constexpr std::string_view kDecodeFirst = "decode_rgb must be the first image transform";
inline constexpr std::string_view kConvertRgbOrder = "convert_rgb must follow decode and precede image transforms";
// Two conditions share this text, so a second resize and a resize that comes too late read the
// same to the user.
inline constexpr std::string_view kResizeOrder = "resize must occur once and before tile, rescale, normalize, patchify, or pad";
inline constexpr std::string_view kTileOrder = "tile must occur once and before patchify or pad";
// Unlike the resize, tile and patchify texts, this one and kNormalizeOrder limit only the position
// and do not say that the step may occur just once.
inline constexpr std::string_view kRescaleOrder = "rescale must occur before patchify or pad";
inline constexpr std::string_view kNormalizeOrder = "normalize must occur before patchify or pad";
inline constexpr std::string_view kPatchifyOrder = "patchify must occur once and before pad";
// Combines three conditions: a patchify came earlier, it left its patches unflattened, and no pad
// has run yet. The sequence patchify with flatten=false, flatten, pad meets all three.
inline constexpr std::string_view kFlattenOrder = "flatten must follow one unflattened patchify transform and precede pad";
// This pad lengthens the sequence of patches up to target_length, not the border of an image, so
// there is nothing to pad before patchify.
inline constexpr std::string_view kPadNeedsPatchify = "image pad transform requires a preceding patchify transform";
// The operation list is part of the string and only the rejected name is an argument, so a change
// to the supported operations has to be repeated here by hand. The same holds for the other texts
// that list accepted values.
inline constexpr std::string_view kUnsupportedTransform = "unsupported required image transform '{}'; supported operations are decode, decode_rgb, convert_rgb, resize, rescale, normalize, tile, patchify, flatten, emit_original_size, emit_transformed_size, emit_validity_mask, emit_patch_coordinates, emit_grid_coordinates, and pad";
inline constexpr std::string_view kResizeMode = "unsupported image resize transform mode '{}'; expected stretch, crop, pad, pixel_area, or aspect_ratio_patch_budget";
// Counterpart of kDynamicResizeSize: a resize with a fixed target needs size, while one that works
// out its target from the source must not declare it.
inline constexpr std::string_view kResizeNeedsSize = "image resize transform requires size metadata";
inline constexpr std::string_view kPixelAreaMin = "pixel_area resize requires min_pixels metadata";
inline constexpr std::string_view kPixelAreaMax = "pixel_area resize requires max_pixels metadata";
inline constexpr std::string_view kPixelAreaMultiple = "pixel_area resize requires size_multiple metadata";
// Covers three checks. A min_pixels of 0, a min_pixels of 500 with a max_pixels of 400, and a
// size_multiple of 0 each break the rule; min_pixels equal to max_pixels is allowed.
inline constexpr std::string_view kPixelAreaRange = "pixel_area resize requires 0 < min_pixels <= max_pixels and size_multiple > 0";
inline constexpr std::string_view kBudgetPatch = "aspect_ratio_patch_budget resize requires patch_size metadata";
inline constexpr std::string_view kBudgetMaxPatches = "aspect_ratio_patch_budget resize requires max_patches metadata";
inline constexpr std::string_view kBudgetPooling = "aspect_ratio_patch_budget resize requires pooling_kernel_size metadata";
// Zero is kept apart from absent: the three texts above report missing metadata, this one values
// that are present but unusable.
inline constexpr std::string_view kBudgetZero = "aspect_ratio_patch_budget resize parameters must be greater than zero";
inline constexpr std::string_view kDynamicResizeSize = "{} resize computes its target from the source image and must not declare size";
inline constexpr std::string_view kAlignmentTooLarge = "dynamic resize alignment is too large";
inline constexpr std::string_view kInterpolation = "unsupported image interpolation '{}'";
inline constexpr std::string_view kTileNeedsSize = "image tile transform requires tile_size metadata";
inline constexpr std::string_view kTileSizeZero = "image tile transform tile_size must be greater than zero";
inline constexpr std::string_view kTileSizeTooLarge = "image tile_size is too large";
inline constexpr std::string_view kMaxTilesZero = "image tile transform max_tiles must be greater than zero";
// Judges the configured max_tiles, not a tile count from a real image. The limit is an argument,
// so the text stays right if that limit changes.
inline constexpr std::string_view kMaxTilesLimit = "image tile transform max_tiles {} exceeds the supported limit of {}; reduce max_tiles";
inline constexpr std::string_view kTileMode = "unsupported image tile transform mode '{}'; expected dynamic_anyres, fixed_grid, or dynamic_hd";
inline constexpr std::string_view kThumbnailOrder = "unsupported image thumbnail_order '{}'; expected none, prepend, or append";
// Both settings say whether there is a thumbnail, so they can contradict each other, as
// include_thumbnail=true does with thumbnail_order=none.
inline constexpr std::string_view kThumbnailConflict = "image tile include_thumbnail={} conflicts with thumbnail_order={}";
inline constexpr std::string_view kMaskPatchMissing = "dynamic_hd tile requires mask_patch_size metadata";
// With a tile_size of 448, a mask_patch_size of 14 fits 32 times, while 15 leaves a remainder.
// Zero has to be ruled out before the remainder is taken, because integer division by zero is
// undefined.
inline constexpr std::string_view kMaskPatchDivide = "dynamic_hd mask_patch_size must be greater than zero and divide tile_size";
inline constexpr std::string_view kCanvasPadMissing = "dynamic_hd tile requires canvas_pad_value metadata";
// The setting's name is the first argument. Both ends are inclusive: 0 and 255 pass, -1 and 256 do
// not.
inline constexpr std::string_view kByteRange = "{} must be an integer in the range 0..=255, got {}";
inline constexpr std::string_view kRescaleNeedsScale = "image rescale transform requires scale metadata";
// Being finite is not enough: 1e300 is a finite double but lies beyond the fp32 maximum of about
// 3.4e38.
inline constexpr std::string_view kRescaleFinite = "image rescale scale must be finite and representable as fp32";
inline constexpr std::string_view kNormalizeRequires = "image normalize transform requires {}";
inline constexpr std::string_view kNormalizeCount = "image normalize transform {} must contain 3 RGB values, got {}";
// Normalising divides by std, so a zero would turn pixels into infinities or NaN, and a negative
// value would flip their sign.
inline constexpr std::string_view kNormalizeValues = "image normalization mean/std values must be finite and std must be greater than zero";
inline constexpr std::string_view kPatchifyNeedsSize = "image patchify transform requires patch_size metadata";
inline constexpr std::string_view kPatchifyZero = "image patchify patch_size must be greater than zero";
inline constexpr std::string_view kPatchifyFactors = "image patchify temporal_patch_size and merge_size must be greater than zero";
inline constexpr std::string_view kChannelOrder = "unsupported image patchify channel_order '{}'; expected channels_first or channels_last";
inline constexpr std::string_view kTemporalOrder = "unsupported image patchify temporal_order '{}'; expected channel_major or temporal_major";
inline constexpr std::string_view kPatchOrder = "unsupported image patchify patch_order '{}'; expected merge_groups or raster";
inline constexpr std::string_view kCoordinateOrder = "unsupported image patchify coordinate_order '{}'; expected yx or xy";
inline constexpr std::string_view kPadTwice = "image pad transform may occur only once";
inline constexpr std::string_view kPadFinite = "image pad transform pad_value must be finite";
inline constexpr std::string_view kPadNeedsTarget = "image pad transform requires target_length metadata";
// The two dimensions carry no labels, so the text does not tell width from height; callers have to
// keep to one order.
inline constexpr std::string_view kZeroDimensions = "{} dimensions must be greater than zero, got {}x{}";
// The pixel count is an argument of its own and must be computed in a wide enough type: 70000 x
// 70000 is 4900000000, which no longer fits in 32 unsigned bits.
inline constexpr std::string_view kPixelLimit = "{} dimensions {}x{} require {} pixels, exceeding the safety limit of {}; reduce the configured image size";
// For a count that could not be computed, hence no number in the text. kRgbLimit is for a count
// that was computed but is over the limit.
inline constexpr std::string_view kRgbOverflow = "{} element count overflowed";
inline constexpr std::string_view kRgbLimit = "{} requires {} elements, exceeding the safety limit of {}; reduce image dimensions";

// ---- named-value programs ----
inline constexpr std::string_view kMustDeclareInputs = "image transform {} ('{}') must declare inputs because the preceding transform produced {} values";
// The texts of this group mostly name a transform by position and then by operation. A value must
// come from an earlier transform, so listing the consumer before its producer also ends here.
inline constexpr std::string_view kUnknownInput = "image transform {} ('{}') consumes unknown value '{}'; declare a preceding transform output with that name";
inline constexpr std::string_view kNoInputsAllowed = "image transform {} ('{}') must not declare inputs";
inline constexpr std::string_view kExpectsOneInput = "image transform {} ('{}') expects one input, got {}";
inline constexpr std::string_view kIncompatibleInput = "image transform {} ('{}') received incompatible input {}";
// The name 'pad' is written into this text and the next pad text, so callers pass only the
// position, and not the operation name that the general input texts expect.
inline constexpr std::string_view kPadNoInputs = "image transform {} ('pad') expects at least one input";
inline constexpr std::string_view kPadBadInput = "image transform {} ('pad') cannot pad input {}; expected patches or coordinates";
// Argument order differs from its neighbours: the operation name comes first and the position
// second.
inline constexpr std::string_view kUnsupportedAt = "unsupported required image transform '{}' at preprocessing.image.transforms[{}]";
inline constexpr std::string_view kMustDeclareOutputs = "image transform {} ('{}') must declare outputs in an explicitly named preprocessing program";
// Five arguments, the last repeating the first: for transform 2 they are 2, the operation name,
// the declared count, the produced count and 2 again.
inline constexpr std::string_view kOutputCount = "image transform {} ('{}') declares {} outputs, but this operation produces {}; fix preprocessing.image.transforms[{}].outputs";
inline constexpr std::string_view kEmptyOutputName = "image transform {} declares an empty output name";
// Later transforms and outputs refer to values by name alone, so a second definition would make
// those references ambiguous.
inline constexpr std::string_view kRedefines = "image transform {} ('{}') redefines value '{}'; transform output names must be unique";
inline constexpr std::string_view kMustDeclareSource = "image output '{}' must declare source in an explicitly named preprocessing program";
inline constexpr std::string_view kUnknownSource = "image output '{}' selects unknown source '{}'; choose a declared transform output";
// Arguments are the output, its declared content, the source name and what that source really
// carries.
inline constexpr std::string_view kSourceCarries = "image output '{}' declares content '{}' but source '{}' carries {}; bind the output to a compatible transform value";
// The operations listed here change geometry or layout, so outputs cannot each have their own
// version of them. Rescale and normalize are not in the list.
inline constexpr std::string_view kStructuralBranch = "image output '{}' selects source '{}' from a structural branch that the current packer cannot execute independently; resize, tile, patchify, flatten, and pad must follow the output's selected dataflow path";

// ---- vision input resolution ----
inline constexpr std::string_view kEmptyPixelShape = "vision pixel input shape must not be empty";
inline constexpr std::string_view kInvalidPixelShape = "vision pixel input shape contains an invalid dimension: {}";
inline constexpr std::string_view kNeedsRgbChannel = "vision input must declare an RGB channel dimension, but the model declares {}";
// The rank-4 demand belongs to the path without declared transforms and outputs; a packed input of
// another rank has to declare both.
inline constexpr std::string_view kLegacyRank = "legacy image preprocessing requires a rank-4 vision input, but the model declares {}; packed inputs require preprocessing.image.transforms and outputs";

// ---- output element types and limits ----
inline constexpr std::string_view kUnsupportedDtype = "image output declares unsupported dtype '{}'; supported dtypes are fp32, fp16, bf16, int64, int32, int8, uint8, and bool";
inline constexpr std::string_view kElementLimit = "{} requires {} elements, exceeding the safety limit of {}; reduce image dimensions, tile count, patch count, or batch size";
// Separate from kElementLimit: here the allocation itself failed, there the size was refused
// because of the limit.
inline constexpr std::string_view kAllocFailed = "failed to allocate {} with {} elements";
// The texts for narrow types report a value instead of letting it wrap. 2147483647 is the largest
// int32, so 2147483648 is refused.
inline constexpr std::string_view kNotInt32 = "image output '{}' value {} does not fit declared int32";
inline constexpr std::string_view kNotInt8 = "image output '{}' value {} does not fit declared int8";
// The signed and unsigned ranges differ at both ends: 200 fits uint8 but not int8, and -1 fits
// int8 but not uint8.
inline constexpr std::string_view kNotUint8 = "image output '{}' value {} does not fit declared uint8";
// Stricter than a C++ conversion, which would turn 2 into true; here only 0 and 1 count as
// representable.
inline constexpr std::string_view kNotBool = "image output '{}' value {} cannot be represented as bool; expected 0 or 1";
inline constexpr std::string_view kBundleOverflow = "total image output element count overflowed";
// Applies to the sum over all declared tensors, so a bundle can fail although each tensor passes
// alone: with a limit of 100, two tensors of 60 elements make 120. Declaring the same pixels twice
// counts twice.
inline constexpr std::string_view kBundleLimit = "image output bundle requires {} elements across declared tensors, exceeding the safety limit of {}; reduce image dimensions, tile count, patch count, batch size, or duplicate pixel outputs";
inline constexpr std::string_view kMaskCountOverflow = "validity mask element count overflowed";
inline constexpr std::string_view kTotalPatchOverflow = "total image patch count overflowed";


// ---- image decoding (the decoder's own texts, behind "failed to decode image {}") ----
inline constexpr std::string_view kUnknownImageFormat = "unrecognised image format: expected PNG or JPEG content";
inline constexpr std::string_view kDecoderPixelLimit = "image dimensions {}x{} contain {} pixels, exceeding the decoder limit of {}; resize the image before preprocessing";
// The size comes from the image header, so this can be known before any pixel is decoded.
inline constexpr std::string_view kDecoderZeroSize = "image header declares empty dimensions {}x{}";
inline constexpr std::string_view kPngError = "invalid PNG: {}";
inline constexpr std::string_view kJpegError = "invalid JPEG: {}";
inline constexpr std::string_view kJpegColorSpace = "unsupported JPEG colour space with {} components";


// ---- resize operations and tile normalisation ----
inline constexpr std::string_view kAspectRatio = "pixel_area resize requires absolute aspect ratio <= 200, got {}";
inline constexpr std::string_view kSizeMultipleTooLarge = "pixel_area size_multiple is too large";
inline constexpr std::string_view kBudgetTargetOverflow = "patch-budget target pixel count overflowed";
inline constexpr std::string_view kBudgetMultipleOverflow = "patch-budget size multiple overflowed";
// Sides shorter than the multiple can round to nothing: 10x20 at a multiple of 48 becomes 0x0. The
// text speaks of both sides being zero, not just one.
inline constexpr std::string_view kBudgetZeroDims = "patch-budget resize for {}x{} rounded both dimensions to zero at size multiple {}";
inline constexpr std::string_view kBudgetPoolingOverflow = "patch-budget pooling area overflowed";
inline constexpr std::string_view kBudgetSideOverflow = "patch-budget maximum side length overflowed";
// The budget counts patches, not pixels: 64x64 at patch_size 16 makes 4 x 4 = 16 patches, which
// exceeds a max_patches of 15.
inline constexpr std::string_view kBudgetExceeds = "patch-budget resize {}x{} exceeds max_patches {} at patch_size {}";
inline constexpr std::string_view kBudgetWidth = "patch-budget width is too large";
inline constexpr std::string_view kBudgetHeight = "patch-budget height is too large";
inline constexpr std::string_view kTileAlloc = "failed to allocate normalized image tile";


// ---- tiling ----
inline constexpr std::string_view kNoAspectRatio = "no image tiling aspect ratio fits max_tiles";
inline constexpr std::string_view kTiledWidth = "tiled image width is too large";
inline constexpr std::string_view kTiledHeight = "tiled image height is too large";
// Reports tiles actually produced, whereas kMaxTilesLimit reports the configured maximum. A
// configured grid can also reach this limit, hence the second piece of advice.
inline constexpr std::string_view kTooManyTiles = "image tiling produces {} tiles, exceeding the supported limit of {}; reduce max_tiles or the configured grid";
inline constexpr std::string_view kTileBatchAlloc = "failed to allocate image tile batch";
inline constexpr std::string_view kHdMissing = "dynamic_hd tile metadata is missing";
inline constexpr std::string_view kHdWidth = "dynamic_hd canvas width is too large";
inline constexpr std::string_view kHdHeight = "dynamic_hd canvas height is too large";
// A long, thin source can lose its short side when scaled: 10000x1 reduced to a length of 448
// leaves a height of about 0.04 pixels.
inline constexpr std::string_view kHdExtreme = "dynamic_hd resize produced extreme dimensions {}x{}; provide a less extreme source image";
inline constexpr std::string_view kHdTilesAlloc = "failed to allocate dynamic_hd tiles";
inline constexpr std::string_view kHdMasksAlloc = "failed to allocate dynamic_hd masks";

// ---- prepared batch ----
inline constexpr std::string_view kPreparedAlloc = "failed to allocate prepared image batch";
// The image's position comes first, then its two dimensions. A zero side has to be caught before
// any aspect ratio is formed, since that would divide by zero.
inline constexpr std::string_view kDegenerateSource = "source image {} has degenerate dimensions {}x{}; provide an image with nonzero width and height";
inline constexpr std::string_view kSourceTooLarge = "source image {} dimensions {}x{} contain {} pixels, exceeding the safety limit of {}; resize the image before preprocessing";
// Names the image in the batch, which kTooManyTiles does not.
inline constexpr std::string_view kImageTooManyTiles = "image {} produced {} tiles, exceeding the supported limit of {}; reduce max_tiles";
// The totals build up in steps: this text is for one image, the next for the sum over the batch,
// and kPreparedBatchLimit for a sum that was computed but is too large.
inline constexpr std::string_view kPreparedImageOverflow = "prepared image element count overflowed";
inline constexpr std::string_view kPreparedBatchOverflow = "prepared image batch element count overflowed";
// Counts elements, not bytes; at four bytes per fp32 value, 1000000 elements take 4000000 bytes.
inline constexpr std::string_view kPreparedBatchLimit = "prepared image batch requires {} fp32 elements, exceeding the safety limit of {}; reduce image dimensions, tile count, or batch size";
inline constexpr std::string_view kNormalizedTilesAlloc = "failed to allocate normalized image tiles";

// ---- packed outputs and writers ----
inline constexpr std::string_view kNoBindings = "preprocessing.image.outputs must contain at least one output binding";
inline constexpr std::string_view kEmptyBindingName = "image output binding name must not be empty";
inline constexpr std::string_view kDuplicateBinding = "image output binding name '{}' is duplicated";
// Narrower than kUnsupportedDtype, whose integer and bool types are valid for other outputs but
// not for pixels.
inline constexpr std::string_view kPixelDtype = "pixel output '{}' must declare fp32, fp16, or bf16, not {}";
inline constexpr std::string_view kNonFinitePad = "image output '{}' declares a non-finite pad value";
inline constexpr std::string_view kTileCountTooLarge = "image tile count is too large";
// Padding only adds and never cuts: a target of 256 accepts 256 patches but not 300.
inline constexpr std::string_view kPadTargetSmall = "image pad target_length {} is smaller than the produced patch count {}";
inline constexpr std::string_view kUnsupportedRole = "required image output '{}' uses unsupported content role '{}'";
inline constexpr std::string_view kNeedsPatchify = "required image output '{}' with content {} requires a patchify transform";
// With patch_size 14, 224x224 splits into 16x16 patches, while 225x224 leaves a remainder on one
// side.
inline constexpr std::string_view kPatchDivisible = "image dimensions {}x{} are not divisible by declared patch_size {}";
// Measured in patches, not pixels: a 16x16 grid works with merge_size 2, a 15x16 grid does not.
inline constexpr std::string_view kMergeDivisible = "image patch grid {}x{} is not divisible by merge_size {}";
inline constexpr std::string_view kPatchCountTooLarge = "image patch count is too large";
inline constexpr std::string_view kPatchRowOverflow = "image patch row coordinate overflowed";
inline constexpr std::string_view kExpansionOffsetOverflow = "image expansion tensor offset overflowed";
// A rank-4 tensor has a single height and width for all its tiles, so images with different tile
// sizes cannot share one.
inline constexpr std::string_view kCommonTileSize = "rank-4 pixel output '{}' requires a common tile size across the image batch";
inline constexpr std::string_view kTileCountOverflow = "image tile count overflowed";
// Ranks have to agree before shapes are compared axis by axis, which is what kPixelShapeMismatch
// reports.
inline constexpr std::string_view kPixelRank = "image pixel output '{}' produced rank {} shape {}, but the model declares rank {} shape {}";
inline constexpr std::string_view kPixelDeclaredDim = "image pixel output '{}' has invalid declared dimension {} at axis {}";
inline constexpr std::string_view kPixelShapeMismatch = "image pixel output '{}' produced shape {}, but the model declares {}; axis {} expected {}, got {}";
// Stricter than kPadFinite: 0.5 is finite but is no integer, so it cannot pad integer coordinates,
// while -1.0 can.
inline constexpr std::string_view kCoordinatePad = "image output '{}' pad value {} cannot be represented as an integer";
inline constexpr std::string_view kDynamicMaskCount = "dynamic validity mask count overflowed";
inline constexpr std::string_view kMaskOffsetOverflow = "padded validity-mask offset overflowed";
inline constexpr std::string_view kMaskRangeOverflow = "padded validity-mask range overflowed";

// ---- batch decode and program run ----
inline constexpr std::string_view kTooManyImages = "image batch contains more than the supported limit of {} images; split the request into smaller batches";
inline constexpr std::string_view kDecodedAlloc = "failed to allocate decoded image batch";
// Has no placeholder for the reason. When the decoder's error is attached as the cause,
// alternate() adds it after a colon, while message() shows only this part.
inline constexpr std::string_view kDecodeFailed = "failed to decode image {}";
inline constexpr std::string_view kNoImages = "at least one image is required";
inline constexpr std::string_view kIncompatibleBranch = "image output '{}' selects a branch with incompatible image ordering or geometry";


// ---- grouped outputs and ownership ----
inline constexpr std::string_view kTemporalTransform = "temporal transform '{}' requires encoded-container decode/sample support; the executable grouped path accepts already ordered encoded frames and never skips a declared temporal transform";
inline constexpr std::string_view kChainMismatch = "packed outputs do not share one ownership chain: output '{}' declares {}, while another output declares {}";
// The arguments are the output and its two conflicting meanings. Each structural output may play
// one part only, even if several payloads refer to it.
inline constexpr std::string_view kTwoMeanings = "preprocessing output '{}' is referenced as both {} and {}; one value cannot carry two structural meanings";
inline constexpr std::string_view kCompanionUndeclared = "structural companion '{}' is referenced by a payload contract but is not declared as a preprocessing output";
// Uses numbered placeholders because argument 1 appears twice. fmt does not allow these to be
// mixed with plain {}, so any placeholder added here needs a number too. The arguments are name,
// kind of reference, actual role and required role.
inline constexpr std::string_view kCompanionRole = "structural companion '{0}' is referenced as {1} but carries content role '{2}'; referenced {1} must carry content role '{3}'";
// A factor of 0 would leave each request with no rows at all.
inline constexpr std::string_view kFactorZero = "output '{}' declares request_expanded factor 0";
// The row count of the earlier output comes first, before the name and row count of the current
// one.
inline constexpr std::string_view kRowsDiffer = "request-scoped preprocessing outputs require different physical rows per request: a previous output requires {}, while '{}' requires {}";
inline constexpr std::string_view kRequestRows = "output '{}' declares {} layout requiring {} physical row(s) per request, but ordered request contributions are {}; the processor cannot aggregate or fabricate per-request rows";
inline constexpr std::string_view kCountOverflow = "{} count overflowed at parent {}";
inline constexpr std::string_view kCountExceedsI64 = "{} {} exceeds int64";
inline constexpr std::string_view kLevelCount = "expected one or two levels, got {}; levels are ordered innermost first";
inline constexpr std::string_view kParentOverflow = "level {} parent count overflows usize";
// Exclusive-prefix offsets need one entry more than there are parents: 3 parents take 4 offsets,
// such as 0, 2, 2, 5.
inline constexpr std::string_view kOffsetsLength = "level {} has {} offsets for {} parents; expected {}";
inline constexpr std::string_view kOffsetZero = "level {} offset 0 is {}; exclusive-prefix offsets must start at 0";
// Equal neighbours are still in order and mark a parent without children. In 0, 2, 2, 5 the second
// parent is empty; in 0, 3, 2 the last step goes backwards.
inline constexpr std::string_view kNotMonotonic = "level {} offsets are not monotonic at index {}: {} then {}";
inline constexpr std::string_view kFinalNegative = "level {} final offset is negative";
// The final offset is the total number of children, so offsets 0, 2, 2, 5 need an owner map of
// exactly 5 entries.
inline constexpr std::string_view kFinalOwner = "level {} final offset is {}, but its owner map has {} entries";
// Offsets and owner map hold the same facts and must agree. Offsets 0, 2, 2, 5 imply the owners 0,
// 0, 2, 2, 2, so an owner of 1 at child 2 is an error.
inline constexpr std::string_view kOwnerAt = "level {} owner at child {} is {}, but offsets assign that child to parent {}";
inline constexpr std::string_view kNoPixelsOutput = "preprocessing.image must declare a pixels output";
inline constexpr std::string_view kPixelsContract = "preprocessing.image output '{}' must declare a TensorContract";

// ---- grouped output validation and synthesis ----
inline constexpr std::string_view kRequestItems = "request {} contributes {} media items, but the authored outputs declare no token_packed ownership level and require exactly {} request row(s)";
// An item can consist of several physical parts. One level links parts straight to requests; the
// second is needed to record which item each part belongs to.
inline constexpr std::string_view kMultiPart = "request {} item {} contains {} physical parts, but the authored output contract declares {} ownership level(s); a multi-part item requires two levels";
inline constexpr std::string_view kRequestPhysical = "request {} physical media count overflows usize";
inline constexpr std::string_view kGroupPhysical = "group physical media count overflows usize";
// Pairs with kUndeclaredOutputs: this is for a declared output that is absent, the other for
// produced outputs that nobody declared.
inline constexpr std::string_view kNotMaterialized = "declared preprocessing output '{}' was not materialized";
inline constexpr std::string_view kUndeclaredOutputs = "preprocessing produced undeclared outputs: {}";
// With no media there is nothing to measure a shape from, so the texts on empty outputs insist
// that each extent comes from the contract or the processor.
inline constexpr std::string_view kEmptyNeedsContract = "empty grouped output '{}' requires a declared TensorContract";
inline constexpr std::string_view kEmptyNegative = "empty output '{}' has negative extent {}";
inline constexpr std::string_view kEmptyShapeOverflow = "empty output '{}' shape overflows usize";
inline constexpr std::string_view kRequestCountI64 = "request count exceeds int64";
inline constexpr std::string_view kEmptyExpandedOverflow = "empty output '{}' request-expanded extent overflows usize";
// Separate from the usize overflow above: on a 64-bit platform, 2^63 still fits in usize but is
// one more than int64 can hold.
inline constexpr std::string_view kEmptyExpandedI64 = "empty output '{}' request-expanded extent exceeds int64";
inline constexpr std::string_view kEmptyAny = "empty output '{}' has unconstrained dimension Any with no runtime value; provide a fixed or processor-derived symbolic extent";
inline constexpr std::string_view kEmptyPadI64 = "empty output '{}' pad target exceeds int64";
inline constexpr std::string_view kEmptyNoPad = "empty output '{}' padded dimension '{}' has no exact processor pad target; refusing to invent extent zero";
// Zero would look like a real inner extent to whatever reads the shape, so an unknown symbol is an
// error and not a default.
inline constexpr std::string_view kEmptySymbol = "empty output '{}' symbolic inner dimension '{}' has no exact static or processor-derived extent; refusing to invent extent zero";
inline constexpr std::string_view kNotProducedForLayout = "output '{}' was not produced before layout validation";
// Shared rows are the same for every request, so rows that come from one request's media cannot be
// declared this way.
inline constexpr std::string_view kSharedLayout = "output '{}' declares shared layout, but preprocessing received {} physical media parts across {} requests; media-derived rows cannot be broadcast as shared";
inline constexpr std::string_view kExpandedOverflow = "output '{}' request-expanded extent overflows usize";
inline constexpr std::string_view kNoChain = "output '{}' declares token_packed layout, but no request ownership chain was assembled";
inline constexpr std::string_view kRuntimeState = "output '{}' declares runtime_sequence_state, which a media preprocessing adapter cannot produce";
// Axes count from 0, so a shape of rank 2 has axes 0 and 1, and axis 2 is outside it.
inline constexpr std::string_view kAxisOutside = "output '{}' layout axis {} is outside produced shape {}";
inline constexpr std::string_view kNegativeAxisExtent = "output '{}' has negative extent {} on layout axis {}";
// Five arguments in this order: output name, extent found, axis, layout name, extent required.
inline constexpr std::string_view kAxisExtent = "output '{}' materialized {} positions on layout axis {}, but its authored {} layout requires {} for these request contributions";
inline constexpr std::string_view kStructuralContract = "structural preprocessing output '{}' must declare a TensorContract";
// The type is declared in two places, and both must say int64; correcting just one of them leaves
// the error in place.
inline constexpr std::string_view kStructuralInt64 = "structural preprocessing output '{}' must be int64 in both its binding and TensorContract";
inline constexpr std::string_view kStructuralRank = "structural output '{}' has rank {}, but this grouped preprocessing slice emits rank-1 ownership companions and one valid length per physical part";
inline constexpr std::string_view kPaddedNotProduced = "padded output '{}' was not produced before valid-length generation";
inline constexpr std::string_view kPaddedNoDimension = "padded output '{}' does not contain declared dimension '{}'";
// Different from kPaddedNoDimension: the dimension is declared, but its axis lies beyond the rank
// of the tensor that was produced.
inline constexpr std::string_view kPaddedDimensionRank = "padded output '{}' declares dimension '{}' at axis {}, outside its produced shape {}";
inline constexpr std::string_view kOuterNegative = "padded output '{}' has negative outer extent {}";
inline constexpr std::string_view kOuterOverflow = "padded output '{}' outer extent overflows usize";
// Needs one length per physical part. If an output has 6 rows but there are only 4 part summaries,
// no rule says which length belongs to which row, so it is refused.
inline constexpr std::string_view kValidLengthRows = "valid_lengths '{}' needs {} entries for output '{}' dimension '{}', but preprocessing has {} physical-part summaries; this runtime will not guess how to expand or reduce length rows";
inline constexpr std::string_view kPaddedNegative = "padded output '{}' has negative padded extent {}";
inline constexpr std::string_view kNotPhysicalExtent = "valid_lengths '{}' names output '{}' dimension '{}', but that dimension is not the processor-owned right-padded physical-part extent; refusing to derive lengths from unrelated image geometry";
// A length equal to the extent is fine and means no padding: with an extent of 256, 256 passes and
// 300 does not.
inline constexpr std::string_view kValidLengthExceeds = "output '{}' item {} valid length {} exceeds padded dimension '{}' extent {}";
// Several padded outputs may share one lengths output, but only while their lengths are identical.
inline constexpr std::string_view kValidLengthsDiffer = "valid_lengths output '{}' is referenced by padded outputs with different runtime lengths";
inline constexpr std::string_view kEmptyAlloc = "empty output '{}' of {} elements cannot be allocated";


// ---- audio program (texts behind "invalid audio configuration: ") ----
inline constexpr std::string_view kAudioNeedsTarget = "audio '{}' transform requires target_length";
// The limit is in samples, not seconds: at 16000 Hz, 30 seconds are 480000 samples.
inline constexpr std::string_view kAudioTargetLimit =
    "audio '{}' transform target_length {} exceeds the limit of {} samples";
inline constexpr std::string_view kAudioSilence = "audio padding only supports silence (pad_value 0)";
inline constexpr std::string_view kAudioDecodeFirst = "audio preprocessing must decode before computing a spectrogram";
// compute_log_mel is written for one transform size and one hop, so the second argument here and
// in kAudioHop is the only value accepted.
inline constexpr std::string_view kAudioNfft = "unsupported log-mel n_fft {}; this runtime implements {}";
inline constexpr std::string_view kAudioHop = "unsupported log-mel hop_length {}; this runtime implements {}";
inline constexpr std::string_view kAudioWindow = "unsupported analysis window '{}'; this runtime implements hann";
// The Slaney scale and its area normalisation are built into the filter construction in
// log_mel.cc, so another scale would need new code there.
inline constexpr std::string_view kAudioMelScale = "unsupported mel scale '{}'; this runtime implements slaney";
inline constexpr std::string_view kAudioMelBins = "audio 'log_mel' transform requires num_mel_bins";
inline constexpr std::string_view kAudioResampleRate = "audio 'resample' transform requires sample_rate";
inline constexpr std::string_view kAudioNormalizeMode = "unsupported audio normalization mode '{}'";
inline constexpr std::string_view kAudioNormalizeOrder = "log-mel normalization requires a preceding spectrogram";
inline constexpr std::string_view kAudioUnsupported = "unsupported audio transform '{}'";
inline constexpr std::string_view kAudioNoDecode = "audio preprocessing must declare a decode transform";
inline constexpr std::string_view kAudioNoLogMel = "audio preprocessing must declare a log_mel transform";
inline constexpr std::string_view kAudioNoProducer = "audio output '{}' has no transform producing '{}'";
inline constexpr std::string_view kAudioNoClips = "audio preprocessing requires at least one clip";
// Clips of different lengths fit one batch tensor only if all are brought to the same window.
inline constexpr std::string_view kAudioWindowMismatch = "batched audio preprocessing requires a declared fixed analysis window";
inline constexpr std::string_view kAudioContent = "unsupported audio output content '{}'";
inline constexpr std::string_view kAudioIntRange = "out of range integral type conversion attempted";
// The two accepted counts also stand in the condition in build_whisper_mel_filters, so text and
// condition have to change together.
inline constexpr std::string_view kWhisperBins = "Whisper supports 80 or 128 mel bins, got {}";
// The argument is the required rate, not the one that was rejected.
inline constexpr std::string_view kWhisperRate = "Whisper requires a {} Hz target sample rate";
inline constexpr std::string_view kWavFormat = "expected 16-bit integer PCM, got {} with {} bits";
inline constexpr std::string_view kWavNoChannels = "channel count is zero";
// declared rate, lowest accepted rate, program rate, the stretch limit
inline constexpr std::string_view kWavRateTooLow =
    "sample rate {} Hz is below the {} Hz this program accepts: resampling to {} Hz would make the clip more than {} "
    "times longer";
// Arguments are input samples, source rate, target rate, output samples and limit. For example,
// 8000 samples taken from 8000 Hz to 16000 Hz give 16000.
inline constexpr std::string_view kWavResampleLimit = "resampling {} samples from {} Hz to {} Hz gives {} samples, exceeding the limit of {}";

// ---- the WAV reader's own texts (behind "failed to decode WAV: ") ----
inline constexpr std::string_view kWavNotRiff = "not a RIFF/WAVE file";
// The RIFF size field leaves out the first 8 bytes of the file: a 44-byte header with 1000 bytes
// of data declares 1036, not 1044.
inline constexpr std::string_view kWavRiffSize = "RIFF header declares {} bytes, but the file holds {}";
// Chunk ids are four characters long and may end in a space, as 'fmt ' does; the quotes make that
// visible.
inline constexpr std::string_view kWavChunkSize = "chunk '{}' declares {} bytes, but only {} remain";
inline constexpr std::string_view kWavFmtSize = "fmt chunk of {} bytes is too short";
// The width of 6 includes the 0x prefix, so tag 1 prints as 0x0001. The argument must be an
// integer for this format to work.
inline constexpr std::string_view kWavFmtTag = "unsupported WAV format tag {:#06x}";
// For PCM the alignment is channels times bytes per sample: 2 channels of 16 bits give 4.
inline constexpr std::string_view kWavBlockAlign = "block alignment {} does not match {} channels of {} bits";
// The samples cannot be interpreted until the format is known, so a fmt chunk that follows the
// data does not help.
inline constexpr std::string_view kWavNoFmt = "no fmt chunk before the data chunk";
inline constexpr std::string_view kWavNoData = "no data chunk";

}  // namespace corvane::preprocess::msg
