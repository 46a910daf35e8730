// Attention over packed sequences of different lengths: VarlenAttention,
// PackedVarlenAttention and PackedMultiHeadAttention share one run that cuts
// the packed tokens into sequences by cumulative lengths, hands each to the
// attention core, and writes the results back in token order.
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ep_cpu/kernels/attention/sdpa.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// The shared helpers read_cu_seqlens and run_varlen_attention also report through this function,
// so their messages carry the VarlenAttention prefix whichever of the three kernels called them.
tl::unexpected<ep::EpError> varlen_error(std::string message) {
  return ep::kernel_failed(fmt::format("{}: {}", "VarlenAttention", message));
}
tl::unexpected<ep::EpError> packed_varlen_error(std::string message) {
  return ep::kernel_failed(fmt::format("{}::{}: {}", "pkg.velk", "PackedVarlenAttention", message));
}
tl::unexpected<ep::EpError> packed_mha_error(std::string message) {
  return ep::kernel_failed(fmt::format("{}::{}: {}", "com.microsoft", "PackedMultiHeadAttention", message));
}

// Cumulative lengths: [0, ..., total], never decreasing.
EpResult<std::vector<int64_t>> read_cu_seqlens(const TensorView& view, std::string_view name, uint64_t total) {
  if (view.shape.size() != 1) return varlen_error(fmt::format("{} must be rank 1, got {}", name, shape_text(view.shape)));
  auto values = ep::index_tensor_to_i64(view);
  if (!values) return tl::unexpected(values.error());
  const auto& v = *values;
  // Two entries are the least that bound one sequence, so a caller's size() - 1 is a batch of at
  // least 1.
  if (v.size() < 2) return varlen_error(fmt::format("{} must contain at least [0, total]", name));
  if (v[0] < 0) return varlen_error(fmt::format("{}[{}] must be non-negative", name, 0));
  if (v[0] != 0) return varlen_error(fmt::format("{}[0] must be 0, got {}", name, v[0]));
  // Equal neighbours are allowed and mean an empty sequence: [0, 3, 3, 7] with 7 tokens gives
  // lengths 3, 0 and 4. A falling pair must fail here, because run_varlen_attention subtracts
  // neighbours as unsigned numbers and the length would wrap around.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] < 0) return varlen_error(fmt::format("{}[{}] must be non-negative", name, i));
    if (v[i] < v[i - 1]) return varlen_error(fmt::format("{} must be non-decreasing", name));
  }
  // Together with the leading 0 and the order check, this puts each packed token in exactly one
  // sequence, so every output row gets written. The cast is lossless because negative entries have
  // already failed.
  if (static_cast<uint64_t>(v.back()) != total)
    return varlen_error(fmt::format("{} last offset must equal packed token count {}, got {}", name, total, v.back()));
  return std::move(*values);
}

// What one run needs, whichever kernel fills it in. The spans own nothing: the converted tensors
// and boundary vectors are locals of the calling execute and must outlive the run. cu_q and cu_kv
// have the same number of entries, one more than there are sequences.
struct VarlenJob {
  bool split_scale = true;
  float scale = 1.0f;
  bool softcap_enabled = false;
  float softcap = 0.0f;
  std::span<const float> query, key, value;
  std::span<const int64_t> cu_q, cu_kv;
  // One key/value count per sequence. Without it, each sequence uses its whole key/value span.
  std::optional<std::span<const int64_t>> nonpad;
  uint64_t num_heads = 0, kv_num_heads = 0, head_dim = 0, v_head_dim = 0;
  bool is_causal = false;
  // Picks the entry point of the core: scaled_dot_product_attention when true, the serial
  // sdpa_with_score_capture when false.
  bool full_dispatch = false;
};

