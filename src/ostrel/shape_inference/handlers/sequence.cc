// The sequence operators: what they say of the element type (and, where it
// is known, the element shape) of the sequences they make, and of the
// tensors they take out of them.
#include <fmt/format.h>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

// The element of input i when it is a sequence of tensors.
const TensorType* sequence_element(const ShapeInferenceContext& ctx, std::size_t i) {
  // Returns null for a missing, untyped or non-sequence input, so callers need one test for all of
  // these. A non-null result points into ctx.inputs and is not owned by the caller.
  if (i >= ctx.inputs.size() || !ctx.inputs[i].value_type) return nullptr;
  const ValueType& vt = *ctx.inputs[i].value_type;
  if (vt.kind() != ValueType::Kind::Sequence || vt.inner() == nullptr) return nullptr;
  return vt.inner()->as_tensor();
}

// Returns a copy, which callers are free to move from without disturbing the node's input.
std::optional<TensorType> tensor_of(const ShapeInferenceContext& ctx, std::size_t i) {
  if (i >= ctx.inputs.size() || !ctx.inputs[i].tensor_type) return std::nullopt;
  const InferredTensorType& t = *ctx.inputs[i].tensor_type;
  return TensorType{t.dtype, t.shape};
}

// A sequence is stored in value_type, not through set_output_type, which the tensor results in
// this file use.
void set_sequence_output(ShapeInferenceContext& ctx, TensorType element) {
  if (ctx.outputs.empty()) return;
  ctx.outputs[0].value_type = ValueType::sequence_of(ValueType::tensor(std::move(element)));
}

std::optional<int64_t> int_attribute(const ShapeInferenceContext& ctx, std::string_view name) {
  return ctx.attribute_int(name);
}

// The element type is Float32 unless dtype names a known one. The element shape is left open,
// because an empty sequence has no tensor to take it from.
InferStatus infer_sequence_empty(ShapeInferenceContext& ctx) {
  ir::DataType dtype = ir::DataType::Float32;
  if (auto d = int_attribute(ctx, "dtype"); d && *d >= 1 && *d <= 26) {
    if (auto known = ir::data_type_from_onnx(*d)) dtype = *known;
  }
  set_sequence_output(ctx, TensorType{dtype, std::nullopt});
  return {};
}

// Folds the inputs into one element type: the first typed input seeds it and each later one is
// unified with the result so far. If no input is typed, the output stays unknown.
InferStatus infer_sequence_construct(ShapeInferenceContext& ctx) {
  std::optional<TensorType> element;
  bool untyped = false;
  for (std::size_t i = 0; i < ctx.inputs.size(); ++i) {
    if (!ctx.node_input_present(i)) continue;
    auto t = tensor_of(ctx, i);
    if (!t) {
      // Remembered rather than acted on, so that the remaining typed inputs are still checked
      // against each other.
      untyped = true;
      continue;
    }
    if (!element) {
      element = std::move(*t);
      continue;
    }
    auto merged = unify_tensor_types(ctx.state, "SequenceConstruct", std::move(*element), std::move(*t));
    if (!merged) return tl::unexpected(std::move(merged.error()));
    element = std::move(*merged);
  }
  if (!element) return {};
  // An input of unknown type could have another shape, so the merged shape cannot be promised. The
  // element type is kept, as the typed inputs agree on it.
  if (untyped) element->shape.reset();
  set_sequence_output(ctx, std::move(*element));
  return {};
}

InferStatus infer_sequence_length(ShapeInferenceContext& ctx) {
  // The empty dimension list means a scalar, not an unknown shape. It holds whatever is known
  // about the input.
  ctx.set_output_type(0, InferredTensorType{ir::DataType::Int64, {}});
  return {};
}

InferStatus infer_sequence_at(ShapeInferenceContext& ctx) {
  const TensorType* e = sequence_element(ctx, 0);
  // A tensor output needs a shape, so an element type without one is not enough to set it.
  if (e == nullptr || !e->shape) return {};
  ctx.set_output_type(0, InferredTensorType{e->dtype, *e->shape});
  return {};
}

// Removing an element leaves the sequence type as it was, so it is copied whole. Only the outer
// kind is checked, so this also works when the element shape is unknown.
InferStatus infer_sequence_erase(ShapeInferenceContext& ctx) {
  if (ctx.inputs.empty() || !ctx.inputs[0].value_type || ctx.outputs.empty()) return {};
  if (ctx.inputs[0].value_type->kind() != ValueType::Kind::Sequence) return {};
  ctx.outputs[0].value_type = *ctx.inputs[0].value_type;
  return {};
}

