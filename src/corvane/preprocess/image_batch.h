// One request's images from decoded pixels to typed output tensors: tiling,
// the prepared (normalised) batch, patch packing, the output writers and the
// bundle that a program run returns, with per-image geometry for the
// grouped-output layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/preprocess/image_output.h"
#include "corvane/preprocess/image_pixels.h"
#include "corvane/preprocess/image_program.h"

namespace corvane::preprocess {

// Inclusive bound: the tests run a request of 1024 images and see one of 1025 refused.
inline constexpr std::size_t kMaxImagesPerRequest = 1024;

struct ImageTile {
  // PixelBuffer leaves new bytes unset when it grows, so whatever fills a tile must write its
  // padding as well as its image area.
  PixelBuffer pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TileBatch {
  std::vector<ImageTile> tiles;
  // With tile_size 448 and mask_patch_size 14, m is 32. A 1 marks image content and a 0 marks
  // canvas padding; an added thumbnail has a mask of its own.
  std::optional<std::vector<std::vector<std::uint8_t>>> masks;  // dynamic_hd only: m*m bytes per tile
  // A thumbnail is not counted here: a 3x2 grid with one thumbnail has seven masks, so take the
  // tile count from the vector and not from columns times rows.
  std::pair<std::uint32_t, std::uint32_t> tile_grid{1, 1};       // columns, rows
  std::pair<std::uint32_t, std::uint32_t> transformed_size{0, 0};
};

MediaResult<TileBatch> tile_image(const DecodedImage& src, const ImageProgram& program);
MediaResult<TileBatch> tile_image_canvas(const DecodedImage& src, const ImageProgram& program, std::uint32_t columns,
                                         std::uint32_t rows);

struct PreparedImage {
  std::vector<std::vector<float>> normalized_tiles;
  std::optional<std::vector<std::vector<std::uint8_t>>> dynamic_masks;
  std::pair<std::uint32_t, std::uint32_t> source_size{0, 0};
  std::pair<std::uint32_t, std::uint32_t> transformed_size{0, 0};
  std::pair<std::uint32_t, std::uint32_t> tile_grid{0, 0};
  std::uint64_t tile_width = 0;
  std::uint64_t tile_height = 0;
};

struct PackedOutputRequest {
  // A pad value on the output binding wins over this one: in the tests 0.5 on the binding beats
  // 2.0 from the program.
  std::optional<double> program_pad_value;
  // Must be at least the patch count an image yields: a target of 10 for 16 patches is an error,
  // not a truncation.
  std::optional<std::uint64_t> pad_target_length;
  std::vector<ImageOutputSpec> bindings;
  std::vector<std::int64_t> pixel_input_shape;
  std::optional<PatchifySettings> patchify;
  bool channels_last = false;
};

struct PackedImage {
  std::vector<float> pixels;
  std::vector<std::int64_t> coordinates;
  std::uint64_t patch_count = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t grid_rows = 0;
  std::uint64_t grid_columns = 0;
};

struct ImageExpansionSummary {
  std::uint64_t has_patch_grid = 0;
  std::array<std::uint64_t, 3> patch_grid{};  // tile count, gh, gw
  std::uint64_t image_index = 0;
  std::pair<std::uint32_t, std::uint32_t> source_size{0, 0};
  std::pair<std::uint32_t, std::uint32_t> tile_grid{0, 0};
  std::uint64_t tile_count = 0;
  std::uint64_t unit_count = 0;
  std::uint64_t merge_size = 1;
  // Advances by the padded length: when two images of 16 patches are padded to 20, the second
  // starts at 20, while unit_count stays 16.
  std::uint64_t offset = 0;
  std::uint64_t expansion_length = 0;
};

struct MediaOutputBundle {
  // Follows the order of the program's outputs, but an optional binding with nothing to produce is
  // left out, so an index into the output list need not match.
  std::vector<ImageOutputTensor> tensors;
  std::vector<ImageExpansionSummary> expansion_summaries;
  std::vector<std::uint64_t> tile_counts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_grids;
  std::uint64_t total_tiles = 0;
  ThumbnailOrder thumbnail_order = ThumbnailOrder::None;
};

bool image_expansion_summaries_equal(const std::vector<ImageExpansionSummary>& a,
                                     const std::vector<ImageExpansionSummary>& b);

// Takes the images by value; move them in to avoid copying their float tiles.
MediaResult<MediaOutputBundle> write_packed_image_outputs(std::vector<PreparedImage> images,
                                                          const PackedOutputRequest& request, ThumbnailOrder order);

MediaResult<MediaOutputBundle> assemble_prepared_image_batch(const ImageProgram& program,
                                                             const std::vector<DecodedImage>& images,
                                                             const std::vector<PixelOp>& ops,
                                                             const std::vector<ImageOutputSpec>& bindings);

// Zero-sized images and those above the pixel limit are refused here too, so images that did not
// come from decode_image are covered.
MediaResult<MediaOutputBundle> run_image_program(const ImageProgram& program, const std::vector<DecodedImage>& images);

// Decodes the request's images in order (at most 1024) and runs the program.
MediaResult<MediaOutputBundle> decode_image_batch(const ImageProgram& program,
                                                  std::vector<std::span<const std::uint8_t>> encoded);

}  // namespace corvane::preprocess