// Tokens first .. first + count - 1 of a [tokens, heads, dim] buffer as
// [heads, count, dim].
std::vector<float> gather_head_major(std::span<const float> src, uint64_t first, uint64_t count, uint64_t heads,
                                     uint64_t dim) {
  std::vector<float> out(count * heads * dim);
  support::check_invariant(heads == 0 || dim == 0 || (first + count) * heads * dim <= src.size(),
                           "packed attention tokens outside their tensor");
  // Token order becomes head order, one row of dim floats at a time. With 2 heads, first = 5 and
  // count = 3, token i = 1 of head 1 is read from row (5 + 1) * 2 + 1 = 13 and lands in row 1 * 3
  // + 1 = 4. The factor 4 is the byte size of a float.
  for (uint64_t i = 0; i < count; ++i)
    for (uint64_t h = 0; h < heads; ++h)
      std::memcpy(out.data() + (h * count + i) * dim, src.data() + ((first + i) * heads + h) * dim, dim * 4);
  return out;
}

// Runs the sequences one after another, each as its own call with batch 1, so no query can reach
// the keys of another sequence. Each turn gathers the sequence's tokens head by head, calls the
// core, and scatters the result back to the token positions it came from. A bad nonpad length ends
// the run with an error and no output.
EpResult<std::vector<float>> run_varlen_attention(const VarlenJob& job) {
  // The lists are walked with one index, and an empty one would make size() - 1 below wrap around.
  support::check_invariant(job.cu_q.size() == job.cu_kv.size() && !job.cu_q.empty(),
                           "packed attention boundary lists disagree");
  const uint64_t batch = job.cu_q.size() - 1;
  support::check_invariant(!job.nonpad || job.nonpad->size() == batch, "nonpad lengths of the wrong count");
  const uint64_t Hq = job.num_heads, Dv = job.v_head_dim;
  // The last query boundary is the packed query token count, so this holds [tokens, heads, value
  // dim] for the whole batch.
  std::vector<float> out(static_cast<uint64_t>(job.cu_q.back()) * Hq * Dv);
  for (uint64_t b = 0; b < batch; ++b) {
    const uint64_t qs = static_cast<uint64_t>(job.cu_q[b]), q_len = static_cast<uint64_t>(job.cu_q[b + 1]) - qs;
    const uint64_t ks = static_cast<uint64_t>(job.cu_kv[b]), span = static_cast<uint64_t>(job.cu_kv[b + 1]) - ks;
    uint64_t kv_len = span;
    // Only the first n key/value tokens of the span take part; the rest of the span is skipped.
    // The next sequence still starts at its own boundary, so with boundaries [0, 5, 9] and lengths
    // [3, 4] the tokens used are 0 to 2 and 5 to 8.
    if (job.nonpad) {
      const int64_t n = (*job.nonpad)[b];
      if (n < 0) return varlen_error(fmt::format("nonpad_kv_seqlen[{}] must be non-negative, got {}", b, n));
      // A larger count would reach into the next sequence's tokens, or past the tensor for the
      // last one.
      if (static_cast<uint64_t>(n) > span)
        return varlen_error(fmt::format("nonpad_kv_seqlen[{}]={} exceeds packed KV span {}", b, n, span));
      kv_len = static_cast<uint64_t>(n);
    }
    const auto q = gather_head_major(job.query, qs, q_len, Hq, job.head_dim);
    const auto k = gather_head_major(job.key, ks, kv_len, job.kv_num_heads, job.head_dim);
    const auto v = gather_head_major(job.value, ks, kv_len, job.kv_num_heads, Dv);
    // The fields are filled by position, so this order must follow the declaration of SdpaParams.
    // It keeps spans into q, k and v, which live until the end of this turn of the loop.
    attn::SdpaParams p{q, k, v, 1, Hq, job.kv_num_heads, q_len, kv_len, job.head_dim, Dv};
    attn::SdpaOptions o;
    o.split_scale = job.split_scale;
    o.scale = job.scale;
    o.softcap_enabled = job.softcap_enabled;
    o.softcap = job.softcap;
    o.causal_offset = 0;
    o.masked_value = -std::numeric_limits<float>::infinity();
    // The core's own causal fill stays off; the causal rule goes in as the bias below, shifted for
    // each sequence.
    o.causal = 0;
    // Lines up the last query with the last key in use. With 2 queries and 5 keys the shift is 3:
    // query 0 sees keys 0 to 3 and query 1 sees all five. With 3 queries and 1 key it is -2, so
    // only query 2 sees the key and the earlier rows are masked everywhere. This is why the
    // arithmetic is signed, and why kv_len is the count after the nonpad cut.
    const int64_t shift = static_cast<int64_t>(kv_len) - static_cast<int64_t>(q_len);
    auto causal = [shift](uint64_t, uint64_t, uint64_t s, uint64_t key) {
      return static_cast<int64_t>(key) > static_cast<int64_t>(s) + shift ? -std::numeric_limits<float>::infinity()
                                                                         : 0.0f;
    };
    // The bias keeps the address of the lambda, so the lambda must stay alive until the core
    // returns. The core adds the bias after the softcap, so the cap cannot turn -inf back into a
    // finite score.
    const attn::AttentionBiasFn bias = job.is_causal ? attn::AttentionBiasFn::of(causal) : attn::AttentionBiasFn{};
    std::vector<float> result(Hq * q_len * Dv);
    if (job.full_dispatch) {
      attn::scaled_dot_product_attention(p, o, bias, {}, result);
    } else {
      attn::sdpa_with_score_capture(p, o, bias, {}, result, std::nullopt);
    }
    // The reverse of gather_head_major: the core's [heads, q_len, dim] rows go back to [tokens,
    // heads, dim], starting at token qs. With 2 heads, q_len = 3 and qs = 5, row 4 (head 1, token
    // 1) goes to row 13.
    for (uint64_t t = 0; t < q_len; ++t)
      for (uint64_t h = 0; h < Hq; ++h)
        std::memcpy(out.data() + ((qs + t) * Hq + h) * Dv, result.data() + (h * q_len + t) * Dv, Dv * 4);
  }
  return out;
}

