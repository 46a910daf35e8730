// Tiling of one decoded image: untiled (the resized image is the tile), a
// fixed grid, a grid chosen by resolution from the aspect-ratio list, or the
// dynamic-HD grid on a padded canvas with a validity mask per tile.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "corvane/preprocess/image_batch.h"
#include "corvane/preprocess/media_messages.h"
#include "support/checked.h"

namespace corvane::preprocess {

namespace {

// Canvas sides are computed in 64 bits and compared with this bound before they are narrowed to
// the 32-bit image fields.
constexpr std::uint64_t kU32Max = 0xffffffffu;

// Callers must first check each side against kU32Max; only then is the 64-bit product certain not
// to wrap.
MediaStatus check_canvas(std::uint64_t w, std::uint64_t h, std::string_view label) {
  const std::uint64_t pixels = w * h;  // both fit 32 bits
  if (pixels > kMaxImagePixels) return program_error(msg::kPixelLimit, label, w, h, pixels, kMaxImagePixels);
  return {};
}

// The image is taken by value, so passing an lvalue copies the pixels and passing a moved image
// hands its buffer over.
ImageTile to_tile(DecodedImage image) { return ImageTile{std::move(image.pixels), image.width, image.height}; }

ImageTile region_tile(const DecodedImage& canvas, std::uint32_t x, std::uint32_t y, std::uint32_t size) {
  return to_tile(crop_region(canvas, x, y, size, size));
}

// Picks a grid of T-sized tiles, scales the source to fit the canvas at its top left corner, and
// cuts canvas and validity grid into tiles and masks in the same order. The thumbnail is made from
// the source, not from the padded canvas.
MediaResult<TileBatch> tile_dynamic_hd(const DecodedImage& src, const ImageProgram& program) {
  const TilingSettings& s = program.tiling;
  if (program.dynamic_hd.mask_patch_size == 0) return program_error(std::string(msg::kHdMissing));
  const std::uint64_t T = s.tile_size;
  const std::uint64_t Ws = src.width, Hs = src.height;
  // Rounds up to the tiles needed to cover the source: with T = 448, a 1000 x 1000 image needs 3 x
  // 3. The search below runs only when that exceeds max_tiles.
  std::uint64_t c = (Ws + T - 1) / T;
  std::uint64_t r = (Hs + T - 1) / T;
  if (c * r > s.max_tiles) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> candidates;
    for (std::uint64_t i = 1; i <= s.max_tiles; ++i)
      for (std::uint64_t j = 1; i * j <= s.max_tiles; ++j) candidates.emplace_back(i * j, i, j);
    // Sorting puts small grids first, and the tie rule below depends on this order because it can
    // only move on to a later candidate.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const double ratio = static_cast<double>(Ws) / static_cast<double>(Hs);
    auto [n0, bi, bj] = candidates.front();
    double best = std::fabs(ratio - static_cast<double>(bi) / static_cast<double>(bj));
    for (std::size_t k = 1; k < candidates.size(); ++k) {
      const auto [n, i, j] = candidates[k];
      const double diff = std::fabs(ratio - static_cast<double>(i) / static_cast<double>(j));
      // On an equal ratio the later grid wins only if the source has more than half the pixels of
      // its canvas. For 1000 x 1000, T = 448 and max_tiles = 6, both 1 x 1 and 2 x 2 match
      // exactly; 1,000,000 exceeds 448 * 448 * 4 / 2 = 401,408, so 2 x 2 is taken. The 128-bit
      // products keep the comparison from overflowing.
      if (diff < best || (diff == best && static_cast<unsigned __int128>(Ws) * Hs >
                                                 static_cast<unsigned __int128>(T) * T * i * j / 2)) {
        best = diff;
        bi = i;
        bj = j;
      }
    }
    c = bi;
    r = bj;
  }
  const std::uint64_t Wc = c * T, Hc = r * T;
  if (Wc > kU32Max) return program_error(std::string(msg::kHdWidth));
  if (Hc > kU32Max) return program_error(std::string(msg::kHdHeight));
  if (auto e = check_canvas(Wc, Hc, "dynamic_hd canvas"); !e) return tl::unexpected(e.error());
  const double rw = static_cast<double>(Wc) / static_cast<double>(Ws);
  const double rh = static_cast<double>(Hc) / static_cast<double>(Hs);
  std::uint64_t rwid, rhei;
  // The smaller scale makes one side fill the canvas and keeps the other within it, so the padding
  // subtractions below cannot go under zero and at most one of them is nonzero. A 512 x 448 source
  // on an 896 x 448 canvas has scales 1.75 and 1, so it stays 512 x 448 with 384 columns of
  // padding.
  if (rw < rh) {
    rwid = Wc;
    rhei = static_cast<std::uint64_t>(std::floor(static_cast<double>(Hs) * rw));
  } else {
    rwid = static_cast<std::uint64_t>(std::floor(static_cast<double>(Ws) * rh));
    rhei = Hc;
  }
  // Catches very long, thin sources: 8192 x 8 with T = 448 and max_tiles = 12 gets a 12 x 1 grid,
  // a scale of 0.65625 and a height of floor(5.25) = 5.
  if (rwid < 10 || rhei < 10) return program_error(msg::kHdExtreme, rwid, rhei);
  const auto interp = program.resize.interpolation;
  auto resized = resize_to_exact_size(src, static_cast<std::uint32_t>(rwid), static_cast<std::uint32_t>(rhei), interp);
  if (!resized) return tl::unexpected(resized.error());
  DecodedImage canvas;
  canvas.width = static_cast<std::uint32_t>(Wc);
  canvas.height = static_cast<std::uint32_t>(Hc);
  // The canvas starts filled with the pad value, and rows are copied one by one because the two
  // images have different strides. What remains as padding lies to the right or at the bottom,
  // which is why the mask clears trailing columns and rows.
  canvas.pixels.assign(Wc * Hc * 3, program.dynamic_hd.canvas_pad_value);
  for (std::uint64_t y = 0; y < rhei; ++y)
    std::memcpy(canvas.pixels.data() + y * Wc * 3, resized->pixels.data() + y * rwid * 3, rwid * 3);

