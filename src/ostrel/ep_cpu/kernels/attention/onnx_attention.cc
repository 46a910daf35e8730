// Attention of the default domain: multi-head, grouped-query and multi-query
// attention with an in-operator or external KV cache, a float or boolean
// mask, causal masking, softcap and the optional score output. Masks, valid
// KV lengths and the causal rule fold into one additive bias for the core.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

// Computes one Attention node in stages: Q, K and V become [B, N, L, h] operands, past keys and
// values are joined to the new ones, the shapes are checked against each other, and the core's
// result is merged or stored as it is. Heads carries an operand either borrowed or owned, so a 4D
// Float32 input need not be copied. Key lengths, the causal rule and the input mask meet in
// ScoreMask, which gives the core one additive value per score; it points at the AttnMask in
// execute, so both must stay alive through the call.
constexpr std::string_view kOnnxOp = "Attention";

tl::unexpected<ep::EpError> onnx_fail(std::string message) {
  return ep::kernel_failed(fmt::format("Attention: {}", message));
}

// `present` tells whether the node has the head-count attribute, which only rank 3 needs: [B, L,
// 512] with 8 heads splits into heads of 64. Rank 4 carries its own counts and ignores both
// arguments.
EpResult<HeadLayout> onnx_head_layout(const TensorView& view, std::string_view name, bool present, int64_t heads) {
  if (view.shape.size() == 3) {
    if (!present)
      return onnx_fail(fmt::format("3D {} input requires the corresponding q_num_heads/kv_num_heads attribute", name));
    if (heads <= 0) return onnx_fail(fmt::format("{} num_heads must be > 0", name));
    const uint64_t n = static_cast<uint64_t>(heads);
    const uint64_t c = view.shape[2];
    if (c % n != 0) return onnx_fail(fmt::format("3D {} hidden size {} is not divisible by num_heads {}", name, c, n));
    auto values = view.to_f32_values(kOnnxOp);
    if (!values) return tl::unexpected(values.error());
    return attn::split_heads(values->span(), view.shape[0], view.shape[1], n, c / n, {});
  }
  if (view.shape.size() == 4) {
    auto values = view.to_f32_values(kOnnxOp);
    if (!values) return tl::unexpected(values.error());
    return HeadLayout{{values->span().begin(), values->span().end()},
                      view.shape[0],
                      view.shape[1],
                      view.shape[2],
                      view.shape[3]};
  }
  return onnx_fail(fmt::format("{} must be rank 3 or 4, got rank {}", name, view.shape.size()));
}

// A [B, N, L, h] operand: a 4D Float32 input read where it lies, or a
// head layout the front end built (split heads, a KV cache appended).
struct Heads {
  std::optional<ep::F32Values> borrowed;
  HeadLayout owned;
  // Views the buffer of either borrowed or owned in the same object. Moving a Heads keeps the
  // owned vector's buffer and so the view; a copy's data would still point into the source.
  std::span<const float> data;
  uint64_t batch = 0, heads = 0, length = 0, head = 0;
};

Heads heads_of(HeadLayout layout) {
  Heads h;
  h.batch = layout.batch, h.heads = layout.heads, h.length = layout.length, h.head = layout.head;
  h.owned = std::move(layout);
  h.data = h.owned.data;
  return h;
}

EpResult<Heads> onnx_heads(const TensorView& view, std::string_view name, bool present, int64_t heads) {
  if (view.shape.size() == 4) {
    auto values = view.to_f32_values(kOnnxOp);
    if (!values) return tl::unexpected(values.error());
    Heads h;
    h.batch = view.shape[0], h.heads = view.shape[1], h.length = view.shape[2], h.head = view.shape[3];
    h.borrowed = std::move(*values);
    h.data = h.borrowed->span();
    return h;
  }
  auto layout = onnx_head_layout(view, name, present, heads);
  if (!layout) return tl::unexpected(layout.error());
  return heads_of(std::move(*layout));
}

// The mask broadcast to [B, Nq, S, T] from the right; keys beyond a shorter
// last axis are masked.
struct AttnMask {
  enum class Kind : uint8_t { None, Float, Bool };
  Kind kind = Kind::None;
  std::vector<float> values;
  std::vector<uint8_t> flags;
  std::vector<uint64_t> shape;
  uint64_t strides[4] = {0, 0, 0, 0};  // per target axis (b, h, s, t)
  uint64_t last = 0;

