// BlockQuantizedMoE: MoE whose expert banks are runs of GGML-style quantised
// blocks. Each routed expert's matrices are decoded to f32 once per call.
#include <fmt/format.h>

#include <array>
#include <cmath>

#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/moe/moe_kernels.h"
#include "ostrel/ep_cpu/kernels/quant/block_formats.h"
#include "ostrel/ep_cpu/kernels/quant/packed_weight.h"
#include "support/checked.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

namespace {

// Runs a mixture-of-experts layer whose expert matrices arrive as packed quantised blocks. One
// kernel class does the work: execute checks every input against the router's expert count and the
// input width, turns the routing around from tokens to experts, then runs each used expert once
// over the rows sent to it and adds the weighted results into one buffer. Matrices are decoded
// through projection, which shares a dense cache between calls and uses an identity slot for
// weights flagged constant. The settings supply the block formats, and fc3's format must be set
// exactly when its bank is wired. The output is written last, after every check and decode has
// succeeded.
constexpr std::string_view kBqMoeOp = "BlockQuantizedMoE";
// Indexed by input position, so the order is the operator's input order; used for error text only.
constexpr std::array<const char*, 9> kBqMoeInputs = {"input",
                                                     "router_logits",
                                                     "fc1_experts_weights",
                                                     "fc1_experts_bias",
                                                     "fc2_experts_weights",
                                                     "fc2_experts_bias",
                                                     "fc3_experts_weights",
                                                     "fc3_experts_bias",
                                                     "router_weights"};
// Indexed by the numeric value of a BlockFormat, so entries must stay in the order of its
// enumerators.
constexpr std::array<const char*, 15> kFormatDisplay = {"Mxfp4",  "Iq4Nl", "Iq4Xs", "Iq3S", "Iq3Xxs",
                                                        "Iq2S",   "Iq2Xs", "Iq2Xxs", "Iq1S", "Iq1M",
                                                        "Q2K",    "Q3K",   "Q5K",   "Q6K",  "Q8_0"};

tl::unexpected<ep::EpError> bq_moe_fail(std::string_view msg) {
  return ep::kernel_failed(fmt::format("BlockQuantizedMoE: {}", msg));
}

// The three weight banks are Uint8 block bytes; every other input is Float32.
bool is_packed(size_t i) { return i == 2 || i == 4 || i == 6; }

// Checks a packed bank [E, out, in / b, B] and borrows its bytes.
EpResult<std::span<const uint8_t>> packed_bank(std::span<const TensorView> in, size_t i, uint64_t e, uint64_t out,
                                               uint64_t width, BlockFormat f) {
  const uint64_t b = blockq::values_per_block(f), bb = blockq::block_bytes(f);
  // Tested before the division below, which would otherwise drop the tail: with blocks of 32, a
  // width of 100 would pass as 3 blocks covering 96 values.
  if (width % b != 0)
    return bq_moe_fail(fmt::format(
        "input {} ('{}') has input width {} with a partial {} block tail; full blocks of {} elements are required", i,
        kBqMoeInputs[i], width, kFormatDisplay[static_cast<size_t>(f)], b));
  const std::vector<uint64_t> want = {e, out, width / b, bb};
  if (in[i].shape != want)
    return bq_moe_fail(fmt::format("input {} ('{}') must have shape {}, got {}", i, kBqMoeInputs[i], shape_text(want),
                                   shape_text(in[i].shape)));
  // The span points into the caller's tensor, so it is usable only while that input lives.
  auto bytes = contiguous_input_span(in[i]);
  if (!bytes) return tl::unexpected(bytes.error());
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
}

class BlockQuantizedMoeKernel final : public FrontEndKernel<BlockQuantizedMoeKernel> {
 public:
  explicit BlockQuantizedMoeKernel(const BlockQuantizedMoeSettings& s) : s_(s), dense_(s.cache_bytes) {}
  const BlockQuantizedMoeSettings& settings() const { return s_; }
  // Weight inputs 2, 4 and 6 map to projections 0, 1 and 2. A flag list too short to reach an
  // input leaves it non-constant: with five flags, index 6 is out of range and fc3 is decoded
  // without an identity slot.
  void set_constant_inputs(std::span<const uint8_t> flags) override {
    for (size_t p = 0; p < 3; ++p) constant_[p] = flags.size() > 2 + 2 * p && flags[2 + 2 * p] != 0;
  }

