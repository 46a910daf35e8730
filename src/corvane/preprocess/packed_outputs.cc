// From prepared images to the declared tensors: binding checks, tile
// bookkeeping, patch packing, sizing every output before anything is
// written, the per-role writers, and the per-image expansion summaries.
#include <cmath>
#include <cstring>
#include <set>

#include "corvane/preprocess/image_batch.h"
#include "corvane/preprocess/media_messages.h"
#include "support/checked.h"

namespace corvane::preprocess {

namespace {

using support::checked_add;
using support::checked_mul;

// Borrowed view of one call's inputs and precomputed totals, shared by the planner and the
// writers. It holds references and a pointer, so the images, the packed list and the request must
// outlive it and stay unmodified while it is in use.
struct Batch {
  const std::vector<PreparedImage>& images;
  // Null when the request has no patchify settings, which the writers use as the test for tile
  // output versus patch output. When set, entry i belongs to images[i].
  const std::vector<PackedImage>* packed;  // with patchify
  std::uint64_t feature = 0;               // F
  // Patches per image slot in pad mode, at least as large as the longest image's patch count. Code
  // outside pad mode does not read it.
  std::uint64_t padded = 0;                // L
  std::uint64_t total_patches = 0;
  std::uint64_t total_tiles = 0;
  bool pad_mode = false;
  const PackedOutputRequest& request;
};

// The format arrives as an argument, so fmt cannot check it at compile time. A format whose
// placeholders do not fit the single name argument throws at run time.
std::string quoted(std::string_view format, std::string_view name) { return fmt::format(fmt::runtime(format), name); }

// Cuts each tile into P x P patches and appends them as flat runs of F floats, with one coordinate
// pair per patch in the same order. F must equal 3 * P * T * P, the number of floats the loops
// below emit per patch, because the reservation and the writers' offsets rely on it.
MediaResult<PackedImage> pack_image(const PreparedImage& image, const PatchifySettings& s, std::uint64_t F) {
  const std::uint64_t W = image.tile_width, H = image.tile_height, P = s.patch_size, M = s.merge_size;
  if (W % P != 0 || H % P != 0) return program_error(msg::kPatchDivisible, W, H, P);
  // The patch grid must also divide by the merge size. For example, W = 56 with P = 14 gives gw =
  // 4, which passes for M = 2 and fails for M = 3. The check applies in raster mode too, although
  // the walk then ignores M.
  const std::uint64_t gw = W / P, gh = H / P;
  if (gw % M != 0 || gh % M != 0) return program_error(msg::kMergeDivisible, gw, gh, M);
  const std::uint64_t tiles = image.normalized_tiles.size();
  const auto per_tile = checked_mul(gw, gh);
  // An overflow in the first product carries through as nullopt, so the single test below covers
  // both multiplications.
  const auto patches = per_tile ? checked_mul(*per_tile, tiles) : std::nullopt;
  if (!patches) return program_error(std::string(msg::kPatchCountTooLarge));
  if (auto r = check_element_limit("image patch count", *patches); !r) return tl::unexpected(r.error());
  auto pixel_count = check_output_safety_limit("packed image pixel output", {F, *patches});
  if (!pixel_count) return tl::unexpected(pixel_count.error());
  auto coord_count = check_output_safety_limit("packed image coordinates", {*patches, 2});
  if (!coord_count) return tl::unexpected(coord_count.error());
  PackedImage out;
  if (auto r = reserve_elements(out.pixels, *pixel_count, "packed image pixels"); !r) return tl::unexpected(r.error());
  if (auto r = reserve_elements(out.coordinates, *coord_count, "packed image coordinates"); !r)
    return tl::unexpected(r.error());
  // Block edge of the patch walk. With m = 1 the two inner loops run once and patches come out in
  // plain row order. With m = M the patches of each M x M block are emitted next to each other.
  const std::uint64_t m = s.raster ? 1 : M;
  const std::uint64_t T = s.temporal_patch_size;
  // Tiles are stored planar, one full W x H plane per channel, so ch * plane is the start of a
  // channel.
  const std::size_t plane = W * H;
  for (std::uint64_t k = 0; k < tiles; ++k) {
    const float* tile = image.normalized_tiles[k].data();
    for (std::uint64_t by = 0; by < gh / m; ++by) {
      for (std::uint64_t bx = 0; bx < gw / m; ++bx) {
        for (std::uint64_t r = 0; r < m; ++r) {
          for (std::uint64_t c = 0; c < m; ++c) {
            // For M = 2 on a 4 x 4 grid the (y, x) order starts (0,0), (0,1), (1,0), (1,1), then
            // moves to the next block at (0,2). Block by = 1, bx = 0 with r = 0, c = 1 gives y =
            // 2, x = 1.
            const std::uint64_t y = by * m + r, x = bx * m + c;
            // Index of the patch's top-left pixel within one plane. With P = 16, W = 64, y = 1, x
            // = 2 it is 1 * 16 * 64 + 2 * 16 = 1056.
            const std::size_t origin = y * P * W + x * P;
            if (s.channels_last) {
              // The same pixels are written T times, since a still image supplies one frame for
              // each temporal step. Time is already the outermost loop in this layout, so
              // temporal_major has no effect here.
              for (std::uint64_t t = 0; t < T; ++t)
                for (std::uint64_t py = 0; py < P; ++py)
                  for (std::uint64_t px = 0; px < P; ++px)
                    for (std::size_t ch = 0; ch < 3; ++ch)
                      out.pixels.push_back(tile[ch * plane + origin + py * W + px]);
            } else {
              // Appends one channel of the current patch, P rows of P floats. Neighbouring rows of
              // a patch lie W floats apart in the tile, so they are copied one at a time.
              auto rows = [&](std::size_t ch) {
                for (std::uint64_t py = 0; py < P; ++py) {
                  const float* row = tile + ch * plane + origin + py * W;
                  out.pixels.insert(out.pixels.end(), row, row + P);
                }
              };
              // The two orders differ in which index moves faster. For T = 2 the channel sequence
              // is 0 1 2 0 1 2 when time is outermost, and 0 0 1 1 2 2 when channel is outermost.
              if (s.temporal_major) {
                for (std::uint64_t t = 0; t < T; ++t)
                  for (std::size_t ch = 0; ch < 3; ++ch) rows(ch);
              } else {
                for (std::size_t ch = 0; ch < 3; ++ch)
                  for (std::uint64_t t = 0; t < T; ++t) rows(ch);
              }
            }
            // Row coordinates run on through the tiles as if they were stacked vertically, which
            // keeps patches of different tiles distinct. With gh = 4, y = 3 in tile 2 becomes row
            // 11. Columns restart in each tile and stay below gw.
            const auto base = checked_mul(k, gh);
            const auto row = base ? checked_add(*base, y) : std::nullopt;
            if (!row || *row > static_cast<std::uint64_t>(INT64_MAX))
              return program_error(std::string(msg::kPatchRowOverflow));
            const auto ri = static_cast<std::int64_t>(*row), ci = static_cast<std::int64_t>(x);
            // The xy setting swaps the order inside each pair, to column then row. The patch order
            // itself does not change.
            out.coordinates.push_back(s.xy ? ci : ri);
            out.coordinates.push_back(s.xy ? ri : ci);
          }
        }
      }
    }
  }
  out.patch_count = *patches;
  out.tile_count = tiles;
  out.grid_rows = gh;
  out.grid_columns = gw;
  return out;
}

// Element count of one binding, as the writers will produce it.
MediaResult<std::uint64_t> plan_binding(const Batch& b, const ImageOutputSpec& o) {
  // Each case here must agree with the writer for the same role, including which mode wins, or the
  // bundle limit would be checked against the wrong size.
  const std::uint64_t N = b.images.size();
  const bool patchified = b.packed != nullptr;
  const std::string& role = o.content;
  if (role == "pixels") {
    if (patchified && b.pad_mode) return check_output_safety_limit(quoted("padded pixel output '{}'", o.name), {N, b.padded, b.feature});
    if (patchified) {
      const auto n = checked_mul(b.feature, b.total_patches);
      if (!n) return element_count_overflow_error(quoted("concatenated pixel output '{}'", o.name));
      return *n;
    }
    // Size of the first image stands for the batch here. The pixel writer is where differing tile
    // sizes are rejected. An empty batch plans with zero sizes so that images[0] is not read.
    const std::uint64_t W0 = N ? b.images[0].tile_width : 0, H0 = N ? b.images[0].tile_height : 0;
    return check_output_safety_limit(quoted("rank-4 pixel output '{}'", o.name), {W0, 3, b.total_tiles, H0});
  }
  if (role == "original_size" || role == "transformed_size") return 2 * N;
  // These roles describe the patch grid and so need patchify. Without it an optional binding
  // counts as zero elements, matching the main loop, which skips it.
  if (role == "grid_dimensions" || role == "patch_coordinates") {
    if (!patchified) {
      if (o.optional) return 0;
      return program_error(msg::kNeedsPatchify, o.name, role);
    }
    if (role == "grid_dimensions") return 3 * N;
    if (b.pad_mode) {
      const std::string label = quoted("padded coordinate output '{}'", o.name);
      auto rows = check_output_safety_limit(label, {N, b.padded});
      if (!rows) return rows;
      // Comparing against half the limit tests the doubled count before it is used as a result, as
      // each padded slot holds two coordinates.
      if (*rows > kMaxImageElements / 2) return element_limit_error(label, *rows * 2);
      return *rows * 2;
    }
    return 2 * b.total_patches;
  }
  if (role == "validity_mask") {
    // Dynamic masks take precedence over padding and over the per-patch or per-tile count, in the
    // same order as in write_validity_masks.
    if (b.images.front().dynamic_masks) {
      std::uint64_t sum = 0;
      for (const auto& img : b.images)
        for (const auto& m : *img.dynamic_masks) {
          const auto s = checked_add(sum, std::uint64_t{m.size()});
          if (!s) return program_error(std::string(msg::kMaskCountOverflow));
          sum = *s;
        }
      return sum;
    }
    if (b.pad_mode) return check_output_safety_limit(quoted("padded validity mask '{}'", o.name), {N, b.padded});
    return patchified ? b.total_patches : b.total_tiles;
  }
  if (o.optional) return 0;
  return program_error(msg::kUnsupportedRole, o.name, role);
}

// Sums the planned sizes of all bindings against one shared limit, so several outputs that are
// each acceptable can still be refused together. It must run before the writers, so that an
// oversized bundle fails before any tensor is allocated. A total equal to the limit passes.
MediaStatus plan_packed_image_outputs(const Batch& b) {
  std::uint64_t total = 0;
  for (const auto& o : b.request.bindings) {
    auto n = plan_binding(b, o);
    if (!n) return tl::unexpected(n.error());
    const auto sum = checked_add(total, *n);
    if (!sum) return program_error(std::string(msg::kBundleOverflow));
    total = *sum;
    if (total > kMaxImageElements) return program_error(msg::kBundleLimit, total, kMaxImageElements);
  }
  return {};
}

// A declared dimension of -1 accepts any size, a positive one must match exactly, and 0 or
// anything below -1 is an error in the declaration itself. Produced {5, 3, 224, 224} fits declared
// {-1, 3, 224, 224} but not {4, 3, 224, 224}.
MediaStatus check_pixel_output_shape(const std::string& name, const std::vector<std::uint64_t>& produced,
                                     const std::vector<std::int64_t>& declared) {
  if (produced.size() != declared.size())
    return program_error(msg::kPixelRank, name, produced.size(), shape_text(produced), declared.size(),
                         shape_text(declared));
  for (std::size_t axis = 0; axis < declared.size(); ++axis) {
    const std::int64_t d = declared[axis];
    if (d == 0 || d < -1) return program_error(msg::kPixelDeclaredDim, name, d, axis);
    if (d > 0 && static_cast<std::uint64_t>(d) != produced[axis])
      return program_error(msg::kPixelShapeMismatch, name, shape_text(produced), shape_text(declared), axis, d,
                           produced[axis]);
  }
  return {};
}

// Converts int64 values to the binding's dtype and attaches the shape. The shape is not compared
// with the number of values here, so callers must pass a matching pair.
MediaResult<ImageOutputTensor> typed(const ImageOutputSpec& o, std::vector<std::uint64_t> shape,
                                     const std::vector<std::int64_t>& values) {
  auto data = write_typed_image_output(values, o.dtype, o.name);
  if (!data) return tl::unexpected(data.error());
  return ImageOutputTensor{std::move(*data), o.name, o.content, std::move(shape), o.dtype};
}

MediaResult<ImageOutputTensor> write_padded_pixel_outputs(const Batch& b, const ImageOutputSpec& o) {
  // Values are converted into the declared dtype as they are laid out, so
  // the pixels are copied once.
  const std::uint64_t N = b.images.size();
  const std::size_t esize = image_output_dtype_size(o.dtype);
  std::vector<std::uint8_t> data;
  std::vector<std::uint64_t> shape;
  // Takes a count of elements and reserves bytes, because data holds the already converted values.
  auto reserve = [&](std::uint64_t n, const std::string& label) { return reserve_elements(data, n * esize, label); };
  if (b.packed != nullptr) {
    if (b.pad_mode) {
      const std::string label = quoted("padded pixel output '{}'", o.name);
      auto n = check_output_safety_limit(label, {N, b.padded, b.feature});
      if (!n) return tl::unexpected(n.error());
      if (auto r = reserve(*n, label); !r) return tl::unexpected(r.error());
      // The binding's own pad value wins over the program-wide one, and zero is used when neither
      // is set.
      const auto fill = static_cast<float>(o.pad_value ? *o.pad_value : b.request.program_pad_value.value_or(0.0));
      // Converting a single element first lets the fill below work on raw bytes, whatever the
      // width of the dtype.
      append_pixel_values(data, o.dtype, &fill, 1);
      // Doubling copies of the first element fill the rest.
      const std::size_t total = *n * esize;
      data.resize(total);
      for (std::size_t filled = esize; filled < total;) {
        // Capping the length at the bytes still missing stops the last copy at the end, and source
        // and destination never overlap, as memcpy requires. With 2-byte elements and a total of
        // 20, filled goes 2, 4, 8, 16, 20.
        const std::size_t len = std::min(filled, total - filled);
        std::memcpy(data.data() + filled, data.data(), len);
        filled += len;
      }
      std::vector<std::uint8_t> row;
      for (std::uint64_t i = 0; i < N; ++i) {
        // Each image starts at a fixed stride of L * F elements. Its own patch_count * F values
        // fit in that slot because L is at least the longest patch count, and the rest of the slot
        // keeps the fill value.
        const auto off = checked_mul(i, b.padded * b.feature);
        if (!off) return element_count_overflow_error("padded image pixel offset");
        const auto& px = (*b.packed)[i].pixels;
        row.clear();
        append_pixel_values(row, o.dtype, px.data(), px.size());
        std::copy(row.begin(), row.end(), data.begin() + static_cast<std::ptrdiff_t>(*off * esize));
      }
      shape = {N, b.padded, b.feature};
    } else {
      if (auto r = reserve(b.total_patches * b.feature, quoted("concatenated pixel output '{}'", o.name)); !r)
        return tl::unexpected(r.error());
      for (const auto& p : *b.packed) append_pixel_values(data, o.dtype, p.pixels.data(), p.pixels.size());
      shape = {b.total_patches, b.feature};
    }
  } else {
    const std::string label = quoted("rank-4 pixel output '{}'", o.name);
    const std::uint64_t W = b.images[0].tile_width, H = b.images[0].tile_height;
    std::uint64_t tiles = 0;
    for (const auto& img : b.images) {
      // A rank-4 tensor has one height and one width for all tiles, so mixed sizes cannot be
      // represented. The patchified paths have no such need, since a patch has the same F in every
      // image.
      if (img.tile_width != W || img.tile_height != H) return program_error(msg::kCommonTileSize, o.name);
      const auto t = checked_add(tiles, std::uint64_t{img.normalized_tiles.size()});
      if (!t) return program_error(std::string(msg::kTileCountOverflow));
      tiles = *t;
    }
    auto n = check_output_safety_limit(label, {W, 3, tiles, H});
    if (!n) return tl::unexpected(n.error());
    if (auto r = reserve(*n, label); !r) return tl::unexpected(r.error());
    const std::size_t plane = W * H;
    // Scratch buffer kept outside the loops so that its storage is reused from tile to tile.
    std::vector<float> interleaved;
    for (const auto& img : b.images) {
      for (const auto& tile : img.normalized_tiles) {
        if (!b.request.channels_last) {
          append_pixel_values(data, o.dtype, tile.data(), tile.size());
        } else {
          // Turns planar data into interleaved data: pixel i of channel ch moves from ch * plane +
          // i to 3 * i + ch. With plane = 4, element 9 (channel 2, pixel 1) lands at index 5.
          interleaved.resize(tile.size());
          for (std::size_t i = 0; i < plane; ++i)
            for (std::size_t ch = 0; ch < 3; ++ch) interleaved[3 * i + ch] = tile[ch * plane + i];
          append_pixel_values(data, o.dtype, interleaved.data(), interleaved.size());
        }
      }
    }
    shape = b.request.channels_last ? std::vector<std::uint64_t>{tiles, H, W, 3} : std::vector<std::uint64_t>{tiles, 3, H, W};
  }
  // The comparison needs the final shape, so it runs after the data is laid out. On a mismatch the
  // buffer is dropped and the error returned.
  if (auto r = check_pixel_output_shape(o.name, shape, b.request.pixel_input_shape); !r) return tl::unexpected(r.error());
  return ImageOutputTensor{std::move(data), o.name, o.content, std::move(shape), o.dtype};
}

MediaResult<ImageOutputTensor> write_coordinate_outputs(const Batch& b, const ImageOutputSpec& o) {
  const double pad = o.pad_value.value_or(-1.0);
  // Coordinates are integers, so a pad such as 0.5, which a pixel binding accepts, is refused
  // here. The magnitude test lets exactly 2^63 through, and the next line deals with it.
  if (!std::isfinite(pad) || std::trunc(pad) != pad || std::fabs(pad) > 9223372036854775808.0)
    return program_error(msg::kCoordinatePad, o.name, pad);
  // The literal rounds to 2^63 as a double, a value int64 cannot hold and whose cast would be
  // undefined. It is therefore clamped to INT64_MAX. Smaller accepted values, down to -2^63,
  // convert exactly.
  const std::int64_t fill = pad >= 9223372036854775807.0 ? INT64_MAX : static_cast<std::int64_t>(pad);
  const std::uint64_t N = b.images.size();
  if (b.pad_mode) {
    auto values = alloc_image_output(2 * N * b.padded, fill, quoted("padded coordinate output '{}'", o.name));
    if (!values) return tl::unexpected(values.error());
    for (std::uint64_t i = 0; i < N; ++i) {
      // Offset in int64 values, two per slot. With padded = 5, image 2 starts at 2 * 2 * 5 = 20.
      // Slots after the image's last patch keep the fill value.
      const auto off = checked_mul(2 * i, b.padded);
      if (!off) return element_count_overflow_error("padded image coordinate offset");
      const auto& c = (*b.packed)[i].coordinates;
      std::copy(c.begin(), c.end(), values->begin() + static_cast<std::ptrdiff_t>(*off));
    }
    return typed(o, {N, b.padded, 2}, *values);
  }
  std::vector<std::int64_t> values;
  if (auto r = reserve_elements(values, 2 * b.total_patches, quoted("coordinate output '{}'", o.name)); !r)
    return tl::unexpected(r.error());
  // Concatenation follows image order, the same order as the pixel writer, so row n here describes
  // patch n there.
  for (const auto& p : *b.packed) values.insert(values.end(), p.coordinates.begin(), p.coordinates.end());
  return typed(o, {b.total_patches, 2}, values);
}

MediaResult<ImageOutputTensor> write_validity_masks(const Batch& b, const ImageOutputSpec& o) {
  const std::uint64_t N = b.images.size();
  if (b.images.front().dynamic_masks) {
    const auto& first = (*b.images.front().dynamic_masks);
    const std::uint64_t len = first.empty() ? 0 : first.front().size();
    // The side is the integer square root of the mask length, 32 for a length of 1024. A double
    // cannot represent every large length exactly, so the two loops correct the estimate until s
    // is the largest integer with s * s <= len.
    auto s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(len)));
    while (s * s > len) --s;
    while ((s + 1) * (s + 1) <= len) ++s;
    std::uint64_t K = 0;
    for (const auto& img : b.images) {
      const auto k = checked_add(K, std::uint64_t{img.dynamic_masks ? img.dynamic_masks->size() : 0});
      if (!k) return program_error(std::string(msg::kDynamicMaskCount));
      K = *k;
    }
    std::vector<std::int64_t> values;
    const std::string label = quoted("dynamic validity mask '{}'", o.name);
    auto n = check_output_safety_limit(label, {K, s, s});
    if (!n) return tl::unexpected(n.error());
    if (auto r = reserve_elements(values, *n, label); !r) return tl::unexpected(r.error());
    for (const auto& img : b.images)
      if (img.dynamic_masks)
        for (const auto& m : *img.dynamic_masks) values.insert(values.end(), m.begin(), m.end());
    return typed(o, {K, s, s}, values);
  }
  // One marks a real patch and zero marks padding. With padded = 4 and patch counts 3 and 2 the
  // rows are 1 1 1 0 and 1 1 0 0.
  if (b.packed != nullptr && b.pad_mode) {
    auto values = alloc_image_output(N * b.padded, 0, quoted("padded validity mask '{}'", o.name));
    if (!values) return tl::unexpected(values.error());
    for (std::uint64_t i = 0; i < N; ++i) {
      const auto off = checked_mul(i, b.padded);
      if (!off) return program_error(std::string(msg::kMaskOffsetOverflow));
      const auto end = checked_add(*off, (*b.packed)[i].patch_count);
      if (!end) return program_error(std::string(msg::kMaskRangeOverflow));
      std::fill(values->begin() + static_cast<std::ptrdiff_t>(*off), values->begin() + static_cast<std::ptrdiff_t>(*end), 1);
    }
    return typed(o, {N, b.padded}, *values);
  }
  // Without padding each entry is real, so the mask is all ones, with one entry per patch or, when
  // not patchified, per tile.
  const std::uint64_t n = b.packed != nullptr ? b.total_patches : b.total_tiles;
  auto values = alloc_image_output(n, 1, quoted("validity mask '{}'", o.name));
  if (!values) return tl::unexpected(values.error());
  return typed(o, {n}, *values);
}

