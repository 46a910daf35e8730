// The compiled image program: a validated, self-contained record of what to
// do with every decoded image of a request (resize, tiling, pixel-value
// operations, patching, padding) and which typed tensors to emit. It is built
// from the package's `preprocessing.image` section once per request, before
// anything is decoded, and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/preprocess/image_output.h"
#include "corvane/preprocess/media_error.h"
#include "corvane/preprocess/program_spec.h"

namespace corvane::preprocess {

inline constexpr std::size_t kMaxImageTransforms = 64;
inline constexpr std::size_t kMaxImageOutputs = 64;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kMaxTilesSetting = 4096;
inline constexpr std::uint64_t kMaxTilesPerImage = 4097;

enum class ImageResizeMode : std::uint8_t { Crop = 0, Stretch = 1, Pad = 2, PixelArea = 3, AspectRatioPatchBudget = 4 };
// Nearest is never declared; it is the resampler's fourth filter.
enum class ImageInterpolation : std::uint8_t { Bicubic = 0, Bilinear = 1, Lanczos3 = 2, Nearest = 3 };
enum class ThumbnailOrder : std::uint8_t { None = 0, Prepend = 1, Append = 2 };
enum class TilingMode : std::uint8_t { Untiled = 0, FixedGrid = 1, DynamicAnyres = 2, DynamicHd = 3 };
enum class DynamicResizeKind : std::uint8_t { PixelArea = 0, AspectRatioPatchBudget = 1, None = 2 };

const char* thumbnail_order_name(ThumbnailOrder order);

struct PixelOp {
  enum class Kind : std::uint32_t { Divide = 0, Multiply = 1, Normalize = 2 };
  Kind kind = Kind::Divide;
  float value = 0.0f;
  std::array<float, 3> mean{};
  std::array<float, 3> std{};
};

struct PadSettings {
  double pad_value = 0.0;
  std::uint64_t target_length = 0;
};

// pixel_area: min_pixels, max_pixels, size_multiple; patch budget:
// patch_size, max_patches, pooling_kernel_size.
struct DynamicResizeSettings {
  DynamicResizeKind kind = DynamicResizeKind::None;
  std::uint64_t a = 0, b = 0, c = 0;
};

struct PatchifySettings {
  std::uint64_t patch_size = 0;
  std::uint64_t temporal_patch_size = 1;
  std::uint64_t merge_size = 1;
  bool channels_last = false;
  bool temporal_major = false;
  bool raster = false;
  bool xy = false;
};

struct DynamicHdSettings {
  std::uint64_t mask_patch_size = 0;
  std::uint8_t canvas_pad_value = 0;
  std::uint8_t thumbnail_interpolation = 255;  // an ImageInterpolation, 255 outside dynamic_hd
};

struct TilingSettings {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> aspect_ratios;  // (columns, rows)
  std::uint64_t max_tiles = 1;
  std::uint32_t tile_size = 0;
  bool include_thumbnail = false;
  ThumbnailOrder thumbnail_order = ThumbnailOrder::None;
  TilingMode mode = TilingMode::Untiled;
};

struct ResizeSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageInterpolation interpolation = ImageInterpolation::Bicubic;
  ImageResizeMode mode = ImageResizeMode::Stretch;
};

struct ImageOutputSpec {
  std::optional<double> pad_value;
  std::string name;
  std::string content;
  bool optional = false;
  ImageOutputDtype dtype = ImageOutputDtype::Fp32;
  std::optional<std::string> source;
};

struct ImageProgram {
  std::optional<std::map<std::string, std::vector<PixelOp>>> value_branches;
  std::optional<PadSettings> pad;
  DynamicResizeSettings dynamic_resize;
  std::vector<PixelOp> pixel_ops;
  std::vector<ImageOutputSpec> outputs;
  std::optional<PatchifySettings> patchify;
  DynamicHdSettings dynamic_hd;
  std::vector<std::int64_t> pixel_input_shape;
  TilingSettings tiling;
  ResizeSettings resize;
  bool channels_last = false;
};

// Compiles the authored transforms and outputs against the model's declared
// pixel width and height (-1 = dynamic). Leaves `pixel_input_shape` and
// `channels_last` to the caller.
MediaResult<ImageProgram> compile_image_program(const VisionProgramSpec& program, std::int64_t declared_width,
                                                std::int64_t declared_height);

// Named-value programs: type-checks the value graph and returns the pixel-op
// branch of every value. Runs inside `compile_image_program`.
MediaResult<std::map<std::string, std::vector<PixelOp>>> compile_value_branches(const VisionProgramSpec& program);
bool is_named_value_program(const VisionProgramSpec& program);
// The normalize op of a transform: `mean` and `std` present with 3 values
// each (their values are checked by the linear pass).
MediaResult<PixelOp> normalize_op(const VisionTransformSpec& t);

MediaStatus check_image_dimensions(std::uint32_t width, std::uint32_t height, std::string_view label);
MediaResult<std::uint64_t> check_rgb_element_count(std::uint32_t width, std::uint32_t height, std::string_view label);
MediaResult<std::uint32_t> check_vision_dimension(std::string_view name, std::int64_t dim);

// The program of one request: the declared pixel shape read for layout and
// spatial size, the authored program compiled (or the default program when
// nothing is authored), then completed with the pixel input shape. Outputs
// named in `structural_names` are left out of the program.
MediaResult<ImageProgram> resolve_vision_input_metadata(const std::vector<std::int64_t>& declared_shape,
                                                        const VisionProgramSpec& program,
                                                        const std::set<std::string>& structural_names);

// "[1, 3, 448, 448]"
std::string shape_text(const std::vector<std::int64_t>& shape);
std::string shape_text(const std::vector<std::uint64_t>& shape);

}  // namespace corvane::preprocess