  EpResult<void> execute(std::span<const TensorView> in, std::span<TensorViewMut> out) const override {
    if (in.size() < 5 || in.size() > 9) return tl::unexpected(input_count_error(kBqMoeOp, 5, 9, in.size()));
    if (out.empty()) return tl::unexpected(output_count_error(kBqMoeOp, 1, 0));
    // The count check is not enough, since an input inside the list may still be absent. These
    // four are dereferenced below without another presence test.
    for (size_t i : {0, 1, 2, 4})
      if (!optional_input(in, i))
        return bq_moe_fail(fmt::format("required input {} ('{}') is absent", i, kBqMoeInputs[i]));
    for (size_t i = 0; i < in.size(); ++i) {
      if (!optional_input(in, i)) continue;
      const DataType want = is_packed(i) ? DataType::Uint8 : DataType::Float32;
      if (in[i].dtype != want)
        return bq_moe_fail(
            fmt::format("input {} ('{}') dtype {} unsupported; expected {}", i, kBqMoeInputs[i], in[i].dtype, want));
    }
    if (out[0].dtype != DataType::Float32)
      return bq_moe_fail(fmt::format("output dtype {} unsupported; expected Float32", out[0].dtype));
    const TensorView& x = in[0];
    if (x.shape.size() != 2 && x.shape.size() != 3)
      return bq_moe_fail(fmt::format("input must be [rows,H] or [B,S,H], got {}", shape_text(x.shape)));
    if (out[0].shape != x.shape)
      return bq_moe_fail(
          fmt::format("output shape {} must equal input shape {}", shape_text(out[0].shape), shape_text(x.shape)));
    // All axes but the last are flattened into rows: [2, 5, H] gives 10 rows, and [7, H] gives 7.
    uint64_t rows = 1;
    for (size_t i = 0; i + 1 < x.shape.size(); ++i) {
      auto r = support::checked_mul(rows, x.shape[i]);
      if (!r) return bq_moe_fail("input rows overflow");
      rows = *r;
    }
    const uint64_t h = x.shape.back();
    const TensorView& router = in[1];
    if (router.shape.size() != 2)
      return bq_moe_fail(
          fmt::format("input {} ('{}') must have rank {}, got {}", 1, kBqMoeInputs[1], 2, router.shape.size()));
    if (router.shape[0] != rows)
      return bq_moe_fail(
          fmt::format("router_logits rows {} must equal flattened input rows {}", router.shape[0], rows));
    const uint64_t e = router.shape[1];
    const uint64_t k = s_.moe.k;
    if (k > e) return bq_moe_fail(fmt::format("requires 0 < k <= num_experts, got k={} and num_experts={}", k, e));
    // Ranks are settled first because the checks below index shape[0] and shape[1].
    for (size_t i : {2, 4})
      if (in[i].shape.size() != 4)
        return bq_moe_fail(
            fmt::format("input {} ('{}') must have rank {}, got {}", i, kBqMoeInputs[i], 4, in[i].shape.size()));
    if (in[2].shape[0] != e || in[4].shape[0] != e)
      return bq_moe_fail(fmt::format("expert weight counts must equal router num_experts {}", e));
    if (in[4].shape[1] != h)
      return bq_moe_fail(
          fmt::format("fc2_experts_weights must start [experts={}, H={}], got {}", e, h, shape_text(in[4].shape)));
    const auto& act = s_.moe.activation;
    // The hidden width is not a setting; it is inferred from fc1's output. Fused SwiGLU puts gate
    // and value side by side in that output, so an f1 of 4096 means an inter of 2048; otherwise
    // the two are equal.
    const uint64_t f1 = in[2].shape[1];
    uint64_t inter = f1;
    if (act.swiglu_fusion != 0) {
      if (f1 % 2 != 0) return bq_moe_fail(fmt::format("fused SwiGLU fc1_out must be even, got {}", f1));
      inter = f1 / 2;
    }
    if (inter == 0) return bq_moe_fail("inferred inter dimension must be non-zero");
    // Cross-checks the inferred width against the rule for this activation, so f1 and inter agree
    // before they size any bank.
    auto want_f1 = moe_fc1_width(act.swiglu_fusion, act.kind, inter, kBqMoeOp);
    if (!want_f1) return tl::unexpected(want_f1.error());
    if (*want_f1 != f1)
      return bq_moe_fail(fmt::format("fc1_experts_weights dimension 1 must be {}, got {}", *want_f1, f1));
    // Called for the shape and contiguity checks: the returned spans are not read later, as
    // projection takes the tensor view itself.
    auto w1 = packed_bank(in, 2, e, f1, h, s_.fc1_format);
    if (!w1) return tl::unexpected(w1.error());
    auto w2 = packed_bank(in, 4, e, h, inter, s_.fc2_format);
    if (!w2) return tl::unexpected(w2.error());
    // An absent bias passes; a wired one must match exactly, with no broadcasting.
    auto check_bias = [&](size_t i, uint64_t a, uint64_t b, std::string_view name) -> EpResult<void> {
      const TensorView* v = optional_input(in, i);
      if (!v || v->shape == std::vector<uint64_t>{a, b}) return {};
      return bq_moe_fail(fmt::format("{} must have shape [{}, {}], got {}", name, a, b, shape_text(v->shape)));
    };
    if (auto r = check_bias(3, e, f1, kBqMoeInputs[3]); !r) return r;
    if (auto r = check_bias(5, e, h, kBqMoeInputs[5]); !r) return r;
    const bool has6 = optional_input(in, 6) != nullptr;
    // Keeps the later dereferences of fc3_format valid, since they are guarded by has6 alone.
    if (has6 != s_.fc3_format.has_value())
      return bq_moe_fail("fc3_format must be present exactly when fc3_experts_weights is wired");
    const bool unfused = act.kind == MoeActivationKind::SwiGlu && act.swiglu_fusion == 0;
    if (unfused && !has6) return bq_moe_fail("unfused swiglu requires input 6 fc3_experts_weights");
    // Unfused SwiGLU must have fc3, Silu may have it, and every other case is refused.
    if (has6) {
      if (!unfused && act.kind != MoeActivationKind::Silu)
        return bq_moe_fail("fc3_experts_weights is only valid for unfused swiglu or silu gated-GLU");
      auto b3 = packed_bank(in, 6, e, inter, h, *s_.fc3_format);
      if (!b3) return tl::unexpected(b3.error());
      if (auto r = check_bias(7, e, inter, kBqMoeInputs[7]); !r) return r;
    } else if (optional_input(in, 7)) {
      return bq_moe_fail("fc3_experts_bias requires fc3_experts_weights");
    }
    if (auto r = check_bias(8, rows, e, kBqMoeInputs[8]); !r) return r;

    auto xv = x.values_f32();
    if (!xv) return tl::unexpected(xv.error());
    auto rv = router.values_f32();
    if (!rv) return tl::unexpected(rv.error());
    // The divisions by e are reached only when there are logits, so e is not zero there. NaN has
    // no place in an ordering, so it is refused before experts are ranked.
    for (size_t i = 0; i < rv->size(); ++i)
      if (std::isnan((*rv)[i])) return bq_moe_fail(fmt::format("router_logits row {} expert {} is NaN", i / e, i % e));
    // Each stays empty when its input is absent, and that emptiness is what the tests below look
    // at.
    std::optional<std::vector<float>> rw, b1, b2, b3;
    for (auto [i, dst] : {std::pair<size_t, std::optional<std::vector<float>>*>{8, &rw}, {3, &b1}, {5, &b2}, {7, &b3}}) {
      if (const TensorView* v = optional_input(in, i)) {
        auto r = v->values_f32();
        if (!r) return tl::unexpected(r.error());
        *dst = std::move(*r);
      }
    }
    struct Pair {
      uint64_t row;
      float weight;
    };
    // Routes regrouped by expert, so an expert is decoded and run once for all its rows. If row 0
    // goes to experts 1 and 3 and row 1 to 3 and 0, per[3] holds rows 0 and 1.
    std::vector<std::vector<Pair>> per(e);
    for (uint64_t r = 0; r < rows; ++r) {
      std::optional<std::span<const float>> probs;
      if (rw) probs = std::span<const float>(rw->data() + r * e, e);
      for (const auto& rt : route_token(std::span<const float>(rv->data() + r * e, e), probs, k,
                                        s_.moe.normalize_routing_weights))
        per[rt.expert].push_back({r, rt.weight});
    }
    // Starts at zero because experts add into it.
    std::vector<float> result(rows * h, 0.0f);
    for (uint64_t ex = 0; ex < e; ++ex) {
      const auto& routes = per[ex];
      // An expert that no row chose is never decoded.
      if (routes.empty()) continue;
      auto d1 = projection(0, in[2], ex, f1, h, e, s_.fc1_format);
      if (!d1) return tl::unexpected(d1.error());
      auto d2 = projection(1, in[4], ex, h, inter, e, s_.fc2_format);
      if (!d2) return tl::unexpected(d2.error());
      // The shared pointers d1, d2 and d3 keep the decoded matrices alive while the spans in w
      // point into them.
      std::shared_ptr<const std::vector<float>> d3;
      if (has6) {
        auto r = projection(2, in[6], ex, inter, h, e, *s_.fc3_format);
        if (!r) return tl::unexpected(r.error());
        d3 = std::move(*r);
      }
      // Gathers this expert's rows into a dense batch; row i of the batch is input row
      // routes[i].row, and the scatter below relies on the same order.
      std::vector<float> xs(routes.size() * h);
      for (size_t i = 0; i < routes.size(); ++i) std::copy_n(xv->data() + routes[i].row * h, h, xs.data() + i * h);
      ExpertWeights w;
      w.w1 = **d1;
      w.w2 = **d2;
      if (d3) w.w3 = std::span<const float>(*d3);
      // Biases are [experts, width], so expert ex owns the run starting at ex times that width.
      if (b1) w.b1 = std::span<const float>(*b1).subspan(ex * f1, f1);
      if (b2) w.b2 = std::span<const float>(*b2).subspan(ex * h, h);
      if (b3) w.b3 = std::span<const float>(*b3).subspan(ex * inter, inter);
      auto y = expert_mlp(xs, routes.size(), w, f1, h, inter, act);
      if (!y) return tl::unexpected(y.error());
      // Scatters back with += because a row may be served by several experts. Contributions arrive
      // in ascending expert order, which fixes the order of the float sums.
      for (size_t i = 0; i < routes.size(); ++i) {
        float* o = result.data() + routes[i].row * h;
        const float* yr = y->data() + i * h;
        for (uint64_t c = 0; c < h; ++c) o[c] += routes[i].weight * yr[c];
      }
    }
    return out[0].write_f32(result);
  }

