// The image program compiler: limits, the named-value check (when values are
// named), one linear pass that enforces transform order and reads each
// transform's parameters, then the target size, tiling and typed outputs.
#include "corvane/preprocess/image_program.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "corvane/preprocess/media_messages.h"
#include "support/checked.h"

namespace corvane::preprocess {

namespace {

// Exclusive upper bound for values about to be narrowed to 32 bits. Callers reject anything at or
// above it before the cast, so 4294967295 is the largest value that gets through.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// A missing name means bicubic, while an unrecognised one is an error that quotes the text. Both
// compile_resize and compile_tile rely on this default, the latter for the thumbnail.
MediaResult<ImageInterpolation> parse_interpolation(const std::optional<std::string>& text) {
  if (!text || *text == "bicubic") return ImageInterpolation::Bicubic;
  if (*text == "bilinear") return ImageInterpolation::Bilinear;
  if (*text == "lanczos" || *text == "lanczos3") return ImageInterpolation::Lanczos3;
  return program_error(msg::kInterpolation, *text);
}

// Progress of the single pass over the transforms. compile_transform reads it to judge whether the
// next operation may come now, and compile_image_program reads it after the loop to pick the
// target size and the tiling defaults.
struct LinearState {
  bool decoded = false;
  // Width first, then height. In the two dynamic resize modes it holds the alignment square
  // instead of a requested size. Being set at all is what blocks a second resize.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resize_size;
  bool tiling_chosen = false;
  bool patchify_seen = false;
  // Set either by patchify itself or by a later flatten operation; a program with patchify must
  // end with this true.
  bool flattened = false;
  bool pad_seen = false;
};

// Crop, stretch and pad take an explicit size; pixel_area and aspect_ratio_patch_budget take
// limits and derive an alignment instead. Several mode names are aliases, and a missing mode means
// stretch. The state and dynamic_resize may already be written when the interpolation name fails,
// so the program must be dropped on error, as compile_image_program does.
MediaStatus compile_resize(const VisionTransformSpec& t, LinearState& st, ImageProgram& p) {
  const std::string mode_text = t.mode.value_or("stretch");
  ImageResizeMode mode;
  if (mode_text == "shortest_edge" || mode_text == "crop" || mode_text == "shortest_edge_center_crop") {
    mode = ImageResizeMode::Crop;
  } else if (mode_text == "stretch" || mode_text == "fixed" || mode_text == "fixed_size") {
    mode = ImageResizeMode::Stretch;
  } else if (mode_text == "pad" || mode_text == "longest_edge_pad") {
    mode = ImageResizeMode::Pad;
  } else if (mode_text == "pixel_area") {
    mode = ImageResizeMode::PixelArea;
  } else if (mode_text == "aspect_ratio_patch_budget") {
    mode = ImageResizeMode::AspectRatioPatchBudget;
  } else {
    return program_error(msg::kResizeMode, mode_text);
  }
  if (mode == ImageResizeMode::Crop || mode == ImageResizeMode::Stretch || mode == ImageResizeMode::Pad) {
    if (!t.size) return program_error(std::string(msg::kResizeNeedsSize));
    st.resize_size = t.size;
  } else {
    if (mode == ImageResizeMode::PixelArea) {
      if (!t.min_pixels) return program_error(std::string(msg::kPixelAreaMin));
      if (!t.max_pixels) return program_error(std::string(msg::kPixelAreaMax));
      if (!t.size_multiple) return program_error(std::string(msg::kPixelAreaMultiple));
      // Equal minimum and maximum are accepted. The zero test on size_multiple also keeps the
      // alignment below from being zero in this mode.
      if (*t.min_pixels == 0 || *t.min_pixels > *t.max_pixels || *t.size_multiple == 0)
        return program_error(std::string(msg::kPixelAreaRange));
      // The three numbers depend on the kind: here minimum pixels, maximum pixels and multiple; in
      // the other branch patch size, patch limit and pooling kernel size. Read them only together
      // with the kind.
      p.dynamic_resize = {DynamicResizeKind::PixelArea, *t.min_pixels, *t.max_pixels, *t.size_multiple};
    } else {
      if (!t.patch_size) return program_error(std::string(msg::kBudgetPatch));
      if (!t.max_patches) return program_error(std::string(msg::kBudgetMaxPatches));
      if (!t.pooling_kernel_size) return program_error(std::string(msg::kBudgetPooling));
      if (*t.patch_size == 0 || *t.max_patches == 0 || *t.pooling_kernel_size == 0)
        return program_error(std::string(msg::kBudgetZero));
      p.dynamic_resize = {DynamicResizeKind::AspectRatioPatchBudget, *t.patch_size, *t.max_patches,
                          *t.pooling_kernel_size};
    }
    // Dynamic modes refuse an explicit size, since the alignment below fills the same slot and
    // would silently replace it.
    if (t.size) return program_error(msg::kDynamicResizeSize, mode_text);
    std::optional<std::uint64_t> align = t.size_multiple;
    // Only the patch budget mode can get here without a size_multiple, because pixel_area has
    // already required one; that is why both dereferences are valid. With patch size 16 and
    // pooling 3 the alignment is 48. An overflowing product comes back empty and is reported as
    // too large.
    if (!align) align = support::checked_mul(*t.patch_size, *t.pooling_kernel_size);
    if (!align || *align >= kU32Limit) return program_error(std::string(msg::kAlignmentTooLarge));
    const auto a = static_cast<std::uint32_t>(*align);
    // No single size is known in these modes, so one alignment square, such as 48 by 48, serves as
    // width and height. It then passes through the same dimension check as a fixed size, which
    // also rejects a size_multiple of zero given in patch budget mode.
    st.resize_size = std::pair{a, a};
  }
  auto interp = parse_interpolation(t.interpolation);
  if (!interp) return tl::unexpected(interp.error());
  p.resize.mode = mode;
  p.resize.interpolation = *interp;
  return {};
}

// All checks come before the first write to the program, so a failed tile transform leaves it
// unchanged. The aspect ratios are not set here; compile_image_program adds them after the pass.
MediaStatus compile_tile(const VisionTransformSpec& t, ImageProgram& p) {
  if (!t.tile_size) return program_error(std::string(msg::kTileNeedsSize));
  if (*t.tile_size == 0) return program_error(std::string(msg::kTileSizeZero));
  if (*t.tile_size >= kU32Limit) return program_error(std::string(msg::kTileSizeTooLarge));
  const std::uint64_t max_tiles = t.max_tiles.value_or(6);
  if (max_tiles == 0) return program_error(std::string(msg::kMaxTilesZero));
  if (max_tiles > kMaxTilesSetting) return program_error(msg::kMaxTilesLimit, max_tiles, kMaxTilesSetting);
  const std::string mode_text = t.mode.value_or("dynamic_anyres");
  TilingMode mode;
  if (mode_text == "fixed_grid") mode = TilingMode::FixedGrid;
  else if (mode_text == "dynamic_anyres") mode = TilingMode::DynamicAnyres;
  else if (mode_text == "dynamic_hd") mode = TilingMode::DynamicHd;
  else return program_error(msg::kTileMode, mode_text);
  const std::string order_text = t.thumbnail_order.value_or("none");
  ThumbnailOrder order;
  if (order_text == "none") order = ThumbnailOrder::None;
  else if (order_text == "prepend") order = ThumbnailOrder::Prepend;
  else if (order_text == "append") order = ThumbnailOrder::Append;
  else return program_error(msg::kThumbnailOrder, order_text);
  const bool include = t.include_thumbnail.value_or(false);
  // The flag and the order must agree. Leaving both out is fine, but "append" without
  // include_thumbnail fails, and so does include_thumbnail set to true without an order.
  if (include != (order != ThumbnailOrder::None))
    return program_error(msg::kThumbnailConflict, include ? "true" : "false", thumbnail_order_name(order));
  if (mode == TilingMode::DynamicHd) {
    if (!t.mask_patch_size) return program_error(std::string(msg::kMaskPatchMissing));
    // The zero test must stay first, as it guards the modulo. A tile size of 448 accepts a mask
    // patch of 14 (remainder 0) and refuses 15 (remainder 13).
    if (*t.mask_patch_size == 0 || *t.tile_size % *t.mask_patch_size != 0)
      return program_error(std::string(msg::kMaskPatchDivide));
    if (!t.canvas_pad_value) return program_error(std::string(msg::kCanvasPadMissing));
    const double v = *t.canvas_pad_value;
    // Only whole numbers from 0 to 255 pass, which makes the later cast to a byte exact. 127.5 is
    // refused because truncation gives 127.
    if (!std::isfinite(v) || v < 0.0 || v > 255.0 || std::trunc(v) != v)
      return program_error(msg::kByteRange, "dynamic_hd canvas_pad_value", v);
    auto interp = parse_interpolation(t.thumbnail_interpolation);
    if (!interp) return tl::unexpected(interp.error());
    p.dynamic_hd = {*t.mask_patch_size, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(*interp)};
  }
  p.tiling.mode = mode;
  p.tiling.max_tiles = max_tiles;
  p.tiling.tile_size = static_cast<std::uint32_t>(*t.tile_size);
  p.tiling.include_thumbnail = include;
  p.tiling.thumbnail_order = order;
  return {};
}

}  // namespace

// Checks only that mean and std are present with three entries each. Whether the numbers are
// usable is tested separately by check_normalize_values, which compile_transform calls right after
// this.
MediaResult<PixelOp> normalize_op(const VisionTransformSpec& t) {
  using Entry = std::pair<const char*, const std::optional<std::vector<float>>*>;
  // The entries hold pointers into the transform, so nothing is copied, and a missing or misshapen
  // mean is reported before std.
  for (const Entry& e : {Entry{"mean", &t.mean}, Entry{"std", &t.std}}) {
    if (!*e.second) return program_error(msg::kNormalizeRequires, e.first);
    if ((*e.second)->size() != 3) return program_error(msg::kNormalizeCount, e.first, (*e.second)->size());
  }
  PixelOp op;
  op.kind = PixelOp::Kind::Normalize;
  for (int c = 0; c < 3; ++c) {
    op.mean[c] = (*t.mean)[c];
    op.std[c] = (*t.std)[c];
  }
  return op;
}

namespace {

// Every mean must be finite and every std finite and strictly above zero, since normalization
// divides by std.
MediaStatus check_normalize_values(const PixelOp& op) {
  for (int c = 0; c < 3; ++c)
    if (!std::isfinite(op.mean[c]) || !std::isfinite(op.std[c]) || !(op.std[c] > 0.0f))
      return program_error(std::string(msg::kNormalizeValues));
  return {};
}

// Reads the patch layout, with both factors defaulting to 1 and each order name having two
// accepted spellings. The state and the program are written only after every check has passed.
MediaStatus compile_patchify(const VisionTransformSpec& t, LinearState& st, ImageProgram& p) {
  if (!t.patch_size) return program_error(std::string(msg::kPatchifyNeedsSize));
  if (*t.patch_size == 0) return program_error(std::string(msg::kPatchifyZero));
  PatchifySettings s;
  s.patch_size = *t.patch_size;
  s.temporal_patch_size = t.temporal_patch_size.value_or(1);
  s.merge_size = t.merge_size.value_or(1);
  if (s.temporal_patch_size == 0 || s.merge_size == 0) return program_error(std::string(msg::kPatchifyFactors));
  const std::string channel = t.channel_order.value_or("channels_first");
  if (channel == "channels_first" || channel == "chw") s.channels_last = false;
  else if (channel == "channels_last" || channel == "hwc") s.channels_last = true;
  else return program_error(msg::kChannelOrder, channel);
  const std::string temporal = t.temporal_order.value_or("channel_major");
  if (temporal == "channel_major" || temporal == "cthw") s.temporal_major = false;
  else if (temporal == "temporal_major" || temporal == "tchw") s.temporal_major = true;
  else return program_error(msg::kTemporalOrder, temporal);
  const std::string patch = t.patch_order.value_or("merge_groups");
  if (patch == "merge_groups" || patch == "merge_blocks") s.raster = false;
  else if (patch == "raster" || patch == "row_major") s.raster = true;
  else return program_error(msg::kPatchOrder, patch);
  const std::string coord = t.coordinate_order.value_or("yx");
  if (coord == "yx") s.xy = false;
  else if (coord == "xy") s.xy = true;
  else return program_error(msg::kCoordinateOrder, coord);
  st.patchify_seen = true;
  // Patchify flattens by default, so a separate flatten after it is an order error. With flatten
  // set to false, a later flatten operation becomes mandatory.
  st.flattened = t.flatten.value_or(true);
  p.patchify = s;
  return {};
}

// Handles one transform: first its position is judged against the state, then its parameters are
// read. Calls must follow list order, because each success changes what the next call will accept.
MediaStatus compile_transform(const VisionTransformSpec& t, LinearState& st, ImageProgram& p) {
  const std::string& op = t.op;
  // True once the image has been resized, its values changed, or patches made. Tiling is not part
  // of it, which is why resize tests tiling_chosen on its own.
  const bool after_pixels = st.resize_size.has_value() || !p.pixel_ops.empty() || st.patchify_seen || st.pad_seen;
  if (op == "decode" || op == "decode_rgb") {
    if (st.decoded || after_pixels) return program_error(std::string(msg::kDecodeFirst));
    st.decoded = true;
  } else if (op == "convert_rgb") {
    // Needs an earlier decode but records nothing, so it may be repeated before the first pixel
    // step.
    if (!st.decoded || after_pixels) return program_error(std::string(msg::kConvertRgbOrder));
  } else if (op == "resize") {
    if (after_pixels || st.tiling_chosen) return program_error(std::string(msg::kResizeOrder));
    return compile_resize(t, st, p);
  } else if (op == "tile") {
    // Tiling may follow resize, rescale or normalize, but not patchify or pad.
    if (st.tiling_chosen || st.patchify_seen || st.pad_seen) return program_error(std::string(msg::kTileOrder));
    auto r = compile_tile(t, p);
    if (!r) return r;
    st.tiling_chosen = true;
  } else if (op == "rescale") {
    if (st.patchify_seen || st.pad_seen) return program_error(std::string(msg::kRescaleOrder));
    if (!t.scale) return program_error(std::string(msg::kRescaleNeedsScale));
    const auto scale = static_cast<float>(*t.scale);
    // The check runs on the narrowed float, because that is the value stored.
    if (!std::isfinite(scale)) return program_error(std::string(msg::kRescaleFinite));
    PixelOp m;
    m.kind = PixelOp::Kind::Multiply;
    m.value = scale;
    // Operations are appended in program order, and rescale and normalize may each occur more than
    // once, so the list order carries meaning.
    p.pixel_ops.push_back(m);
  } else if (op == "normalize") {
    if (st.patchify_seen || st.pad_seen) return program_error(std::string(msg::kNormalizeOrder));
    auto n = normalize_op(t);
    if (!n) return tl::unexpected(n.error());
    if (auto r = check_normalize_values(*n); !r) return r;
    p.pixel_ops.push_back(*n);
  } else if (op == "patchify") {
    if (st.patchify_seen || st.pad_seen) return program_error(std::string(msg::kPatchifyOrder));
    return compile_patchify(t, st, p);
  } else if (op == "flatten") {
    if (!st.patchify_seen || st.flattened || st.pad_seen) return program_error(std::string(msg::kFlattenOrder));
    st.flattened = true;
  } else if (op == "pad") {
    // Pad does not test for flattening. A pad placed between an unflattened patchify and its
    // flatten still cannot compile: flatten refuses to run after pad, and the final check demands
    // it.
    if (!st.patchify_seen) return program_error(std::string(msg::kPadNeedsPatchify));
    if (st.pad_seen) return program_error(std::string(msg::kPadTwice));
    const double value = t.pad_value.value_or(0.0);
    if (!std::isfinite(value)) return program_error(std::string(msg::kPadFinite));
    if (!t.target_length) return program_error(std::string(msg::kPadNeedsTarget));
    st.pad_seen = true;
    p.pad = PadSettings{value, *t.target_length};
  } else if (op == "emit_original_size" || op == "emit_transformed_size" || op == "emit_validity_mask" ||
             op == "emit_grid_coordinates" || op == "emit_patch_coordinates") {
    // What is emitted is decided by the outputs.
  } else {
    return program_error(msg::kUnsupportedTransform, op);
  }
  return {};
}

}  // namespace

const char* thumbnail_order_name(ThumbnailOrder order) {
  switch (order) {
    case ThumbnailOrder::None: return "None";
    case ThumbnailOrder::Prepend: return "Prepend";
    case ThumbnailOrder::Append: return "Append";
  }
  // Reached only by a value outside the enumerators.
  return "None";
}

// Renders a shape for error messages, for example "[1, 3, -1, -1]"; an empty shape gives "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }
std::string shape_text(const std::vector<std::uint64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

MediaStatus check_image_dimensions(std::uint32_t width, std::uint32_t height, std::string_view label) {
  if (width == 0 || height == 0) return program_error(msg::kZeroDimensions, label, width, height);
  // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and slip under the
  // limit.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > kMaxImagePixels) return program_error(msg::kPixelLimit, label, width, height, pixels, kMaxImagePixels);
  return {};
}

// Counts three values per pixel, so 640 by 480 gives 921600. Overflow and exceeding the limit are
// reported as different errors.
MediaResult<std::uint64_t> check_rgb_element_count(std::uint32_t width, std::uint32_t height, std::string_view label) {
  const auto n = support::checked_product<std::uint64_t>({width, 3, height});
  if (!n) return program_error(msg::kRgbOverflow, label);
  if (*n > kMaxImageElements) return program_error(msg::kRgbLimit, label, *n, kMaxImageElements);
  return *n;
}

// Separates three failures: zero or below -1 is invalid, -1 is a dynamic dimension where a fixed
// one is needed, and 2^32 or more does not fit. Negatives are gone before the unsigned cast, so
// the comparison is sound.
MediaResult<std::uint32_t> check_vision_dimension(std::string_view name, std::int64_t dim) {
  if (dim == 0 || dim < -1) return program_error(msg::kInvalidVisionDim, name, dim);
  if (dim == -1) return program_error(msg::kDynamicVisionDim, name);
  if (static_cast<std::uint64_t>(dim) >= kU32Limit) return program_error(msg::kVisionDimTooLarge, name, dim);
  return static_cast<std::uint32_t>(dim);
}

// A single transform with inputs or outputs, or a single output with a source, is enough to make
// the whole program a named one.
bool is_named_value_program(const VisionProgramSpec& program) {
  for (const auto& t : program.transforms)
    if (t.inputs || t.outputs) return true;
  for (const auto& o : program.outputs)
    if (o.source) return true;
  return false;
}

// The declared width and height matter only when no resize sets a size. Count limits are tested
// first, so the passes below run over bounded lists. The first error ends compilation and no
// partial program is returned.
MediaResult<ImageProgram> compile_image_program(const VisionProgramSpec& program, std::int64_t declared_width,
                                                std::int64_t declared_height) {
  if (program.transforms.size() > kMaxImageTransforms)
    return program_error(msg::kTooManyTransforms, program.transforms.size(), kMaxImageTransforms);
  if (program.outputs.size() > kMaxImageOutputs)
    return program_error(msg::kTooManyOutputs, program.outputs.size(), kMaxImageOutputs);
  if (program.transforms.empty()) return program_error(std::string(msg::kEmptyTransforms));
  if (program.outputs.empty()) return program_error(std::string(msg::kEmptyOutputs));

  ImageProgram p;
  // The named-value check comes in addition to the linear pass, so a named program must satisfy
  // both.
  if (is_named_value_program(program)) {
    auto branches = compile_value_branches(program);
    if (!branches) return tl::unexpected(branches.error());
    p.value_branches = std::move(*branches);
  }

  LinearState st;
  for (const auto& t : program.transforms)
    if (auto r = compile_transform(t, st, p); !r) return tl::unexpected(r.error());
  if (st.patchify_seen && !st.flattened) return program_error(std::string(msg::kFlattenMissing));

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A resize takes precedence and the declared sizes are then not examined, so they may be -1.
  // Without one, both must be fixed, and the image is stretched to them with bicubic
  // interpolation.
  if (st.resize_size) {
    width = st.resize_size->first;
    height = st.resize_size->second;
  } else {
    auto w = check_vision_dimension("width", declared_width);
    if (!w) return tl::unexpected(w.error());
    auto h = check_vision_dimension("height", declared_height);
    if (!h) return tl::unexpected(h.error());
    width = *w;
    height = *h;
    p.resize.mode = ImageResizeMode::Stretch;
    p.resize.interpolation = ImageInterpolation::Bicubic;
  }
  // Covers both sources of the size, and is where a zero in an explicit resize size is caught.
  if (auto r = check_image_dimensions(width, height, "image resize"); !r) return tl::unexpected(r.error());
  p.resize.width = width;
  p.resize.height = height;

  // An untiled program is described as a single 1 by 1 grid, with the target width as tile size.
  if (!st.tiling_chosen) {
    p.tiling.mode = TilingMode::Untiled;
    p.tiling.aspect_ratios = {{1, 1}};
    p.tiling.max_tiles = 1;
    p.tiling.tile_size = width;
    p.tiling.include_thumbnail = false;
    p.tiling.thumbnail_order = ThumbnailOrder::None;
  } else {
    // The same six grids, from one to four tiles, are listed for every tiling mode, whatever
    // max_tiles says.
    p.tiling.aspect_ratios = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}, {2, 2}};
  }