// Takes rank-3 Q, K and V with the head counts read from their shapes, two boundary lists, and
// optionally the number of key/value tokens in use per sequence.
class VarlenAttentionKernel final : public FrontEndKernel<VarlenAttentionKernel> {
 public:
  explicit VarlenAttentionKernel(const VarlenKernelSettings& s) : s_(s) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

  const VarlenKernelSettings& settings() const { return s_; }

 private:
  VarlenKernelSettings s_;
};

// All shape checks come before the tensors are converted to f32, so a bad call fails before that
// work. The values of the nonpad list are checked later, in run_varlen_attention, where the span
// of each sequence is known.
EpResult<void> VarlenAttentionKernel::execute(std::span<const TensorView> inputs,
                                              std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity("VarlenAttention", Arity{5, 6, 1}, inputs.size(), outputs.size()); !ok) return ok;
  for (size_t i = 0; i < 3; ++i) {
    const TensorView& v = inputs[i];
    if (!is_float32_or_half(v.dtype))
      return varlen_error(fmt::format("input {} must be Float32, Float16, or BFloat16, got {}", i, v.dtype));
    if (i > 0 && v.dtype != inputs[0].dtype) return varlen_error("Q, K, and V must use the same floating dtype");
    if (v.shape.size() != 3)
      return varlen_error(fmt::format("input {} must be rank 3 [tokens,heads,dim], got {}", i, shape_text(v.shape)));
  }
  const auto &qs = inputs[0].shape, &ks = inputs[1].shape, &vs = inputs[2].shape;
  if (ks[0] != vs[0] || ks[1] != vs[1])
    return varlen_error(fmt::format("key/value token and head dimensions must match, got K {}, V {}", shape_text(ks),
                                    shape_text(vs)));
  if (qs[2] != ks[2]) return varlen_error(fmt::format("query/key head dimensions must match, got {} and {}", qs[2], ks[2]));
  // The zero tests must come first, since the remainder by zero is undefined. With 8 query heads
  // and 2 key/value heads, each key/value head serves a group of 4 query heads.
  if (qs[1] == 0 || ks[1] == 0 || qs[1] % ks[1] != 0)
    return varlen_error(fmt::format("query heads {} must be a positive multiple of KV heads {}", qs[1], ks[1]));
  const std::vector<uint64_t> expected{qs[0], qs[1], vs[2]};
  if (outputs[0].shape != expected)
    return varlen_error(fmt::format("output shape {} must be {}", shape_text(outputs[0].shape), shape_text(expected)));
  auto cu_q = read_cu_seqlens(inputs[3], "cu_seqlens_q", qs[0]);
  if (!cu_q) return tl::unexpected(cu_q.error());
  auto cu_kv = read_cu_seqlens(inputs[4], "cu_seqlens_kv", ks[0]);
  if (!cu_kv) return tl::unexpected(cu_kv.error());
  if (cu_q->size() != cu_kv->size())
    return varlen_error(fmt::format("cu_seqlens_q and cu_seqlens_kv lengths differ: {} vs {}", cu_q->size(),
                                    cu_kv->size()));
  const uint64_t batch = cu_q->size() - 1;
  // Declared out here because job.nonpad only points into it during the run.
  std::optional<std::vector<int64_t>> nonpad;
  if (const TensorView* nv = optional_input(inputs, 5)) {
    auto read = ep::index_tensor_to_i64(*nv);
    if (!read) return tl::unexpected(read.error());
    if (read->size() != batch)
      return varlen_error(fmt::format("nonpad_kv_seqlen length {} must equal batch {}", read->size(), batch));
    nonpad = std::move(*read);
  }
  auto q = inputs[0].to_f32_values("VarlenAttention");
  if (!q) return tl::unexpected(q.error());
  auto k = inputs[1].to_f32_values("VarlenAttention");
  if (!k) return tl::unexpected(k.error());
  auto v = inputs[2].to_f32_values("VarlenAttention");
  if (!v) return tl::unexpected(v.error());
  VarlenJob job;
  job.split_scale = true;
  // Without a set scale, the usual 1 / sqrt(head size): a head size of 64 gives 0.125. As
  // split_scale is on, query and key are each multiplied by the root of that, about 0.354, before
  // the product.
  job.scale = s_.has_scale ? s_.scale : 1.0f / std::sqrt(static_cast<float>(qs[2]));
  job.softcap_enabled = s_.has_softcap;
  job.softcap = s_.softcap;
  // q, k and v own or hold the f32 values and stay in scope until the output is written.
  job.query = q->span(), job.key = k->span(), job.value = v->span();
  job.cu_q = *cu_q, job.cu_kv = *cu_kv;
  if (nonpad) job.nonpad = std::span<const int64_t>(*nonpad);
  job.num_heads = qs[1], job.kv_num_heads = ks[1], job.head_dim = qs[2], job.v_head_dim = vs[2];
  job.is_causal = s_.is_causal;
  job.full_dispatch = false;
  auto out = run_varlen_attention(job);
  if (!out) return tl::unexpected(out.error());
  return outputs[0].write_from_f32("VarlenAttention", *out);
}