// Describes where each image's units sit in the expanded sequence. A unit is a patch when
// patchified and a tile otherwise, and the merge argument is used in the first case alone.
MediaResult<std::vector<ImageExpansionSummary>> write_expansion_summaries(const Batch& b, std::uint64_t merge) {
  std::vector<ImageExpansionSummary> out;
  if (auto r = reserve_elements(out, b.images.size(), "image expansion summaries"); !r) return tl::unexpected(r.error());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < b.images.size(); ++i) {
    const PreparedImage& img = b.images[i];
    ImageExpansionSummary s;
    s.image_index = i;
    s.source_size = img.source_size;
    s.tile_grid = img.tile_grid;
    s.tile_count = img.normalized_tiles.size();
    if (b.packed != nullptr) {
      const PackedImage& p = (*b.packed)[i];
      s.has_patch_grid = 1;
      s.patch_grid = {p.tile_count, p.grid_rows, p.grid_columns};
      s.unit_count = p.patch_count;
      s.merge_size = merge;
    } else {
      s.unit_count = s.tile_count;
      s.merge_size = 1;
    }
    // In pad mode an image takes up its whole padded slot, while unit_count still gives the real
    // number of patches.
    s.expansion_length = b.pad_mode ? b.padded : s.unit_count;
    // Offsets are a running sum of the previous lengths. Unpadded lengths 4, 6, 5 give offsets 0,
    // 4, 10, and with a padded length of 6 they are 0, 6, 12. The first image is skipped because
    // out is still empty and has no back().
    if (i > 0) {
      const auto next = checked_add(offset, out.back().expansion_length);
      if (!next) return program_error(std::string(msg::kExpansionOffsetOverflow));
      offset = *next;
    }
    s.offset = offset;
    out.push_back(s);
  }
  return out;
}

}  // namespace

