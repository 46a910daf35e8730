// Matrix-product handlers: numpy matmul shapes with vector promotion and
// broadcast batch axes, plus Gemm, Det and the n-bit products.
#include <fmt/format.h>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/broadcast.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/handlers/linalg.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {

// Works out result shapes for matrix products and for the attention operators built from them. The
// central step, shown here, promotes vectors to matrices, checks the contracted extents,
// broadcasts the batch axes and appends the row and column extents that were not promoted. The
// fused product handlers first rearrange operand shapes and then use the same step, whereas Gemm,
// Det and most attention handlers read extents by position. Extents that cannot be expressed
// become fresh symbols from the context. Handlers return success with nothing set while a required
// input type is missing.
tl::expected<std::vector<DimExpr>, ShapeInferenceError> matmul_result_shape(std::string_view op,
                                                                            ShapeInferenceContext& ctx,
                                                                            std::span<const DimExpr> a,
                                                                            std::span<const DimExpr> b) {
  // Scalars must be refused before the code below reads the last two extents of each operand.
  if (a.empty() || b.empty()) {
    return tl::unexpected(ShapeInferenceError::invalid(std::string(op), "operands must have rank ≥ 1"));
  }
  std::vector<DimExpr> pa(a.begin(), a.end());
  std::vector<DimExpr> pb(b.begin(), b.end());
  bool a_promoted = pa.size() == 1;
  bool b_promoted = pb.size() == 1;
  // A vector on the left becomes a row and one on the right a column: [3] turns into [1, 3] or [3,
  // 1]. From here both operands have rank 2 or more, so p - 2 and q - 2 cannot wrap.
  if (a_promoted) pa.insert(pa.begin(), DimExpr::constant(1));
  if (b_promoted) pb.push_back(DimExpr::constant(1));
  std::size_t p = pa.size();
  std::size_t q = pb.size();
  auto ka = pa[p - 1].as_constant();
  auto kb = pb[q - 2].as_constant();
  // A mismatch is reported only when both extents are constant; a symbolic one is accepted.
  if (ka && kb && *ka != *kb) {
    return tl::unexpected(
        ShapeInferenceError::invalid(std::string(op), fmt::format("contraction mismatch: {} vs {}", *ka, *kb)));
  }
  auto batch = broadcast_dim_lists(ctx, std::span(pa).first(p - 2), std::span(pb).first(q - 2));
  if (!batch) return batch;
  // The 1 added by promotion must not reach the result. [3] times [3, 4] gives [4], and [3] times
  // [3] gives a scalar.
  if (!a_promoted) batch->push_back(pa[p - 2]);
  if (!b_promoted) batch->push_back(pb[q - 1]);
  return batch;
}

// Returns the shape as the product sees it. With trans_batch the leading axis moves to the row
// position, and with trans the last two axes are then swapped. [2, 8, 5, 64] becomes [8, 5, 2, 64]
// with trans_batch, and [8, 5, 64, 2] with both.
std::vector<DimExpr> fused_matmul_operand_shape(std::span<const DimExpr> d, bool trans, bool trans_batch) {
  std::size_t r = d.size();
  // Vectors have no matrix axes to swap, so they pass unchanged and are left for
  // matmul_result_shape to promote.
  if (r <= 1) return {d.begin(), d.end()};
  std::vector<DimExpr> out;
  if (trans_batch) {
    out.assign(d.begin() + 1, d.begin() + static_cast<std::ptrdiff_t>(r - 1));
  } else {
    out.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(r - 2));
  }
  // With trans_batch the former row axis d[r - 2] has already gone into the batch part, so the row
  // is taken from the front.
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

// An absent attribute counts as unset, the same as 0.
bool flag_set(const ShapeInferenceContext& ctx, std::string_view name) {
  auto v = ctx.attribute_int(name);
  return v && *v != 0;
}

// The arguments ia and ib are the positions of the two operands, and itype is the input whose
// element type the output takes. The three can differ, so all must be typed before anything is
// set.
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
// In the QLinearMatMul input order, scales and zero points sit between the matrices, so b is input
// 3. Input 7 is the output's zero point, which fixes the output's element type.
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

