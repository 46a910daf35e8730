// Operators of the "com.microsoft" and "pkg.velk" domains that the runtime's
// own kernels implement. The attention operators derive their KV-cache,
// compressed-cache and index-buffer shapes from attributes so that memory
// can be planned before the first run.
#include <fmt/format.h>

#include <algorithm>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/elementwise.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"
#include "support/checked.h"

namespace ostrel::shape_inference {
namespace {

using ir::AttributeValue;
using ir::DataType;
using Dims = std::vector<DimExpr>;

// Carries the node's operator type along with the detail. The tl::unexpected it returns converts
// to an InferStatus as well as to the tl::expected results used below.
tl::unexpected<ShapeInferenceError> invalid(const ShapeInferenceContext& ctx, std::string detail) {
  return tl::unexpected(ShapeInferenceError::invalid(ctx.op_type(), std::move(detail)));
}

// The caller supplies the wanted count as a phrase, while the found count is read from
// ctx.outputs. The helper therefore suits complaints about outputs, not inputs.
tl::unexpected<ShapeInferenceError> arity(const ShapeInferenceContext& ctx, std::string expected) {
  return tl::unexpected(ShapeInferenceError(
      ShapeInferenceError::Arity{ctx.op_type(), std::move(expected), static_cast<uint64_t>(ctx.outputs.size())}));
}

// Input i's extents when it is known with rank `rank`; nothing when it is
// absent or unknown; a known other rank is an error.
tl::expected<std::optional<Dims>, ShapeInferenceError> input_dims_of_rank(const ShapeInferenceContext& ctx,
                                                                           std::size_t i, std::size_t rank) {
  // The result has two levels: an outer error, and an empty inner optional for "not known yet".
  // Callers test the outer one for failure first, then return success early when the inner one is
  // empty.
  const auto* t = ctx.input_type(i);
  if (!t) return std::nullopt;
  if (t->rank() != rank)
    return tl::unexpected(ShapeInferenceError(
        ShapeInferenceError::InvalidRank{ctx.op_type(), i, t->rank(), fmt::format("expected rank {}", rank)}));
  return t->shape;
}

InferStatus require_single_output(const ShapeInferenceContext& ctx) {
  if (ctx.outputs.size() == 1) return {};
  return arity(ctx, fmt::format("exactly {} output(s)", 1));
}

tl::expected<int64_t, ShapeInferenceError> int_attribute_or(const ShapeInferenceContext& ctx, std::string_view name,
                                                            int64_t fallback) {
  // An absent attribute gives the fallback, but one present with another type is an error, so a
  // mistyped value can't pass as the default.
  const AttributeValue* attr = ctx.node.attribute(name);
  if (!attr) return fallback;
  if (const auto* v = attr->as<AttributeValue::Int>()) return v->value;
  return invalid(ctx, fmt::format("{} must be an integer", name));
}

tl::expected<int64_t, ShapeInferenceError> positive_int_attribute(const ShapeInferenceContext& ctx,
                                                                  std::string_view name) {
  // There is no default here: when attribute_int yields nothing, the node is rejected. A success
  // is at least 1, so callers can divide by it or use it as an extent without another check.
  auto v = ctx.attribute_int(name);
  if (!v)
    return tl::unexpected(ShapeInferenceError(ShapeInferenceError::MissingAttribute{ctx.op_type(), std::string(name)}));
  if (*v <= 0) return invalid(ctx, fmt::format("{} must be positive, got {}", name, *v));
  return *v;
}

// width counts elements of dtype, so a row is that many floats for Float32 but that many bytes for
// Uint8.
struct CacheLayout {
  DataType dtype;
  int64_t width;
};

// Element type and row width of one compressed-cache row for head width d
// and rotary width p (p is non-negative, d positive).
tl::expected<CacheLayout, ShapeInferenceError> compressed_cache_layout(const ShapeInferenceContext& ctx,
                                                                       std::string_view format, int64_t d,
                                                                       int64_t p) {
  if (format == "f32") return CacheLayout{DataType::Float32, d};
  if (format == "fp8_e4m3_block64") {
    // Only the part outside the rotary width is cut into blocks of 64. With d = 80 and p = 16 it
    // is 64 and passes; with p = 0 it is 80 and fails. A p above d makes it negative and fails
    // too.
    const int64_t nope = d - p;
    if (nope < 0 || nope % 64 != 0) return invalid(ctx, "non-RoPE head width must be non-negative and divisible by 64");
    // Quantised non-rotary part, one scale byte per 64 values, rotary part in 16 bits.
    auto rope = support::checked_mul<int64_t>(2, p);
    // For d = 80 and p = 16 this is 64 + 1 + 32 = 97 bytes. If doubling p overflowed, the empty
    // result is passed on as an empty width, so one test covers both steps.
    auto width = rope ? support::checked_add<int64_t>(nope + nope / 64, *rope) : std::nullopt;
    if (!width) return invalid(ctx, "FP8 cache width overflow");
    return CacheLayout{DataType::Uint8, *width};
  }
  if (format == "fp4_e2m1_block32") {
    // Divisibility by 32 makes both divisions below exact: half a byte per value plus one byte per
    // 32 values. A width of 64 gives 32 + 2 = 34 bytes. The sum stays below d, so it can't
    // overflow.
    if (d % 32 != 0) return invalid(ctx, fmt::format("FP4 logical width {} must be divisible by 32", d));
    return CacheLayout{DataType::Uint8, d / 2 + d / 32};
  }
  return invalid(ctx, fmt::format("unsupported cache_format '{}'", format));
}

// MoE, QMoE, BlockQuantizedMoE, KvCacheCapacityAppend.
InferStatus infer_single_output_like_input(ShapeInferenceContext& ctx) {
  // An unknown input is no error: the output is left unset and the call still succeeds.
  if (auto ok = require_single_output(ctx); !ok) return ok;
  if (const auto* x = ctx.input_type(0)) ctx.set_output_type(0, *x);
  return {};
}

InferStatus infer_causal_conv_with_state(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (x) ctx.set_output_type(0, *x);
  // A past state fixes the type of the present one, so the weight isn't consulted. If the state is
  // connected but its type is unknown, output 1 stays unset.
  if (ctx.node_input_present(3)) {
    if (const auto* state = ctx.input_type(3)) ctx.set_output_type(1, *state);
    return {};
  }
  // Without a past state the present state is the last K - 1 positions of
  // the input: [B, C, K - 1] from the depthwise weight [C, 1, K].
  const auto* weight = ctx.input_type(1);
  // Both ranks must be known to be 3 before the extents are indexed. A weight of [C, 1, 4] gives a
  // state of length 3. Failing that, only the element type is passed on.
  if (x && x->rank() == 3 && weight && weight->rank() == 3) {
    ctx.set_output_type(1, {x->dtype, {x->shape[0], x->shape[1], DimExpr::sub(weight->shape[2], DimExpr::constant(1))}});
  } else if (auto dtype = ctx.input_element_type(0)) {
    ctx.set_output_element_type(1, *dtype);
  }
  return {};
}

InferStatus infer_linear_attention(ShapeInferenceContext& ctx) {
  // Zero stands for a missing head count. Such a node isn't rejected; the condition below merely
  // withholds the type of output 0.
  auto q_heads = int_attribute_or(ctx, "q_num_heads", 0);
  if (!q_heads) return tl::unexpected(std::move(q_heads.error()));
  auto kv_heads = int_attribute_or(ctx, "kv_num_heads", 0);
  if (!kv_heads) return tl::unexpected(std::move(kv_heads.error()));
  const auto* query = ctx.input_type(0);
  const auto* value = ctx.input_type(2);
  if (query && query->rank() == 3 && value && value->rank() == 3 && *q_heads > 0 && *kv_heads > 0) {
    // The head width comes from the value input and its own head count, then is scaled by the
    // larger count. A value width of 512 with 8 value heads and 16 query heads gives 64 * 16 =
    // 1024. Without an exact quotient the extent is marked as overflowed.
    const DimExpr head = DimExpr::div_exact(value->shape[2], DimExpr::constant(*kv_heads)).value_or(DimExpr::overflowed());
    ctx.set_output_type(0, {query->dtype,
                            {query->shape[0], query->shape[1],
                             DimExpr::mul(head, DimExpr::constant(std::max(*q_heads, *kv_heads)))}});
  }
  // The recurrent state passes through unchanged.
  if (ctx.node_input_count() > 3 && ctx.node_input_present(3)) {
    if (const auto* state = ctx.input_type(3)) ctx.set_output_type(1, *state);
  }
  return {};
}

// A new packed element type must be added here, or infer_gather_block_quantized would scale a last
// extent that already counts values.
bool is_sub_byte(DataType t) {
  return t == DataType::Uint4 || t == DataType::Int4 || t == DataType::Float4E2M1 || t == DataType::Uint2 ||
         t == DataType::Int2;
}

InferStatus infer_gather_block_quantized(ShapeInferenceContext& ctx) {
  auto axis = int_attribute_or(ctx, "gather_axis", 0);
  if (!axis) return tl::unexpected(std::move(axis.error()));
  auto bits = int_attribute_or(ctx, "bits", 4);
  if (!bits) return tl::unexpected(std::move(bits.error()));
  // Other axes, negative ones included, and non-positive bit widths leave the output unset instead
  // of failing. This also keeps 8 / bits from dividing by zero.
  if (*axis != 0 || *bits <= 0) return {};
  const auto* data = ctx.input_type(0);
  const auto* indices = ctx.input_type(1);
  const auto* scales = ctx.input_type(2);
  if (!data || !indices || !scales || data->rank() < 2) return {};
  // Packed byte data holds 8 / bits values per stored element; sub-byte
  // element types are already counted in values.
  const int64_t per_element = is_sub_byte(data->dtype) ? 1 : 8 / *bits;
  // Gathering on axis 0 replaces data's first extent with the whole indices shape. Indices [2, 3]
  // over byte data [1000, 64] at 4 bits give [2, 3, 64], then the factor 2 makes the last extent
  // 128. Rank 2 or more ensures that out.back() comes from data, not from the indices.
  Dims out = indices->shape;
  out.insert(out.end(), data->shape.begin() + 1, data->shape.end());
  if (per_element >= 2) out.back() = DimExpr::mul(out.back(), DimExpr::constant(per_element));
  ctx.set_output_type(0, {scales->dtype, std::move(out)});
  return {};
}

InferStatus infer_sparse_kv_gather(ShapeInferenceContext& ctx) {
  if (auto ok = require_single_output(ctx); !ok) return ok;
  auto a = input_dims_of_rank(ctx, 0, 4);
  if (!a) return tl::unexpected(std::move(a.error()));
  if (!*a) return {};
  auto b = input_dims_of_rank(ctx, 1, 4);
  if (!b) return tl::unexpected(std::move(b.error()));
  if (!*b) return {};
  const Dims& x = **a;
  const Dims& y = **b;
  // The result has rank 5, with y's last two extents in place of x[2]. Inputs [2, 8, 100, 64] and
  // [2, 1, 10, 4] give [2, 8, 10, 4, 64].
  ctx.set_output_type(0, {ctx.input_type(0)->dtype, {x[0], x[1], y[2], y[3], x[3]}});
  return {};
}

InferStatus infer_index_share(ShapeInferenceContext& ctx) {
  auto x = input_dims_of_rank(ctx, 0, 4);
  if (!x) return tl::unexpected(std::move(x.error()));
  if (!*x) return {};
  // The extents are moved out of x, so x must not be read afterwards. Output 0 is set before the
  // output count is examined, so it is known even when the cache outputs aren't declared.
  ctx.set_output_type(0, {ctx.input_type(0)->dtype, std::move(**x)});
  if (ctx.outputs.size() != 3) return {};
  auto k = input_dims_of_rank(ctx, 1, 4);
  if (!k) return tl::unexpected(std::move(k.error()));
  if (!*k) return {};
  // A copy is taken because only the length on axis 2 changes: 10 past keys and 3 new ones give
  // 13.
  Dims shared = **k;
  // Keys already in the cache come before the new ones.
  if (const auto* past = ctx.input_type(3); past && past->rank() == 4)
    shared[2] = DimExpr::add(past->shape[2], shared[2]);
  const DataType dtype = ctx.input_type(1)->dtype;
  ctx.set_output_type(1, {dtype, shared});
  ctx.set_output_type(2, {dtype, std::move(shared)});
  return {};
}

InferStatus infer_varlen_attention(ShapeInferenceContext& ctx) {
  if (auto ok = require_single_output(ctx); !ok) return ok;
  auto q = input_dims_of_rank(ctx, 0, 3);
  if (!q) return tl::unexpected(std::move(q.error()));
  if (!*q) return {};
  auto v = input_dims_of_rank(ctx, 2, 3);
  if (!v) return tl::unexpected(std::move(v.error()));
  if (!*v) return {};
  // The last extent follows the value input, not the query: [2, 50, 256] with values [2, 70, 512]
  // gives [2, 50, 512].
  ctx.set_output_type(0, {ctx.input_type(0)->dtype, {(**q)[0], (**q)[1], (**v)[2]}});
  return {};
}

InferStatus infer_compressed_sparse_attention(ShapeInferenceContext& ctx) {
  auto x_dims = input_dims_of_rank(ctx, 0, 4);
  if (!x_dims) return tl::unexpected(std::move(x_dims.error()));
  if (!*x_dims) return {};
  const Dims& x = **x_dims;
  // Attributes are read only once input 0 is known, so a bad attribute goes unreported while that
  // type is missing.
  auto ratio = positive_int_attribute(ctx, "compression_ratio");
  if (!ratio) return tl::unexpected(std::move(ratio.error()));
  if (*ratio != 4 && *ratio != 128) return invalid(ctx, fmt::format("compression_ratio must be 4 or 128, got {}", *ratio));
  // The head count affects no extent here, but it must still be present and positive.
  if (auto heads = positive_int_attribute(ctx, "num_heads"); !heads) return tl::unexpected(std::move(heads.error()));
  auto head_dim = positive_int_attribute(ctx, "head_dim");
  if (!head_dim) return tl::unexpected(std::move(head_dim.error()));
  auto rope = int_attribute_or(ctx, "qk_rope_head_dim", 0);
  if (!rope) return tl::unexpected(std::move(rope.error()));
  if (*rope < 0) return invalid(ctx, fmt::format("{} must be non-negative, got {}", "qk_rope_head_dim", *rope));
  std::string format = "f32";
  if (const AttributeValue* attr = ctx.node.attribute("cache_format")) {
    auto text = attr->as_str();
    if (!text) return invalid(ctx, "cache_format must be a string");
    format = std::string(*text);
  }
  auto layout = compressed_cache_layout(ctx, format, *head_dim, *rope);
  if (!layout) return tl::unexpected(std::move(layout.error()));

  // The compressed length follows from a known total length, else it is new.
  std::optional<int64_t> compressed;
  if (ctx.inputs.size() >= 10) {
    // The length counts only as a known scalar with a non-negative constant. The division rounds
    // down: 1000 at ratio 128 gives 7 rows.
    if (const ShapeData* known = ctx.input_known(9); known && known->shape.empty() && !known->values.empty()) {
      if (auto n = known->values[0].as_constant(); n && *n >= 0) compressed = *n / *ratio;
    }
  }
  // Made once and shared by outputs 1 and 3, so their lengths remain equal even as a symbol. A
  // second fresh_symbol call would lose that link.
  const DimExpr c = compressed ? DimExpr::constant(*compressed) : ctx.fresh_symbol();
  ctx.set_output_type(0, {DataType::Float32, x});
  ctx.set_output_type(1, {layout->dtype, {x[0], c, DimExpr::constant(layout->width)}});

  if (*ratio == 128) {
    if (ctx.outputs.size() != 3) return arity(ctx, "exactly 3 outputs for compression_ratio=128");
    ctx.set_output_type(2, {DataType::Float32, {x[0], DimExpr::constant(128), DimExpr::constant(2),
                                                DimExpr::constant(*head_dim)}});
    return {};
  }
  if (ctx.outputs.size() != 5 && ctx.outputs.size() != 6) return arity(ctx, "5 or 6 outputs for compression_ratio=4");
  // The layout helper accepts every format it knows at either ratio, so the narrower rule for
  // ratio 4 has to be enforced here.
  if (format != "fp8_e4m3_block64") return invalid(ctx, "compression_ratio=4 requires cache_format='fp8_e4m3_block64'");
  auto index_heads = positive_int_attribute(ctx, "index_num_heads");
  if (!index_heads) return tl::unexpected(std::move(index_heads.error()));
  auto index_dim = positive_int_attribute(ctx, "index_head_dim");
  if (!index_dim) return tl::unexpected(std::move(index_dim.error()));
  auto top_k = positive_int_attribute(ctx, "index_topk");
  if (!top_k) return tl::unexpected(std::move(top_k.error()));
  if (*index_dim % 32 != 0) return invalid(ctx, fmt::format("FP4 logical width {} must be divisible by 32", *index_dim));
  // Same packing as the FP4 cache rows: an index_head_dim of 128 gives 64 + 4 = 68 bytes.
  const int64_t packed_index = *index_dim / 2 + *index_dim / 32;
  auto double_head = support::checked_mul<int64_t>(2, *head_dim);
  if (!double_head) return invalid(ctx, fmt::format("{} doubled width overflow", "head_dim"));
  auto double_index = support::checked_mul<int64_t>(2, *index_dim);
  if (!double_index) return invalid(ctx, fmt::format("{} doubled width overflow", "index_head_dim"));

  const DimExpr eight = DimExpr::constant(8);
  const DimExpr two = DimExpr::constant(2);
  ctx.set_output_type(2, {DataType::Float32, {x[0], eight, two, DimExpr::constant(*double_head)}});
  ctx.set_output_type(3, {DataType::Uint8, {x[0], c, DimExpr::constant(packed_index)}});
  ctx.set_output_type(4, {DataType::Float32, {x[0], eight, two, DimExpr::constant(*double_index)}});
  if (ctx.outputs.size() == 6) {
    // The selection can't exceed the compressed rows: a top_k of 2048 with 500 rows gives 500.
    // When the length is unknown the count gets its own symbol, since it need not equal c.
    const DimExpr selected = compressed ? DimExpr::constant(std::min(*top_k, *compressed)) : ctx.fresh_symbol();
    ctx.set_output_type(5, {DataType::Int32, {x[0], DimExpr::constant(*index_heads), x[1], selected}});
  }
  return {};
}

}  // namespace

// Some handlers serve several names or domains, so a change to one must hold for every entry that
// lists it.
void register_custom_op_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("com.microsoft", "MoE", 1, infer_single_output_like_input);
  r.register_handler("com.microsoft", "QMoE", 1, infer_single_output_like_input);
  r.register_handler("pkg.velk", "BlockQuantizedMoE", 1, infer_single_output_like_input);
  r.register_handler("pkg.velk", "KvCacheCapacityAppend", 1, infer_single_output_like_input);
  r.register_handler("com.microsoft", "CausalConvWithState", 1, infer_causal_conv_with_state);
  r.register_handler("", "CausalConvWithState", 27, infer_causal_conv_with_state);
  r.register_handler("com.microsoft", "LinearAttention", 1, infer_linear_attention);
  r.register_handler("", "LinearAttention", 1, infer_linear_attention);
  r.register_handler("com.microsoft", "GatherBlockQuantized", 1, infer_gather_block_quantized);
  r.register_handler("pkg.velk", "SparseKvGather", 1, infer_sparse_kv_gather);
  r.register_handler("pkg.velk", "IndexShare", 1, infer_index_share);
  r.register_handler("pkg.velk", "VarlenAttention", 1, infer_varlen_attention);
  r.register_handler("pkg.velk", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
  r.register_handler("com.microsoft", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
  r.register_handler("com.microsoft", "RotaryEmbedding", 1, infer_type_preserving_custom);
}

}  // namespace ostrel::shape_inference