// Combines what is known of the sequence and of the inserted tensor, and either may be missing;
// with neither, nothing is set.
InferStatus infer_sequence_insert(ShapeInferenceContext& ctx) {
  const TensorType* e = sequence_element(ctx, 0);
  auto t = tensor_of(ctx, 1);
  if (!t) {
    if (e == nullptr) return {};
    // The new tensor may differ in shape from the others, so only the element type survives.
    set_sequence_output(ctx, TensorType{e->dtype, std::nullopt});
    return {};
  }
  if (e == nullptr) {
    set_sequence_output(ctx, std::move(*t));
    return {};
  }
  // The sequence element is copied because it still belongs to the input, while t is a local copy
  // and can be moved.
  auto merged = unify_tensor_types(ctx.state, "SequenceInsert", *e, std::move(*t));
  if (!merged) return tl::unexpected(std::move(merged.error()));
  set_sequence_output(ctx, std::move(*merged));
  return {};
}

// Describes one piece of the split; the number of pieces is not recorded. For [6, 4] on axis 0 the
// element is [1, 4] by default, [4] with keepdims 0, and [n, 4] when a split input is present.
InferStatus infer_split_to_sequence(ShapeInferenceContext& ctx) {
  const InferredTensorType* in = ctx.input_type(0);
  if (in == nullptr) return {};
  const auto r = static_cast<int64_t>(in->rank());
  if (r == 0)
    return tl::unexpected(
        ShapeInferenceError::InvalidRank{"SplitToSequence", 0, 0, "input must have rank at least 1"});
  const int64_t given = int_attribute(ctx, "axis").value_or(0);
  const int64_t axis = given < 0 ? given + r : given;
  if (axis < 0 || axis >= r)
    return tl::unexpected(ShapeInferenceError::invalid(
        "SplitToSequence", fmt::format("axis {} is outside [-{}, {})", given, r, r)));
  const bool keepdims = int_attribute(ctx, "keepdims").value_or(1) != 0;
  std::vector<DimExpr> shape = in->shape;
  const auto ax = static_cast<std::size_t>(axis);
  // Tested first, so keepdims has no effect once a split input is given. The pieces may have
  // different lengths, hence a symbol.
  if (ctx.node_input_count() > 1 && ctx.node_input_present(1)) {
    shape[ax] = ctx.fresh_symbol();
  } else if (!keepdims) {
    shape.erase(shape.begin() + static_cast<ptrdiff_t>(ax));
  } else {
    shape[ax] = DimExpr::constant(1);
  }
  set_sequence_output(ctx, TensorType{in->dtype, std::move(shape)});
  return {};
}

InferStatus infer_concat_from_sequence(ShapeInferenceContext& ctx) {
  auto given = int_attribute(ctx, "axis");
  // Checked before the sequence type, so a missing axis is reported even if nothing is known of
  // the input.
  if (!given)
    return tl::unexpected(
        ShapeInferenceError::invalid("ConcatFromSequence", "requires the mandatory 'axis' attribute"));
  const bool new_axis = int_attribute(ctx, "new_axis").value_or(0) != 0;
  const TensorType* e = sequence_element(ctx, 0);
  if (e == nullptr || !e->shape) return {};
  // This is the rank of the output, so a negative axis counts the new one too. Elements of [3, 4]
  // with axis -1 give [3, n] when joined and [3, 4, n] when stacked.
  const auto r = static_cast<int64_t>(e->shape->size()) + (new_axis ? 1 : 0);
  const int64_t axis = *given < 0 ? *given + r : *given;
  if (axis < 0 || axis >= r)
    return tl::unexpected(ShapeInferenceError::invalid(
        "ConcatFromSequence", fmt::format("axis {} is outside [-{}, {})", *given, r, r)));
  std::vector<DimExpr> shape = *e->shape;
  const auto ax = static_cast<std::size_t>(axis);
  // The extent along this axis depends on how many tensors the sequence holds, which the element
  // type does not tell.
  DimExpr d = ctx.fresh_symbol();
  if (new_axis) {
    shape.insert(shape.begin() + static_cast<ptrdiff_t>(ax), std::move(d));
  } else {
    shape[ax] = std::move(d);
  }
  ctx.set_output_type(0, InferredTensorType{e->dtype, std::move(shape)});
  return {};
}

}  // namespace

void register_sequence_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "SequenceEmpty", 11, infer_sequence_empty);
  r.register_handler("", "SequenceConstruct", 11, infer_sequence_construct);
  r.register_handler("", "SequenceLength", 11, infer_sequence_length);
  r.register_handler("", "SequenceAt", 11, infer_sequence_at);
  r.register_handler("", "SequenceInsert", 11, infer_sequence_insert);
  r.register_handler("", "SequenceErase", 11, infer_sequence_erase);
  r.register_handler("", "SplitToSequence", 11, infer_split_to_sequence);
  r.register_handler("", "ConcatFromSequence", 11, infer_concat_from_sequence);
}

}  // namespace ostrel::shape_inference
