// The program run of one request: decode the encoded images, then prepare
// (tile and normalise) every image and hand the batch to the packed-output
// writer; a program with named values runs that once per output, along the
// output's own pixel-op branch, and requires every run to describe the same
// images.
#include "corvane/preprocess/image_batch.h"
#include "corvane/preprocess/media_messages.h"
#include "support/checked.h"

namespace corvane::preprocess {

// Takes each image in request order through the size checks, tile_image and normalized_image_tile,
// then passes the whole batch to write_packed_image_outputs once. The first failure ends the call,
// so no partial bundle comes back. The pixel operations and bindings are arguments rather than
// read from program, which lets run_image_program call this for a single output with that output's
// own operations.
MediaResult<MediaOutputBundle> assemble_prepared_image_batch(const ImageProgram& program,
                                                             const std::vector<DecodedImage>& images,
                                                             const std::vector<PixelOp>& ops,
                                                             const std::vector<ImageOutputSpec>& bindings) {
  std::vector<PreparedImage> prepared;
  if (!reserve_elements(prepared, images.size(), "prepared image batch"))
    return program_error(std::string(msg::kPreparedAlloc));
  std::uint64_t batch_total = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const DecodedImage& src = images[i];
    // A zero side has to stop here, because tiling divides by the source width and height to get
    // its scales.
    if (src.width == 0 || src.height == 0) return program_error(msg::kDegenerateSource, i, src.width, src.height);
    // Widening the first factor makes the product 64-bit: sides of 70000 x 70000 give
    // 4,900,000,000, which would wrap in 32 bits.
    const std::uint64_t pixels = std::uint64_t{src.width} * src.height;
    if (pixels > kMaxImagePixels)
      return program_error(msg::kSourceTooLarge, i, src.width, src.height, pixels, kMaxImagePixels);
    auto tiles = tile_image(src, program);
    if (!tiles) return tl::unexpected(tiles.error());
    if (tiles->tiles.size() > kMaxTilesPerImage)
      return program_error(msg::kImageTooManyTiles, i, tiles->tiles.size(), kMaxTilesPerImage);
    // The elements are counted before any tile of this image is normalised, so a batch over the
    // limit fails before those buffers are built. A 336 x 336 tile counts 336 * 3 * 336 = 338,688
    // elements.
    std::uint64_t image_total = 0;
    for (const ImageTile& t : tiles->tiles) {
      const auto n = support::checked_product<std::uint64_t>({t.width, 3, t.height});
      if (!n) return element_count_overflow_error("normalized image tile");
      const auto sum = support::checked_add(image_total, *n);
      if (!sum) return program_error(std::string(msg::kPreparedImageOverflow));
      image_total = *sum;
    }
    const auto total = support::checked_add(batch_total, image_total);
    if (!total) return program_error(std::string(msg::kPreparedBatchOverflow));
    batch_total = *total;
    if (batch_total > kMaxImageElements) return program_error(msg::kPreparedBatchLimit, batch_total, kMaxImageElements);
    PreparedImage p;
    if (!reserve_elements(p.normalized_tiles, tiles->tiles.size(), "normalized image tiles"))
      return program_error(std::string(msg::kNormalizedTilesAlloc));
    // The loop needs mutable tiles: each RGB buffer is released as soon as its normalised copy
    // exists, so the two forms of a whole image are not held together.
    for (ImageTile& t : tiles->tiles) {
      auto values = normalized_image_tile(t.pixels.data(), t.width, t.height, ops);
      if (!values) return tl::unexpected(values.error());
      p.normalized_tiles.push_back(std::move(*values));
      PixelBuffer().swap(t.pixels);  // the RGB tile is no longer needed
    }
    p.dynamic_masks = std::move(tiles->masks);
    p.source_size = {src.width, src.height};
    p.transformed_size = tiles->transformed_size;
    p.tile_grid = tiles->tile_grid;
    // The first tile gives the size for the whole image: grid tiles and thumbnail are both
    // requested at tile_size square, and an untiled image has a single tile.
    p.tile_width = tiles->tiles.front().width;
    p.tile_height = tiles->tiles.front().height;
    prepared.push_back(std::move(p));
  }
  PackedOutputRequest request;
  if (program.pad) {
    request.program_pad_value = program.pad->pad_value;
    request.pad_target_length = program.pad->target_length;
  }
  request.bindings = bindings;
  request.pixel_input_shape = program.pixel_input_shape;
  request.patchify = program.patchify;
  request.channels_last = program.channels_last;
  return write_packed_image_outputs(std::move(prepared), request, program.tiling.thumbnail_order);
}

