// MultiHeadAttention ("com.microsoft"): query against separate key and value
// inputs, with an optional projection bias, key padding mask, additive
// attention bias and past cache; the attention runs on the shared core.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ep_cpu/kernels/attention/head_layout.h"
#include "ostrel/ep_cpu/kernels/attention/sdpa.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"

namespace ostrel::cpu {
namespace {

using attn::HeadLayout;
using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

constexpr std::string_view kMhaOp = "MultiHeadAttention";

// Returns the error side alone, so the same helper can end functions with different result types.
tl::unexpected<ep::EpError> mha_fail(std::string message) {
  return ep::kernel_failed(fmt::format("MultiHeadAttention: {}", message));
}

// Brings rank 3 or rank 4 input into [B, N, L, h] form. A rank-3 tensor [2, 5, 12] with 4 heads
// becomes [2, 4, 5, 3], with `bias` added per head. Shape checks come before the values are read,
// so a bad shape fails without a conversion.
EpResult<HeadLayout> to_head_layout(const TensorView& view, uint64_t heads, std::span<const float> bias,
                                    std::string_view name) {
  if (view.shape.size() == 3) {
    if (heads < 1) return mha_fail("num_heads must be > 0");
    const uint64_t c = view.shape[2];
    if (c % heads != 0)
      return mha_fail(fmt::format("rank-3 {} hidden size {} is not divisible by num_heads {}", name, c, heads));
    auto values = view.to_f32_values(kMhaOp);
    if (!values) return tl::unexpected(values.error());
    return attn::split_heads(values->span(), view.shape[0], view.shape[1], heads, c / heads, bias);
  }
  if (view.shape.size() == 4) {
    if (view.shape[1] != heads)
      return mha_fail(fmt::format("rank-4 {} dim 1 ({}) must equal num_heads ({})", name, view.shape[1], heads));
    auto values = view.to_f32_values(kMhaOp);
    if (!values) return tl::unexpected(values.error());
    // Rank-4 data already has the plane order, so it is copied unchanged; `bias` is not applied on
    // this branch.
    return HeadLayout{{values->span().begin(), values->span().end()},
                      view.shape[0],
                      view.shape[1],
                      view.shape[2],
                      view.shape[3]};
  }
  return mha_fail(fmt::format(
      "{} must be rank 3 (B,S,hidden) or rank 4 (B,N,S,head_size); packed layouts (rank {}) are unsupported", name,
      view.shape.size()));
}

// Which keys each query row may see; masked keys get the filter value added.
struct KeyPaddingMask {
  enum class Kind : uint8_t { None, KeyLengths, KeyMask2d, KeyRange, KeyMask3d };
  Kind kind = Kind::None;
  std::vector<int64_t> values;  // KeyRange: ends then starts
  uint64_t batch = 0, q_len = 0, total = 0;
  float filter = 0.0f;

