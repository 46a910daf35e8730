// MatMulNBits weights: the received layout (column-major blocks of 2-, 4- or
// 8-bit values with a scale and an optional packed zero point per block and
// an optional group index per position), their dequantisation to dense f32,
// and the prepared forms the product routines read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::cpu::nbits {

struct Params {
  uint64_t K = 0;
  uint64_t N = 0;
  uint64_t bits = 4;
  uint64_t block_size = 32;

  uint64_t k_blocks() const { return (K + block_size - 1) / block_size; }
  uint64_t padded_k() const { return k_blocks() * block_size; }
  uint64_t block_bytes() const { return block_size * bits / 8; }
  uint64_t column_bytes() const { return k_blocks() * block_bytes(); }
  uint64_t zp_column_bytes() const { return (k_blocks() * bits + 7) / 8; }
  uint64_t default_zero_point() const { return uint64_t{1} << (bits - 1); }
};

// The stored element type of the scales.
enum class ScaleType : uint8_t { F32, F16, BF16 };

// Borrowed received weights. B holds N × column_bytes bytes, scales N ×
// k_blocks values, zero points (optional, may be empty) N × zp_column_bytes
// bytes; the kernel has checked every length before building one.
struct Weights {
  std::span<const uint8_t> b;
  const void* scales = nullptr;
  ScaleType scale_type = ScaleType::F32;
  std::span<const uint8_t> zero_points;
};

float scale_at(const Weights& w, uint64_t index);

// Element k of column n, unsigned.
inline uint32_t element(const Params& p, std::span<const uint8_t> b, uint64_t n, uint64_t k) {
  const uint64_t blk = k / p.block_size, j = k % p.block_size;
  const uint64_t bit = j * p.bits;
  const uint8_t byte = b[n * p.column_bytes() + blk * p.block_bytes() + bit / 8];
  return (byte >> (bit % 8)) & ((1u << p.bits) - 1);
}

// Zero point of block (or group) g of column n, or the default when absent.
inline uint32_t zero_point(const Params& p, std::span<const uint8_t> zp, uint64_t n, uint64_t g) {
  if (zp.empty()) return static_cast<uint32_t>(p.default_zero_point());
  const uint64_t bit = g * p.bits;
  const uint8_t byte = zp[n * p.zp_column_bytes() + bit / 8];
  return (byte >> (bit % 8)) & ((1u << p.bits) - 1);
}

// The weight as dense f32: W[n, k] at n × K + k (`nk`), or at k × N + n.
// With g_idx (K or padded_K entries) the scale and zero point of element k
// are those of group g_idx[k]; an entry outside 0..k_blocks fails
// "MatMulNBits: g_idx[{}]={} is outside 0..{}".
ep::EpResult<std::vector<float>> dequantize(const Params& p, const Weights& w, std::span<const int32_t> g_idx,
                                            bool nk);

// "u8 prepack" of 8-bit weights: the bytes N × K without block padding, f32
// scales and scale × zero point per block.
struct U8Prepack {
  std::vector<uint8_t> q;
  std::vector<float> scales;
  std::vector<float> scaled_zero_points;
};
U8Prepack prepare_u8(const Params& p, const Weights& w);

// "packed weight" of 2-bit weights: copies of B and the zero points, f32
// scales.
struct PackedWeight {
  std::vector<uint8_t> b;
  std::vector<float> scales;
  std::vector<uint8_t> zero_points;
};
PackedWeight prepare_packed(const Params& p, const Weights& w);

// Re-placement of a freshly prepared weight of N columns for the calling
// thread's decode scope: on a thread that may use the persistent decode
// pool every buffer is replaced by a copy that the pool's workers make, each
// copying the rows it will later read; otherwise nothing changes.
struct TileLayout;
void place_prepack(std::vector<float>& dense, uint64_t n);
void place_packed(PackedWeight& w, uint64_t n);
void place_u8(U8Prepack& w, uint64_t n);
void place_tiles(TileLayout& w);  // tile by tile

}  // namespace ostrel::cpu::nbits