// Without value branches one run writes all outputs. With them, each output gets a full run of its
// own, tiling included, so the work grows with the number of outputs.
MediaResult<MediaOutputBundle> run_image_program(const ImageProgram& program, const std::vector<DecodedImage>& images) {
  if (images.empty()) return program_error(std::string(msg::kNoImages));
  std::vector<ImageOutputSpec> bindings = program.outputs;
  // Only the copies lose their source; program.outputs keeps it for the branch lookup below, and
  // bindings[k] still matches program.outputs[k].
  for (auto& b : bindings) b.source.reset();
  if (!program.value_branches) return assemble_prepared_image_batch(program, images, program.pixel_ops, bindings);

  std::optional<MediaOutputBundle> result;
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < program.outputs.size(); ++k) {
    const ImageOutputSpec& spec = program.outputs[k];
    // The static empty list gives the reference below something that outlives the loop body. An
    // output with no source, or whose source has no branch, runs with no pixel operations.
    static const std::vector<PixelOp> kNoOps;
    const auto branch = spec.source ? program.value_branches->find(*spec.source) : program.value_branches->end();
    const std::vector<PixelOp>& ops = branch == program.value_branches->end() ? kNoOps : branch->second;
    auto bundle = assemble_prepared_image_batch(program, images, ops, {bindings[k]});
    if (!bundle) return tl::unexpected(bundle.error());
    // The limit inside assemble_prepared_image_batch covers one run only. This total spans the
    // runs, so two outputs at 60% of the limit each pass alone and fail here together.
    for (const ImageOutputTensor& t : bundle->tensors) {
      const auto sum = support::checked_add(total, t.element_count());
      if (!sum) return program_error(std::string(msg::kBundleOverflow));
      total = *sum;
      if (total > kMaxImageElements) return program_error(msg::kBundleLimit, total, kMaxImageElements);
    }
    if (!result) {
      result = std::move(*bundle);
      continue;
    }
    // The first run's metadata describes the merged bundle and later runs add only tensors, so a
    // run that disagrees on expansions, tile counts, grids or thumbnail order cannot be merged.
    if (!image_expansion_summaries_equal(result->expansion_summaries, bundle->expansion_summaries) ||
        result->tile_counts != bundle->tile_counts || result->tile_grids != bundle->tile_grids ||
        result->total_tiles != bundle->total_tiles || result->thumbnail_order != bundle->thumbnail_order)
      return program_error(msg::kIncompatibleBranch, spec.name);
    for (ImageOutputTensor& t : bundle->tensors) result->tensors.push_back(std::move(t));
  }
  return std::move(*result);
}

MediaResult<MediaOutputBundle> decode_image_batch(const ImageProgram& program,
                                                  std::vector<std::span<const std::uint8_t>> encoded) {
  std::vector<DecodedImage> decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i == kMaxImagesPerRequest) return program_error(msg::kTooManyImages, kMaxImagesPerRequest);
    // Capacity is grown by hand, asking for 4 and then doubling, so that a failed allocation
    // returns an error and push_back does not have to reallocate.
    if (decoded.size() == decoded.capacity() &&
        !reserve_elements(decoded, std::max<std::size_t>(4, decoded.size() * 2), "decoded image batch"))
      return program_error(std::string(msg::kDecodedAlloc));
    auto image = decode_image(encoded[i]);
    // The outer error names the index of the image, and the decoder's own error is kept as its
    // cause.
    if (!image) {
      MediaError e{MediaErrorKind::Program, fmt::format(msg::kDecodeFailed, i), {}, nullptr};
      return tl::unexpected(std::move(e).caused_by(std::move(image.error())));
    }
    decoded.push_back(std::move(*image));
  }
  // This drops only the views; the encoded bytes themselves belong to the caller.
  encoded.clear();
  encoded.shrink_to_fit();
  return run_image_program(program, decoded);
}

}  // namespace corvane::preprocess