// The result is the activation shape with its last extent replaced by N: [2, 7, 4096] with N = 32
// gives [2, 7, 32]. The quantized weights are not read, as their packed layout does not show the
// matrix shape.
InferStatus infer_matmul_nbits(ShapeInferenceContext& ctx) {
  const auto* a = ctx.input_type(0);
  if (!a) return {};
  auto n = ctx.attribute_int("N");
  if (!n) return tl::unexpected(ShapeInferenceError::MissingAttribute{ctx.op_type(), "N"});
  // Guards the call to back() below, which needs at least one extent.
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
    // When both operands have the wrong rank, the first one is reported.
    bool a_bad = a->rank() != 2;
    return tl::unexpected(ShapeInferenceError::InvalidRank{"Gemm", a_bad ? 0u : 1u, a_bad ? a->rank() : b->rank(),
                                                           "Gemm operands must be rank-2"});
  }
  // The result is always rank 2: the rows of A and the columns of B, each read from the other axis
  // when its transpose flag is set.
  DimExpr m = flag_set(ctx, "transA") ? a->shape[1] : a->shape[0];
  DimExpr n = flag_set(ctx, "transB") ? b->shape[0] : b->shape[1];
  ctx.set_output_type(0, {a->dtype, {std::move(m), std::move(n)}});
  return {};
}

InferStatus infer_det(ShapeInferenceContext& ctx) {
  const auto* a = ctx.input_type(0);
  if (!a) return {};
  if (a->rank() < 2) return tl::unexpected(ShapeInferenceError::InvalidRank{"Det", 0, a->rank(), "expected [*, M, M]"});
  // Each matrix shrinks to one number, so the last two axes go: [5, 3, 3] gives [5], and [3, 3]
  // gives a scalar. The rank check above keeps end() - 2 in range.
  ctx.set_output_type(0, {a->dtype, std::vector<DimExpr>(a->shape.begin(), a->shape.end() - 2)});
  return {};
}


// ---- attention ----

// x ÷ y, or a fresh symbol when the quotient is not exact.
DimExpr head_quotient(ShapeInferenceContext& ctx, const DimExpr& x, const DimExpr& y) {
  // For example 512 ÷ 8 is 64, while 10 ÷ 4 is not exact and yields a symbol instead of a rounded
  // extent.
  auto q = DimExpr::div_exact(x, y);
  return q ? std::move(*q) : ctx.fresh_symbol();
}

// Brings both input layouts to the same set of extents, then builds the outputs from them. Rank 4
// carries heads and head size as axes of their own; rank 3 packs them into a hidden extent that
// must be divided by the head counts.
InferStatus infer_attention(ShapeInferenceContext& ctx) {
  const auto* q = ctx.input_type(0);
  const auto* k = ctx.input_type(1);
  const auto* v = ctx.input_type(2);
  if (!q || !k || !v) return {};
  const std::size_t rq = q->rank(), rk = k->rank(), rv = v->rank();
  // The three ranks must agree, since one branch below reads all inputs by the same layout.
  if (!((rq == 3 || rq == 4) && rk == rq && rv == rq))
    return tl::unexpected(ShapeInferenceError::invalid(
        "Attention", fmt::format("Q, K, V must all be rank 3 or 4 (got Q={}, K={}, V={})", rq, rk, rv)));
  const DimExpr batch = q->shape[0];
  DimExpr q_heads, q_seq, head, kv_heads, kv_seq, v_head;
  if (rq == 4) {
    q_heads = q->shape[1], q_seq = q->shape[2], head = q->shape[3];
    kv_heads = k->shape[1], kv_seq = k->shape[2], v_head = v->shape[3];
  } else {
    auto qn = ctx.attribute_int("q_num_heads");
    if (!qn) return tl::unexpected(ShapeInferenceError::invalid("Attention", "3D inputs require the `q_num_heads` attribute"));
    auto kn = ctx.attribute_int("kv_num_heads");
    if (!kn) return tl::unexpected(ShapeInferenceError::invalid("Attention", "3D inputs require the `kv_num_heads` attribute"));
    q_heads = DimExpr::constant(*qn);
    kv_heads = DimExpr::constant(*kn);
    // For Q [2, 10, 512] and V [2, 6, 256] with 8 heads each, head is 64 and v_head is 32, so
    // output 0 becomes [2, 10, 256].
    head = head_quotient(ctx, q->shape[2], q_heads);
    v_head = head_quotient(ctx, v->shape[2], kv_heads);
    q_seq = q->shape[1];
    kv_seq = k->shape[1];
  }
  const auto* past = ctx.inputs.size() >= 5 ? ctx.input_type(4) : nullptr;
  // Cached keys are joined along the sequence axis, which is axis 2 in the rank-4 layout: 4 cached
  // steps and 6 new ones give 10.
  const DimExpr total = past && past->rank() == 4 ? DimExpr::add(past->shape[2], kv_seq) : kv_seq;
  if (rq == 4) {
    ctx.set_output_type(0, {q->dtype, {batch, q_heads, q_seq, v_head}});
  } else {
    // The output stays packed like the input, but its width comes from the value heads, not from
    // the query's hidden extent.
    ctx.set_output_type(0, {q->dtype, {batch, q_seq, DimExpr::mul(q_heads, v_head)}});
  }
  const std::size_t outs = ctx.outputs.size();
  // Later outputs are optional, so each is set only if the node has that many.
  if (outs >= 2) ctx.set_output_type(1, {q->dtype, {batch, kv_heads, total, head}});
  if (outs >= 3) ctx.set_output_type(2, {v->dtype, {batch, kv_heads, total, v_head}});
  if (outs >= 4) ctx.set_output_type(3, {q->dtype, {batch, q_heads, q_seq, total}});
  return {};
}

