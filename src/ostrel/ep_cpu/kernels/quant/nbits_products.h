// Row products of MatMulNBits over the received or prepared weights, and
// the drivers that hand their column ranges to the worker pools. Each body
// computes output columns [n0, n1) of every row of its job in a fixed order
// of f32 operations; bodies for wider instruction sets live in their own
// translation units, are chosen once at run time and return the same bits
// as the scalar reference, so results never depend on the split or the
// instruction set.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/ep_cpu/kernels/quant/nbits_format.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"

namespace ostrel::cpu::nbits {

// 4-bit weights read in place, f32 activations. `a` holds `rows` rows of K
// values, `block_sums` rows × k_blocks sums of each block's activation
// values (added in order from −0). Column n of row m gets, from bias[n]
// (or 0), out += (d_b − z[n,b] × blocksum[b]) × s[n,b] block by block,
// where d_b adds a complete block of 32 as eight 4-position groups into one
// 4-lane accumulator (fused multiply-adds) reduced as (l0 + l1) + (l2 + l3),
// and any other block's products one after another.
struct Q4F32Job {
  Params p;
  uint64_t rows = 0;
  const float* a = nullptr;
  const float* block_sums = nullptr;
  Weights w;
  const float* bias = nullptr;
  float* out = nullptr;  // rows × N
  // For the many-row body: the activation as tiles of 16 rows, tile t's
  // position k at t × at_stride + k × 16, and per tile and block the 16
  // rows' block sums, [tile][k_blocks][16], both 64-byte aligned (rows past
  // the end are 0); `zst` holds the sums times the default zero point when
  // the weight has no zero points.
  const float* at = nullptr;
  uint64_t at_stride = 0;
  const float* st = nullptr;
  const float* zst = nullptr;
  // Or, for fewer than kTileRows rows in blocks of 32 with K a multiple of
  // 32, the activation as quads of 4 rows, [quad][K/4][4 rows × 4
  // positions], and their block sums, [quad][k_blocks][16] with row r's sum
  // in lanes 4r .. 4r+3; then `scratch` holds ceil(rows / 4) × 4 × (n1 − n0)
  // floats for each call of the body (set per call by its driver).
  const float* at4 = nullptr;
  const float* st4 = nullptr;
  float* scratch = nullptr;
  // Or, for one row in blocks of 32, the row's positions 4g .. 4g+3 of
  // blocks 4h .. 4h+3 side by side at x4 + (h × 8 + g) × 16, for the first
  // K / 128 × 4 blocks (null: not arranged).
  const float* x4 = nullptr;
  // Or, for the pair body, the rows' block sums by quads of 4 rows,
  // [quad][k_blocks][4] (rows past the end 0), the rows read from `a`.
  const float* quad_sums = nullptr;
};

// Scratch of the AVX2 pair body for a call over `rows` rows and `columns`
// columns: the running outputs, then a chunk's weights as floats and its
// zero points and scales.
inline uint64_t q4_pairs_scratch(uint64_t rows, uint64_t columns) {
  return (columns + 5) / 6 * ((rows + 3) / 4) * 24 + 8 * 8 * 24 + 8 * 3 * 16;
}

// Scratch of the AVX2 many-row body for a call over `columns` columns: the
// running outputs of a run of kRunTiles row tiles, then a group of
// kRowsScratchColumns columns' weights as floats, scales and zero points
// over a chunk of about kRowsChunkPositions positions (at least a block).
inline constexpr uint64_t kRowsScratchColumns = 3, kRunTiles = 4, kRowsChunkPositions = 128;
inline uint64_t q4_rows_scratch(const Params& p, uint64_t columns) {
  const uint64_t span = p.block_size > kRowsChunkPositions ? p.block_size : kRowsChunkPositions;
  return 2 * kRunTiles * columns * 8 + kRowsScratchColumns * (span + 2 * span / p.block_size + 2);
}

using Q4F32Body = void (*)(const Q4F32Job& job, uint64_t n0, uint64_t n1);
// Row tiles [t0, t1) (16 rows each) × columns [n0, n1) of a many-row job
// (with quads, every row of columns [n0, n1)).
using Q4F32RowsBody = void (*)(const Q4F32Job& job, uint64_t t0, uint64_t t1, uint64_t n0, uint64_t n1);
struct I16Row;
struct U8Prepack;

using PackedBody = void (*)(const Params& p, const PackedWeight& w, const float* a, float* out, uint64_t n0,
                            uint64_t n1);
using U8Body = void (*)(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out,
                       uint64_t n0, uint64_t n1);
using U8I16Body = void (*)(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                           uint64_t n0, uint64_t n1);

using F32RowChunk = void (*)(const float* w, const float* x, uint64_t k, float* out, uint64_t rows);

struct BodyChoice {
  Q4F32Body q4_row = nullptr;       // one row at a time
  Q4F32RowsBody q4_rows = nullptr;  // many rows (reads `at`, `st`, `zst`); null: q4_row
  // The many-row body also reads quads of 4 rows where they fit; else it
  // takes 16-row tiles always and a scratch of q4_rows_scratch(p) floats
  // per call.
  bool q4_quads = false;
  // Many rows in blocks of 32 with K a multiple of 32, straight from `a`
  // and `quad_sums` (rows [t0, t1)); null: q4_rows.
  Q4F32RowsBody q4_pairs = nullptr;
  U8Body u8 = nullptr;
  U8I16Body u8_i16 = nullptr;
  PackedBody packed = nullptr;
  I8TileBody i8 = nullptr;            // "int8 prepack"
  TilesColumnsBody tiles = nullptr;   // one-row tile product
  F32RowChunk f32_row = nullptr;      // dense rows
};

// The widest bodies this CPU runs; the scalar references (tests compare
// them bit for bit); the AVX2 ones where the CPU runs them (the rest
// scalar), for tests.
const BodyChoice& best_bodies();
const BodyChoice& scalar_bodies();
const BodyChoice& avx2_bodies();

// Scalar reference bodies.
void q4_f32_columns_scalar(const Q4F32Job& job, uint64_t n0, uint64_t n1);
void q4_f32_columns_scalar_rows(const Q4F32Job& job, uint64_t m0, uint64_t m1, uint64_t n0, uint64_t n1);

// Wider bodies (defined only in builds for x86-64).
void q4_f32_row_avx512(const Q4F32Job& job, uint64_t n0, uint64_t n1);
void q4_f32_row_avx2(const Q4F32Job& job, uint64_t n0, uint64_t n1);
// One row in blocks of any size but 32 (the AVX-512 one-row body's too).
void q4_f32_row_any_block_avx2(const Q4F32Job& job, uint64_t n0, uint64_t n1);
void q4_f32_rows_avx512(const Q4F32Job& job, uint64_t t0, uint64_t t1, uint64_t n0, uint64_t n1);
void q4_f32_rows_avx2(const Q4F32Job& job, uint64_t t0, uint64_t t1, uint64_t n0, uint64_t n1);
void q4_f32_pairs_avx2(const Q4F32Job& job, uint64_t m0, uint64_t m1, uint64_t n0, uint64_t n1);
void u8_columns_avx512(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out,
                       uint64_t n0, uint64_t n1);
void u8_i16_columns_avx512(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                           uint64_t n0, uint64_t n1);

void u8_columns_avx2(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out, uint64_t n0,
                     uint64_t n1);
void u8_i16_columns_avx2(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                         uint64_t n0, uint64_t n1);
void packed_columns_avx2(const Params& p, const PackedWeight& w, const float* a, float* out, uint64_t n0,
                         uint64_t n1);

// Activation summaries.
void block_sums(const Params& p, std::span<const float> row, float* sums);
// Any bit width over a "packed weight", f32 activations: column n gets,
// from 0, out += (s × (q − z)) × a[k] for every position in order.
void packed_columns(const Params& p, const PackedWeight& w, const float* a, float* out, uint64_t n0, uint64_t n1);
// The same sixteen columns at a time (AVX-512), operation for operation.
void packed_columns_avx512(const Params& p, const PackedWeight& w, const float* a, float* out, uint64_t n0,
                           uint64_t n1);
// 8-bit "u8 prepack" with f32 activations:
// Σ_b (s[n,b] × Σ_k a[k] × q[n,k] − sz[n,b] × blocksum[b]).
void u8_columns(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out, uint64_t n0,
                uint64_t n1);

// The 8-bit product with 16-bit activations: groups of G positions from the
// start of the row, each with scale amax / 32767.
struct I16Row {
  uint64_t group = 32;
  std::vector<int16_t> a;
  std::vector<float> scales;
};
I16Row quantize_row_i16(std::span<const float> row, uint64_t group);
// Σ_b ((Σ_runs g × Σ q·a) × s[n,b] − sz[n,b] × blocksum[b]).
void u8_i16_columns(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                    uint64_t n0, uint64_t n1);

// The column ranges of one activation row: serial, as tiles of the
// persistent decode pool when the calling thread may use it, or as chunks of
// at least 16 columns (multiples of `align`) on the thread's data-parallel
// pool (the bounded decode pool under a decode cap) when the work
// (multiply-adds) pays for the split. `threshold` off: the persistent pool
// always splits (tile layouts). `finer` cuts each piece of a pool split into
// that many chunks (still at least 16 columns), so that a thread slowed by
// others on a shared host hands more of its share to the rest.
void run_columns(uint64_t n, uint64_t work, uint64_t align, bool threshold,
                 void (*body)(const void*, uint64_t, uint64_t), const void* ctx, uint64_t finer = 1);
template <typename F>
void run_columns(uint64_t n, uint64_t work, uint64_t align, bool threshold, const F& f, uint64_t finer = 1) {
  run_columns(
      n, work, align, threshold, [](const void* c, uint64_t a, uint64_t b) { (*static_cast<const F*>(c))(a, b); },
      &f, finer);
}

// The 4-bit f32 product of `rows` rows of `x` into `out` (rows × N): few
// rows one after another, each as a column job; from kManyRows rows the
// many-row body over column chunks of the thread's pool: the pair body over
// the rows as they lie where the CPU has one (blocks of 32, K a multiple of
// 32), else as quads of 4 rows below kTileRows rows and as tiles of 16 rows
// from there; the pair body and the tiles also split the rows between the
// items when the columns alone give too few.
inline constexpr uint64_t kManyRows = 4;
inline constexpr uint64_t kTileRows = 32;
void q4_f32_product(const BodyChoice& bodies, const Params& p, const Weights& w, std::span<const float> x,
                    uint64_t rows, const float* bias, float* out);

// The one-row tile product over a "KAI qsi4/qsi8 weight".
void decode_tiles(const BodyChoice& bodies, const Params& p, const TileLayout& w, std::span<const float> x,
                  float* out);
// The "int8 prepack" product of `rows` rows.
void parallel_rows(const BodyChoice& bodies, const Params& p, const TileLayout& w, std::span<const float> a,
                   uint64_t rows, float* out);
// `rows` rows of a dense weight (K values each) against the activation x:
// per row, four 4-lane accumulators over 16 positions per step (fused
// multiply-adds), their 16 lanes added in order from 0, plus the K mod 16
// remaining products added one after another. K = 0 is a broken invariant.
void f32_row_chunk_scalar(const float* w, const float* x, uint64_t k, float* out, uint64_t rows);
void f32_row_chunk_avx512(const float* w, const float* x, uint64_t k, float* out, uint64_t rows);
void f32_row_chunk_avx2(const float* w, const float* x, uint64_t k, float* out, uint64_t rows);
// One row against a dense N × K weight (`f32_row_chunk` over row ranges).
void f32_rows(const BodyChoice& bodies, std::span<const float> w, std::span<const float> x, std::span<float> out,
              uint64_t n, uint64_t k);

}  // namespace ostrel::cpu::nbits