  // Reserving up front turns an allocation failure into an error result and lets the loop append
  // without growing the vector.
  if (auto r = reserve_elements(p.outputs, program.outputs.size(), "image output specifications"); !r)
    return program_error(std::string(msg::kOutputSpecAlloc));
  for (const auto& o : program.outputs) {
    auto dtype = parse_image_output_dtype(o.dtype);
    if (!dtype) return tl::unexpected(dtype.error());
    p.outputs.push_back({o.pad_value, o.name, o.content, o.optional, *dtype, o.source});
  }
  return p;
}

// Works out layout and size from the declared pixel shape, compiles the program or builds a
// default one, then writes the resulting size back into the shape. An axis of -1 is dynamic and is
// accepted here.
MediaResult<ImageProgram> resolve_vision_input_metadata(const std::vector<std::int64_t>& declared_shape,
                                                        const VisionProgramSpec& program,
                                                        const std::set<std::string>& structural_names) {
  if (declared_shape.empty()) return program_error(std::string(msg::kEmptyPixelShape));
  for (std::int64_t d : declared_shape)
    if (d == 0 || d < -1) return program_error(msg::kInvalidPixelShape, shape_text(declared_shape));

  VisionProgramSpec input;
  input.transforms = program.transforms;
  for (const auto& o : program.outputs) {
    // Outputs with structural names are left out before compiling. The others are copied with
    // their contract cleared, so the caller's program stays untouched.
    if (structural_names.count(o.name)) continue;
    VisionOutputSpec copy = o;
    copy.contract.reset();
    input.outputs.push_back(std::move(copy));
  }
  // Either list is enough to count as authored, yet compile_image_program needs both. Transforms
  // whose outputs were all structural therefore fail with the empty outputs error.
  const bool authored = !input.transforms.empty() || !input.outputs.empty();

  bool channels_last = false;
  std::int64_t width = -1;
  std::int64_t height = -1;
  if (declared_shape.size() == 4) {
    // Axis 1 is tested first, so a shape such as [1, 3, 224, 3] is read as channels first, with
    // height 224 and width 3. [1, 224, 224, 3] is read as channels last.
    if (declared_shape[1] == 3) {
      height = declared_shape[2];
      width = declared_shape[3];
    } else if (declared_shape[3] == 3) {
      channels_last = true;
      height = declared_shape[1];
      width = declared_shape[2];
    } else if (!authored) {
      return program_error(msg::kNeedsRgbChannel, shape_text(declared_shape));
    } else {
      // An authored program may lack an axis of 3; the shape is then read as channels first.
      height = declared_shape[2];
      width = declared_shape[3];
    }
  } else if (!authored) {
    return program_error(msg::kLegacyRank, shape_text(declared_shape));
  }

  ImageProgram p;
  if (authored) {
    auto compiled = compile_image_program(input, width, height);
    if (!compiled) return tl::unexpected(compiled.error());
    p = std::move(*compiled);
  } else {
    auto w = check_vision_dimension("width", width);
    if (!w) return tl::unexpected(w.error());
    auto h = check_vision_dimension("height", height);
    if (!h) return tl::unexpected(h.error());
    if (auto r = check_image_dimensions(*w, *h, "image resize"); !r) return tl::unexpected(r.error());
    // Default when nothing is authored: crop to the declared size, divide by 255, and emit one
    // required Fp32 output named "pixels".
    p.resize = {*w, *h, ImageInterpolation::Bicubic, ImageResizeMode::Crop};
    p.tiling.mode = TilingMode::Untiled;
    p.tiling.aspect_ratios = {{1, 1}};
    p.tiling.max_tiles = 1;
    p.tiling.tile_size = *w;
    PixelOp div;
    div.kind = PixelOp::Kind::Divide;
    div.value = 255.0f;
    p.pixel_ops = {div};
    p.outputs = {ImageOutputSpec{std::nullopt, "pixels", "pixels", false, ImageOutputDtype::Fp32, std::nullopt}};
  }
  p.channels_last = channels_last;
  p.pixel_input_shape = declared_shape;
  if (declared_shape.size() == 4) {
    const bool dynamic = p.dynamic_resize.kind != DynamicResizeKind::None;
    const std::size_t h_axis = channels_last ? 1 : 2;
    const std::size_t w_axis = channels_last ? 2 : 3;
    // Declared [-1, 3, -1, -1] with a 224 by 224 resize becomes [-1, 3, 224, 224]. Under a dynamic
    // resize a -1 axis stays -1, because p.resize then holds only the alignment square. Batch and
    // channel axes are left alone, as are shapes of other ranks.
    if (!(dynamic && p.pixel_input_shape[h_axis] == -1)) p.pixel_input_shape[h_axis] = p.resize.height;
    if (!(dynamic && p.pixel_input_shape[w_axis] == -1)) p.pixel_input_shape[w_axis] = p.resize.width;
  }
  return p;
}

}  // namespace corvane::preprocess
