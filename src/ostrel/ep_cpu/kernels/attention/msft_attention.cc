// Attention ("com.microsoft"): self-attention whose query, key and value are
// projected inside the operator by one packed weight and bias, with an
// optional mask index, additive attention bias and stacked past cache.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ep_cpu/kernels/attention/projection.h"
#include "ostrel/ep_cpu/kernels/attention/head_layout.h"
#include "ostrel/ep_cpu/kernels/attention/sdpa.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/half_staging.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using attn::HeadLayout;
using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// Runs one Attention node from raw tensors to written outputs: it checks shapes, projects the
// input, cuts the projected columns into query, key and value heads, puts any past in front of the
// new keys and values, and hands all of it to scaled_dot_product_attention. MaskIndex turns the
// accepted mask_index shapes into rows of additive values; its filter has to be set before
// keep_rows, and the rows filled before the attention reads them. Projection, heads and result sit
// in thread_local buffers, so their old contents remain until overwritten.
constexpr std::string_view kMsftOp = "Attention";

tl::unexpected<ep::EpError> msft_fail(std::string message) {
  return ep::kernel_failed(fmt::format("Attention: {}", message));
}

// The stored integers are read by kind: flags for the two KeyMask kinds, a count of leading open
// keys per batch for KeyLengths, ends followed by starts for KeyRange.
struct MaskIndex {
  enum class Kind : uint8_t { None, KeyMask2d, KeyMask3d, KeyLengths, KeyRange };
  Kind kind = Kind::None;
  std::vector<int64_t> values;
  uint64_t batch = 0, q_len = 0, total = 0;
  float filter = 0.0f;

  // operator()'s values, a row of `total` for each batch (each batch and
  // query position of a 3-D mask), made by keep_rows.
  std::vector<float> rows;

  // Lengths and range ends come straight from a tensor, so they are cut to 0..total: with total =
  // 6, a length of 9 masks nothing and -1 masks every key.
  int64_t clamp(int64_t v) const { return std::clamp<int64_t>(v, 0, static_cast<int64_t>(total)); }
  void keep_rows() {
    // Only a 3-D mask differs by query position; the other kinds store one row per batch that all
    // positions share. With batch = 2, q_len = 3 and total = 4 that is 24 floats for KeyMask3d and
    // 8 otherwise.
    const uint64_t per = kind == Kind::KeyMask3d ? q_len : 1;
    rows.resize(batch * per * total);
    for (uint64_t b = 0; b < batch; ++b)
      for (uint64_t s = 0; s < per; ++s)
        for (uint64_t t = 0; t < total; ++t) rows[(b * per + s) * total + t] = (*this)(b, s, t);
  }
  const float* row(uint64_t b, uint64_t s) const {
    return rows.data() + (kind == Kind::KeyMask3d ? b * q_len + s : b) * total;
  }
  float operator()(uint64_t b, uint64_t s, uint64_t t) const {
    bool masked = false;
    switch (kind) {
      case Kind::None: break;
      case Kind::KeyMask2d: masked = values[b * total + t] < 1; break;
      case Kind::KeyMask3d: masked = values[(b * q_len + s) * total + t] < 1; break;
      case Kind::KeyLengths: masked = static_cast<int64_t>(t) >= clamp(values[b]); break;
      case Kind::KeyRange: {
        // Ends come first, then starts: for batch = 2 the values {5, 4, 1, 0} keep keys 1 to 4 in
        // batch 0 and 0 to 3 in batch 1. A start at or past its end leaves no key open.
        const int64_t end = clamp(values[b]), start = clamp(values[batch + b]);
        masked = !(start <= static_cast<int64_t>(t) && static_cast<int64_t>(t) < end);
        break;
      }
    }
    return masked ? filter : 0.0f;
  }
};

