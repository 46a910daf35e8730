// The ai.onnx.ml operators and the text operators of the default domain.
// A label mapping's element type follows from which attributes the node
// carries, never from their values.
#include <algorithm>
#include <limits>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/elementwise.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

using ir::AttributeValue;
using ir::DataType;

// Wraps the rank error so a handler can return it directly. The operator name comes from the
// context, so a handler registered for several operators still reports the right one; index is the
// input position.
tl::unexpected<ShapeInferenceError> invalid_rank(const ShapeInferenceContext& ctx, uint64_t index, uint64_t rank,
                                                 std::string detail) {
  return tl::unexpected(ShapeInferenceError(ShapeInferenceError::InvalidRank{ctx.op_type(), index, rank, std::move(detail)}));
}

// Tests presence only: an attribute of an unexpected kind still counts.
bool has(const ShapeInferenceContext& ctx, std::string_view name) { return ctx.node.attribute(name) != nullptr; }

// An absent attribute and one that is not a tensor both give nullopt, which label_encoder_dtype
// treats as no evidence.
std::optional<DataType> tensor_attribute_dtype(const ShapeInferenceContext& ctx, std::string_view name) {
  const AttributeValue* attr = ctx.node.attribute(name);
  if (!attr) return std::nullopt;
  if (const auto* t = attr->as<AttributeValue::Tensor>()) return t->value.dtype;
  return std::nullopt;
}

// Normalizer, Scaler.
InferStatus infer_float_features(ShapeInferenceContext& ctx) {
  if (const auto* x = ctx.input_type(0)) ctx.set_output_type(0, {DataType::Float32, x->shape});
  return {};
}

// CategoryMapper, LabelEncoder 1: the one default present names the target.
InferStatus infer_category_mapper(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  const bool strings = has(ctx, "default_string");
  const bool ints = has(ctx, "default_int64");
  // Equal flags mean that both defaults or neither are present. The target type is then ambiguous,
  // so the output stays unset instead of failing.
  if (strings == ints) return {};
  ctx.set_output_type(0, {strings ? DataType::String : DataType::Int64, x->shape});
  return {};
}

// LabelEncoder 2 and 4: value attributes first, then defaults.
std::optional<DataType> label_encoder_dtype(const ShapeInferenceContext& ctx) {
  // The first match wins, so the order of these tests is the rule. A node with values_int64s and
  // default_string yields Int64, because the value attributes describe the results and are asked
  // before any default.
  if (has(ctx, "values_strings")) return DataType::String;
  if (has(ctx, "values_int64s")) return DataType::Int64;
  if (has(ctx, "values_floats")) return DataType::Float32;
  // If values_tensor is present but holds no tensor, the search goes on to the defaults.
  if (auto t = tensor_attribute_dtype(ctx, "values_tensor")) return t;
  if (has(ctx, "default_string")) return DataType::String;
  if (has(ctx, "default_int64")) return DataType::Int64;
  if (has(ctx, "default_float")) return DataType::Float32;
  return tensor_attribute_dtype(ctx, "default_tensor");
}

InferStatus infer_label_encoder(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  // Without a known element type no output is set at all, although the shape is known.
  if (auto dtype = label_encoder_dtype(ctx)) ctx.set_output_type(0, {*dtype, x->shape});
  return {};
}

InferStatus infer_string_normalizer(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  // The rank check also guarantees that shape.back() below has an axis to replace.
  if (x->rank() != 1 && x->rank() != 2) return invalid_rank(ctx, 0, x->rank(), "input must be rank 1 or 2");
  std::vector<DimExpr> shape = x->shape;
  // Stop-word removal changes the count of the last axis.
  shape.back() = ctx.fresh_symbol();
  ctx.set_output_type(0, {DataType::String, std::move(shape)});
  return {};
}

InferStatus infer_tfidf_vectorizer(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  if (x->rank() != 1 && x->rank() != 2) return invalid_rank(ctx, 0, x->rank(), "input must be rank 1 or 2");
  DimExpr features;
  auto indexes = ctx.attribute_ints("ngram_indexes");
  // The -2 marks an absent or empty list; it fails the range test below and so leads to a fresh
  // symbol.
  const int64_t m = indexes && !indexes->empty() ? *std::max_element(indexes->begin(), indexes->end()) : -2;
  // The feature count is the largest index plus one: indexes {0, 3, 1} give m = 3 and 4 features,
  // and m = -1 gives 0. Excluding the int64 maximum keeps m + 1 from overflowing.
  if (m >= -1 && m < std::numeric_limits<int64_t>::max()) {
    features = DimExpr::constant(m + 1);
  } else {
    features = ctx.fresh_symbol();
  }
  std::vector<DimExpr> shape;
  // The last input axis is replaced by the feature count, and a batch axis is kept: [C] becomes
  // [features] and [N, C] becomes [N, features].
  if (x->rank() == 2) shape.push_back(x->shape[0]);
  shape.push_back(std::move(features));
  ctx.set_output_type(0, {DataType::Float32, std::move(shape)});
  return {};
}

InferStatus infer_array_feature_extractor(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  // A scalar has no last axis to select from, and shape.back() below needs one.
  if (x->rank() == 0) return invalid_rank(ctx, 0, 0, "input must have rank at least 1");
  const auto* indices = ctx.input_type(1);
  if (!indices) return {};
  if (indices->rank() != 1) return invalid_rank(ctx, 1, indices->rank(), "indices must be rank 1");
  std::vector<DimExpr> shape = x->shape;
  // Only the number of indices matters, not their values: x of [N, 5] with indices of shape [3]
  // gives [N, 3].
  shape.back() = indices->shape[0];
  ctx.set_output_type(0, {x->dtype, std::move(shape)});
  return {};
}

}  // namespace

// LabelEncoder 1 shares the CategoryMapper handler, which looks only at the two defaults; the
// entries for 2 and 4 use the handler that also reads value attributes. A change to either handler
// affects each operator registered with it.
void register_ml_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("ai.onnx.ml", "ArrayFeatureExtractor", 1, infer_array_feature_extractor);
  r.register_handler("ai.onnx.ml", "CategoryMapper", 1, infer_category_mapper);
  r.register_handler("ai.onnx.ml", "LabelEncoder", 1, infer_category_mapper);
  r.register_handler("ai.onnx.ml", "LabelEncoder", 2, infer_label_encoder);
  r.register_handler("ai.onnx.ml", "LabelEncoder", 4, infer_label_encoder);
  r.register_handler("ai.onnx.ml", "Normalizer", 1, infer_float_features);
  r.register_handler("ai.onnx.ml", "Scaler", 1, infer_float_features);
  r.register_handler("", "StringNormalizer", 10, infer_string_normalizer);
  r.register_handler("", "TfIdfVectorizer", 9, infer_tfidf_vectorizer);
  r.register_handler("ai.onnx.ml", "Binarizer", 1, infer_type_preserving_custom);
  r.register_handler("ai.onnx.ml", "Imputer", 1, infer_type_preserving_custom);
}

}  // namespace ostrel::shape_inference
