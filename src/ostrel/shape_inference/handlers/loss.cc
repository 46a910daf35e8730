// SoftmaxCrossEntropyLoss and NegativeLogLikelihoodLoss: a scalar unless the
// reduction is "none". Targets and weights do not change the output shape.
#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

// Absent means "mean"; any other kind or text is a reducing mode.
bool reduction_is_none(const ShapeInferenceContext& ctx) {
  const ir::AttributeValue* attr = ctx.node.attribute("reduction");
  if (!attr) return false;
  const auto* text = attr->as<ir::AttributeValue::String>();
  return text && text->value == "none";
}

InferStatus infer_softmax_cross_entropy_loss(ShapeInferenceContext& ctx) {
  const auto* scores = ctx.input_type(0);
  if (!scores) return {};
  if (!reduction_is_none(ctx)) {
    ctx.set_output_type(0, {scores->dtype, {}});
  } else if (const auto* labels = ctx.input_type(1)) {
    ctx.set_output_type(0, {scores->dtype, labels->shape});
  }
  ctx.set_output_type(1, *scores);
  return {};
}

InferStatus infer_negative_log_likelihood_loss(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  if (x->rank() < 2)
    return tl::unexpected(ShapeInferenceError(ShapeInferenceError::InvalidRank{
        "NegativeLogLikelihoodLoss", 0, x->rank(), "input rank must be >= 2 (N, C, ...)"}));
  std::vector<DimExpr> shape;
  if (reduction_is_none(ctx)) {
    shape = x->shape;
    shape.erase(shape.begin() + 1);
  }
  ctx.set_output_type(0, {x->dtype, std::move(shape)});
  return {};
}

}  // namespace

void register_loss_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "NegativeLogLikelihoodLoss", 12, infer_negative_log_likelihood_loss);
  r.register_handler("", "SoftmaxCrossEntropyLoss", 12, infer_softmax_cross_entropy_loss);
}

}  // namespace ostrel::shape_inference