// Picks the kind from the shape alone, so the order of the tests settles overlaps. The filter is
// left at its default for the caller to fill in.
EpResult<MaskIndex> read_mask_index(const TensorView& view, uint64_t B, uint64_t S, uint64_t T) {
  auto values = ep::index_tensor_to_i64(view);
  if (!values) return tl::unexpected(values.error());
  MaskIndex m;
  m.batch = B, m.q_len = S, m.total = T;
  const auto& sh = view.shape;
  if (sh.size() == 3 && sh[0] == B && sh[1] == S && sh[2] == T) {
    m.kind = MaskIndex::Kind::KeyMask3d;
  } else if (sh.size() == 2 && sh[0] == B && sh[1] == T) {
    // Tested before the (B, 1) case, so with T = 1 a (B, 1) tensor is applied as a mask and not
    // ignored.
    m.kind = MaskIndex::Kind::KeyMask2d;
  } else if (sh.size() == 2 && (sh[0] == B || sh[0] == 1) && sh[1] == 1) {
    // Accepted but masks nothing: execute makes no rows for kind None and passes an empty mask
    // function.
    m.kind = MaskIndex::Kind::None;
  } else if (sh.size() == 1 && sh[0] == B) {
    m.kind = MaskIndex::Kind::KeyLengths;
  } else if (sh.size() == 1 && sh[0] == 2 * B) {
    m.kind = MaskIndex::Kind::KeyRange;
  } else if (sh.size() == 1 && sh[0] == 3 * B + 2) {
    m.kind = MaskIndex::Kind::KeyLengths;
    // Only the first B entries are used, as lengths: for B = 2, 8 entries shrink to 2.
    values->resize(B);
  } else {
    return msft_fail(
        fmt::format("unsupported mask_index shape {} for batch={}, q_seq={}, total_seq={} (expected (B,), (2B), "
                    "(3B+2), (B, T) or (B, S, T); 4D Megatron masks are not supported on CPU)",
                    shape_text(sh), B, S, T));
  }
  m.values = std::move(*values);
  return m;
}

class MsftAttentionKernel final : public FrontEndKernel<MsftAttentionKernel> {
 public:
  explicit MsftAttentionKernel(const MsftAttentionKernelSettings& s) : s_(s) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

  const MsftAttentionKernelSettings& settings() const { return s_; }

 private:
  MsftAttentionKernelSettings s_;
};

