// FusedAttention ("com.microsoft"): attention as two matrix products around a
// row softmax, with the MatMul operator's broadcasting of leading axes and an
// optional additive mask broadcast to the scores.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/gemm/matmul.h"
#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ep_cpu/kernels/elementwise/frame.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

constexpr std::string_view kOp = "FusedAttention";

struct Product {
  std::unique_ptr<float[]> owned;
  std::span<float> values;  // `owned`, or the output the product went to
  std::vector<uint64_t> shape;
};

std::pair<uintptr_t, uintptr_t> byte_range(std::span<const float> v) {
  const auto start = reinterpret_cast<uintptr_t>(v.data());
  return {start, start + v.size_bytes()};
}

// a x b under the MatMul rules, both read as f32. The product goes straight
// into `out` when that is a contiguous Float32 output of the product's size
// apart from both operands, else into a new buffer (every route writes each
// element, so it starts uninitialised).
EpResult<Product> matmul_tensors(const TensorView& a, const TensorView& b, const TensorViewMut* out = nullptr) {
  auto plan = matmul_plan(a.shape, b.shape);
  if (!plan) return ep::kernel_failed(plan.error().message());
  auto av = a.to_f32_values("MatMul");
  if (!av) return tl::unexpected(av.error());
  auto bv = b.to_f32_values("MatMul");
  if (!bv) return tl::unexpected(bv.error());
  Product p;
  p.shape = plan->out_batch;
  p.shape.push_back(plan->m);
  p.shape.push_back(plan->n);
  const std::pair<uintptr_t, uintptr_t> operands[] = {byte_range(av->span()), byte_range(bv->span())};
  if (out != nullptr && plan->total != 0 && out->shape == p.shape &&
      ep::output_view_disjoint_from_inputs(*out, plan->total, operands)) {
    p.values = std::span<float>(out->base_as<float>(), plan->total);
  } else {
    p.owned = std::make_unique_for_overwrite<float[]>(plan->total);
    p.values = std::span<float>(p.owned.get(), plan->total);
  }
  auto c = matmul_f32(av->span(), bv->span(), *plan, false, nullptr, p.values);
  if (!c) return ep::kernel_failed(c.error().message());
  return p;
}

EpResult<std::vector<uint64_t>> check_operands(std::span<const uint64_t> a, std::span<const uint64_t> b,
                                               std::string_view label) {
  if (a.size() < 2 || b.size() < 2)
    return ep::kernel_failed(fmt::format("FusedAttention: {} operands must be rank ≥ 2 (got {}, {})", label,
                                         shape_text(a), shape_text(b)));
  if (a[a.size() - 1] != b[b.size() - 2])
    return ep::kernel_failed(fmt::format("FusedAttention: {} contraction mismatch ({} vs {})", label, a[a.size() - 1],
                                         b[b.size() - 2]));
  auto lead = broadcast_shapes(a.first(a.size() - 2), b.first(b.size() - 2));
  if (!lead) return ep::kernel_failed(lead.error().message());
  lead->push_back(a[a.size() - 2]);
  lead->push_back(b[b.size() - 1]);
  return *lead;
}

class FusedAttentionKernel final : public FrontEndKernel<FusedAttentionKernel> {
 public:
  FusedAttentionKernel(float scale, bool k_transposed) : scale_(scale), k_transposed_(k_transposed) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;

 private:
  float scale_;
  bool k_transposed_;
};

EpResult<void> FusedAttentionKernel::execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity(kOp, Arity{3, 4, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const TensorView &q = inputs[0], &k = inputs[1], &v = inputs[2];
  if (q.shape.size() < 2 || k.shape.size() < 2 || v.shape.size() < 2)
    return ep::kernel_failed("FusedAttention: Q, K, V must each be rank ≥ 2");
  TensorView kt = k;
  if (!k_transposed_) {
    const size_t r = kt.shape.size();
    std::swap(kt.shape[r - 1], kt.shape[r - 2]);
    std::swap(kt.strides[r - 1], kt.strides[r - 2]);
  }
  auto scores = matmul_tensors(q, kt);
  if (!scores) return tl::unexpected(scores.error());
  auto shape = check_operands(q.shape, kt.shape, k_transposed_ ? "Q·K" : "Q·Kᵀ");
  if (!shape) return tl::unexpected(shape.error());
  const uint64_t t = shape->back();
  const uint64_t rows = t == 0 ? 0 : scores->values.size() / t;
  std::vector<float> mask_values;
  AdditiveMask mask;
  const TensorView* mv = optional_input(inputs, 3);
  if (mv) {
    auto read = mv->to_f32_values(kOp);
    if (!read) return tl::unexpected(read.error());
    mask_values.assign(read->span().begin(), read->span().end());
    auto strides = broadcast_strides(mv->shape, *shape);
    if (!strides) return tl::unexpected(strides.error());
    mask.values = mask_values;
    mask.strides.assign(strides->begin(), strides->end());
    mask.extents = *shape;
  }
  if (t != 0) softmax_parallel_for(scores->values, rows, t, mv ? &mask : nullptr, scale_);
  const TensorView probs = TensorView::contiguous(scores->values.data(), scores->values.size() * sizeof(float),
                                                  ir::DataType::Float32, *shape);
  auto y = matmul_tensors(probs, v, &outputs[0]);
  if (!y) return tl::unexpected(y.error());
  if (!y->owned) return {};  // already in the output
  return outputs[0].write_from_f32(kOp, y->values);
}

}  // namespace

std::unique_ptr<ep::Kernel> make_fused_attention_kernel(float scale, bool k_transposed) {
  return std::make_unique<FusedAttentionKernel>(scale, k_transposed);
}

}  // namespace ostrel::cpu