// Here one weight matrix projects the input to query, key and value together, so the hidden sizes
// come from the attribute or from the weight's width.
InferStatus infer_fused_qkv_attention(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  const auto* w = ctx.input_type(1);
  if (!in || !w) return {};
  if (in->rank() != 3 || w->rank() != 2)
    return tl::unexpected(ShapeInferenceError::invalid(
        "Attention", fmt::format("input must be rank 3 and weights rank 2 (got input={}, weights={})", in->rank(),
                                 w->rank())));
  auto heads_attr = ctx.attribute_int("num_heads");
  if (!heads_attr)
    return tl::unexpected(ShapeInferenceError::invalid("Attention", "missing required `num_heads` attribute"));
  const DimExpr heads = DimExpr::constant(*heads_attr);
  DimExpr q_hidden, v_hidden;
  if (auto sizes = ctx.attribute_ints("qkv_hidden_sizes")) {
    if (sizes->size() != 3)
      return tl::unexpected(ShapeInferenceError::invalid(
          "Attention", fmt::format("qkv_hidden_sizes must contain 3 elements, got {}", sizes->size())));
    // Entries 0 and 2 are the query and value sizes. The key size in entry 1 is not used for any
    // output shape.
    q_hidden = DimExpr::constant((*sizes)[0]);
    v_hidden = DimExpr::constant((*sizes)[2]);
  } else {
    // The three projections have equal width here, so weights [768, 2304] give 2304 ÷ 3 = 768. The
    // single call matters: if the division is not exact, both sizes share the same symbol.
    q_hidden = v_hidden = head_quotient(ctx, w->shape[1], DimExpr::constant(3));
  }
  const DimExpr batch = in->shape[0], seq = in->shape[1];
  ctx.set_output_type(0, {in->dtype, {batch, seq, v_hidden}});
  if (ctx.outputs.size() < 2) return {};
  const DimExpr head = head_quotient(ctx, q_hidden, heads);
  DimExpr total = seq;
  const auto* past = ctx.inputs.size() >= 5 ? ctx.input_type(4) : nullptr;
  if (past && past->rank() == 5) {
    auto share = ctx.attribute_int("past_present_share_buffer");
    // With a shared buffer the present state is the past buffer itself, so its length stays that
    // of the past and the new sequence is not added.
    if (share && *share != 0) {
      total = past->shape[3];
    } else if (auto p = past->shape[3].as_constant(), s = seq.as_constant(); p && s) {
      total = DimExpr::add(past->shape[3], seq);
    } else {
      total = ctx.fresh_symbol();
    }
  }
  // Keys and values are stacked in one tensor, which is the reason for the leading extent 2.
  ctx.set_output_type(1, {in->dtype, {DimExpr::constant(2), batch, heads, total, head}});
  return {};
}