  float value_at(uint64_t b, uint64_t h, uint64_t s, uint64_t t, uint64_t total) const {
    if (kind == Kind::None) return 0.0f;
    // With last = 3 and total = 5, keys 3 and 4 return kNegInf before an index is formed, which
    // would otherwise run into the next row.
    if (t >= last && last < total) return attn::kNegInf;
    const uint64_t idx = b * strides[0] + h * strides[1] + s * strides[2] + t * strides[3];
    if (kind == Kind::Float) return values[idx];
    return flags[idx] ? 0.0f : attn::kNegInf;
  }
};

// The first rule that blocks a key decides; the input mask is read only for keys that both the
// length and the causal rule leave open.
struct ScoreMask {
  const AttnMask* mask;
  // One offset per batch, as valid KV lengths may differ between batches; query s may see keys up
  // to s + offset.
  std::vector<int64_t> causal_offsets;
  std::vector<std::optional<int64_t>> kv_lengths;
  uint64_t total = 0;
  bool is_causal = false;

  float operator()(uint64_t b, uint64_t h, uint64_t s, uint64_t t) const {
    if (kv_lengths[b] && static_cast<int64_t>(t) >= *kv_lengths[b]) return attn::kNegInf;
    if (is_causal && static_cast<int64_t>(t) > static_cast<int64_t>(s) + causal_offsets[b]) return attn::kNegInf;
    return mask->value_at(b, h, s, t, total);
  }
};

EpResult<AttnMask> read_mask(const TensorView& view, const uint64_t target[4]) {
  AttnMask m;
  m.shape = view.shape;
  const size_t rank = view.shape.size();
  if (rank > 4)
    return onnx_fail(fmt::format("attn_mask shape {} does not broadcast to [{}, {}, {}, {}]", shape_text(view.shape),
                                 target[0], target[1], target[2], target[3]));
  // Row-major strides of the mask, zero on extent-1 axes, placed at the right.
  uint64_t stride = 1;
  for (size_t i = rank; i-- > 0;) {
    const uint64_t e = view.shape[i];
    const size_t axis = 4 - rank + i;
    // The last axis is left out of this test because value_at masks the keys a shorter one does
    // not cover.
    if (axis != 3 && e != 1 && e != target[axis])
      return onnx_fail(fmt::format("attn_mask shape {} does not broadcast to [{}, {}, {}, {}]", shape_text(view.shape),
                                   target[0], target[1], target[2], target[3]));
    // For a [4, 6] mask, rank 2, the axes are 2 and 3 with strides 6 and 1; batch and head keep
    // stride 0 and share the plane. For [2, 1, 4, 6] the strides are 24, 0, 6, 1.
    m.strides[axis] = e == 1 ? 0 : stride;
    stride *= e;
  }
  m.last = rank == 0 ? 1 : view.shape[rank - 1];
  // A scalar applies to every key: with last at the maximum, the short-axis test in value_at never
  // holds, and all strides are 0, so index 0 is read.
  if (rank == 0) m.last = std::numeric_limits<uint64_t>::max();
  switch (view.dtype) {
    case ir::DataType::Float32:
    case ir::DataType::Float16:
    case ir::DataType::Float64:
    case ir::DataType::BFloat16: {
      auto v = view.to_f32_values(kOnnxOp);
      if (!v) return tl::unexpected(v.error());
      // Float masks are added to the scores as given, so a 0 entry leaves a score alone, unlike a
      // false entry of a boolean mask.
      m.kind = AttnMask::Kind::Float;
      m.values.assign(v->span().begin(), v->span().end());
      break;
    }
    case ir::DataType::Bool: {
      auto v = view.values_u8(ir::DataType::Bool);
      if (!v) return tl::unexpected(v.error());
      m.kind = AttnMask::Kind::Bool;
      m.flags.reserve(v->size());
      for (uint8_t x : *v) m.flags.push_back(x != 0 ? 1 : 0);
      break;
    }
    default:
      return onnx_fail(fmt::format("attn_mask dtype {} not supported (expected bool or floating-point)", view.dtype));
  }
  return m;
}

class OnnxAttentionKernel final : public FrontEndKernel<OnnxAttentionKernel> {
 public:
  explicit OnnxAttentionKernel(const OnnxAttentionKernelSettings& s) : s_(s) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

  const OnnxAttentionKernelSettings& settings() const { return s_; }

 private:
  OnnxAttentionKernelSettings s_;
};