  // Bounds lengths and range ends to the key count: a negative length masks every key, and one
  // beyond the total masks none.
  int64_t clamp(int64_t v) const { return std::clamp<int64_t>(v, 0, static_cast<int64_t>(total)); }
  // Returns the amount to add to the score of key t for query row s. Key positions count past keys
  // too, because `total` is the present length.
  float operator()(uint64_t b, uint64_t s, uint64_t t) const {
    bool masked = false;
    switch (kind) {
      case Kind::None: break;
      // With 6 keys and a length of 4, keys 4 and 5 are masked.
      case Kind::KeyLengths: masked = static_cast<int64_t>(t) >= clamp(values[b]); break;
      // Zero and negative entries both mask; any value of 1 or more keeps the key.
      case Kind::KeyMask2d: masked = values[b * total + t] < 1; break;
      case Kind::KeyRange: {
        // The visible range is half-open, start included and end excluded, so a start at or after
        // the end masks the whole row.
        const int64_t end = clamp(values[b]), start = clamp(values[batch + b]);
        masked = !(start <= static_cast<int64_t>(t) && static_cast<int64_t>(t) < end);
        break;
      }
      // The one kind that depends on the query row; the others apply the same keys to every row of
      // a batch entry.
      case Kind::KeyMask3d: masked = values[(b * q_len + s) * total + t] < 1; break;
    }
    return masked ? filter : 0.0f;
  }
};

// Picks the mask kind from the shape alone. The ranks tell most forms apart, and the two rank-1
// forms cannot collide because 3B + 2 is always larger than B. The filter value is left at 0 here
// and must be set by the caller.
EpResult<KeyPaddingMask> read_key_padding_mask(const TensorView& view, uint64_t B, uint64_t S, uint64_t T) {
  auto values = ep::index_tensor_to_i64(view);
  if (!values) return tl::unexpected(values.error());
  KeyPaddingMask m;
  m.batch = B;
  m.q_len = S;
  m.total = T;
  const auto& sh = view.shape;
  if (sh.size() == 3 && sh[0] == B && sh[1] == S && sh[2] == T) {
    m.kind = KeyPaddingMask::Kind::KeyMask3d;
  } else if (sh.size() == 2 && sh[0] == B && sh[1] == T) {
    m.kind = KeyPaddingMask::Kind::KeyMask2d;
  } else if (sh.size() == 1 && sh[0] == B) {
    m.kind = KeyPaddingMask::Kind::KeyLengths;
  } else if (sh.size() == 1 && sh[0] == 3 * B + 2) {
    m.kind = KeyPaddingMask::Kind::KeyRange;
    // Keeps the B ends and B starts and drops the B + 2 values behind them. For B = 2, 8 values
    // shrink to 4: ends at 0 and 1, starts at 2 and 3.
    values->resize(2 * B);
  } else {
    return mha_fail(
        fmt::format("unsupported key_padding_mask shape {} for batch={}, q_seq={}, total_seq={} (expected "
                    "(B,), (3B+2), (B, T) or (B, S, T))",
                    shape_text(sh), B, S, T));
  }
  m.values = std::move(*values);
  return m;
}

// Holds nothing but its settings, and execute is const with all working buffers local to the call.
class MultiHeadAttentionKernel final : public FrontEndKernel<MultiHeadAttentionKernel> {
 public:
  explicit MultiHeadAttentionKernel(const MhaKernelSettings& s) : s_(s) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

  const MhaKernelSettings& settings() const { return s_; }

