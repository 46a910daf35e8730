// Row products of MatMulNBits over the received or prepared weights. Each
// body computes output columns [n0, n1) of every row of its job; bodies for
// wider instruction sets live in their own translation units and are chosen
// once at run time, the scalar body being the reference.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/ep_cpu/kernels/quant/nbits_format.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"

namespace ostrel::cpu::nbits {

// 4-bit weights read in place, f32 activations. `a` holds `rows` rows of K
// values; `ap` (present when the body asked for it) the same rows of
// padded_K values with each run of 32 positions stored as its 16 even then
// its 16 odd positions, zero beyond K; `block_sums` rows × k_blocks sums of
// the activation over each block. Column n of row m gets
// Σ_b s[n,b] × (Σ_k a[k] × q[n,k] − z[n,b] × blocksum[b]) plus bias[n].
struct Q4F32Job {
  Params p;
  uint64_t rows = 0;
  const float* a = nullptr;
  const float* ap = nullptr;
  const float* block_sums = nullptr;
  Weights w;
  const float* bias = nullptr;
  float* out = nullptr;  // rows × N
};

using Q4F32Body = void (*)(const Q4F32Job& job, uint64_t n0, uint64_t n1);
struct I16Row;
struct U8Prepack;
// Columns [n0, n1) of a 4-bit weight dequantised into rows of `stride`
// floats (row n - n0 holds column n), in the same position order as the
// activation the body reads: natural for the scalar body, the 32-position
// even/odd arrangement (padded with the weight's own values) otherwise.
using Q4PanelBody = void (*)(const Q4F32Job& job, uint64_t n0, uint64_t n1, float* out, uint64_t stride);

using U8Body = void (*)(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out,
                       uint64_t n0, uint64_t n1);
using U8I16Body = void (*)(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                           uint64_t n0, uint64_t n1);

struct BodyChoice {
  Q4F32Body q4_f32 = nullptr;
  Q4PanelBody q4_panel = nullptr;
  bool q4_f32_permuted = false;  // reads `ap`
  U8Body u8 = nullptr;
  U8I16Body u8_i16 = nullptr;
};

// The widest bodies this CPU runs (block sizes below 32 always take the
// scalar ones).
const BodyChoice& best_bodies(uint64_t block_size);
const BodyChoice& scalar_bodies();
// The AVX2 bodies where the CPU runs them (tests compare them with the
// scalar ones), else the scalar ones.
const BodyChoice& avx2_bodies(uint64_t block_size);

// Scalar reference bodies.
void q4_f32_columns_scalar(const Q4F32Job& job, uint64_t n0, uint64_t n1);
void q4_panel_scalar(const Q4F32Job& job, uint64_t n0, uint64_t n1, float* out, uint64_t stride);

// Wider bodies (defined only in builds for x86-64).
void q4_f32_columns_avx2(const Q4F32Job& job, uint64_t n0, uint64_t n1);
void q4_panel_avx2(const Q4F32Job& job, uint64_t n0, uint64_t n1, float* out, uint64_t stride);
void q4_f32_columns_avx512(const Q4F32Job& job, uint64_t n0, uint64_t n1);
void q4_panel_avx512(const Q4F32Job& job, uint64_t n0, uint64_t n1, float* out, uint64_t stride);
void u8_columns_avx512(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out,
                       uint64_t n0, uint64_t n1);
void u8_i16_columns_avx512(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                           uint64_t n0, uint64_t n1);

// Activation summaries.
void block_sums(const Params& p, std::span<const float> row, float* sums);
// Even/odd arrangement of one row (T = float or int8_t) into padded_K slots.
template <typename T>
void permute_row(const Params& p, const T* row_padded, T* out);
// Any bit width over a "packed weight", f32 activations: column n gets
// Σ_k a[k] × s × (q − z).
void packed_columns(const Params& p, const PackedWeight& w, const float* a, float* out, uint64_t n0, uint64_t n1);
// The same for 2-bit weights in blocks of 64 or more, over the activation
// arranged in runs of 64 positions as 4 × 16 (position 4j + t at t·16 + j),
// zero beyond K. Present where the CPU runs it.
using Packed2Body = void (*)(const Params& p, const PackedWeight& w, const float* ap, float* out, uint64_t n0,
                             uint64_t n1);
Packed2Body packed2_body();
void permute_row_2bit(const Params& p, const float* row_padded, float* out);
void packed2_columns_avx512(const Params& p, const PackedWeight& w, const float* ap, float* out, uint64_t n0,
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
// always splits (tile layouts).
void run_columns(uint64_t n, uint64_t work, uint64_t align, bool threshold,
                 void (*body)(const void*, uint64_t, uint64_t), const void* ctx);
template <typename F>
void run_columns(uint64_t n, uint64_t work, uint64_t align, bool threshold, const F& f) {
  run_columns(n, work, align, threshold,
              [](const void* c, uint64_t a, uint64_t b) { (*static_cast<const F*>(c))(a, b); }, &f);
}

// The one-row tile product over a "KAI qsi4/qsi8 weight".
void decode_tiles(const Params& p, const TileLayout& w, std::span<const float> x, float* out, bool scalar_only);
// The "int8 prepack" product of `rows` rows.
void parallel_rows(const Params& p, const TileLayout& w, std::span<const float> a, uint64_t rows, float* out,
                   bool scalar_only);
// `rows` rows of a dense weight (K values each) against the activation x:
// per row, four 4-lane accumulators over 16 positions per step (fused
// multiply-adds), their 16 lanes added in order from 0, plus the K mod 16
// remaining products added one after another. K = 0 is a broken invariant.
using F32RowChunk = void (*)(const float* w, const float* x, uint64_t k, float* out, uint64_t rows);
void f32_row_chunk_scalar(const float* w, const float* x, uint64_t k, float* out, uint64_t rows);
void f32_row_chunk_avx512(const float* w, const float* x, uint64_t k, float* out, uint64_t rows);
F32RowChunk f32_row_chunk_body();
// One row against a dense N × K weight (`f32_row_chunk` over row ranges).
void f32_rows(std::span<const float> w, std::span<const float> x, std::span<float> out, uint64_t n, uint64_t k,
              bool scalar_only);

}  // namespace ostrel::cpu::nbits