// One form for both accepted layouts. `head` is the width of a single head, and `rank` is kept so
// that the output can take the layout of the query.
struct RankInfo {
  uint64_t tokens, head, rank;
};

// Accepts [tokens, heads * width] or [tokens, heads, width]. Both lay the values out in the same
// order, so nothing needs to be moved afterwards. A rank-2 hidden size of 128 with 8 heads gives a
// width of 16.
EpResult<RankInfo> check_rank_2_or_3(const TensorView& view, std::string_view name, uint64_t heads) {
  const auto& s = view.shape;
  if (s.size() == 2) {
    // The zero test guards the remainder and the division below.
    if (heads == 0 || s[1] % heads != 0)
      return packed_varlen_error(
          fmt::format("{} rank-2 hidden size {} is not divisible by head count {}", name, s[1], heads));
    return RankInfo{s[0], s[1] / heads, 2};
  }
  if (s.size() == 3) {
    if (s[1] != heads)
      return packed_varlen_error(fmt::format("{} rank-3 head dimension {} must equal head count {}", name, s[1], heads));
    return RankInfo{s[0], s[2], 3};
  }
  return packed_varlen_error(fmt::format("{} must be rank 2 or 3, got shape {}", name, shape_text(s)));
}

// Differs from VarlenAttention in that the head counts come from the settings, Q, K and V may each
// be rank 2 or 3, the boundary lists must be int32, and there is no nonpad list.
class PackedVarlenAttentionKernel final
    : public FrontEndKernel<PackedVarlenAttentionKernel, StridedInputs::none()> {
 public:
  explicit PackedVarlenAttentionKernel(const PackedVarlenKernelSettings& s) : s_(s) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  PackedVarlenKernelSettings s_;
};