  const std::uint64_t mp = program.dynamic_hd.mask_patch_size;
  const std::uint64_t m = T / mp;
  const std::uint64_t mask_cols = m * c, mask_rows = m * r;
  // One byte per mask patch over the whole canvas, 1 for valid. It is built in one piece so that
  // padding can be cleared across tile borders before the grid is cut up.
  std::vector<std::uint8_t> grid(mask_cols * mask_rows, 1);
  const std::uint64_t pw = Wc - rwid, ph = Hc - rhei;
  if (pw >= mp) {
    // Rounding down clears only patches that are wholly padding. With 384 padded columns and mp =
    // 14, 27 patch columns are cleared, and the one that is part image stays valid.
    const std::uint64_t zero_cols = std::min(pw / mp, mask_cols);
    for (std::uint64_t y = 0; y < mask_rows; ++y)
      std::fill_n(grid.begin() + static_cast<std::ptrdiff_t>(y * mask_cols + mask_cols - zero_cols), zero_cols, 0);
  }
  if (ph >= mp) {
    const std::uint64_t zero_rows = std::min(ph / mp, mask_rows);
    std::fill(grid.begin() + static_cast<std::ptrdiff_t>((mask_rows - zero_rows) * mask_cols), grid.end(), 0);
  }

  const std::uint64_t count = c * r + (s.include_thumbnail ? 1 : 0);
  TileBatch batch;
  // Engaging the optional marks this batch as carrying masks; the other tiling modes leave it
  // unset. Each push to tiles below is paired with a push to masks, so index i means the same tile
  // in both.
  batch.masks.emplace();
  if (!reserve_elements(batch.tiles, count, "dynamic_hd tiles")) return program_error(std::string(msg::kHdTilesAlloc));
  if (!reserve_elements(*batch.masks, count, "dynamic_hd masks")) return program_error(std::string(msg::kHdMasksAlloc));
  auto thumb = resize_to_exact_size(src, static_cast<std::uint32_t>(T), static_cast<std::uint32_t>(T),
                                    static_cast<ImageInterpolation>(program.dynamic_hd.thumbnail_interpolation));
  if (!thumb) return tl::unexpected(thumb.error());
  // The thumbnail is the source stretched to T x T with no padding, so its whole mask is valid.
  const std::vector<std::uint8_t> full_mask(m * m, 1);
  if (s.thumbnail_order == ThumbnailOrder::Prepend) {
    batch.tiles.push_back(to_tile(*thumb));
    batch.masks->push_back(full_mask);
  }
  for (std::uint64_t y = 0; y < r; ++y) {
    for (std::uint64_t x = 0; x < c; ++x) {
      batch.tiles.push_back(region_tile(canvas, static_cast<std::uint32_t>(x * T), static_cast<std::uint32_t>(y * T),
                                        static_cast<std::uint32_t>(T)));
      std::vector<std::uint8_t> mask(m * m);
      // Mask rows of one tile are mask_cols apart in the grid. With m = 32 and c = 2, the tile at
      // x = 1, y = 0 starts its first row at offset 32 and its second at 96.
      for (std::uint64_t row = 0; row < m; ++row)
        std::memcpy(mask.data() + row * m, grid.data() + (y * m + row) * mask_cols + x * m, m);
      batch.masks->push_back(std::move(mask));
    }
  }
  if (s.thumbnail_order == ThumbnailOrder::Append) {
    batch.tiles.push_back(to_tile(std::move(*thumb)));
    batch.masks->push_back(full_mask);
  }
  batch.tile_grid = {static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r)};
  batch.transformed_size = {static_cast<std::uint32_t>(Wc), static_cast<std::uint32_t>(Hc)};
  return batch;
}

}  // namespace

