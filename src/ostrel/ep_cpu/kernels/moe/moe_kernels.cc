// MoE and QMoE compute entries: input checks, routing and expert evaluation.
#include "ostrel/ep_cpu/kernels/moe/moe_kernels.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "support/checked.h"
#include "support/env.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

namespace {

tl::unexpected<ep::EpError> fail(std::string_view op, std::string_view msg) {
  return ep::kernel_failed(fmt::format("{}: {}", op, msg));
}


std::vector<uint64_t> dims(std::initializer_list<uint64_t> d) { return std::vector<uint64_t>(d); }

// Multiplies all dimensions but the last, so [2, 3, 8] gives 6 rows and [5, 8] gives 5.
EpResult<uint64_t> flattened_rows(std::string_view op, const std::vector<uint64_t>& shape) {
  uint64_t rows = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) {
    auto r = support::checked_mul(rows, shape[i]);
    if (!r) return fail(op, "flattened input row count overflow");
    rows = *r;
  }
  return rows;
}

// The hidden-size, row-count and output-shape checks common to both kernels.
EpResult<void> check_io_shapes(std::string_view op, const TensorView& x, const TensorViewMut& y) {
  if (x.shape.size() != 2 && x.shape.size() != 3)
    return fail(op, fmt::format("input must be 2-D [rows, hidden] or 3-D [batch, sequence, hidden], got {}",
                                shape_text(x.shape)));
  if (y.shape != x.shape)
    return fail(op, fmt::format("output shape {} must equal input shape {}", shape_text(y.shape), shape_text(x.shape)));
  return {};
}

// Router rank, rows and k, then the router values themselves: a NaN logit
// would silently decide the routing, so it is refused.
EpResult<uint64_t> check_router(std::string_view op, const TensorView& router, uint64_t rows, uint64_t k) {
  if (router.shape.size() != 2)
    return fail(op, fmt::format("router_probs must be 2-D, got shape {}", shape_text(router.shape)));
  if (router.shape[0] != rows)
    return fail(op, fmt::format("router_probs rows {} must equal flattened input rows {}", router.shape[0], rows));
  const uint64_t e = router.shape[1];
  // With k above the expert count, route_token would return fewer than k experts; the kernel
  // refuses that instead.
  if (k > e) return fail(op, fmt::format("requires 0 < k <= num_experts, got k={} and num_experts={}", k, e));
  return e;
}

EpResult<void> check_router_values(std::string_view op, std::span<const float> values, uint64_t e) {
  for (size_t i = 0; i < values.size(); ++i)
    if (std::isnan(values[i]))
      return fail(op, fmt::format("router_probs row {} expert {} is NaN", i / e, i % e));
  return {};
}

// ---------------------------------------------------------------- MoE

constexpr std::array<const char*, 8> kMoeNames = {"input",           "router_probs",        "fc1_experts_weights",
                                                  "fc1_experts_bias", "fc2_experts_weights", "fc2_experts_bias",
                                                  "fc3_experts_weights", "fc3_experts_bias"};

// Has to pass before the caller indexes single dimensions of the shape.
EpResult<void> moe_check_rank(std::string_view name, const std::vector<uint64_t>& d, size_t rank) {
  if (d.size() == rank) return {};
  return fail("MoE", fmt::format("{} must be {}-D, got shape {}", name, rank, shape_text(d)));
}

EpResult<void> check_shape(std::string_view op, std::string_view name, const std::vector<uint64_t>& got,
                           const std::vector<uint64_t>& want) {
  if (got == want) return {};
  return fail(op, fmt::format("{} must have shape {}, got {}", name, shape_text(want), shape_text(got)));
}

// Two layers of result: the outer one carries a conversion error, the inner one is empty when the
// input is absent. The values are copied into a vector that the caller owns.
EpResult<std::optional<std::vector<float>>> optional_f32(std::string_view op, std::span<const TensorView> in,
                                                         size_t i) {
  const TensorView* v = optional_input(in, i);
  if (!v) return std::optional<std::vector<float>>();
  auto vals = v->to_f32_values(op);
  if (!vals) return tl::unexpected(vals.error());
  return std::optional<std::vector<float>>(std::vector<float>(vals->span().begin(), vals->span().end()));
}