InferStatus infer_multi_head_attention(ShapeInferenceContext& ctx) {
  const auto* q = ctx.input_type(0);
  const auto* k = ctx.input_type(1);
  const auto* v = ctx.input_type(2);
  if (!q || !k || !v) return {};
  if (q->rank() != 3)
    return tl::unexpected(ShapeInferenceError::invalid(
        "MultiHeadAttention",
        fmt::format("query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are unsupported (got rank {})",
                    q->rank())));
  // Key and value must share a layout, because the branch below is chosen by the key's rank alone
  // and then indexes both.
  if (!((k->rank() == 3 && v->rank() == 3) || (k->rank() == 4 && v->rank() == 4)))
    return tl::unexpected(ShapeInferenceError::invalid(
        "MultiHeadAttention",
        fmt::format("key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 `(batch, num_heads, "
                    "kv_sequence, head_size)` (got key={}, value={})",
                    k->rank(), v->rank())));
  auto heads_attr = ctx.attribute_int("num_heads");
  if (!heads_attr)
    return tl::unexpected(ShapeInferenceError::invalid("MultiHeadAttention", "missing required `num_heads` attribute"));
  const DimExpr heads = DimExpr::constant(*heads_attr);
  const DimExpr batch = q->shape[0], q_seq = q->shape[1];
  DimExpr k_head, v_hidden, v_head, kv_seq;
  if (k->rank() == 4) {
    k_head = k->shape[3];
    // Rank 4 has no hidden extent, so it is rebuilt: 8 heads of size 64 give 512. The rank-3
    // branch goes the other way and divides the hidden extent by the heads.
    v_hidden = DimExpr::mul(heads, v->shape[3]);
    v_head = v->shape[3];
    kv_seq = k->shape[2];
  } else {
    k_head = head_quotient(ctx, k->shape[2], heads);
    v_head = head_quotient(ctx, v->shape[2], heads);
    v_hidden = v->shape[2];
    kv_seq = k->shape[1];
  }
  // The past key is input 6 for this operator, not input 4 as in the two handlers above.
  const auto* past = ctx.inputs.size() >= 7 ? ctx.input_type(6) : nullptr;
  const DimExpr total = past && past->rank() == 4 ? DimExpr::add(past->shape[2], kv_seq) : kv_seq;
  ctx.set_output_type(0, {q->dtype, {batch, q_seq, v_hidden}});
  const std::size_t outs = ctx.outputs.size();
  if (outs >= 2) ctx.set_output_type(1, {q->dtype, {batch, heads, total, k_head}});
  if (outs >= 3) ctx.set_output_type(2, {v->dtype, {batch, heads, total, v_head}});
  if (outs >= 4) ctx.set_output_type(3, {q->dtype, {batch, heads, q_seq, total}});
  return {};
}

// Chains two products, query by transposed key and then scores by value. Q [2, 8, 10, 64], K [2,
// 8, 6, 64] and V [2, 8, 6, 32] give scores [2, 8, 10, 6] and the result [2, 8, 10, 32].
InferStatus infer_fused_attention(ShapeInferenceContext& ctx) {
  const auto* q = ctx.input_type(0);
  const auto* k = ctx.input_type(1);
  const auto* v = ctx.input_type(2);
  if (!q || !k || !v) return {};
  std::vector<DimExpr> kt = k->shape;
  // The swap works on a copy, as the input's type must stay as it is. It is skipped when the flag
  // says the key already arrives transposed, or when there are no two axes to swap.
  if (!flag_set(ctx, "k_transposed") && kt.size() >= 2) std::swap(kt[kt.size() - 1], kt[kt.size() - 2]);
  auto scores = matmul_result_shape("FusedAttention", ctx, q->shape, kt);
  if (!scores) return tl::unexpected(std::move(scores.error()));
  auto result = matmul_result_shape("FusedAttention", ctx, *scores, v->shape);
  if (!result) return tl::unexpected(std::move(result.error()));
  ctx.set_output_type(0, {q->dtype, std::move(*result)});
  return {};
}
}  // namespace

// Has its own entry point, so the einsum row can be added apart from the matrix products.
void register_einsum_shape_handler(ShapeInferenceRegistry& r) { r.register_handler("", "Einsum", 12, infer_einsum); }

void register_matmul_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "MatMul", 1, infer_matmul);
  r.register_handler("", "QLinearMatMul", 10, infer_qlinear_matmul);
  r.register_handler("", "Gemm", 1, infer_gemm);
  r.register_handler("", "Det", 11, infer_det);
  // Two operators from different domains share this handler, which is why it takes the operator
  // name for its errors from the context.
  r.register_handler("pkg.velk", "BlockQuantizedMatMul", 1, infer_matmul_nbits);
  r.register_handler("com.microsoft", "MatMulNBits", 1, infer_matmul_nbits);
  r.register_handler("com.microsoft", "FusedMatMul", 1, infer_fused_matmul);
  r.register_handler("com.microsoft", "FusedMatMulBias", 1, infer_fused_matmul_bias);
  r.register_handler("com.microsoft", "FusedGemm", 1, infer_fused_gemm);
  r.register_handler("com.microsoft", "FusedAttention", 1, infer_fused_attention);
  // The name Attention is registered twice with different handlers. The domain tells them apart:
  // this one takes separate Q, K and V, the next a single input with combined weights.
  r.register_handler("", "Attention", 23, infer_attention);
  r.register_handler("com.microsoft", "Attention", 1, infer_fused_qkv_attention);
  r.register_handler("com.microsoft", "MultiHeadAttention", 1, infer_multi_head_attention);
}

}  // namespace ostrel::shape_inference
