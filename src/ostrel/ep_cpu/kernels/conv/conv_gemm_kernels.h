// The micro-kernels of the packed convolution product, one set per
// instruction set. This header holds only plain declarations, so that the
// files compiled for a wider instruction set share no inline code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostrel/ep_cpu/kernels/normalization/batch_norm_rows.h"

namespace ostrel::cpu::conv_gemm_detail {

// The column geometry of one image (one group's channels) for packing.
struct PanelSource {
  const float* image;  // first channel of the group
  uint64_t h, w, kh, kw, sh, sw, dh, dw, pad_top, pad_left, ow;
  uint64_t plane;  // h * w
};

// Packs depth rows [p0, p0 + kc) of output columns [j0, j0 + cols) into
// panels of 32 columns, panel i at dst + i * 32 * kc, each [kc][32], zeros
// outside the image and past cols.
void pack_columns_avx512(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t cols, float* dst);

// Channel layout: packs depth rows [p0, p0 + kc) of output columns [j0, j0 +
// count) (count <= height <= 16) into dst [kc][height], zeros outside the
// image and past count. Kernels of at most 16 x 16 taps; planes below 2^31
// elements.
void pack_pixels_avx512(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t count,
                        uint64_t height, float* dst);

// Output tile of `rows` rows (<= height) and `cols` columns (<= 32) from an
// A panel [kc][height] and a B panel [kc][32]: C = acc (first), C += acc
// (later blocks); on the last block bias[i] is added per row and, with
// relu, negatives become 0; a residual z (null: none), laid out as C, is
// added after the bias and before the ReLU. On the way the tile fetches the `ahead_lines`
// cache lines from `ahead` (null: none), the weights the caller reads next.
using TileFn = void (*)(size_t kc, const float* a, const float* b, float* c, size_t ldc, size_t rows, size_t cols,
                        bool first, bool last, const float* bias, bool relu, const float* z,
                        const float* ahead, size_t ahead_lines);
// `narrow`: the tile for at most 16 columns, which reads only the first 16
// floats of each depth step of B.
TileFn tile_avx512(uint32_t height, bool narrow = false);

// The tile for a pointwise problem's first row panel of a depth block: B's
// depth step p is the run of `cols` columns at x + p * plane, also stored
// into `packed` [kc][32] (zeros past cols; narrow: only the first 16 floats
// of each step) for the row panels after it.
using PackingTileFn = void (*)(size_t kc, const float* a, const float* x, size_t plane, float* packed, float* c,
                               size_t ldc, size_t rows, size_t cols, bool first, bool last, const float* bias,
                               bool relu, const float* z, const float* ahead, size_t ahead_lines);
PackingTileFn packing_tile_avx512(uint32_t height, bool narrow = false);

// The packing tile with a BatchNormalization (and its ReLU) applied to each
// input value as it is read: depth step p's values go through channel
// norm[p]'s scale * ((x - mean) / divisor) + bias, each operation rounded
// on its own, then max(0, v) with `norm_relu`, the bits of the
// BatchNormalization kernel; the product and `packed` take the results.
// With `affine` (every mean 0, every divisor 1) only scale * x + bias.
// Lanes past `cols` are neither read nor used.
using NormPackingTileFn = void (*)(size_t kc, const float* a, const float* x, size_t plane,
                                   const norm::BatchNormChannel* norm, bool norm_relu, bool affine, float* packed,
                                   float* c, size_t ldc, size_t rows, size_t cols, bool first, bool last,
                                   const float* bias, bool relu, const float* z, const float* ahead,
                                   size_t ahead_lines);
NormPackingTileFn norm_packing_tile_avx512(uint32_t height);

// A tile of 16 + tail columns (tail 1 to 4): the first 16 as the narrow
// tile, the last `tail` (floats 16 .. 16 + tail of each depth step of B)
// with the rows as lanes, one multiply-add chain per output from 0 in the
// depth's order as everywhere; `cols` counts all of them. The packing form
// stores all 16 + tail columns into `packed`.
TileFn narrow_tail_tile_avx512(uint32_t height, uint32_t tail);
PackingTileFn narrow_tail_packing_tile_avx512(uint32_t height, uint32_t tail);

// A row panel `height` rows high (4, 8 or 12) across 48 + tail columns
// (tail 0 to 2; `cols` counts them all): B in two panels of the packed
// layout, columns 0 .. 31 at b and the rest at b + 32 * kc, one
// multiply-add chain per output from 0 in the depth's order as everywhere.
// The packing form reads depth step p from x + p * plane and stores both
// panels at `packed` (the second's floats past 16 + tail zeros).
constexpr uint32_t kWideTileRows = 8, kWideTileColumns = 48;
TileFn wide_tile_avx512(uint32_t height, uint32_t tail);
PackingTileFn wide_packing_tile_avx512(uint32_t height, uint32_t tail);

// The last one to four output columns of a plane, with output channels as
// the vector lanes: up to four row panels at once (A panel [kc][height]),
// B's depth step p at b + p * ldb. The same multiply-add chains, bias,
// residual and ReLU per output as the tile.
struct TailPanel {
  const float* a;
  uint32_t height, rows;
  float* c;           // the panel's first row, first tail column
  const float* bias;  // null: none
  const float* z;     // laid out as c; null: none
};
void tail_avx512(size_t kc, const TailPanel* panels, size_t count, const float* b, size_t ldb, size_t cols,
                 size_t ldc, bool first, bool last, bool relu);

// The same tile for unit strides with output rows as wide as input rows,
// B read from the image itself: depth step (channel ch, tap t) over the
// tile's columns is the run at x + ch * plane + offset[t] (in floats), its
// lanes outside masks[t] zero. `a` holds channels * taps depth steps.
using DirectTileFn = void (*)(size_t channels, size_t taps, const float* a, const float* x, size_t plane,
                              const int64_t* offset, const uint32_t* masks, float* c, size_t ldc, size_t rows,
                              size_t cols, bool first, bool last, const float* bias, bool relu,
                              const float* z, const float* ahead, size_t ahead_lines);
DirectTileFn direct_tile_avx512(uint32_t height);

// Channel lanes read straight from a zero-padded image: `channels` (<= 32)
// output channels of one weight panel by `pixels` (<= 14) output pixels,
// consecutive in one output row (rows = 1) or the first half in one row
// and the second half in the next (rows = 2: whole rows, so that the
// outputs are consecutive all the same). Pixel i's input for channel ch and
// tap k is x[ch * channel_stride + tap_offset[k] + i * stride] (plus
// row_step for the second row's pixels). The depth runs over weight blocks
// b of block_channels[b] channels each, stored [channel][tap][32] at
// weights[b] (64-byte aligned), one chain per output from 0. Then bias[c]
// (null: none), the residual z (null: none) and ReLU (0 > v ? 0 : v);
// output channel c's pixels go to y + c * ldy (z alike).
struct LanesTile {
  const float* x;
  size_t channel_stride, row_step;
  const int64_t* tap_offset;
  size_t taps;
  const float* const* weights;
  const uint64_t* block_channels;
  size_t blocks;
  const float* bias;
  const float* z;
  float* y;
  size_t ldy, channels;
  bool relu;
  // Where the depth is run in parts: the partial sums to start from (else
  // 0), and where to leave them instead of finishing the tile (else the
  // tile is finished). 32 floats per pixel, 64-byte aligned.
  const float* resume;
  float* hold;
  // Bodies for rows of taps fetch the weight lines a few taps ahead only
  // where the weights come from memory: a task's first tile of a weight
  // panel, or every tile where the depth runs block by block over few
  // tiles. The tiles after the first find the panel in the cache, and the
  // fetches would only take load slots from the broadcasts.
  bool fetch_weights;
  // Bodies for rows of taps (row_taps below) also read the image itself:
  // bit kh of rows_inside[r] clear skips kernel row kh of the tile's output
  // row r (0, or 1 with two rows), and at the left (right) edge the first
  // (last) pixel of each row skips its first (last) tap.
  // With a padded copy: every bit set, no edges.
  uint64_t rows_inside[2];
  bool left_edge, right_edge;
  // Bodies for rows of taps fetch, over the tile's depth block b, share
  // ahead_part (ahead_share[b] lines from ahead_part * ahead_share[b] on)
  // of the ahead_lines[b] 64-byte lines at ahead[b] (null ahead or
  // ahead[b]: none) into the second-level cache, ahead_per[b] per channel:
  // the weights the task reads next, which come from memory.
  const char* const* ahead;
  const uint64_t *ahead_lines, *ahead_share, *ahead_per;
  uint64_t ahead_part;
};
using LanesTileFn = void (*)(const LanesTile& t);
// Null where no body serves the pixel count, the column stride (1 or 2) or
// the rows. row_taps: the taps of a kernel row where they read consecutive
// inputs (column dilation 1), else 0; tap_offset[kh * row_taps] is then
// the start of kernel row kh. kernel_rows: the kernel's height (3 x 3
// kernels unroll a channel's rows).
LanesTileFn lanes_tile_avx512(uint32_t pixels, uint32_t stride, uint32_t rows, uint32_t row_taps,
                              uint32_t kernel_rows);

// Copies rows r0 .. r0 + rows - 1 of the zero-padded form of `planes`
// planes of h x w into planes of rows x wp: padded element (r, c) is input
// (r - pad_top, c - pad_left), 0 outside the input.
void pad_planes_avx512(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top, uint64_t pad_left,
                       uint64_t r0, uint64_t rows, uint64_t wp, float* dst);
// The same rows of `channels` planes with each row's channels side by side:
// padded row r0 + r of channel c at dst + (r * channels + c) * wp.
void interleave_padded_rows_avx512(const float* x, uint64_t channels, uint64_t h, uint64_t w, uint64_t pad_top,
                                   uint64_t pad_left, uint64_t r0, uint64_t rows, uint64_t wp, float* dst);

// Output pixels as the vector lanes, for images of few channels (a
// network's first layer): `rows` output channels by `out_rows` consecutive
// output rows of `cols` pixels each. Depth step p reads, for output row r,
// one float per pixel from x + r * row_step + offset[p] on (a zero-padded
// copy of the image whose rows are split by column phase, so that
// consecutive pixels read consecutive floats at stride 2 as well), and
// channel i's weight a[p * lda + i]: one chain per output from 0, then +
// bias[i] (null: none), + z (null: none) and ReLU as 0 > v ? 0 : v.
// Channel i's output rows go to y + i * ldy on, one after the other (z
// alike).
struct PixelRows {
  const float* x;
  size_t row_step;
  const int64_t* offset;
  size_t depth;
  const float* a;
  size_t lda, rows, out_rows, cols;
  const float* bias;
  const float* z;
  float* y;
  size_t ldy;
  bool relu;
};
void pixel_rows_avx512(const PixelRows& t);

// Rows r0 .. r0 + rows - 1 of the zero-padded form of `planes` planes of
// h x w, each split by column phase (stride 2): padded element (r, 2 q + f)
// of plane c goes to dst + ((c * rows + r - r0) * 2 + f) * q_count + q
// (q_count a multiple of 16), 0 outside the input.
void pad_phase_rows_avx512(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top,
                           uint64_t pad_left, uint64_t r0, uint64_t rows, uint64_t q_count, float* dst);

// The same kernels for AVX2 (eight lanes): the same layouts, contracts and
// results bit for bit, so that the code around them is shared. No narrow
// tile with a tail (a third vector of eight lanes for one to four columns
// costs more than their channel-lane form) and no interleaved image copy.
void pack_columns_avx2(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t cols, float* dst);
void pack_pixels_avx2(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t count,
                        uint64_t height, float* dst);
TileFn tile_avx2(uint32_t height, bool narrow = false);
PackingTileFn packing_tile_avx2(uint32_t height, bool narrow = false);
void tail_avx2(size_t kc, const TailPanel* panels, size_t count, const float* b, size_t ldb, size_t cols,
                 size_t ldc, bool first, bool last, bool relu);
DirectTileFn direct_tile_avx2(uint32_t height);
LanesTileFn lanes_tile_avx2(uint32_t pixels, uint32_t stride, uint32_t rows, uint32_t row_taps,
                              uint32_t kernel_rows);
void pad_planes_avx2(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top, uint64_t pad_left,
                       uint64_t r0, uint64_t rows, uint64_t wp, float* dst);
void pixel_rows_avx2(const PixelRows& t);
void pad_phase_rows_avx2(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top,
                           uint64_t pad_left, uint64_t r0, uint64_t rows, uint64_t q_count, float* dst);

// A 3 x 3 convolution of unit strides and one padding on each side by
// Winograd's F(4 x 4, 3 x 3): the h x w plane is cut into th x tw tiles of
// 4 x 4 outputs, `tiles` in all, tile t at tile row t / tw. The 36
// products of transformed weights by transformed tiles run over column
// panels of 32 tiles.
struct WinogradGeometry {
  uint64_t h, w, th, tw, tiles, channels;
  // Floats per zero-padded input row: a tile reads eight from 4 tx.
  uint64_t padded_width() const { return (4 * tw + 4 + 7) / 8 * 8; }
  // Floats from one product's transformed tiles to the next's: a line more
  // than the channels' 32 floats each, so that the 36 lines a group of
  // tiles writes do not fall into one set of the first-level cache, as they
  // would at a power-of-two stride.
  uint64_t product_stride() const { return channels * 32 + 16; }
  // Floats of the zero-padded rows of one channel that `count` tiles
  // from t0 read.
  uint64_t padded_floats(uint64_t t0, uint64_t count) const {
    return (4 * ((t0 + count - 1) / tw - t0 / tw) + 6) * padded_width();
  }
  // Where tile t's 6 x 6 patch starts in the padded rows of tiles from t0.
  uint64_t patch_offset(uint64_t t0, uint64_t t) const { return (t / tw - t0 / tw) * 4 * padded_width() + t % tw * 4; }
  // Zeroes the padded rows of tiles [t0, t0 + count): padded row r is
  // input row 4 (t0 / tw) - 1 + r, padded column q input column q - 1.
  void zero_rows(uint64_t t0, uint64_t count, float* rows) const;
  // The padded rows [r0, r1) of those tiles that hold input rows (the
  // others are padding); padded row r is input row r + first.
  struct RowSpan {
    int64_t first;
    uint64_t r0, r1;
  };
  RowSpan input_rows(uint64_t t0, uint64_t count) const;
  // Copies the input rows of one channel's plane that those tiles read into
  // the zeroed padded rows (the padding stays zero).
  void copy_rows(const float* plane, uint64_t t0, uint64_t count, float* rows) const;
};
// Transforms channels [c0, c1) of one image x (planes of h x w) over tiles
// [t0, t0 + count) (count <= 32) into the column panel v: product e's depth
// step c at v + e * product_stride() + c * 32, one lane per tile (AVX2:
// lane t - t0; AVX-512: in each 16 lanes from 16 g where more than eight
// of their tiles are there, lane 4 a + b holds tile 16 g + 4 b + a, so
// that four consecutive tiles are one vector's 128-bit quarters; else
// lane t - t0). So the products of the first ceil(count / 8) * 8 lanes
// cover every tile. Lanes past those, up to 16 or 32 (as the tiles read
// them), hold finite values (AVX2: the last tile's; AVX-512: zeros).
// `rows` holds padded_floats(t0, count). Each set's output transform reads
// the lanes of its own input transform.
void winograd_input_avx2(const WinogradGeometry& g, const float* x, uint64_t t0, uint64_t count, float* rows,
                         float* v, uint64_t c0, uint64_t c1);
void winograd_input_avx512(const WinogradGeometry& g, const float* x, uint64_t t0, uint64_t count, float* rows,
                           float* v, uint64_t c0, uint64_t c1);
// Transforms the products back for output channels [m0, m1) over tiles
// [t0, t0 + count) (count <= 32): channel m's product e at products + ((m -
// m0) * 36 + e) * 32, in the lanes of the set's input transform. Adds
// bias[m] (null: none), then the residual z (null: none; laid out as y),
// then ReLU as the tiles do, and writes the tiles' outputs inside the plane.
void winograd_output_avx2(const WinogradGeometry& g, const float* products, uint64_t m0, uint64_t m1, uint64_t t0,
                          uint64_t count, const float* bias, bool relu, const float* z, float* y);
void winograd_output_avx512(const WinogradGeometry& g, const float* products, uint64_t m0, uint64_t m1, uint64_t t0,
                            uint64_t count, const float* bias, bool relu, const float* z, float* y);

// Winograd's weight matrix G: U = G g G^T of a 3 x 3 filter g.
inline constexpr double kWinogradG[6][3] = {{1.0 / 4, 0, 0},
                                            {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                            {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                            {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                            {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                            {0, 0, 1}};
// U of the filters of one row panel's rows for `count` channels in a row,
// in double precision, each element rounded once to float: tap t of lane
// l's filter for channel k at base[l][(9 k + t) * stride[l]] for l < rows;
// element (i, j) of lane l's U for channel k goes to u[(6 i + j) *
// product_stride + k * height + l] for l < height (height 4, 8 or 12), 0
// past rows. Every product and sum is rounded on its own: (G[i][0] g[0][j]
// + G[i][1] g[1][j]) + G[i][2] g[2][j] for G g, then the same along the
// other axis. (AVX2 only: Winograd's form runs only where AVX2 does.)
void winograd_weights_avx2(const float* const* base, const uint32_t* stride, uint32_t rows, uint32_t height,
                           uint64_t count, float* u, uint64_t product_stride);

// A weight panel of `height` lanes from `rows` (at most height) rows of W,
// row i at w + i * ld, `depth` values each: dst[p * height + i] = w[i * ld
// + p], zeros for the lanes past rows. AVX2.
void pack_weight_panel_avx2(const float* w, uint64_t ld, uint32_t rows, uint32_t height, uint64_t depth,
                            float* dst);

// One instruction set's kernels, for the code that drives them.
struct ConvGemmKernels {
  decltype(&pack_columns_avx512) pack_columns;
  decltype(&pack_pixels_avx512) pack_pixels;
  decltype(&tile_avx512) tile;
  decltype(&packing_tile_avx512) packing_tile;
  decltype(&norm_packing_tile_avx512) norm_packing_tile;  // null: the set has none
  decltype(&narrow_tail_tile_avx512) narrow_tail_tile;  // null: the set has none
  decltype(&narrow_tail_packing_tile_avx512) narrow_tail_packing_tile;
  decltype(&wide_tile_avx512) wide_tile;  // null: the set has none
  decltype(&wide_packing_tile_avx512) wide_packing_tile;
  decltype(&tail_avx512) tail;
  decltype(&direct_tile_avx512) direct_tile;
  decltype(&lanes_tile_avx512) lanes_tile;
  decltype(&pad_planes_avx512) pad_planes;
  decltype(&interleave_padded_rows_avx512) interleave_padded_rows;  // null: the set has none
  decltype(&pixel_rows_avx512) pixel_rows;
  decltype(&pad_phase_rows_avx512) pad_phase_rows;
  decltype(&winograd_input_avx512) winograd_input;
  decltype(&winograd_output_avx512) winograd_output;
};
// The widest set this CPU runs (AVX-512, else AVX2); only where
// conv_gemm_available() holds.
const ConvGemmKernels& conv_gemm_kernels();

}  // namespace ostrel::cpu::conv_gemm_detail
