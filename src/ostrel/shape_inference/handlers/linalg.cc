// Matrix-product handlers: numpy matmul shapes with vector promotion and
// broadcast batch axes, plus Gemm, Det and the n-bit products.
#include <fmt/format.h>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/broadcast.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/handlers/linalg.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {

tl::expected<std::vector<DimExpr>, ShapeInferenceError> matmul_result_shape(std::string_view op,
                                                                            ShapeInferenceContext& ctx,
                                                                            std::span<const DimExpr> a,
                                                                            std::span<const DimExpr> b) {
  if (a.empty() || b.empty()) {
    return tl::unexpected(ShapeInferenceError::invalid(std::string(op), "operands must have rank ≥ 1"));
  }
  std::vector<DimExpr> pa(a.begin(), a.end());
  std::vector<DimExpr> pb(b.begin(), b.end());
  bool a_promoted = pa.size() == 1;
  bool b_promoted = pb.size() == 1;
  if (a_promoted) pa.insert(pa.begin(), DimExpr::constant(1));
  if (b_promoted) pb.push_back(DimExpr::constant(1));
  std::size_t p = pa.size();
  std::size_t q = pb.size();
  auto ka = pa[p - 1].as_constant();
  auto kb = pb[q - 2].as_constant();
  if (ka && kb && *ka != *kb) {
    return tl::unexpected(
        ShapeInferenceError::invalid(std::string(op), fmt::format("contraction mismatch: {} vs {}", *ka, *kb)));
  }
  auto batch = broadcast_dim_lists(ctx, std::span(pa).first(p - 2), std::span(pb).first(q - 2));
  if (!batch) return batch;
  if (!a_promoted) batch->push_back(pa[p - 2]);
  if (!b_promoted) batch->push_back(pb[q - 1]);
  return batch;
}

std::vector<DimExpr> fused_matmul_operand_shape(std::span<const DimExpr> d, bool trans, bool trans_batch) {
  std::size_t r = d.size();
  if (r <= 1) return {d.begin(), d.end()};
  std::vector<DimExpr> out;
  if (trans_batch) {
    out.assign(d.begin() + 1, d.begin() + static_cast<std::ptrdiff_t>(r - 1));
  } else {
    out.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(r - 2));
  }
  const DimExpr& row = trans_batch ? d[0] : d[r - 2];
  const DimExpr& col = d[r - 1];
  if (trans) {
    out.push_back(col);
    out.push_back(row);
  } else {
    out.push_back(row);
    out.push_back(col);
  }
  return out;
}

namespace {

bool flag_set(const ShapeInferenceContext& ctx, std::string_view name) {
  auto v = ctx.attribute_int(name);
  return v && *v != 0;
}

InferStatus infer_product(ShapeInferenceContext& ctx, std::string_view op, std::size_t ia, std::size_t ib,
                          std::size_t itype) {
  const auto* a = ctx.input_type(ia);
  const auto* b = ctx.input_type(ib);
  const auto* t = ctx.input_type(itype);
  if (!a || !b || !t) return {};
  auto shape = matmul_result_shape(op, ctx, a->shape, b->shape);
  if (!shape) return tl::unexpected(std::move(shape.error()));
  ctx.set_output_type(0, {t->dtype, std::move(*shape)});
  return {};
}

InferStatus infer_matmul(ShapeInferenceContext& ctx) { return infer_product(ctx, "MatMul", 0, 1, 0); }
InferStatus infer_qlinear_matmul(ShapeInferenceContext& ctx) { return infer_product(ctx, "QLinearMatMul", 0, 3, 7); }
InferStatus infer_fused_gemm(ShapeInferenceContext& ctx) { return infer_product(ctx, "FusedGemm", 0, 1, 0); }
InferStatus infer_fused_matmul_bias(ShapeInferenceContext& ctx) {
  return infer_product(ctx, "FusedMatMulBias", 0, 1, 0);
}

InferStatus infer_fused_matmul(ShapeInferenceContext& ctx) {
  const auto* a = ctx.input_type(0);
  const auto* b = ctx.input_type(1);
  if (!a || !b) return {};
  auto pa = fused_matmul_operand_shape(a->shape, flag_set(ctx, "transA"), flag_set(ctx, "transBatchA"));
  auto pb = fused_matmul_operand_shape(b->shape, flag_set(ctx, "transB"), flag_set(ctx, "transBatchB"));
  auto shape = matmul_result_shape("FusedMatMul", ctx, pa, pb);
  if (!shape) return tl::unexpected(std::move(shape.error()));
  ctx.set_output_type(0, {a->dtype, std::move(*shape)});
  return {};
}

InferStatus infer_matmul_nbits(ShapeInferenceContext& ctx) {
  const auto* a = ctx.input_type(0);
  if (!a) return {};
  auto n = ctx.attribute_int("N");
  if (!n) return tl::unexpected(ShapeInferenceError::MissingAttribute{ctx.op_type(), "N"});
  if (a->shape.empty()) {
    return tl::unexpected(
        ShapeInferenceError::InvalidRank{ctx.op_type(), 0, 0, "activation input must have rank ≥ 1"});
  }
  InferredTensorType out = *a;
  out.shape.back() = DimExpr::constant(*n);
  ctx.set_output_type(0, std::move(out));
  return {};
}

InferStatus infer_gemm(ShapeInferenceContext& ctx) {
  const auto* a = ctx.input_type(0);
  const auto* b = ctx.input_type(1);
  if (!a || !b) return {};
  if (a->rank() != 2 || b->rank() != 2) {
    bool a_bad = a->rank() != 2;
    return tl::unexpected(ShapeInferenceError::InvalidRank{"Gemm", a_bad ? 0u : 1u, a_bad ? a->rank() : b->rank(),
                                                           "Gemm operands must be rank-2"});
  }
  DimExpr m = flag_set(ctx, "transA") ? a->shape[1] : a->shape[0];
  DimExpr n = flag_set(ctx, "transB") ? b->shape[0] : b->shape[1];
  ctx.set_output_type(0, {a->dtype, {std::move(m), std::move(n)}});
  return {};
}

InferStatus infer_det(ShapeInferenceContext& ctx) {
  const auto* a = ctx.input_type(0);
  if (!a) return {};
  if (a->rank() < 2) return tl::unexpected(ShapeInferenceError::InvalidRank{"Det", 0, a->rank(), "expected [*, M, M]"});
  ctx.set_output_type(0, {a->dtype, std::vector<DimExpr>(a->shape.begin(), a->shape.end() - 2)});
  return {};
}

}  // namespace

void register_matmul_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "MatMul", 1, infer_matmul);
  r.register_handler("", "QLinearMatMul", 10, infer_qlinear_matmul);
  r.register_handler("", "Gemm", 1, infer_gemm);
  r.register_handler("", "Det", 11, infer_det);
  r.register_handler("pkg.velk", "BlockQuantizedMatMul", 1, infer_matmul_nbits);
  r.register_handler("com.microsoft", "MatMulNBits", 1, infer_matmul_nbits);
  r.register_handler("com.microsoft", "FusedMatMul", 1, infer_fused_matmul);
  r.register_handler("com.microsoft", "FusedMatMulBias", 1, infer_fused_matmul_bias);
  r.register_handler("com.microsoft", "FusedGemm", 1, infer_fused_gemm);
}

}  // namespace ostrel::shape_inference