bool image_expansion_summaries_equal(const std::vector<ImageExpansionSummary>& a,
                                     const std::vector<ImageExpansionSummary>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.has_patch_grid != y.has_patch_grid) return false;
    // The patch grid counts only when the flag is set, so a leftover grid value in a summary
    // without one does not make two lists differ. Order matters, as entries are compared by
    // position.
    if (x.has_patch_grid && x.patch_grid != y.patch_grid) return false;
    if (x.image_index != y.image_index || x.source_size != y.source_size || x.tile_grid != y.tile_grid ||
        x.tile_count != y.tile_count || x.unit_count != y.unit_count || x.merge_size != y.merge_size ||
        x.offset != y.offset || x.expansion_length != y.expansion_length)
      return false;
  }
  return true;
}

// Runs in a fixed order: check the bindings, pack the images, total the sizes, plan all outputs,
// then write them. The batch view built midway points at this function's own images and packed
// list, so both must stay in place until the summaries are done.
MediaResult<MediaOutputBundle> write_packed_image_outputs(std::vector<PreparedImage> images,
                                                          const PackedOutputRequest& request, ThumbnailOrder order) {
  if (request.bindings.empty()) return program_error(std::string(msg::kNoBindings));
  // The set stores views into the binding names, which stay valid because the request is const and
  // outlives the set.
  std::set<std::string_view> seen;
  for (const auto& o : request.bindings) {
    if (o.name.empty()) return program_error(std::string(msg::kEmptyBindingName));
    if (!seen.insert(o.name).second) return program_error(msg::kDuplicateBinding, o.name);
    // Pixel data takes the floating-point conversion path, so its binding is limited to these
    // three dtypes. The other roles start from int64 values and go through typed().
    if (o.content == "pixels" && o.dtype != ImageOutputDtype::Fp32 && o.dtype != ImageOutputDtype::Fp16 &&
        o.dtype != ImageOutputDtype::Bf16)
      return program_error(msg::kPixelDtype, o.name, image_output_dtype_name(o.dtype));
    if (o.pad_value && !std::isfinite(*o.pad_value)) return program_error(msg::kNonFinitePad, o.name);
  }

  MediaOutputBundle bundle;
  std::uint64_t total_tiles = 0;
  for (const auto& img : images) {
    const auto t = checked_add(total_tiles, std::uint64_t{img.normalized_tiles.size()});
    if (!t) return program_error(std::string(msg::kTileCountTooLarge));
    total_tiles = *t;
  }
  if (auto r = reserve_elements(bundle.tile_counts, images.size(), "image tile counts"); !r) return tl::unexpected(r.error());
  if (auto r = reserve_elements(bundle.tile_grids, images.size(), "image tile grids"); !r) return tl::unexpected(r.error());
  for (const auto& img : images) {
    bundle.tile_counts.push_back(img.normalized_tiles.size());
    bundle.tile_grids.push_back(img.tile_grid);
  }

  std::vector<PackedImage> packed;
  std::uint64_t F = 0;
  if (request.patchify) {
    const auto& s = *request.patchify;
    // F is the number of floats per patch: with P = 14 and T = 2 it is 3 * 14 * 2 * 14 = 1176. The
    // limit check also guards the product against growing too large before pack_image depends on
    // it.
    auto f = check_output_safety_limit("image patch feature dimension", {3, s.patch_size, s.temporal_patch_size, s.patch_size});
    if (!f) return tl::unexpected(f.error());
    F = *f;
    if (auto r = reserve_elements(packed, images.size(), "packed image batch"); !r) return tl::unexpected(r.error());
    for (const auto& img : images) {
      auto p = pack_image(img, s, F);
      if (!p) return tl::unexpected(p.error());
      packed.push_back(std::move(*p));
    }
  }
  std::uint64_t total_patches = 0;
  std::uint64_t longest = 0;
  // With no patchify settings the packed list is empty, so both totals stay zero.
  for (const auto& p : packed) {
    const auto t = checked_add(total_patches, p.patch_count);
    if (!t) return program_error(std::string(msg::kTotalPatchOverflow));
    total_patches = *t;
    longest = std::max(longest, p.patch_count);
  }
  if (request.patchify) {
    // pack_image bounds one image at a time. This repeats the test on the batch totals, which the
    // concatenated outputs are sized from.
    if (auto r = check_output_safety_limit("packed image pixel storage", {total_patches, F}); !r) return tl::unexpected(r.error());
    if (auto r = check_output_safety_limit("packed image coordinate storage", {total_patches, 2}); !r)
      return tl::unexpected(r.error());
  }
  std::uint64_t L = 0;
  if (request.patchify) {
    L = longest;
    if (request.pad_target_length) {
      // A target shorter than the longest image is an error, not a request to truncate. With patch
      // counts 3 and 7, a target of 5 fails and a target of 10 pads both images to 10.
      if (*request.pad_target_length < L) return program_error(msg::kPadTargetSmall, *request.pad_target_length, L);
      L = *request.pad_target_length;
    }
    if (auto r = check_element_limit("total image patch count", total_patches); !r) return tl::unexpected(r.error());
  }
  // A pad target without patchify settings has no effect, because padding is defined in patches.
  const bool pad_mode = request.pad_target_length.has_value() && request.patchify.has_value();
  const Batch batch{images, request.patchify ? &packed : nullptr, F, L, total_patches, total_tiles, pad_mode, request};
  if (auto r = plan_packed_image_outputs(batch); !r) return tl::unexpected(r.error());

  if (auto r = reserve_elements(bundle.tensors, request.bindings.size(), "image output tensor list"); !r)
    return tl::unexpected(r.error());
  for (const auto& o : request.bindings) {
    const std::string& role = o.content;
    // MediaResult needs some initial state, so it starts as an empty error. Each branch below
    // replaces it, skips the binding or returns.
    MediaResult<ImageOutputTensor> t = program_error(std::string());
    const std::uint64_t N = images.size();
    if (role == "pixels") {
      t = write_padded_pixel_outputs(batch, o);
    } else if (role == "original_size" || role == "transformed_size") {
      std::vector<std::int64_t> v;
      for (const auto& img : images) {
        const auto& size = role == "original_size" ? img.source_size : img.transformed_size;
        // The pair is written in reverse, second then first, so a stored size of (640, 480)
        // becomes the row 480, 640.
        v.push_back(size.second);
        v.push_back(size.first);
      }
      t = typed(o, {N, 2}, v);
    } else if (role == "validity_mask") {
      t = write_validity_masks(batch, o);
    } else if (role == "grid_dimensions" || role == "patch_coordinates") {
      if (!request.patchify) {
        // Skipped optional bindings leave no entry, so the tensor list can be shorter than the
        // binding list. The remaining tensors keep the binding order and carry their names, so
        // look them up by name and not by index.
        if (o.optional) continue;
        return program_error(msg::kNeedsPatchify, o.name, role);
      }
      if (role == "patch_coordinates") {
        t = write_coordinate_outputs(batch, o);
      } else {
        std::vector<std::int64_t> v;
        // One row per image: tile count, grid rows, grid columns. Their product equals that
        // image's patch count.
        for (const auto& p : packed) {
          v.push_back(static_cast<std::int64_t>(p.tile_count));
          v.push_back(static_cast<std::int64_t>(p.grid_rows));
          v.push_back(static_cast<std::int64_t>(p.grid_columns));
        }
        t = typed(o, {N, 3}, v);
      }
    } else if (o.optional) {
      continue;
    } else {
      return program_error(msg::kUnsupportedRole, o.name, role);
    }
    if (!t) return tl::unexpected(t.error());
    bundle.tensors.push_back(std::move(*t));
  }
  // Written even if no binding asks for them. They use the same batch view as the tensors, so
  // offsets and lengths match the pad mode chosen above.
  auto summaries = write_expansion_summaries(batch, request.patchify ? request.patchify->merge_size : 1);
  if (!summaries) return tl::unexpected(summaries.error());
  bundle.expansion_summaries = std::move(*summaries);
  bundle.total_tiles = total_tiles;
  bundle.thumbnail_order = order;
  return bundle;
}

}  // namespace corvane::preprocess