EpResult<void> MsftAttentionKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kMsftOp, Arity{2, 7, 1}, inputs.size(), outputs.size()); !ok) return ok;
  if (inputs.size() == 7 && optional_input(inputs, 6))
    return msft_fail("the `past_sequence_length` input (past_present_share_buffer) is not supported");
  const TensorView& in = inputs[0];
  if (in.shape.size() != 3)
    return msft_fail(fmt::format("input must be rank 3 (B, S, input_hidden), got rank {}", in.shape.size()));
  const TensorView* wv = optional_input(inputs, 1);
  if (!wv || wv->shape.size() != 2)
    return msft_fail("weights must be a present rank-2 tensor (input_hidden, q_hidden + k_hidden + v_hidden)");
  if (!is_float32_or_half(in.dtype))
    return msft_fail(fmt::format("{} dtype {} not supported (f32 kernel)", "input", in.dtype));
  if (!is_float32_or_half(wv->dtype))
    return msft_fail(fmt::format("{} dtype {} not supported (f32 kernel)", "weights", wv->dtype));
  const uint64_t B = in.shape[0], S = in.shape[1], D = in.shape[2];
  if (wv->shape[0] != D)
    return msft_fail(fmt::format("weights dim 0 ({}) must equal input hidden size {}", wv->shape[0], D));
  const uint64_t M = wv->shape[1];
  uint64_t qh = 0, vh = 0;
  if (s_.has_qkv_hidden_sizes) {
    const uint64_t sum = static_cast<uint64_t>(s_.q_hidden + s_.k_hidden + s_.v_hidden);
    if (sum != M) return msft_fail(fmt::format("qkv_hidden_sizes sum ({}) must equal weights dim 1 ({})", sum, M));
    qh = static_cast<uint64_t>(s_.q_hidden);
    vh = static_cast<uint64_t>(s_.v_hidden);
  } else {
    if (M % 3 != 0)
      return msft_fail(
          fmt::format("weights dim 1 ({}) is not divisible by 3; supply qkv_hidden_sizes for asymmetric Q/K/V", M));
    // Without explicit sizes the columns are three equal parts: M = 2304 gives 768 each, and 12
    // heads make H = Hv = 64.
    qh = vh = M / 3;
  }
  const uint64_t N = static_cast<uint64_t>(s_.num_heads);
  if (qh % N != 0 || vh % N != 0)
    return msft_fail(fmt::format("q_hidden {} and v_hidden {} must both be divisible by num_heads {}", qh, vh, N));
  const uint64_t H = qh / N, Hv = vh / N;
  const TensorView* bv = optional_input(inputs, 2);
  if (!bv) return msft_fail("the projection `bias` input is required");
  auto bias = bv->to_f32_values(kMsftOp);
  if (!bias) return tl::unexpected(bias.error());
  if (bias->size() != M) return msft_fail(fmt::format("bias length {} must equal weights dim 1 ({})", bias->size(), M));
  auto x = in.to_f32_values(kMsftOp);
  if (!x) return tl::unexpected(x.error());
  auto w = wv->to_f32_values(kMsftOp);
  if (!w) return tl::unexpected(w.error());

  // Projection: each accumulator starts at its bias and adds the products in
  // input order (project_rows keeps that order), then the packed columns go
  // to their heads.
  // The projection, the heads and the attended rows live in buffers this
  // thread keeps from run to run: fresh ones faulted their pages in at
  // every run (and were zeroed first), a few MB a layer for a sequence of
  // a few hundred tokens, on one thread while the pool waited. Buffers of
  // more than kKeptBytes in all go back when the node is done, as fresh
  // ones did, so that a large batch does not hold them for the thread's
  // life.
  thread_local AlignedFloats projected;
  // A thread_local name means the running thread's own copy, so pooled work has to get these
  // buffers by pointer or reference from here, as project_rows does; naming them inside a pooled
  // task would reach other buffers.
  thread_local HeadLayout q, k, v;
  thread_local std::vector<float> result;
  // Its destructor runs at every return below, error returns included, so no exit path has to
  // release the buffers itself.
  struct GiveBackLarge {
    ~GiveBackLarge() {
      constexpr uint64_t kKeptBytes = uint64_t{32} << 20;
      const uint64_t floats = projected.size() + q.data.capacity() + k.data.capacity() + v.data.capacity() +
                              result.capacity();
      if (floats * sizeof(float) <= kKeptBytes) return;
      projected = AlignedFloats();
      for (HeadLayout* h : {&q, &k, &v}) std::vector<float>().swap(h->data);
      std::vector<float>().swap(result);
    }
  } give_back_large;
  projected.reserve_discard(B * S * M);
  attn::project_rows(x->data(), w->data(), bias->data(), projected.data(), B * S, D, M);
  // M is the row stride and the pointer offset picks the first column of a part. For qh = vh = 4
  // and M = 12, Q starts at column 0, K at 4 and V at 8.
  attn::split_head_columns_into(q, projected.data(), M, B, S, N, H, {});
  attn::split_head_columns_into(k, projected.data() + qh, M, B, S, N, H, {});
  attn::split_head_columns_into(v, projected.data() + 2 * qh, M, B, S, N, Hv, {});

  const TensorView* past_in = optional_input(inputs, 4);
  const TensorView* ab_in = optional_input(inputs, 5);
  if (past_in && ab_in) return msft_fail("`past` and `attention_bias` cannot both be provided (matching ORT)");
  if (past_in && qh != vh) return msft_fail("`past` state requires q_hidden == v_hidden");
  std::optional<HeadLayout> past_k, past_v;
  if (past_in) {
    const auto& ps = past_in->shape;
    if (ps.size() != 5 || ps[0] != 2)
      return msft_fail(fmt::format("past must be rank 5 (2, B, N, P, H), got shape {}", shape_text(ps)));
    if (ps[1] != B || ps[2] != N || ps[4] != H)
      return msft_fail(fmt::format("past shape (2, {}, {}, {}, {}) incompatible with (2, B={}, N={}, P, H={})", ps[1],
                                   ps[2], ps[3], ps[4], B, N, H));
    auto pv = past_in->to_f32_values(kMsftOp);
    if (!pv) return tl::unexpected(pv.error());
    // Floats in each half of the stacked tensor, keys before values: B = 1, N = 2, P = 3, H = 4
    // puts keys at 0 to 23 and values at 24 to 47.
    const uint64_t count = B * N * ps[3] * H;
    past_k = HeadLayout{{pv->span().begin(), pv->span().begin() + static_cast<long>(count)}, B, N, ps[3], H};
    past_v = HeadLayout{{pv->span().begin() + static_cast<long>(count), pv->span().begin() + static_cast<long>(2 * count)},
                        B, N, ps[3], H};
  }
  const uint64_t P = past_k ? past_k->length : 0;
  std::optional<HeadLayout> joined_k, joined_v;
  if (past_k) joined_k = attn::concat_planes(*past_k, k);
  if (past_v) joined_v = attn::concat_planes(*past_v, v);
  // These refer to either the joined copy or the thread's own k and v, so a run without a past
  // copies no planes. T then covers cached and new keys.
  const HeadLayout& present_k = joined_k ? *joined_k : k;
  const HeadLayout& present_v = joined_v ? *joined_v : v;
  const uint64_t T = present_k.length;
  MaskIndex mask;
  if (const TensorView* mv = optional_input(inputs, 3)) {
    auto read = read_mask_index(*mv, B, S, T);
    if (!read) return tl::unexpected(read.error());
    mask = std::move(*read);
  }
  // Set after the move above, which would overwrite it, and before keep_rows, which bakes it into
  // the rows.
  mask.filter = s_.mask_filter_value;
  if (mask.kind != MaskIndex::Kind::None) mask.keep_rows();
  std::vector<float> ab;
  attn::BroadcastBias bias_fn;
  if (ab_in) {
    const auto& sh = ab_in->shape;
    if (sh.size() != 4)
      return msft_fail(fmt::format("attention_bias must be rank 4 (B|1, N|1, S, T), got rank {}", sh.size()));
    if (!((sh[0] == 1 || sh[0] == B) && (sh[1] == N || sh[1] == 1) && sh[2] == S && sh[3] == T))
      return msft_fail(fmt::format("attention_bias shape {} incompatible with (B|1={}, N|1={}, S={}, T={})",
                                   shape_text(sh), B, N, S, T));
    auto read = ab_in->to_f32_values(kMsftOp);
    if (!read) return tl::unexpected(read.error());
    ab.assign(read->span().begin(), read->span().end());
    bias_fn = {ab, sh[0], sh[1], sh[2], sh[3]};
  }
  // The stacked present cannot hold value heads of another size.
  if (outputs.size() >= 2 && Hv != H)
    return msft_fail(fmt::format("a `present` output needs equal query and value head sizes, got {} and {}", H, Hv));
  attn::SdpaOptions o;
  o.scale = s_.has_scale ? s_.scale : 1.0f / std::sqrt(static_cast<float>(H));
  // Query row s stands at key position P + s, so cached keys stay visible under the causal rule:
  // with P = 3, row 0 may see keys 0 to 3.
  o.causal_offset = static_cast<int64_t>(P);
  o.masked_value = -3.4028235e38f;
  // A single query row is the newest position and may see all P + 1 keys, so the causal rule would
  // mask nothing for S = 1.
  o.causal = s_.unidirectional && S >= 2;
  // (Every path of the attention writes each row of the result.)
  result.resize(B * N * S * Hv);
  attn::SdpaParams p{q.data, present_k.data, present_v.data, B, N, N, S, T, H, Hv};
  attn::scaled_dot_product_attention(p, o, ab_in ? attn::AttentionBiasFn::of(bias_fn) : attn::AttentionBiasFn{},
                                     mask.kind != MaskIndex::Kind::None ? attn::AttentionMaskFn::of_rows(mask)
                                                                        : attn::AttentionMaskFn{},
                                     result);
  TensorViewMut& y = outputs[0];
  // A plain f32 output of the exact size takes the merged heads with no temporary; any other goes
  // through a merged vector and write_f32_values.
  if (y.dtype == ir::DataType::Float32 && y.plainly_accessible() && y.numel() == result.size()) {
    attn::merge_heads_into(result, B, N, S, Hv, y.base_as<float>());
  } else if (auto ok = write_f32_values(y, attn::merge_heads(result, B, N, S, Hv), kMsftOp); !ok) {
    return ok;
  }
  if (outputs.size() >= 2) {
    // Keys then values in one vector, the same order the past input is split in, so the output can
    // return as the next run's past.
    std::vector<float> present(present_k.data);
    present.insert(present.end(), present_v.data.begin(), present_v.data.end());
    if (auto ok = outputs[1].write_from_f32(kMsftOp, present); !ok) return ok;
  }
  return {};
}

}  // namespace

// Null for any other kernel type. The pointer leads into the kernel itself and is valid only as
// long as that kernel lives.
const MsftAttentionKernelSettings* msft_attention_settings_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<MsftAttentionKernel>();
  return k ? &k->settings() : nullptr;
}

std::unique_ptr<ep::Kernel> make_msft_attention_kernel(const MsftAttentionKernelSettings& settings) {
  return std::make_unique<MsftAttentionKernel>(settings);
}

}  // namespace ostrel::cpu
