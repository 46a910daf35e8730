// Rotary position embedding: rotates the first R elements of a head row by
// the cosine and sine of its position, in adjacent pairs (interleaved) or in
// two halves; elements from R on are unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_cpu/kernels/attention/rows.h"

namespace ostrel::cpu::attn {

// cos and sin rows [rows, half].
struct RotaryTables {
  std::span<const float> cos;
  std::span<const float> sin;
  uint64_t rows = 0;
  uint64_t half = 0;
};

// Rotates row x into y (both `head` floats; they may be the same row).
void rotate_row(const float* x, float* y, uint64_t head, uint64_t rotary_dim, const float* c, const float* s,
                bool interleaved);

// Appends base + i for i in [start, end).
void extend_with_offset_range(std::vector<int64_t>& list, int64_t base, uint64_t start, uint64_t end);

// GroupQueryAttention's rotation in place of the rows (b, h, s) of D floats
// at buffer[offset + rows.at(b, h, s)], position list in (b, s) order.
ep::EpResult<void> gqa_apply_rotary(std::span<float> buffer, uint64_t offset, const RowStrides& rows, uint64_t batch,
                                    uint64_t heads, uint64_t seq,
                                    uint64_t head_dim, const RotaryTables& t, uint64_t rotary_dim,
                                    std::span<const int64_t> positions, bool interleaved);

}  // namespace ostrel::cpu::attn