// The span borrows from v, so the vector must stay alive as long as the span is used.
std::optional<std::span<const float>> span_of(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

// Holds only the configuration, which execute reads but does not change; the buffers of a run are
// locals of execute.
class MoeKernel final : public FrontEndKernel<MoeKernel> {
 public:
  explicit MoeKernel(const MoeConfig& c) : cfg_(c) {}
  const MoeConfig& config() const { return cfg_; }

  // Checks counts, types and shapes first, then converts the inputs to float, plans the routing,
  // runs one of the two strategies and writes the result. The order matters: later steps index
  // shapes and slice banks on the strength of the earlier checks.
  EpResult<void> execute(std::span<const TensorView> in, std::span<TensorViewMut> out) const override {
    constexpr std::string_view op = "MoE";
    if (in.size() < 5 || in.size() > 8) return tl::unexpected(input_count_error(op, 5, 8, in.size()));
    if (out.empty()) return tl::unexpected(output_count_error(op, 1, 0));
    if (out.size() > 1) return fail(op, fmt::format("expected exactly 1 output, got {}", out.size()));
    // Inputs 3, 5 and 7 are the optional biases, and input 6 is needed only by some activations,
    // as decided further down.
    for (size_t i : {0, 1, 2, 4})
      if (!optional_input(in, i)) return fail(op, fmt::format("required input {} ('{}') is absent", i, kMoeNames[i]));
    const DataType t0 = in[0].dtype;
    for (size_t i = 0; i < in.size(); ++i) {
      // An absent optional input has no type to compare.
      if (!optional_input(in, i)) continue;
      if (!is_float32_or_half(in[i].dtype))
        return fail(op, fmt::format("input {} requires Float32, Float16, or BFloat16, got {}", i, in[i].dtype));
      if (in[i].dtype != t0)
        return fail(op, fmt::format("input {} dtype {} must match input 0 dtype {}", i, in[i].dtype, t0));
    }
    if (!is_float32_or_half(out[0].dtype))
      return fail(op, fmt::format("output requires Float32, Float16, or BFloat16, got {}", out[0].dtype));
    if (auto r = check_io_shapes(op, in[0], out[0]); !r) return r;
    // back() needs a non-empty shape, which check_io_shapes has just ensured by accepting only
    // rank 2 or 3.
    const uint64_t h = in[0].shape.back();
    auto rows = flattened_rows(op, in[0].shape);
    if (!rows) return tl::unexpected(rows.error());
    auto e = check_router(op, in[1], *rows, cfg_.k);
    if (!e) return tl::unexpected(e.error());
    const auto& s1 = in[2].shape;
    const auto& s2 = in[4].shape;
    if (auto r = moe_check_rank(kMoeNames[2], s1, 3); !r) return r;
    if (auto r = moe_check_rank(kMoeNames[4], s2, 3); !r) return r;
    if (s1[0] != *e || s2[0] != *e) return fail(op, fmt::format("expert weight counts must equal router num_experts {}", *e));
    if (s1[2] != h)
      return fail(op, fmt::format("fc1_experts_weights must have canonical shape [experts, fc1_size, hidden={}], got {}",
                                  h, shape_text(s1)));
    if (s2[1] != h)
      return fail(op, fmt::format("fc2_experts_weights must have canonical shape [experts, hidden={}, inter_size], got {}",
                                  h, shape_text(s2)));
    // The inner size is read from the fc2 weights, and the fc1 width is then derived from it. With
    // 4 experts, hidden size 8 and fc2 of [4, 8, 6], inter is 6, so fc1 must be [4, 6, 8], or [4,
    // 12, 8] for a fused SwiGLU.
    const uint64_t inter = s2[2];
    const auto& act = cfg_.activation;
    auto f1 = moe_fc1_width(act.swiglu_fusion, act.kind, inter, op);
    if (!f1) return tl::unexpected(f1.error());
    if (s1[1] != *f1) return fail(op, fmt::format("fc1_experts_weights dimension 1 must be {}, got {}", *f1, s1[1]));
    // Bias inputs 3 and 5 hold one row per expert, as wide as the output of their layer.
    for (auto [i, w] : {std::pair<size_t, uint64_t>{3, *f1}, {5, h}}) {
      if (const TensorView* b = optional_input(in, i))
        if (auto r = check_shape(op, kMoeNames[i], b->shape, dims({*e, w})); !r) return r;
    }
    const bool has_w3 = optional_input(in, 6) != nullptr;
    bool use_w3 = false;
    // Decides whether fc3 takes part. Unfused SwiGLU requires it, Silu turns into a gated form
    // when it is given, and any other combination rejects it. This has to agree with form_of,
    // which picks the gated form from the activation and the presence of w3.
    if (act.kind == MoeActivationKind::SwiGlu && act.swiglu_fusion == 0) {
      if (!has_w3) return fail(op, "unfused swiglu requires input 6 fc3_experts_weights");
      use_w3 = true;
    } else if (act.kind == MoeActivationKind::Silu) {
      use_w3 = has_w3;
    } else if (has_w3) {
      return fail(op, "fc3_experts_weights is only valid for unfused swiglu or silu gated-GLU");
    }
    if (use_w3) {
      if (auto r = check_shape(op, kMoeNames[6], in[6].shape, dims({*e, inter, h})); !r) return r;
      if (const TensorView* b = optional_input(in, 7))
        if (auto r = check_shape(op, kMoeNames[7], b->shape, dims({*e, inter})); !r) return r;
    } else if (optional_input(in, 7)) {
      // Also reached by Silu without fc3 weights, where a lone bias would have nothing to act on.
      return fail(op, "fc3_experts_bias requires fc3_experts_weights in unfused swiglu or silu gated-GLU");
    }
    // Conversion starts only after the shape checks, so a wrongly shaped input is refused before
    // any values are converted.
    auto b1 = optional_f32(op, in, 3);
    if (!b1) return tl::unexpected(b1.error());
    auto b2 = optional_f32(op, in, 5);
    if (!b2) return tl::unexpected(b2.error());
    std::optional<std::vector<float>> b3;
    if (use_w3) {
      auto r = optional_f32(op, in, 7);
      if (!r) return tl::unexpected(r.error());
      b3 = std::move(*r);
    }
    auto x = in[0].to_f32_values(op);
    if (!x) return tl::unexpected(x.error());
    auto router = in[1].to_f32_values(op);
    if (!router) return tl::unexpected(router.error());
    // Needs the converted values, and must come before build_route_plan, whose ranking would place
    // a positive NaN above every number.
    if (auto r = check_router_values(op, router->span(), *e); !r) return r;
    auto w1 = in[2].to_f32_values(op);
    if (!w1) return tl::unexpected(w1.error());
    auto w2 = in[4].to_f32_values(op);
    if (!w2) return tl::unexpected(w2.error());
    // Declared outside the block because banks.w3 views it until the run ends.
    std::optional<ep::F32Values> w3;
    if (use_w3) {
      auto r = in[6].to_f32_values(op);
      if (!r) return tl::unexpected(r.error());
      w3.emplace(std::move(*r));
    }
    // The banks hold views only. The converted inputs and bias vectors above own the data and live
    // until execute returns. A member left empty tells the strategies that the matrix or bias is
    // not used.
    MoeBanks banks;
    banks.w1 = w1->span();
    banks.w2 = w2->span();
    if (w3) banks.w3 = w3->span();
    banks.b1 = span_of(*b1);
    banks.b2 = span_of(*b2);
    banks.b3 = span_of(b3);
    MoeRoutePlan plan = build_route_plan(router->span(), *rows, *e, cfg_.k, cfg_.normalize_routing_weights);
    EpResult<std::vector<float>> result;
    // The slot map is built only on this branch, since the per-expert strategy walks the groups
    // and does not read it.
    if (moe_grouped_min_work(plan, h, *f1, inter)) {
      build_token_slot_map(plan);
      result = run_experts_grouped(plan, x->span(), banks, *f1, h, inter, cfg_);
    } else {
      result = run_experts_per_expert(plan, x->span(), banks, *f1, h, inter, cfg_);
    }
    if (!result) return tl::unexpected(result.error());
    return out[0].write_from_f32(op, *result);
  }

 private:
  MoeConfig cfg_;
};

}  // namespace

std::unique_ptr<ep::Kernel> make_moe_kernel(const MoeConfig& config) { return std::make_unique<MoeKernel>(config); }

// Returns nullptr when the lookup finds no MoeKernel. Otherwise the pointer refers to the
// configuration inside the kernel, so it must not be used after the kernel is destroyed.
const MoeConfig* moe_kernel_config(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<MoeKernel>();
  return k ? &k->config() : nullptr;
}

}  // namespace ostrel::cpu
