// The shared scaled-dot-product attention core. Query, key and value arrive
// as contiguous f32 arrays in head layout [batch, heads, length, head size];
// key/value heads are shared by groups of query heads. Every score goes
// through the same order: product, scale, softcap, bias, mask, causal fill;
// then a softmax (a row masked everywhere with -inf becomes zeros) and the
// probability-weighted sum of value rows.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace ostrel::cpu::attn {

// The score of a masked position.
inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();

struct SdpaParams {
  std::span<const float> query;  // [batch, num_heads, q_len, head_dim]
  std::span<const float> key;    // [batch, kv_num_heads, kv_len, head_dim]
  std::span<const float> value;  // [batch, kv_num_heads, kv_len, v_head_dim]
  uint64_t batch = 0;
  uint64_t num_heads = 0;
  uint64_t kv_num_heads = 0;
  uint64_t q_len = 0;
  uint64_t kv_len = 0;
  uint64_t head_dim = 0;
  uint64_t v_head_dim = 0;
};

struct SdpaOptions {
  uint32_t split_scale = 0;  // 1: sqrt(scale) applied to query and key
  float scale = 1.0f;
  uint32_t softcap_enabled = 0;
  float softcap = 0.0f;
  int64_t causal_offset = 0;  // key k masked for query s when k > s + offset
  float masked_value = -3.4028235e38f;
  uint8_t causal = 0;
};

// A per-head additive term (batch, head, query position, key position). The
// core calls it from several threads at once; it must only read.
struct AttentionBiasFn {
  const void* ctx = nullptr;
  float (*fn)(const void* ctx, uint64_t b, uint64_t h, uint64_t s, uint64_t k) = nullptr;

  bool active() const { return fn != nullptr; }
  float operator()(uint64_t b, uint64_t h, uint64_t s, uint64_t k) const { return fn ? fn(ctx, b, h, s, k) : 0.0f; }
  template <class F>
  static AttentionBiasFn of(const F& f) {
    return {&f, [](const void* c, uint64_t b, uint64_t h, uint64_t s, uint64_t k) {
              return (*static_cast<const F*>(c))(b, h, s, k);
            }};
  }
};

// A head-independent additive term (batch, query position, key position).
struct AttentionMaskFn {
  const void* ctx = nullptr;
  float (*fn)(const void* ctx, uint64_t b, uint64_t s, uint64_t k) = nullptr;
  // The kv_len values of one (b, s) at once, where the mask keeps them as a
  // row (nullptr otherwise): the same values fn gives.
  const float* (*row_fn)(const void* ctx, uint64_t b, uint64_t s) = nullptr;

  bool active() const { return fn != nullptr; }
  float operator()(uint64_t b, uint64_t s, uint64_t k) const { return fn ? fn(ctx, b, s, k) : 0.0f; }
  const float* row(uint64_t b, uint64_t s) const { return row_fn ? row_fn(ctx, b, s) : nullptr; }
  template <class F>
  static AttentionMaskFn of(const F& f) {
    return {&f, [](const void* c, uint64_t b, uint64_t s, uint64_t k) { return (*static_cast<const F*>(c))(b, s, k); }};
  }
  // `f` also answers f.row(b, s).
  template <class F>
  static AttentionMaskFn of_rows(const F& f) {
    AttentionMaskFn m = of(f);
    m.row_fn = [](const void* c, uint64_t b, uint64_t s) { return static_cast<const F*>(c)->row(b, s); };
    return m;
  }
};

enum class ScoreCaptureStage : uint8_t { Scaled = 0, Softcapped = 1, Masked = 2, Probabilities = 3 };

// Scores written for inspection: [batch, num_heads, q_len, kv_len].
struct ScoreCapture {
  std::span<float> scores;
  ScoreCaptureStage stage = ScoreCaptureStage::Scaled;
};

// Writes every output row ([batch, num_heads, q_len, v_head_dim]) and the
// capture when one is given. Dimension and slice mismatches are broken
// invariants (callers validate first).
void scaled_dot_product_attention(const SdpaParams& p, const SdpaOptions& o, const AttentionBiasFn& bias,
                                  const AttentionMaskFn& mask, std::span<float> output,
                                  std::optional<ScoreCapture> capture = std::nullopt);

// The serial path that fills a capture (also usable without one).
void sdpa_with_score_capture(const SdpaParams& p, const SdpaOptions& o, const AttentionBiasFn& bias,
                             const AttentionMaskFn& mask, std::span<float> output,
                             std::optional<ScoreCapture> capture);

// One query row at a time, serially or spread over the worker pools.
void sdpa_by_rows(const SdpaParams& p, const SdpaOptions& o, const AttentionBiasFn& bias, const AttentionMaskFn& mask,
                  std::span<float> output);

// Row i of the output is past row i (past_len values) followed by new row i
// (new_len values), for every row of `output`.
void concat_past_new_rows_parallel(std::span<float> output, std::span<const float> past, uint64_t past_len,
                                   std::span<const float> fresh, uint64_t new_len);

// In-place softmax of one score row with the attention rules: maxNum from
// -inf, an all -inf row becomes zeros, exp(x - max) in f32, sum in order.
void sdpa_softmax_row(float* row, uint64_t n);
// The same over `count` contiguous rows.
void sdpa_softmax_rows(float* rows, uint64_t count, uint64_t n);

}  // namespace ostrel::cpu::attn