EpResult<void> PackedVarlenAttentionKernel::execute(std::span<const TensorView> inputs,
                                                    std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity("PackedVarlenAttention", Arity{5, 5, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const ir::DataType dt = inputs[0].dtype;
  if (!is_float32_or_half(dt))
    return packed_varlen_error(fmt::format("Q/K/V dtype {} not supported (expected f32, f16, or bf16)", dt));
  if (inputs[1].dtype != dt || inputs[2].dtype != dt)
    return packed_varlen_error("Q, K, and V must use the same floating dtype");
  if (inputs[3].dtype != ir::DataType::Int32 || inputs[4].dtype != ir::DataType::Int32)
    return packed_varlen_error("cu_seqlens_q and cu_seqlens_kv must be int32");
  const uint64_t N = static_cast<uint64_t>(s_.num_heads);
  // Without a separate count, every query head has its own key/value head.
  const uint64_t Nk = s_.has_kv_num_heads ? static_cast<uint64_t>(s_.kv_num_heads) : N;
  if (Nk == 0 || N % Nk != 0)
    return packed_varlen_error(fmt::format("num_heads {} must be a positive multiple of kv_num_heads {}", N, Nk));
  // Each of the three is resolved on its own, so a rank-2 query may go with a rank-3 key. Key and
  // value are measured against Nk heads, not N.
  auto q = check_rank_2_or_3(inputs[0], "query", N);
  if (!q) return tl::unexpected(q.error());
  auto k = check_rank_2_or_3(inputs[1], "key", Nk);
  if (!k) return tl::unexpected(k.error());
  auto v = check_rank_2_or_3(inputs[2], "value", Nk);
  if (!v) return tl::unexpected(v.error());
  // The score is a dot product of a query and a key row, so their widths must agree. The value
  // width is free and sets the width of the output.
  if (q->head != k->head) return packed_varlen_error(fmt::format("query head_size {} != key head_size {}", q->head, k->head));
  if (k->tokens != v->tokens)
    return packed_varlen_error(fmt::format("key token count {} != value token count {}", k->tokens, v->tokens));
  auto cu_q = read_cu_seqlens(inputs[3], "cu_seqlens_q", q->tokens);
  if (!cu_q) return tl::unexpected(cu_q.error());
  auto cu_kv = read_cu_seqlens(inputs[4], "cu_seqlens_kv", k->tokens);
  if (!cu_kv) return tl::unexpected(cu_kv.error());
  if (cu_q->size() != cu_kv->size())
    return packed_varlen_error(
        fmt::format("cu_seqlens_q length {} != cu_seqlens_kv length {}", cu_q->size(), cu_kv->size()));
  // For 10 query tokens, 8 heads and a value width of 16, a rank-3 query gives [10, 8, 16] and a
  // rank-2 query gives [10, 128].
  const std::vector<uint64_t> expected =
      q->rank == 3 ? std::vector<uint64_t>{q->tokens, N, v->head} : std::vector<uint64_t>{q->tokens, N * v->head};
  if (outputs[0].dtype != dt || outputs[0].shape != expected)
    return packed_varlen_error(fmt::format("output must use dtype {} and shape {}, got {} {}", dt, shape_text(expected),
                                           outputs[0].dtype, shape_text(outputs[0].shape)));
  auto qv = inputs[0].to_f32_values("PackedVarlenAttention");
  if (!qv) return tl::unexpected(qv.error());
  auto kv = inputs[1].to_f32_values("PackedVarlenAttention");
  if (!kv) return tl::unexpected(kv.error());
  auto vv = inputs[2].to_f32_values("PackedVarlenAttention");
  if (!vv) return tl::unexpected(vv.error());
  // nonpad stays unset, so each sequence uses its whole key/value span.
  VarlenJob job;
  job.split_scale = true;
  job.scale = s_.has_scale ? s_.scale : 1.0f / std::sqrt(static_cast<float>(q->head));
  job.softcap_enabled = s_.has_softcap;
  job.softcap = s_.softcap;
  job.query = qv->span(), job.key = kv->span(), job.value = vv->span();
  job.cu_q = *cu_q, job.cu_kv = *cu_kv;
  job.num_heads = N, job.kv_num_heads = Nk, job.head_dim = q->head, job.v_head_dim = v->head;
  job.is_causal = s_.is_causal;
  job.full_dispatch = false;
  auto out = run_varlen_attention(job);
  if (!out) return tl::unexpected(out.error());
  return outputs[0].write_from_f32("PackedVarlenAttention", *out);
}

// Self-attention style packing: Q, K and V have the same token count and share one boundary list,
// with one head count for all three. It has neither softcap nor a causal option.
class PackedMultiHeadAttentionKernel final : public FrontEndKernel<PackedMultiHeadAttentionKernel> {
 public:
  PackedMultiHeadAttentionKernel(bool has_scale, float scale, int64_t heads)
      : has_scale_(has_scale), scale_(scale), heads_(heads) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  bool has_scale_;
  float scale_;
  int64_t heads_;
};

EpResult<void> PackedMultiHeadAttentionKernel::execute(std::span<const TensorView> inputs,
                                                       std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity("PackedMultiHeadAttention", Arity{6, 7, 1}, inputs.size(), outputs.size()); !ok) return ok;
  // These optional inputs would change the scores, so a call that supplies one fails instead of
  // getting a result computed without it.
  if (optional_input(inputs, 3)) return packed_mha_error("input 3 Q/K/V bias is unsupported");
  if (inputs.size() == 7 && optional_input(inputs, 6)) return packed_mha_error("input 6 attention_bias is unsupported");
  const ir::DataType dt = inputs[0].dtype;
  if (!is_float32_or_half(dt))
    return packed_mha_error(fmt::format("Q/K/V dtype {} is unsupported (expected Float32, Float16, or BFloat16)", dt));
  if (inputs[1].dtype != dt || inputs[2].dtype != dt) return packed_mha_error("Q, K, and V must use the same floating dtype");
  for (auto [i, name] : {std::pair{0, "query"}, std::pair{1, "key"}, std::pair{2, "value"}})
    if (inputs[i].shape.size() != 2)
      return packed_mha_error(fmt::format("{} must be rank 2 [tokens,hidden], got {}", name, shape_text(inputs[i].shape)));
  const uint64_t T = inputs[0].shape[0];
  // One boundary list cuts all three tensors, so their token counts must be equal.
  if (inputs[1].shape[0] != T || inputs[2].shape[0] != T)
    return packed_mha_error(
        fmt::format("Q/K/V token counts must match, got {}, {}, and {}", T, inputs[1].shape[0], inputs[2].shape[0]));
  const uint64_t hidden = inputs[0].shape[1], v_hidden = inputs[2].shape[1];
  if (inputs[1].shape[1] != hidden)
    return packed_mha_error(
        fmt::format("query hidden size {} must equal key hidden size {}", hidden, inputs[1].shape[1]));
  const uint64_t N = static_cast<uint64_t>(heads_);
  if (hidden == 0 || v_hidden == 0 || hidden % N != 0 || v_hidden % N != 0)
    return packed_mha_error(fmt::format(
        "query/key hidden size {} and value hidden size {} must be positive and divisible by num_heads {}", hidden,
        v_hidden, N));
  // Only the type and shape of token_offset are used. The sequences themselves come from the
  // cumulative lengths, and the run works on the packed tokens directly.
  const TensorView& to = inputs[4];
  if (to.dtype != ir::DataType::Int32 || to.shape.size() != 2) return packed_mha_error("token_offset must be rank-2 Int32");
  const TensorView& cu = inputs[5];
  if (cu.dtype != ir::DataType::Int32 || cu.shape.size() != 1)
    return packed_mha_error("cumulative_sequence_length must be rank-1 Int32");
  // A batch of 3 sequences needs 4 boundaries.
  if (cu.shape[0] != to.shape[0] + 1)
    return packed_mha_error(fmt::format("cumulative_sequence_length length {} must equal token_offset batch {} + 1",
                                        cu.shape[0], to.shape[0]));
  uint64_t padded = 0;
  // A wrapped product could look smaller or larger than it is and make the comparison with T below
  // meaningless.
  if (__builtin_mul_overflow(to.shape[0], to.shape[1], &padded))
    return packed_mha_error("token_offset shape element count overflow");
  // The shape of token_offset is a padded grid of batch by length, which must have room for every
  // packed token: a 2 by 5 grid has 10 positions and can hold 8 tokens, but not 11.
  if (padded < T)
    return packed_mha_error(fmt::format("token_offset covers {} padded positions, fewer than {} packed tokens", padded, T));
  // The value width may differ from the query/key width D. N * Dv is v_hidden again, since the
  // division has no remainder.
  const uint64_t Dv = v_hidden / N;
  const std::vector<uint64_t> expected{T, N * Dv};
  if (outputs[0].dtype != dt || outputs[0].shape != expected)
    return packed_mha_error(fmt::format("output must use dtype {} and shape [{}, {}], got {} {}", dt, T, N * Dv,
                                        outputs[0].dtype, shape_text(outputs[0].shape)));
  auto cu_s = read_cu_seqlens(cu, "cumulative_sequence_length", T);
  if (!cu_s) return tl::unexpected(cu_s.error());
  auto qv = inputs[0].to_f32_values("PackedMultiHeadAttention");
  if (!qv) return tl::unexpected(qv.error());
  auto kv = inputs[1].to_f32_values("PackedMultiHeadAttention");
  if (!kv) return tl::unexpected(kv.error());
  auto vv = inputs[2].to_f32_values("PackedMultiHeadAttention");
  if (!vv) return tl::unexpected(vv.error());
  const uint64_t D = hidden / N;
  VarlenJob job;
  // The scale is applied once to the product here, not as a root on each side as in the two other
  // kernels.
  job.split_scale = false;
  job.scale = has_scale_ ? scale_ : 1.0f / std::sqrt(static_cast<float>(D));
  job.query = qv->span(), job.key = kv->span(), job.value = vv->span();
  // The same list on both sides makes the query and key counts equal in every sequence. The
  // softcap, causal and nonpad fields keep their defaults, which are off.
  job.cu_q = *cu_s, job.cu_kv = *cu_s;
  job.num_heads = N, job.kv_num_heads = N, job.head_dim = D, job.v_head_dim = Dv;
  job.full_dispatch = true;
  auto out = run_varlen_attention(job);
  if (!out) return tl::unexpected(out.error());
  return outputs[0].write_from_f32("PackedMultiHeadAttention", *out);
}

}  // namespace

// Gives null when the kernel is of another type. The pointer leads into the kernel itself and is
// valid only as long as the kernel is.
const VarlenKernelSettings* varlen_settings_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<VarlenAttentionKernel>();
  return k ? &k->settings() : nullptr;
}

// The kernel keeps its own copy of the settings, so the argument need not outlive this call.
std::unique_ptr<ep::Kernel> make_varlen_attention_kernel(const VarlenKernelSettings& settings) {
  return std::make_unique<VarlenAttentionKernel>(settings);
}
std::unique_ptr<ep::Kernel> make_packed_varlen_attention_kernel(const PackedVarlenKernelSettings& settings) {
  return std::make_unique<PackedVarlenAttentionKernel>(settings);
}
std::unique_ptr<ep::Kernel> make_packed_multi_head_attention_kernel(bool has_scale, float scale, int64_t num_heads) {
  return std::make_unique<PackedMultiHeadAttentionKernel>(has_scale, scale, num_heads);
}

}  // namespace ostrel::cpu
