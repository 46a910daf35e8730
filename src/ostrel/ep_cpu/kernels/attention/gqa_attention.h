// GroupQueryAttention's attention over the prepared present caches: causal,
// with an optional sliding window, softcap and per-head sink logit. Paths:
// per query row (single rows, or blocks of rows through matrix products),
// group-fused decode (all query heads of one key/value head at once) and
// split-KV decode (the keys of few long rows spread over many threads).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ostrel/ep_cpu/kernels/attention/rows.h"

namespace ostrel::cpu::attn {

struct GqaProblem {
  std::span<const float> query;  // rows of D floats addressed by q_rows
  RowStrides q_rows;
  const float* key = nullptr;    // [B, Nk, P, D]
  const float* value = nullptr;  // [B, Nk, P, Dv]
  std::span<const uint64_t> qoff;  // absolute position of the first query row, per batch entry
  std::span<const float> sink;     // [N] or empty
  uint64_t batch = 0, heads = 0, kv_heads = 0, q_len = 0, present_len = 0, head_dim = 0, v_head_dim = 0;
  uint64_t total_len = 0;  // total_sequence_length
  float scale = 1.0f;
  float softcap = 0.0f;  // 0: none
  int64_t window = -1;   // <= 0: unlimited
  RowStrides out_rows;   // where output row (b, n, s) of Dv floats goes
};

struct GqaSwitches {
  bool split_kv = true;
  bool group_fused = false;
  std::optional<uint64_t> group_fused_min_kv_bytes;
  uint64_t cache_bytes = 0;
};

enum class GqaPath : uint8_t { SerialRows, ParallelRows, GroupFusedSerial, GroupFusedParallel, SplitKv };

// The path a call takes with `threads` decode threads.
GqaPath choose_gqa_path(const GqaProblem& p, const GqaSwitches& sw, uint64_t threads, uint64_t* split_chunks);

// Whether one item's key/value bytes reach the group-fused threshold.
bool gqa_group_fused_threshold_met(uint64_t key_len, uint64_t d, uint64_t dv, uint64_t items, const GqaSwitches& sw);

// Computes every output row (b, n, s) at out + out_rows.at(b, n, s).
void gqa_attention(const GqaProblem& p, const GqaSwitches& sw, std::span<float> out);

// The same through one given path (tests compare the paths).
void gqa_attention_via(const GqaProblem& p, GqaPath path, uint64_t split_chunks, std::span<float> out);

}  // namespace ostrel::cpu::attn
