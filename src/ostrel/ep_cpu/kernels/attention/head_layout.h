// Head-layout buffers shared by the attention front ends: owned contiguous
// f32 arrays [batch, heads, length, head size].
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_cpu/kernels/attention/sdpa.h"

namespace ostrel::cpu::attn {

struct HeadLayout {
  std::vector<float> data;
  uint64_t batch = 0, heads = 0, length = 0, head = 0;
};

// Rows [B, L, N*h] split into heads [B, N, L, h], adding bias[n*h + j] to
// element j of every row of head n when `bias` is non-empty.
HeadLayout split_heads(std::span<const float> src, uint64_t batch, uint64_t length, uint64_t heads, uint64_t head,
                       std::span<const float> bias);
// The same of the first N*h columns of rows `row_stride` floats apart (a
// packed projection's query, key or value columns).
HeadLayout split_head_columns(const float* rows, uint64_t row_stride, uint64_t batch, uint64_t length, uint64_t heads,
                              uint64_t head, std::span<const float> bias);
// The same into `out`, whose buffer is reused (a layout kept from run to run
// neither faults its pages in again nor is zeroed first).
void split_head_columns_into(HeadLayout& out, const float* rows, uint64_t row_stride, uint64_t batch, uint64_t length,
                             uint64_t heads, uint64_t head, std::span<const float> bias);

// [B, N, S, Hv] rearranged into [B, S, N*Hv].
std::vector<float> merge_heads(std::span<const float> src, uint64_t batch, uint64_t heads, uint64_t seq,
                               uint64_t head);
// The same into `out` (batch * seq * heads * head floats).
void merge_heads_into(std::span<const float> src, uint64_t batch, uint64_t heads, uint64_t seq, uint64_t head,
                      float* out);

// Each (b, n) plane of the past followed by the same plane of `current`.
HeadLayout concat_planes(const HeadLayout& past, const HeadLayout& current);

// The present key or value (`name`) of operator `op`: `current` after `past`
// when there is one; past and current must agree on batch, heads and head size.
ep::EpResult<HeadLayout> concat_past(std::string_view op, const std::optional<HeadLayout>& past, HeadLayout current,
                                     std::string_view name);

// The value of a [d0, d1, d2, d3] attention bias broadcast over batch (d0 = 1)
// and heads (d1 = 1), at (batch, head, query position, key position).
struct BroadcastBias {
  std::span<const float> values;
  uint64_t d0 = 0, d1 = 0, d2 = 0, d3 = 0;
  float operator()(uint64_t b, uint64_t h, uint64_t s, uint64_t k) const {
    return values[(((d0 == 1 ? 0 : b) * d1 + (d1 == 1 ? 0 : h)) * d2 + s) * d3 + k];
  }
};

}  // namespace ostrel::cpu::attn
