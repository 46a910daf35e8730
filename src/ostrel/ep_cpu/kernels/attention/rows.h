// Addressing of head rows in the attention kernels.
#pragma once

#include <cstdint>

namespace ostrel::cpu::attn {

// Rows of a tensor addressed by (batch, head, position) through element
// strides: head layout [B, H, S, D] or the input layout [B, S, H*D] alike.
struct RowStrides {
  uint64_t batch = 0, head = 0, pos = 0;
  uint64_t at(uint64_t b, uint64_t h, uint64_t s) const { return b * batch + h * head + s * pos; }
  static RowStrides head_major(uint64_t heads, uint64_t seq, uint64_t d) { return {heads * seq * d, seq * d, d}; }
  static RowStrides seq_major(uint64_t heads, uint64_t seq, uint64_t d) { return {seq * heads * d, d, heads * d}; }
};

// Rows of D floats at base + strides.at(b, h, s).
struct RowSource {
  const float* base = nullptr;
  RowStrides strides;
  const float* row(uint64_t b, uint64_t h, uint64_t s) const { return base + strides.at(b, h, s); }
};

}  // namespace ostrel::cpu::attn