// Resizes the source to columns x rows tiles under the program's resize mode and crops the result
// row by row, so without a leading thumbnail the tile at (x, y) has index y * columns + x. The
// thumbnail is a separate resize of the source to one tile.
MediaResult<TileBatch> tile_image_canvas(const DecodedImage& src, const ImageProgram& program, std::uint32_t columns,
                                         std::uint32_t rows) {
  const TilingSettings& s = program.tiling;
  const std::uint64_t Wc = std::uint64_t{columns} * s.tile_size;
  if (Wc > kU32Max) return program_error(std::string(msg::kTiledWidth));
  const std::uint64_t Hc = std::uint64_t{rows} * s.tile_size;
  if (Hc > kU32Max) return program_error(std::string(msg::kTiledHeight));
  if (auto e = check_canvas(Wc, Hc, "tiled image canvas"); !e) return tl::unexpected(e.error());
  auto canvas = resize_with_mode(src, program.resize, static_cast<std::uint32_t>(Wc), static_cast<std::uint32_t>(Hc));
  if (!canvas) return tl::unexpected(canvas.error());
  const std::uint64_t count = std::uint64_t{columns} * rows + (s.include_thumbnail ? 1 : 0);
  if (count > kMaxTilesPerImage) return program_error(msg::kTooManyTiles, count, kMaxTilesPerImage);
  TileBatch batch;
  if (!reserve_elements(batch.tiles, count, "image tile batch")) return program_error(std::string(msg::kTileBatchAlloc));
  auto thumb = resize_with_mode(src, program.resize, s.tile_size, s.tile_size);
  if (!thumb) return tl::unexpected(thumb.error());
  if (s.thumbnail_order == ThumbnailOrder::Prepend) batch.tiles.push_back(to_tile(*thumb));
  for (std::uint32_t y = 0; y < rows; ++y)
    for (std::uint32_t x = 0; x < columns; ++x)
      batch.tiles.push_back(region_tile(*canvas, x * s.tile_size, y * s.tile_size, s.tile_size));
  if (s.thumbnail_order == ThumbnailOrder::Append) batch.tiles.push_back(to_tile(std::move(*thumb)));
  batch.tile_grid = {columns, rows};
  batch.transformed_size = {static_cast<std::uint32_t>(Wc), static_cast<std::uint32_t>(Hc)};
  return batch;
}

// Chooses the grid for the program's mode. Both aspect-ratio modes end in tile_image_canvas and
// differ only in how they pick the column and row pair.
MediaResult<TileBatch> tile_image(const DecodedImage& src, const ImageProgram& program) {
  const TilingSettings& s = program.tiling;
  switch (s.mode) {
    case TilingMode::Untiled: {
      auto resized = resize_image_with_budget(src, program.resize, program.dynamic_resize);
      if (!resized) return tl::unexpected(resized.error());
      TileBatch batch;
      // The size is recorded before the image is moved into its tile.
      batch.transformed_size = {resized->width, resized->height};
      batch.tile_grid = {1, 1};
      batch.tiles.push_back(to_tile(std::move(*resized)));
      return batch;
    }
    case TilingMode::FixedGrid:
      return tile_image_canvas(src, program, s.aspect_ratios.front().first, s.aspect_ratios.front().second);
    case TilingMode::DynamicAnyres: {
      if (s.aspect_ratios.empty()) return program_error(std::string(msg::kNoAspectRatio));
      const double Ws = src.width, Hs = src.height;
      std::optional<std::size_t> winner;
      double best_effective = 0, best_wasted = 0;
      for (std::size_t k = 0; k < s.aspect_ratios.size(); ++k) {
        const auto [c, r] = s.aspect_ratios[k];
        const std::uint64_t n = std::uint64_t{c} * r;
        // Grids with too many tiles, or with a side that does not fit 32 bits, are skipped rather
        // than refused; the request fails only if no grid is left.
        if (n > kU32Max || n > s.max_tiles) continue;
        const std::uint64_t wc = std::uint64_t{c} * s.tile_size, hc = std::uint64_t{r} * s.tile_size;
        if (wc > kU32Max || hc > kU32Max) continue;
        const double Wc = static_cast<double>(wc), Hc = static_cast<double>(hc);
        const double scale = std::min(Wc / Ws, Hc / Hs);
        // Counts the source pixels that survive the fit. The cap at the source area means
        // enlarging earns nothing, so among grids that hold the full image the waste decides.
        const double effective = std::min(std::floor(Ws * scale) * std::floor(Hs * scale), Ws * Hs);
        const double wasted = std::max(Wc * Hc - effective, 0.0);
        // More surviving pixels win, then less waste, then the earlier entry. For a 1024 x 512
        // source and 256-pixel tiles, grids 2 x 1 and 2 x 2 both keep 512 * 256 = 131,072 pixels,
        // but they waste 0 and 131,072, so 2 x 1 wins.
        if (!winner || effective > best_effective || (effective == best_effective && wasted < best_wasted)) {
          winner = k;
          best_effective = effective;
          best_wasted = wasted;
        }
      }
      if (!winner) return program_error(std::string(msg::kNoAspectRatio));
      return tile_image_canvas(src, program, s.aspect_ratios[*winner].first, s.aspect_ratios[*winner].second);
    }
    case TilingMode::DynamicHd:
      return tile_dynamic_hd(src, program);
  }
  // Every case above returns, so only a mode that matches none of them gets here.
  return program_error(std::string(msg::kNoAspectRatio));
}

}  // namespace corvane::preprocess
