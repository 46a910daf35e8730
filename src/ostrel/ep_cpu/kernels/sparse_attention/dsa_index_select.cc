// DsaIndexSelect: scores every key against every query with ReLU-gated,
// weighted per-head dot products plus an additive (masking) bias and keeps
// the top_k keys of each query, listed by increasing position with -1
// padding at the end.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"
#include "support/float_order.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

constexpr std::string_view kDsaOp = "DsaIndexSelect";
constexpr const char* kDsaInputs[] = {"query", "key", "weights", "attention_bias"};

tl::unexpected<ep::EpError> dsa_fail(std::string_view message) {
  return ep::kernel_failed(fmt::format("{}: {}", kDsaOp, message));
}

// Success is an empty result, so callers can chain checks and return the first error. The name is
// placed in the message to say which pair of inputs disagreed.
EpResult<void> require_equal_dims(std::string_view name, uint64_t a, uint64_t b) {
  if (a == b) return {};
  return dsa_fail(fmt::format("{} dimensions differ: {} vs {}", name, a, b));
}

struct Dims {
  uint64_t B, S, H, D, T;
};

// Checks all ranks before it reads any extent, because the indexing below would run past a shorter
// shape. On success the extents agree across the four inputs, and execute relies on that for its
// unchecked pointer arithmetic. T is taken from the key and the other extents from the query.
EpResult<Dims> validate_dsa_shapes(std::span<const TensorView> in) {
  const auto &q = in[0].shape, &k = in[1].shape, &w = in[2].shape, &bias = in[3].shape;
  if (q.size() != 4)
    return dsa_fail(fmt::format("input 0 ('query') rank {} unsupported; expected 4 (B, S, H, D)", q.size()));
  if (k.size() != 3)
    return dsa_fail(fmt::format("input 1 ('key') rank {} unsupported; expected 3 (B, T, D)", k.size()));
  if (w.size() != 3)
    return dsa_fail(fmt::format("input 2 ('weights') rank {} unsupported; expected 3 (B, S, H)", w.size()));
  if (bias.size() != 4)
    return dsa_fail(
        fmt::format("input 3 ('attention_bias') rank {} unsupported; expected 4 (B, 1, S, T)", bias.size()));
  for (auto [name, a, b] : {std::tuple{"query/key batch", q[0], k[0]}, std::tuple{"query/weights batch", q[0], w[0]},
                            std::tuple{"query/bias batch", q[0], bias[0]}, std::tuple{"query/weights seq", q[1], w[1]},
                            std::tuple{"query/weights heads", q[2], w[2]}, std::tuple{"query/key head_dim", q[3], k[2]}})
    if (auto ok = require_equal_dims(name, a, b); !ok) return tl::unexpected(ok.error());
  // The bias has no head axis of its own, so execute can leave that axis out when it computes row
  // offsets.
  if (bias[1] != 1)
    return dsa_fail(fmt::format("input 3 ('attention_bias') dim 1 must be 1 (head-broadcast), got {}", bias[1]));
  if (auto ok = require_equal_dims("bias/query seq", q[1], bias[2]); !ok) return tl::unexpected(ok.error());
  if (auto ok = require_equal_dims("bias/key seq", k[1], bias[3]); !ok) return tl::unexpected(ok.error());
  return Dims{q[0], q[1], q[2], q[3], k[1]};
}

// A key that survived masking. The position travels with the score because selection reorders the
// candidates.
struct Candidate {
  float score;
  uint64_t position;
};