 private:
  MhaKernelSettings s_;
};

// Validates the inputs, brings them into head layout, joins the past, builds the mask and bias,
// runs the attention and writes the outputs. Outputs are written only after the attention has
// finished, so an error in the checks leaves them untouched.
EpResult<void> MultiHeadAttentionKernel::execute(std::span<const TensorView> inputs,
                                                 std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kMhaOp, Arity{3, 10, 1}, inputs.size(), outputs.size()); !ok) return ok;
  if (optional_input(inputs, 8))
    return mha_fail("the `past_sequence_length` input (DecoderMaskedMHA) is not supported");
  if (optional_input(inputs, 9)) return mha_fail("the `cache_indirection` input (DecoderMaskedMHA) is not supported");
  const TensorView& qv = inputs[0];
  if (qv.shape.size() != 3)
    return mha_fail(fmt::format("query must be rank 3 (B, S, hidden); packed-QKV layouts (rank {}) are unsupported",
                                qv.shape.size()));
  const TensorView* kv = optional_input(inputs, 1);
  const TensorView* vv = optional_input(inputs, 2);
  if (!kv || !vv) return mha_fail("separate key and value inputs are required (packed QKV/KV is unsupported)");
  if (kv->shape.size() != vv->shape.size() || (kv->shape.size() != 3 && kv->shape.size() != 4))
    return mha_fail(
        fmt::format("key and value must both be rank 3 (B, L, hidden) or rank 4 (B, N, L, head_size), got key rank {}, "
                    "value rank {}",
                    kv->shape.size(), vv->shape.size()));
  for (auto [name, view] : {std::pair{"query", &qv}, std::pair{"key", kv}, std::pair{"value", vv}})
    if (!is_float32_or_half(view->dtype))
      return mha_fail(fmt::format("{} dtype {} not supported (f32 kernel)", name, view->dtype));
  const uint64_t N = static_cast<uint64_t>(s_.num_heads);
  const uint64_t B = qv.shape[0], S = qv.shape[1], hidden = qv.shape[2];
  if (hidden % N != 0) return mha_fail(fmt::format("query hidden {} not divisible by num_heads {}", hidden, N));
  const uint64_t H = hidden / N;
  const bool rank3 = kv->shape.size() == 3;
  // Total value width over all heads, which may differ from the query width; it sizes the last
  // part of the projection bias.
  const uint64_t v_hidden = rank3 ? vv->shape[2] : N * vv->shape[3];
  std::vector<float> bias;
  if (const TensorView* bv = optional_input(inputs, 3)) {
    auto read = bv->to_f32_values(kMhaOp);
    if (!read) return tl::unexpected(read.error());
    bias.assign(read->span().begin(), read->span().end());
    // The bias holds the query, key and value parts back to back. With hidden 8 and v_hidden 6 it
    // needs 22 values, and the parts start at 0, 8 and 16.
    if (bias.size() != 2 * hidden + v_hidden)
      return mha_fail(
          fmt::format("bias length {} must equal 2*hidden + v_hidden = {}", bias.size(), 2 * hidden + v_hidden));
  }
  // Views into `bias`, which must not be resized while they are used. They stay empty without a
  // bias, and the split then copies plainly.
  std::span<const float> qb, kb, vb;
  if (!bias.empty()) {
    qb = std::span<const float>(bias).subspan(0, hidden);
    kb = std::span<const float>(bias).subspan(hidden, hidden);
    vb = std::span<const float>(bias).subspan(2 * hidden, v_hidden);
  }
  auto q = to_head_layout(qv, N, qb, "query");
  if (!q) return tl::unexpected(q.error());
  std::optional<HeadLayout> k, v;
  if (rank3) {
    // The key bias is laid out for heads of size H, so another key head size must be refused
    // before the split, which would otherwise trip its bias length invariant or add the wrong
    // elements. An indivisible width is left to to_head_layout, whose message fits it better.
    if (!bias.empty() && kv->shape[2] % N == 0 && kv->shape[2] / N != H)
      return mha_fail(fmt::format("key head_size {} != query head_size {}", kv->shape[2] / N, H));
    auto kk = to_head_layout(*kv, N, kb, "key");
    if (!kk) return tl::unexpected(kk.error());
    auto vvv = to_head_layout(*vv, N, vb, "value");
    if (!vvv) return tl::unexpected(vvv.error());
    k = std::move(*kk);
    v = std::move(*vvv);
  } else {
    // Rank-4 keys and values count as already projected: no bias is added to them, although the
    // length check above still covers their parts. The query gets its part either way.
    auto kk = to_head_layout(*kv, N, {}, "key");
    if (!kk) return tl::unexpected(kk.error());
    auto vvv = to_head_layout(*vv, N, {}, "value");
    if (!vvv) return tl::unexpected(vvv.error());
    k = std::move(*kk);
    v = std::move(*vvv);
  }
  std::optional<HeadLayout> past_k, past_v;
  if (inputs.size() >= 7) {
    const TensorView* pk = optional_input(inputs, 6);
    const TensorView* pv = optional_input(inputs, 7);
    // A lone past tensor would leave key and value with different histories, so both or neither
    // must be given.
    if ((pk == nullptr) != (pv == nullptr)) return mha_fail("past_key and past_value must be provided together");
    if (pk) {
      auto a = to_head_layout(*pk, N, {}, "past_key");
      if (!a) return tl::unexpected(a.error());
      auto b = to_head_layout(*pv, N, {}, "past_value");
      if (!b) return tl::unexpected(b.error());
      past_k = std::move(*a);
      past_v = std::move(*b);
    }
  }
  // Without a past this is 0. It becomes the causal offset below, shifting query rows past the
  // cached keys.
  const uint64_t P = past_k ? past_k->length : 0;
  auto present_k = attn::concat_past(kMhaOp, past_k, std::move(*k), "key");
  if (!present_k) return tl::unexpected(present_k.error());
  auto present_v = attn::concat_past(kMhaOp, past_v, std::move(*v), "value");
  if (!present_v) return tl::unexpected(present_v.error());
  // Catches the cases that skipped the earlier head size check, namely rank-4 keys and rank-3 keys
  // without a bias. Query and key rows must have equal length for their dot products.
  if (present_k->head != H) return mha_fail(fmt::format("key head_size {} != query head_size {}", present_k->head, H));
  // Checked on the joined lengths, since attention pairs each present key with the value at the
  // same position.
  if (present_k->length != present_v->length)
    return mha_fail(fmt::format("key seq {} != value seq {}", present_k->length, present_v->length));
  if (present_k->batch != B || present_v->batch != B)
    return mha_fail("query, key, value must share the batch dimension");
  // T counts past and new keys together, and the padding mask and attention bias must span all of
  // them. The value head size Hv may differ from H; it sets only the width of the result.
  const uint64_t T = present_k->length, Hv = present_v->head;
  KeyPaddingMask mask;
  if (const TensorView* mv = optional_input(inputs, 4)) {
    auto read = read_key_padding_mask(*mv, B, S, T);
    if (!read) return tl::unexpected(read.error());
    mask = std::move(*read);
  }
  // Set after the mask has been read, because that assignment replaces the whole struct.
  mask.filter = s_.mask_filter_value;
  std::vector<float> ab;
  attn::BroadcastBias bias_fn;
  const TensorView* abv = optional_input(inputs, 5);
  if (abv) {
    const auto& sh = abv->shape;
    if (sh.size() != 4)
      return mha_fail(fmt::format("attention_bias must be rank 4 (B|1, N|1, S, T), got rank {}", sh.size()));
    // Only batch and heads may broadcast from 1; the query and key dimensions must match exactly,
    // as BroadcastBias indexes them directly.
    if (!((sh[0] == 1 || sh[0] == B) && (sh[1] == N || sh[1] == 1) && sh[2] == S && sh[3] == T))
      return mha_fail(fmt::format("attention_bias shape {} incompatible with (B|1={}, N|1={}, S={}, T={})",
                                  shape_text(sh), B, N, S, T));
    auto read = abv->to_f32_values(kMhaOp);
    if (!read) return tl::unexpected(read.error());
    ab.assign(read->span().begin(), read->span().end());
    // Holds a span over `ab`, not a copy, so `ab` must stay alive and unchanged until the
    // attention has run.
    bias_fn = {ab, sh[0], sh[1], sh[2], sh[3]};
  }
  attn::SdpaOptions o;
  o.split_scale = 0;
  // Without an explicit setting the scale is one over the square root of the head size, for
  // example 0.125 for H = 64.
  o.scale = s_.has_scale ? s_.scale : 1.0f / std::sqrt(static_cast<float>(H));
  o.softcap_enabled = 0;
  o.causal_offset = static_cast<int64_t>(P);
  o.masked_value = -3.4028235e38f;
  // A single query row gets no causal mask, so it may see every key that the padding mask leaves
  // open.
  o.causal = s_.unidirectional && S >= 2;
  std::vector<float> result(B * N * S * Hv, 0.0f);
  std::vector<float> scores;
  std::optional<attn::ScoreCapture> capture;
  // The score buffer is allocated only when the fourth output is requested, since it takes B * N *
  // S * T floats. It is captured at the masked stage.
  if (outputs.size() >= 4) {
    scores.assign(B * N * S * T, 0.0f);
    capture = attn::ScoreCapture{scores, attn::ScoreCaptureStage::Masked};
  }
  attn::SdpaParams p{q->data, present_k->data, present_v->data, B, N, N, S, T, H, Hv};
  // A missing bias or mask is passed as an empty function rather than one that returns 0 for each
  // score.
  const attn::AttentionBiasFn bf = abv ? attn::AttentionBiasFn::of(bias_fn) : attn::AttentionBiasFn{};
  const attn::AttentionMaskFn mf =
      mask.kind != KeyPaddingMask::Kind::None ? attn::AttentionMaskFn::of(mask) : attn::AttentionMaskFn{};
  attn::scaled_dot_product_attention(p, o, bf, mf, result, capture);
  // The attention result is laid out [B, N, S, Hv], while the first output wants the heads side by
  // side as [B, S, N * Hv].
  const std::vector<float> merged = attn::merge_heads(result, B, N, S, Hv);
  if (auto ok = outputs[0].write_from_f32(kMhaOp, merged); !ok) return ok;
  // The present outputs receive the joined past and new rows in [B, N, T, head size] order, which
  // the rank-4 past inputs accept again on the next call.
  if (outputs.size() >= 2)
    if (auto ok = outputs[1].write_from_f32(kMhaOp, present_k->data); !ok) return ok;
  if (outputs.size() >= 3)
    if (auto ok = outputs[2].write_from_f32(kMhaOp, present_v->data); !ok) return ok;
  if (outputs.size() >= 4)
    if (auto ok = outputs[3].write_from_f32(kMhaOp, scores); !ok) return ok;
  return {};
}

}  // namespace

// Gives null for a kernel of another type. The pointer refers to the kernel's own settings and is
// valid only as long as that kernel lives.
const MhaKernelSettings* mha_settings_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<MultiHeadAttentionKernel>();
  return k ? &k->settings() : nullptr;
}

std::unique_ptr<ep::Kernel> make_multi_head_attention_kernel(const MhaKernelSettings& settings) {
  return std::make_unique<MultiHeadAttentionKernel>(settings);
}

}  // namespace ostrel::cpu