EpResult<void> OnnxAttentionKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kOnnxOp, Arity{3, 7, 1}, inputs.size(), outputs.size()); !ok) return ok;
  auto q = onnx_heads(inputs[0], "Q", s_.has_q_num_heads, s_.q_num_heads);
  if (!q) return tl::unexpected(q.error());
  // Without a KV cache to append to, K and V are read where they lie too.
  const bool has_past = optional_input(inputs, 4) != nullptr && optional_input(inputs, 5) != nullptr;
  std::optional<Heads> k_in, v_in;
  // Used only with a past, where concat_past takes them over; otherwise K and V travel in k_in and
  // v_in.
  EpResult<HeadLayout> k = HeadLayout{}, v = HeadLayout{};
  if (has_past) {
    k = onnx_head_layout(inputs[1], "K", s_.has_kv_num_heads, s_.kv_num_heads);
    if (!k) return tl::unexpected(k.error());
    v = onnx_head_layout(inputs[2], "V", s_.has_kv_num_heads, s_.kv_num_heads);
    if (!v) return tl::unexpected(v.error());
  } else {
    auto kh = onnx_heads(inputs[1], "K", s_.has_kv_num_heads, s_.kv_num_heads);
    if (!kh) return tl::unexpected(kh.error());
    auto vh = onnx_heads(inputs[2], "V", s_.has_kv_num_heads, s_.kv_num_heads);
    if (!vh) return tl::unexpected(vh.error());
    k_in = std::move(*kh);
    v_in = std::move(*vh);
  }
  std::optional<HeadLayout> past_k, past_v;
  {
    const TensorView* pk = optional_input(inputs, 4);
    const TensorView* pv = optional_input(inputs, 5);
    // With just one of the two caches, has_past above was false and K and V were read as if there
    // were none, so the mismatch has to be rejected here.
    if ((pk == nullptr) != (pv == nullptr)) return onnx_fail("past_key and past_value must be provided together");
    if (pk) {
      auto a = onnx_head_layout(*pk, "past_key", s_.has_kv_num_heads, s_.kv_num_heads);
      if (!a) return tl::unexpected(a.error());
      auto b = onnx_head_layout(*pv, "past_value", s_.has_kv_num_heads, s_.kv_num_heads);
      if (!b) return tl::unexpected(b.error());
      past_k = std::move(*a);
      past_v = std::move(*b);
    }
  }
  const uint64_t B = q->batch, S = q->length;
  std::optional<std::vector<int64_t>> nonpad;
  if (const TensorView* nv = optional_input(inputs, 6)) {
    if (s_.opset < 24)
      return onnx_fail("the optional `nonpad_kv_seqlen` input was added in opset 24 and is not valid for opset 23");
    if (past_k)
      return onnx_fail(
          "`nonpad_kv_seqlen` must not be used together with past_key/past_value (external vs. in-op KV cache)");
    auto read = ep::index_tensor_to_i64(*nv);
    if (!read) return tl::unexpected(read.error());
    if (read->size() != B)
      return onnx_fail(fmt::format("nonpad_kv_seqlen length {} must equal batch_size {}", read->size(), B));
    nonpad = std::move(*read);
  }
  const uint64_t P = past_k ? past_k->length : 0;
  // Without a past these are K and V themselves, which then also go to the present outputs; with
  // one, both are empty until the joined caches replace them below.
  std::optional<Heads> present_k = std::move(k_in), present_v = std::move(v_in);
  if (has_past) {
    auto pk = attn::concat_past(kOnnxOp, past_k, std::move(*k), "key");
    if (!pk) return tl::unexpected(pk.error());
    auto pv = attn::concat_past(kOnnxOp, past_v, std::move(*v), "value");
    if (!pv) return tl::unexpected(pv.error());
    present_k = heads_of(std::move(*pk));
    present_v = heads_of(std::move(*pv));
  }
  if (q->head != present_k->head)
    return onnx_fail(fmt::format("Q head_size {} != K head_size {}", q->head, present_k->head));
  if (present_k->length != present_v->length)
    return onnx_fail(fmt::format("present_key seq {} != present_value seq {}", present_k->length, present_v->length));
  if (present_k->batch != B || present_v->batch != B) return onnx_fail("Q, K, V must share the batch dimension");
  const uint64_t Nq = q->heads, Nkv = present_k->heads;
  // Testing Nkv for 0 first keeps the remainder from dividing by zero. With Nq = 8, Nkv = 2 lets 4
  // query heads share each key/value head; 8 is plain multi-head and 1 multi-query.
  if (Nkv == 0 || Nq == 0 || Nq % Nkv != 0)
    return onnx_fail(
        fmt::format("q_num_heads {} must be a positive multiple of kv_num_heads {} (MHA/GQA/MQA)", Nq, Nkv));
  if (present_v->heads != Nkv) return onnx_fail(fmt::format("V num_heads {} != K num_heads {}", present_v->heads, Nkv));
  const uint64_t H = q->head, Hv = present_v->head, T = present_k->length;
  const float scale = s_.has_scale ? s_.scale : 1.0f / std::sqrt(static_cast<float>(H));
  AttnMask mask;
  if (const TensorView* mv = optional_input(inputs, 3)) {
    const uint64_t target[4] = {B, Nq, S, T};
    auto read = read_mask(*mv, target);
    if (!read) return tl::unexpected(read.error());
    mask = std::move(*read);
  }
  // Every batch starts with offset P: with P = 3, query 0 sees keys 0 to 3 and query 1 one more.
  ScoreMask score{&mask, std::vector<int64_t>(B, static_cast<int64_t>(P)), std::vector<std::optional<int64_t>>(B), T,
                  s_.is_causal};
  if (nonpad)
    for (uint64_t b = 0; b < B; ++b) {
      // The S queries take the last S valid positions of the external cache. Length 7 and S = 2
      // give offset 5, so query 0 sees keys 0 to 5 and query 1 keys 0 to 6; the length itself
      // masks keys from 7 on.
      score.causal_offsets[b] = (*nonpad)[b] - static_cast<int64_t>(S);
      score.kv_lengths[b] = (*nonpad)[b];
    }
  // A 4D Float32 output apart from the operands takes the result directly.
  const std::pair<uintptr_t, uintptr_t> operands[3] = {ep::f32_byte_range(q->data), ep::f32_byte_range(present_k->data),
                                                       ep::f32_byte_range(present_v->data)};
  const uint64_t result_count = B * Nq * S * Hv;
  // A 3D result still needs its heads merged, so only rank 4 can go straight out. Overlap with an
  // operand is excluded because the core could overwrite values it has yet to read.
  const bool direct = inputs[0].shape.size() == 4 &&
                      ep::output_view_disjoint_from_inputs(outputs[0], result_count, operands) &&
                      outputs[0].validate().has_value();
  std::vector<float> result_scratch(direct ? 0 : result_count, 0.0f);
  const std::span<float> result =
      direct ? std::span<float>(outputs[0].base_as<float>(), result_count) : std::span<float>(result_scratch);
  std::vector<float> scores;
  std::optional<attn::ScoreCapture> capture;
  if (outputs.size() >= 4) {
    // Filled by the core through capture and written out at the end; the buffer is sized only when
    // a fourth output exists.
    scores.assign(B * Nq * S * T, 0.0f);
    capture = attn::ScoreCapture{scores, static_cast<attn::ScoreCaptureStage>(s_.qk_matmul_output_mode)};
  }
  attn::SdpaOptions o;
  o.split_scale = 1;
  o.scale = scale;
  o.softcap_enabled = s_.softcap != 0.0f;
  o.softcap = s_.softcap;
  o.causal_offset = 0;
  o.masked_value = attn::kNegInf;
  // The core's own causal rule stays off, as ScoreMask already applies it with an offset per
  // batch, which a single causal_offset cannot express.
  o.causal = 0;
  // With none of the three sources ScoreMask would return 0 everywhere, so the core gets an empty
  // function instead.
  const bool any_bias = s_.is_causal || nonpad || mask.kind != AttnMask::Kind::None;
  attn::SdpaParams p{q->data, present_k->data, present_v->data, B, Nq, Nkv, S, T, H, Hv};
  attn::scaled_dot_product_attention(p, o, any_bias ? attn::AttentionBiasFn::of(score) : attn::AttentionBiasFn{}, {},
                                     result, capture);
  // Heads go back to the [B, S, Nq * Hv] layout that matches a rank 3 Q; a direct rank 4 result is
  // already in place.
  if (inputs[0].shape.size() == 3) {
    if (auto ok = outputs[0].write_from_f32(kOnnxOp, attn::merge_heads(result, B, Nq, S, Hv)); !ok) return ok;
  } else if (!direct) {
    if (auto ok = outputs[0].write_from_f32(kOnnxOp, result); !ok) return ok;
  }
  if (outputs.size() >= 2)
    if (auto ok = outputs[1].write_from_f32(kOnnxOp, present_k->data); !ok) return ok;
  if (outputs.size() >= 3)
    if (auto ok = outputs[2].write_from_f32(kOnnxOp, present_v->data); !ok) return ok;
  if (outputs.size() >= 4)
    if (auto ok = outputs[3].write_from_f32(kOnnxOp, scores); !ok) return ok;
  return {};
}

}  // namespace

// Null unless the kernel is an OnnxAttentionKernel; the pointer leads into it and must not outlive
// it.
const OnnxAttentionKernelSettings* onnx_attention_settings_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<OnnxAttentionKernel>();
  return k ? &k->settings() : nullptr;
}

std::unique_ptr<ep::Kernel> make_onnx_attention_kernel(const OnnxAttentionKernelSettings& settings) {
  return std::make_unique<OnnxAttentionKernel>(settings);
}

}  // namespace ostrel::cpu
