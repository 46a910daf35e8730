// Linear-quantisation handlers: the scale and zero-point geometry of
// QuantizeLinear and DequantizeLinear (per tensor, per axis, blocked from
// opset 21) and the three outputs of DynamicQuantizeLinear.
#include <fmt/format.h>

#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

tl::unexpected<ShapeInferenceError> invalid(const ShapeInferenceContext& ctx, std::string detail) {
  return tl::unexpected(ShapeInferenceError::invalid(ctx.op_type(), std::move(detail)));
}

// Checks that scale and zero-point shapes fit the input, and sets no output itself. Unknown types
// pass, and so do symbolic dimensions, since only constants can be compared. Both linear handlers
// run it first and stop on its error.
InferStatus validate_quantization_params(ShapeInferenceContext& ctx) {
  if (ctx.inputs.size() < 2) return {};
  const auto* x = ctx.input_type(0);
  const auto* scale = ctx.input_type(1);
  if (!x || !scale) return {};
  const int64_t xr = static_cast<int64_t>(x->rank()), sr = static_cast<int64_t>(scale->rank());
  // Before opset 21 block_size is ignored, so b is 0 and the per-tensor or per-axis rules apply. A
  // non-zero b selects the blocked rules further down.
  const int64_t b = ctx.opset_version("") < 21 ? 0 : ctx.attribute_int("block_size").value_or(0);
  if (b == 0 && sr == 0) return {};
  if (xr == 0) return invalid(ctx, "non-scalar scale cannot quantize a scalar input");
  // One scale value is per tensor whatever the axis, as the kernels read it:
  // onnxruntime's quantizer writes every bias of a QDQ model as a 1-D tensor
  // with a [1] scale and no axis.
  if (b == 0 && sr == 1 && scale->shape[0].as_constant() == 1) return {};
  const int64_t given = ctx.attribute_int("axis").value_or(1);
  // Negative axes count from the end, so -1 on a rank 4 input becomes 3. The range check that
  // follows is what makes the cast to size_t and the later indexing valid.
  const int64_t axis = given < 0 ? given + xr : given;
  if (axis < 0 || axis >= xr) return invalid(ctx, fmt::format("axis {} is out of range for rank {}", given, xr));
  const auto ax = static_cast<size_t>(axis);
  if (b == 0) {
    if (sr == 1) {
      auto len = scale->shape[0].as_constant();
      auto extent = x->shape[ax].as_constant();
      if (len && extent && *len != *extent) {
        return invalid(ctx, fmt::format("per-axis scale length {} does not match input axis {} extent {}", *len,
                                        axis, *extent));
      }
      return {};
    }
    // A scale of rank 2 or more has no meaning without blocks. From opset 21 a scale of the
    // input's rank looks like blocked quantization with its block_size left out, so it gets the
    // more specific message below.
    if (sr != xr || ctx.opset_version("") < 21) {
      return invalid(ctx, fmt::format("scale rank {} must be 0, 1, or the input rank {}", sr, xr));
    }
    return invalid(ctx, "blocked quantization requires a positive block_size");
  }
  if (sr != xr) return invalid(ctx, fmt::format("blocked scale rank {} must match input rank {}", sr, xr));
  if (b < 0) return invalid(ctx, "blocked quantization requires a positive block_size");
  const InferredTensorType* zp = ctx.inputs.size() >= 3 ? ctx.input_type(2) : nullptr;
  // Together with the scale rank check above, this lets the loop index all three shapes with the
  // same i.
  if (zp && static_cast<int64_t>(zp->rank()) != xr) {
    return invalid(ctx, fmt::format("blocked zero-point rank {} must match input rank {}", zp->rank(), xr));
  }
  for (size_t i = 0; i < x->shape.size(); ++i) {
    auto extent = x->shape[i].as_constant();
    if (!extent) continue;
    // Along the axis one scale covers b elements and the last block may be partial, so the count
    // is rounded up: extent 10 with blocks of 4 needs 3. Other dimensions must equal the input's.
    // The 128-bit sum keeps a large extent plus a large block_size from overflowing.
    const __int128 want = i == ax ? (static_cast<__int128>(*extent) + b - 1) / b : *extent;
    auto s = scale->shape[i].as_constant();
    if (s && *s != want) {
      return invalid(ctx, fmt::format("blocked {} dimension {} is {}, expected {}", "scale", i, *s,
                                      static_cast<int64_t>(want)));
    }
    if (zp) {
      auto z = zp->shape[i].as_constant();
      if (z && *z != want) {
        return invalid(ctx, fmt::format("blocked {} dimension {} is {}, expected {}", "zero-point", i, *z,
                                        static_cast<int64_t>(want)));
      }
    }
  }
  return {};
}

InferStatus infer_quantize_linear(ShapeInferenceContext& ctx) {
  if (auto ok = validate_quantization_params(ctx); !ok) return ok;
  std::optional<ir::DataType> output_dtype;
  // Zero counts as not specified. The range test comes before the cast, so a number outside it is
  // reported instead of being turned into an enum value.
  if (auto v = ctx.attribute_int("output_dtype"); v && *v != 0) {
    if (*v < 1 || *v > 26) return invalid(ctx, fmt::format("unknown output_dtype {}", *v));
    output_dtype = static_cast<ir::DataType>(*v);
  }
  ir::DataType dtype = output_dtype.value_or(ir::DataType::Uint8);
  // The zero point's type decides the output type, and a stated output_dtype has to agree with it.
  // If the input is connected but its type is still unknown, the output is left unset instead of
  // falling back to Uint8.
  if (ctx.node_input_present(2)) {
    const auto* zp = ctx.inputs.size() >= 3 ? ctx.input_type(2) : nullptr;
    if (!zp) return {};
    if (output_dtype && *output_dtype != zp->dtype) {
      return tl::unexpected(
          ShapeInferenceError::invalid("QuantizeLinear", "output_dtype does not match y_zero_point dtype"));
    }
    dtype = zp->dtype;
  }
  if (const auto* x = ctx.input_type(0)) ctx.set_output_type(0, {dtype, x->shape});
  return {};
}

InferStatus infer_dequantize_linear(ShapeInferenceContext& ctx) {
  if (auto ok = validate_quantization_params(ctx); !ok) return ok;
  const auto* x = ctx.input_type(0);
  const auto* scale = ctx.input_type(1);
  // The result takes its element type from the scale and its shape from x, so both types must be
  // known.
  if (x && scale) ctx.set_output_type(0, {scale->dtype, x->shape});
  return {};
}

InferStatus infer_dynamic_quantize_linear(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  ctx.set_output_type(0, {ir::DataType::Uint8, x->shape});
  // The empty shape makes the scale a scalar, as it does for the zero point on the next line; both
  // describe the whole tensor.
  ctx.set_output_type(1, {ir::DataType::Float32, {}});
  ctx.set_output_type(2, {ir::DataType::Uint8, {}});
  return {};
}

}  // namespace

void register_quantization_shape_handlers(ShapeInferenceRegistry& r) {
  // The same two functions serve every listed version, because the validator asks the context for
  // the opset where the rules differ.
  for (uint64_t since : {10, 13, 19, 21, 23, 25}) {
    r.register_handler("", "QuantizeLinear", since, infer_quantize_linear);
    r.register_handler("", "DequantizeLinear", since, infer_dequantize_linear);
  }
  r.register_handler("", "DynamicQuantizeLinear", 11, infer_dynamic_quantize_linear);
}

}  // namespace ostrel::shape_inference
