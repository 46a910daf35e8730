// MatMulNBits over 8-bit activations: the sixteen-column tile layout of 4-
// and 8-bit weights, the two activation quantisations that meet it, and the
// column kernels with their scalar references.
//
// Tile layout: columns in tiles of 16 (the last one padded), K in groups of
// four positions. Group g of tile t holds, per column c, the values
// v = q − 2^(bits−1) of positions 4g .. 4g+3: 4 bits as two bytes
// (q0 | q1 << 4, q2 | q3 << 4: the received unsigned nibbles, nibble 8
// beyond K), 8 bits as four signed bytes (0 beyond K). Per (tile, block,
// column) at (t × k_blocks + b) × 16 + c: the f32 scale, the sum of v over
// the block's positions below K, and the adjustment 2^(bits−1) − z (kept
// only when the model has zero points). Padded columns are all zero.
//
// Two products read it; both are exact in 32-bit integers per block, so the
// vector kernels return the same bits as the scalar references:
// - the one-row tile product (asymmetric 8-bit row, `decode_tiles`):
//   Σ_b (s · d) · float(Σ v·qa − za·sumw + adj·(asum − za·acount));
// - the "int8 prepack" product (symmetric 8-bit blocks, `i8_tile`, 4 bits):
//   Σ_b (sa · s) · float(Σ u·w − 128·Σ w), u = qa + 128, w = q − z.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/ep_cpu/kernels/quant/nbits_format.h"

namespace ostrel::cpu::nbits {

// How far ahead of its loads a one-row product asks for each tile's weight
// stream: several streams at once outrun the hardware prefetchers.
inline constexpr uint64_t kTilePrefetchBytes = 1024;

// The "int8 prepack" form of 4-bit weights packs the same nibbles by pairs
// of groups instead: byte c × 4 + j of pair (2i, 2i + 1) holds position j of
// column c of group 2i (low nibble) and of group 2i + 1 (high nibble), so a
// 64-byte load splits into two groups with one mask and one shift.
struct TileLayout {
  uint64_t bits = 4;
  bool paired = false;
  uint64_t tiles = 0;
  std::vector<uint8_t> bytes;
  std::vector<float> scales;
  std::vector<int32_t> sums;   // empty when the product never reads them
  std::vector<int16_t> adj;    // empty without zero points
  uint64_t group_bytes() const { return bits == 4 ? 32 : 64; }
};

// The tile layout with its per-block weight sums (the one-row tile
// product), or the paired "int8 prepack" form without them.
TileLayout pack_tiles(const Params& p, const Weights& w);
TileLayout pack_int8(const Params& p, const Weights& w);

// One activation row quantised for the tile product: padded_K signed bytes
// (za beyond K), f = 255 / (hi − lo), d = 1 / f, the row zero point and per
// block the sum and count of the stored bytes below K, and the sum of all
// stored bytes of the block (padding included).
struct AsymRow {
  std::vector<int8_t> q;
  std::vector<uint8_t> u;  // q + 128, for the 8-bit kernel
  float d = 1.0f;
  int32_t za = 0;
  std::vector<int32_t> asum, acount, all_sum;
};
AsymRow quantize_row_asym(const Params& p, std::span<const float> row);

// Rows quantised per block for the "int8 prepack" product: padded_K signed
// bytes per row (qa = u − 128, 0 beyond K), one f32 scale and one sum of qa
// per (row, block).
struct SymRows {
  uint64_t rows = 0;
  std::vector<int8_t> q;
  std::vector<float> scales;
  std::vector<int32_t> sums;
};
void quantize_row_i8(const Params& p, std::span<const float> row, int8_t* q, float* scales, int32_t* sums);
void quantize_row_i8_scalar(const Params& p, std::span<const float> row, int8_t* q, float* scales, int32_t* sums);
void quantize_row_i8_avx512(const Params& p, const float* row, int8_t* q, float* scales, int32_t* sums);
void quantize_row_i8_avx2(const Params& p, const float* row, int8_t* q, float* scales, int32_t* sums);
SymRows quantize_rows_i8(const Params& p, std::span<const float> a, uint64_t rows);

// Columns [n0, n1) of the one-row tile product into out[n0 .. n1).
void tiles_columns_scalar(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t n0,
                          uint64_t n1);
// Rows [m0, m1) and columns [n0, n1) of the "int8 prepack" product into
// out[m × N + n].
void i8_tile_scalar(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t m1,
                    uint64_t n0, uint64_t n1);

// The same with dot-product instructions (AVX-512 VNNI), or with AVX2's
// pairwise byte products; the VNNI column ranges start on a tile.
using TilesColumnsBody = void (*)(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t n0,
                                  uint64_t n1);
using I8TileBody = void (*)(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0,
                            uint64_t m1, uint64_t n0, uint64_t n1);
void tiles_columns_vnni(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t n0, uint64_t n1);
void tiles_columns_avx2(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t n0,
                        uint64_t n1);
void i8_tile_vnni(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t m1,
                  uint64_t n0, uint64_t n1);
void i8_tile_avx2(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t m1,
                  uint64_t n0, uint64_t n1);

}  // namespace ostrel::cpu::nbits
