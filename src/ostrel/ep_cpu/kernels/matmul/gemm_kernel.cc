#include <optional>

#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/ep_cpu/kernels/matmul/half_gemm.h"
#include "ostrel/ep_cpu/kernels/matmul/matmul_kernels.h"
#include "support/checked.h"

namespace ostrel::cpu {

// Two Float16 or two BFloat16 operands, read in place through their strides
// (a transposed operand needs no copy): alpha · op(A) · op(B) in f32 on the
// half GEMM, then beta · C.
ep::EpResult<void> GemmKernel::run_half(HalfMode mode, const ep::TensorView& a, const ep::TensorView& b,
                                        const ep::TensorView* c_view, ep::TensorViewMut& out) const {
  constexpr std::string_view kOp = "Gemm";
  for (const ep::TensorView* v : {&a, &b}) {
    if (auto ok = v->check_access(); !ok) return tl::unexpected(std::move(ok.error()));
  }
  const uint64_t m = trans_a_ ? a.shape[1] : a.shape[0], k = trans_a_ ? a.shape[0] : a.shape[1];
  const uint64_t n = trans_b_ ? b.shape[0] : b.shape[1];
  const auto mn = support::checked_mul(m, n);
  if (!mn) {
    GemmError e{GemmError::Kind::CountOverflow};
    e.op = kOp;
    e.what = "matrix";
    return tl::unexpected(gemm_failure(e));
  }
  std::vector<float> r(*mn, 0.0f);
  if (k > 0 && !r.empty()) {
    const HalfOperand av{a.base_as<uint16_t>(), a.numel(), trans_a_ ? 1 : k, trans_a_ ? m : 1};
    const HalfOperand bv{b.base_as<uint16_t>(), b.numel(), trans_b_ ? 1 : n, trans_b_ ? k : 1};
    half_gemm_parallel(mode, av, bv, r, m, k, n);
  }
  if (alpha_ != 1.0f) {
    for (float& v : r) v *= alpha_;
  }
  if (c_view != nullptr && beta_ != 0.0f) {
    auto cv = c_view->to_f32_values(kOp);
    if (!cv) return tl::unexpected(std::move(cv.error()));
    auto added = gemm_add_scaled_c(r, m, n, cv->span(), c_view->shape, beta_);
    if (!added) return tl::unexpected(gemm_failure(added.error()));
  }
  return out.write_from_f32(kOp, r);
}

ep::EpResult<void> GemmKernel::execute(std::span<const ep::TensorView> inputs,
                                       std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "Gemm";
  const bool own = gemm_backend_override();
  if (auto ok = check_arity(kOp, Arity{2, 3, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const ep::TensorView& a = inputs[0];
  const ep::TensorView& b = inputs[1];
  // Shapes are refused before any input is read.
  if (a.shape.size() != 2 || b.shape.size() != 2) {
    GemmError e{GemmError::Kind::GemmRank};
    e.shape_a = a.shape;
    e.shape_b = b.shape;
    return tl::unexpected(gemm_failure(e));
  }
  const uint64_t k = trans_a_ ? a.shape[0] : a.shape[1];
  const uint64_t kb = trans_b_ ? b.shape[1] : b.shape[0];
  if (k != kb) return tl::unexpected(gemm_failure(GemmError{GemmError::Kind::GemmInnerDims, k, kb}));
  const ep::TensorView* c_view = optional_input(inputs, 2);
  if (auto mode = half_mode_of(a, b); mode && a.is_contiguous() && b.is_contiguous()) {
    return run_half(*mode, a, b, c_view, outputs[0]);
  }

  auto av = matmul_weight_f32(state(), 0, a, kOp);
  if (!av) return tl::unexpected(std::move(av.error()));
  auto bv = matmul_weight_f32(state(), 1, b, kOp);
  if (!bv) return tl::unexpected(std::move(bv.error()));
  GemmInputs in;
  in.a = av->span();
  in.a_shape = a.shape;
  in.b = bv->span();
  in.b_shape = b.shape;
  in.trans_a = trans_a_;
  in.trans_b = trans_b_;
  in.alpha = alpha_;
  in.beta = beta_;
  // With beta = 0, C is not read at all (its shape may even be incompatible).
  std::optional<ep::F32Values> c;
  if (c_view != nullptr && beta_ != 0.0f) {
    auto cv = c_view->to_f32_values(kOp);
    if (!cv) return tl::unexpected(std::move(cv.error()));
    c.emplace(std::move(*cv));
    in.has_c = true;
    in.c = c->span();
    in.c_shape = c_view->shape;
  }
  // Straight into a single-precision output that shares no memory with an
  // input (a GPT-2 projection's bias row then rides in the product).
  const ep::TensorViewMut& out = outputs[0];
  const bool writable = c_view != nullptr ? matmul_output_writable({&a, &b, c_view}, out)
                                          : matmul_output_writable({&a, &b}, out);
  const uint64_t m = trans_a_ ? a.shape[1] : a.shape[0], n = trans_b_ ? b.shape[0] : b.shape[1];
  // Only a C that adds without a refusal: a refused run leaves its output alone.
  bool c_fits = !in.has_c;
  if (in.has_c) {
    const uint64_t target[2] = {m, n};
    auto shape = broadcast_shapes(in.c_shape, target);
    auto count = support::checked_product<uint64_t>(in.c_shape);
    c_fits = shape && shape->size() == 2 && (*shape)[0] == m && (*shape)[1] == n && count && *count == in.c.size();
  }
  if (writable && c_fits) {
    auto dst = direct_output(out);
    if (!dst) return tl::unexpected(std::move(dst.error()));
    if (auto mn = support::checked_mul(m, n); mn && dst->size() == *mn) {
      auto done = gemm_f32_into(in, &state().weights, own, *dst);
      if (!done) return tl::unexpected(gemm_failure(done.error()));
      return {};
    }
  }
  auto r = gemm_f32(in, &state().weights, own);
  if (!r) return tl::unexpected(gemm_failure(r.error()));
  return out.write_from_f32(kOp, *r);
}

}  // namespace ostrel::cpu