  uint64_t dense_builds() const { return dense_.builds(); }
  uint64_t identity_generation(size_t p) const { return slots_[p].generation(); }

 private:
  // Expert `ex` of projection p (fc1, fc2, fc3), through the caches when
  // that weight input is constant.
  EpResult<std::shared_ptr<const std::vector<float>>> projection(size_t p, const TensorView& bank, uint64_t ex,
                                                                 uint64_t rows, uint64_t k, uint64_t experts,
                                                                 BlockFormat f) const {
    // A null slot marks a weight that may change between calls. The three projections share
    // dense_, so each passes its own number, 1 to 3.
    return block_quantized_packed_projection(dense_, constant_[p] ? &slots_[p] : nullptr,
                                             static_cast<uint8_t>(p + 1), bank, ex, rows, k, experts, f);
  }

  BlockQuantizedMoeSettings s_;
  // All false until set_constant_inputs is called, so no identity slot is used before then.
  bool constant_[3] = {false, false, false};
  // Mutable, like dense_, because the const execute updates them.
  mutable PackedIdentitySlot slots_[3];
  mutable DenseWeightCache dense_;
};

}  // namespace

EpResult<std::unique_ptr<ep::Kernel>> make_block_quantized_moe_kernel(const BlockQuantizedMoeSettings& s) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<BlockQuantizedMoeKernel>(s));
}

// Null when the kernel is of another type. Otherwise the pointer refers to the kernel's own member
// and must not outlive it.
const BlockQuantizedMoeSettings* block_quantized_moe_kernel_settings(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<BlockQuantizedMoeKernel>();
  return k ? &k->settings() : nullptr;
}

}  // namespace ostrel::cpu
