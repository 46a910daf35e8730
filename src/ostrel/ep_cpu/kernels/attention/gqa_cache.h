// Reading GroupQueryAttention's past caches and writing its present caches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_cpu/kernels/attention/rows.h"

namespace ostrel::cpu::attn {

// A past cache [B, Nk, capacity, head], borrowed in its own type when it is
// contiguous Float32, Float16 or BFloat16, else an owned f32 copy.
struct PastKv {
  enum class Kind : uint8_t { Owned, F32, F16, BF16 };
  Kind kind = Kind::Owned;
  std::vector<float> owned;
  const void* data = nullptr;
  uint64_t batch = 0;
  uint64_t capacity = 0;
  uint64_t head = 0;

  // Widens `rows` rows of block `block` (block size capacity x head) into dst.
  void widen_rows(uint64_t block, uint64_t rows, float* dst) const;
};

// BFloat16 narrowing with round-to-nearest-even; a NaN stays a quiet NaN.
uint16_t narrow_bf16(float x);
// BFloat16 widening; a signalling NaN comes out quiet.
float widen_bf16(uint16_t bits);

// Per-sequence lengths of one call.
struct SeqLengths {
  std::vector<uint64_t> total;  // seqlens_k + 1
  std::vector<uint64_t> past;   // total - S_kv
  std::vector<uint64_t> qoff;   // total - S_q
};

// Builds every block (b, k) of a present cache [B, Nk, P, head] into dst:
// the past rows, the new rows, zeros after them.
void build_present(float* dst, const PastKv* past, const RowSource& fresh, const SeqLengths& len,
                   uint64_t batch, uint64_t kv_heads, uint64_t present_len, uint64_t s_kv, uint64_t head);

// Copies the new rows into a shared Float32 cache at row past_b of each block.
void append_in_place_f32(float* cache, const RowSource& fresh, const SeqLengths& len, uint64_t batch,
                         uint64_t kv_heads, uint64_t capacity, uint64_t s_kv, uint64_t head);

// Narrows the new rows into a shared half cache, then widens the whole cache
// (rows past total_b zero) into `widened`.
void append_in_place_half(bool bf16, uint16_t* cache, const RowSource& fresh, float* widened,
                          const SeqLengths& len, uint64_t batch, uint64_t kv_heads, uint64_t capacity, uint64_t s_kv,
                          uint64_t head);

}  // namespace ostrel::cpu::attn