class DsaIndexSelectKernel final : public FrontEndKernel<DsaIndexSelectKernel> {
 public:
  explicit DsaIndexSelectKernel(const DsaIndexSelectSettings& s) : s_(s) {}
  const DsaIndexSelectSettings& settings() const { return s_; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  DsaIndexSelectSettings s_;
};

// Validates everything first, then scores each query row on its own: unmasked keys become
// candidates, the best top_k are selected, and their positions are sorted. Rows are collected in a
// local buffer and written once at the end, so a failed check leaves the output untouched.
EpResult<void> DsaIndexSelectKernel::execute(std::span<const TensorView> inputs,
                                             std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kDsaOp, Arity{4, 4, 1}, inputs.size(), outputs.size()); !ok) return ok;
  for (size_t i = 0; i < 4; ++i) {
    if (!optional_input(inputs, i))
      return dsa_fail(fmt::format("required input {} ('{}') is absent", i, kDsaInputs[i]));
    if (!is_float32_or_half(inputs[i].dtype))
      return dsa_fail(fmt::format("input {} ('{}') dtype {} unsupported; expected Float32, Float16, or BFloat16", i,
                                  kDsaInputs[i], inputs[i].dtype));
  }
  for (size_t i = 1; i < 3; ++i)
    if (inputs[i].dtype != inputs[0].dtype)
      return dsa_fail(fmt::format("input {} ('{}') dtype {} must match query dtype {}", i, kDsaInputs[i],
                                  inputs[i].dtype, inputs[0].dtype));
  // The loop above also lets half types through for the bias. This check narrows it to Float32,
  // whatever type the query has.
  if (inputs[3].dtype != DataType::Float32)
    return dsa_fail(fmt::format("input 3 ('attention_bias') dtype {} unsupported; expected Float32", inputs[3].dtype));
  if (outputs[0].dtype != DataType::Int64)
    return dsa_fail(
        fmt::format("output 0 ('selected_indices') dtype {} unsupported; expected Int64", outputs[0].dtype));
  auto dims = validate_dsa_shapes(inputs);
  if (!dims) return tl::unexpected(dims.error());
  const auto [B, S, H, D, T] = *dims;
  const uint64_t K = static_cast<uint64_t>(s_.top_k);
  const std::vector<uint64_t> want{B, 1, S, K};
  // Once this passes, K equals the last extent of the output, so the buffer built below has the
  // output's size.
  if (outputs[0].shape != want)
    return dsa_fail(fmt::format("output 0 ('selected_indices') shape {} unsupported; expected {} (B, 1, S, top_k)",
                                shape_text(outputs[0].shape), shape_text(want)));
  auto q = inputs[0].to_f32_values(kDsaOp);
  if (!q) return tl::unexpected(q.error());
  auto k = inputs[1].to_f32_values(kDsaOp);
  if (!k) return tl::unexpected(k.error());
  auto w = inputs[2].to_f32_values(kDsaOp);
  if (!w) return tl::unexpected(w.error());
  auto bias = inputs[3].to_f32_values(kDsaOp);
  if (!bias) return tl::unexpected(bias.error());

  // Prefilling with -1 provides the padding: a row with fewer than K candidates just leaves its
  // tail alone.
  std::vector<int64_t> result(B * S * K, -1);  // the output's own element count
  std::vector<Candidate> cand;
  cand.reserve(T);
  // Compares integer keys instead of floats, since a NaN would break the strict ordering that
  // nth_element needs. Equal keys go to the lower position, so no two candidates tie and the
  // selected set is fully determined.
  const auto better = [](const Candidate& a, const Candidate& b) {
    const int32_t ka = support::total_order_key(a.score), kb = support::total_order_key(b.score);
    return ka != kb ? ka > kb : a.position < b.position;
  };
  const float mask_limit = -1e30f;
  // With no keys the loop is skipped and every row stays all -1.
  for (uint64_t b = 0; b < B && T != 0; ++b)
    for (uint64_t s = 0; s < S; ++s) {
      cand.clear();
      const float* brow = bias->data() + (b * S + s) * T;
      const float* qs = q->data() + (b * S + s) * H * D;
      const float* ws = w->data() + (b * S + s) * H;
      for (uint64_t j = 0; j < T; ++j) {
        const float t = brow[j];
        // Written as a negated comparison so that a NaN bias is dropped along with values at or
        // below -1e30, including negative infinity.
        if (!(t > mask_limit)) continue;
        // The key offset has no head term: all heads of a query are compared with the same key
        // vector.
        const float* kr = k->data() + (b * T + j) * D;
        float sum = 0.0f;
        for (uint64_t h = 0; h < H; ++h) {
          const float* qr = qs + h * D;
          float dot = 0.0f;
          for (uint64_t d = 0; d < D; ++d) dot += qr[d] * kr[d];
          float gated = dot * s_.scale;
          // A NaN product also fails the comparison and becomes 0. Gating is done per head, so a
          // negative head cannot cancel a positive one: products 2 and -3 with both scales and
          // weights at 1 sum to 2, not -1.
          gated = gated > 0.0f ? gated : 0.0f;
          sum += gated * (ws[h] * s_.weights_scale);
        }
        float score = t + sum;
        // NaN can still arise here, for instance from a zero gate times an infinite weight.
        // Replacing it with one fixed bit pattern keeps its rank independent of the sign or
        // payload it was produced with.
        if (score != score) score = std::bit_cast<float>(0x7FC00000u);
        cand.push_back({score, j});
      }
      const uint64_t m = std::min<uint64_t>(K, cand.size());
      // Besides skipping empty rows, this keeps m - 1 below from wrapping when m is 0.
      if (m == 0) continue;
      // Moves the m best candidates to the front in no particular order, which is cheaper than a
      // full sort. It is not needed when all candidates are kept.
      if (m < cand.size())
        std::nth_element(cand.begin(), cand.begin() + static_cast<ptrdiff_t>(m - 1), cand.end(), better);
      // Score order is discarded here. With K = 2 and scores 0.9 at position 5, 0.1 at 0 and 0.7
      // at 2, the row becomes 2, 5.
      std::sort(cand.begin(), cand.begin() + static_cast<ptrdiff_t>(m),
                [](const Candidate& a, const Candidate& c) { return a.position < c.position; });
      int64_t* row = result.data() + (b * S + s) * K;
      for (uint64_t i = 0; i < m; ++i) row[i] = static_cast<int64_t>(cand[i].position);
    }
  return outputs[0].write_i64(result);
}

}  // namespace

std::unique_ptr<ep::Kernel> make_dsa_index_select_kernel(const DsaIndexSelectSettings& settings) {
  return std::make_unique<DsaIndexSelectKernel>(settings);
}

// Returns null for a kernel of another type. The pointer refers to settings held inside the
// kernel, so it must not outlive it.
const DsaIndexSelectSettings* dsa_index_select_settings_of(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<DsaIndexSelectKernel>();
  return k ? &k->settings() : nullptr;
}

}  // namespace ostrel::cpu
