// Random-value operators: the shape comes from the "shape" attribute or from
// input 0, the element type from "dtype" when it names a type. None of them
// carries known values.
#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

using ir::DataType;

// Any value, kind or absence other than a type number means `fallback`.
DataType dtype_attribute_or(const ShapeInferenceContext& ctx, DataType fallback) {
  auto v = ctx.attribute_int("dtype");
  if (v && *v >= 1 && *v <= ir::kMaxDataTypeNumber) return static_cast<DataType>(*v);
  return fallback;
}

// RandomNormal, RandomUniform.
InferStatus infer_random_from_shape(ShapeInferenceContext& ctx) {
  auto shape = ctx.attribute_ints("shape");
  if (!shape) return {};
  std::vector<DimExpr> dims;
  dims.reserve(shape->size());
  // A negative entry is an extent only known at run time.
  for (int64_t v : *shape) dims.push_back(v < 0 ? ctx.fresh_symbol() : DimExpr::constant(v));
  ctx.set_output_type(0, {dtype_attribute_or(ctx, DataType::Float32), std::move(dims)});
  return {};
}

// RandomNormalLike, RandomUniformLike, Bernoulli.
InferStatus infer_random_like(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  ctx.set_output_type(0, {dtype_attribute_or(ctx, x->dtype), x->shape});
  return {};
}

InferStatus infer_multinomial(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  if (x->rank() != 2)
    return tl::unexpected(ShapeInferenceError(
        ShapeInferenceError::InvalidRank{"Multinomial", 0, x->rank(), "expected [batch, classes]"}));
  const DataType dtype = dtype_attribute_or(ctx, DataType::Int32);
  DimExpr samples = DimExpr::constant(1);
  if (auto n = ctx.attribute_int("sample_size")) samples = *n < 0 ? ctx.fresh_symbol() : DimExpr::constant(*n);
  ctx.set_output_type(0, {dtype, {x->shape[0], std::move(samples)}});
  return {};
}

}  // namespace

void register_random_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "RandomNormal", 1, infer_random_from_shape);
  r.register_handler("", "RandomUniform", 1, infer_random_from_shape);
  r.register_handler("", "RandomNormalLike", 1, infer_random_like);
  r.register_handler("", "RandomUniformLike", 1, infer_random_like);
  r.register_handler("", "Bernoulli", 15, infer_random_like);
  r.register_handler("", "Multinomial", 7, infer_multinomial);
}

}  // namespace ostrel::shape_inference
