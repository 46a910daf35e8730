// Constants, casts and shape queries. Shape, Size, Constant and
// ConstantOfShape are where known values are born; Cast and Identity carry
// them on, so shapes computed inside a model stay known downstream.
#include <algorithm>

#include <fmt/format.h>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"
#include "support/checked.h"

namespace ostrel::shape_inference {
namespace {

using ir::DataType;

// Types whose known values survive a cast (integer class).
bool is_integer_class(DataType t) {
  // Bool and the packed 2-bit and 4-bit types count as integers here. infer_constant_of_shape
  // relies on this list too when it decides whether to record its fill.
  switch (t) {
    case DataType::Uint8:
    case DataType::Int8:
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64:
    case DataType::Bool:
    case DataType::Uint32:
    case DataType::Uint64:
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Uint2:
    case DataType::Int2:
      return true;
    default:
      return false;
  }
}

// Element-type attributes accept the codes 1..=26.
std::optional<DataType> element_type_code(int64_t code) {
  // The range is tested on the full 64-bit value before the lookup. Both callers turn an empty
  // result into an error that quotes the code.
  if (code < 1 || code > ir::kMaxDataTypeNumber) return std::nullopt;
  return ir::data_type_from_onnx(code);
}

InferStatus infer_shape(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) {
    // Rank unknown: still one Int64 extent per selected axis, however many.
    if (ctx.node_input_present(0)) ctx.set_output_type(0, {DataType::Int64, {ctx.fresh_symbol()}});
    return {};
  }
  int64_t r = static_cast<int64_t>(in->rank());
  int64_t start = ctx.attribute_int("start").value_or(0);
  // Negative bounds count from the back, and start is then clamped. With rank 4, start -2 becomes
  // 2, while -6 becomes -2 and then 0.
  if (start < 0) start += r;
  start = std::clamp<int64_t>(start, 0, r);
  int64_t end = ctx.attribute_int("end").value_or(r);
  if (end < 0) end += r;
  int64_t e = std::min(end, r);
  // A range that ends before it starts becomes empty instead of failing, which also keeps the
  // iterator pair below valid. With rank 4, start 1 and end -5 give end -1, so e becomes 1 and the
  // result has length 0.
  if (end < 0 || e < start) e = start;
  std::vector<DimExpr> selected(in->shape.begin() + start, in->shape.begin() + e);
  uint64_t n = selected.size();
  ctx.set_output_type(0, {DataType::Int64, {DimExpr::constant(static_cast<int64_t>(n))}});
  // Symbolic extents are recorded as well as constant ones, so later handlers can use the
  // expressions.
  ctx.set_output_known_values(0, ShapeData::from_dims(DataType::Int64, std::move(selected)));
  return {};
}

InferStatus infer_size(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) {
    if (ctx.node_input_present(0)) ctx.set_output_type(0, {DataType::Int64, {}});
    return {};
  }
  // Only a fully constant shape can be checked for size. One symbolic extent skips the check and
  // the count stays a product expression.
  bool all_constant = std::all_of(in->shape.begin(), in->shape.end(), [](const DimExpr& d) { return d.is_constant(); });
  if (all_constant) {
    uint64_t count = 1;
    bool fits = true;
    for (const auto& d : in->shape) {
      int64_t c = *d.as_constant();
      // A negative extent must be caught before the cast to unsigned, which would turn it into a
      // huge number.
      auto next = c < 0 ? std::nullopt : support::checked_mul(count, static_cast<uint64_t>(c));
      if (!next) {
        fits = false;
        break;
      }
      count = *next;
    }
    // The product can fit in 64 unsigned bits and still exceed what the Int64 output holds, hence
    // the second test.
    if (!fits || count > static_cast<uint64_t>(INT64_MAX)) {
      return tl::unexpected(ShapeInferenceError::invalid("Size", "input element count exceeds isize::MAX"));
    }
  }
  ctx.set_output_type(0, {DataType::Int64, {}});
  ctx.set_output_known_values(0, ShapeData::scalar_dim(DataType::Int64, DimExpr::product(in->shape)));
  return {};
}

std::vector<DimExpr> extents_of(std::span<const uint64_t> dims) {
  std::vector<DimExpr> out;
  out.reserve(dims.size());
  for (uint64_t d : dims) {
    // An extent above INT64_MAX has no constant form, so it is marked as overflowed instead of
    // wrapping to a negative number.
    auto v = support::checked_cast<int64_t>(d);
    out.push_back(v ? DimExpr::constant(*v) : DimExpr::overflowed());
  }
  return out;
}

InferStatus infer_constant(ShapeInferenceContext& ctx) {
  const auto& node = ctx.node;
  // The attributes are tried in a fixed order and the first usable one wins. A value attribute
  // that isn't a tensor falls through to the others; if none matches, the output stays unset.
  if (const auto* attr = node.attribute("value")) {
    if (const auto* t = attr->as<ir::AttributeValue::Tensor>()) {
      const ir::TensorData& data = t->value;
      ctx.set_output_type(0, {data.dtype, extents_of(data.dims)});
      // The type is already set, so a tensor that yields no known values still has its element
      // type and extents.
      if (auto known = ShapeData::from_tensor_bytes(data.dtype, data.dims, data.data)) {
        ctx.set_output_known_values(0, std::move(*known));
      }
      return {};
    }
  }
  if (auto v = ctx.attribute_int("value_int")) {
    ctx.set_output_type(0, {DataType::Int64, {}});
    ctx.set_output_known_values(0, ShapeData::scalar_dim(DataType::Int64, DimExpr::constant(*v)));
    return {};
  }
  if (auto vs = ctx.attribute_ints("value_ints")) {
    ctx.set_output_type(0, {DataType::Int64, {DimExpr::constant(static_cast<int64_t>(vs->size()))}});
    std::vector<DimExpr> vals;
    vals.reserve(vs->size());
    for (int64_t v : *vs) vals.push_back(DimExpr::constant(v));
    ctx.set_output_known_values(0, ShapeData::from_dims(DataType::Int64, std::move(vals)));
    return {};
  }
  // The float attributes yield only a type; their numbers aren't recorded as known values.
  if (node.attribute("value_float")) {
    ctx.set_output_type(0, {DataType::Float32, {}});
    return {};
  }
  if (const auto* attr = node.attribute("value_floats")) {
    if (const auto* fs = attr->as<ir::AttributeValue::Floats>()) {
      ctx.set_output_type(0, {DataType::Float32, {DimExpr::constant(static_cast<int64_t>(fs->value.size()))}});
    }
  }
  return {};
}

InferStatus infer_constant_of_shape(ShapeInferenceContext& ctx) {
  // These defaults hold when value is absent or isn't a tensor: Float32 elements and no recorded
  // fill.
  DataType dtype = DataType::Float32;
  std::optional<DimExpr> fill;
  if (const auto* attr = ctx.node.attribute("value")) {
    if (const auto* t = attr->as<ir::AttributeValue::Tensor>()) {
      dtype = t->value.dtype;
      auto data = ShapeData::from_tensor_bytes(t->value.dtype, t->value.dims, t->value.data);
      // Only the first element serves as the fill, and float data never does.
      if (data && !data->float_values && !data->values.empty()) fill = data->values[0];
    }
  }
  if (const auto* in = ctx.input_type(0); in && in->rank() != 1) {
    return tl::unexpected(
        ShapeInferenceError::InvalidRank{"ConstantOfShape", 0, in->rank(), "shape input must be a 1-D tensor"});
  }
  const ShapeData* known = ctx.input_known(0);
  if (!known || known->float_values) {
    // The extents wait for the run; the element type is the attribute's now.
    ctx.set_output_element_type(0, dtype);
    return {};
  }
  // Only constants can be judged here; symbolic extents pass. The product further down can then
  // rely on having no negative factor.
  for (const auto& v : known->values) {
    if (auto c = v.as_constant(); c && *c < 0) {
      return tl::unexpected(ShapeInferenceError::invalid(
          "ConstantOfShape", fmt::format("shape extent {} is outside 0..=isize::MAX", *c)));
    }
  }
  // The type is complete from here on, so the early returns below give up only the known values.
  ctx.set_output_type(0, {dtype, known->values});
  if (!fill || !is_integer_class(dtype)) return {};
  int64_t count = 1;
  for (const auto& v : known->values) {
    auto c = v.as_constant();
    if (!c) return {};
    auto next = support::checked_mul(count, *c);
    if (!next) return {};
    count = *next;
  }
  // The cap bounds the memory spent on copies of the fill: [2, 3] needs 6 of them, and a zero
  // extent needs none.
  if (count <= static_cast<int64_t>(kMaxKnownValues)) {
    ctx.set_output_known_values(0, ShapeData::from_dims(dtype, std::vector<DimExpr>(count, *fill)));
  }
  return {};
}

InferStatus infer_cast(ShapeInferenceContext& ctx) {
  auto to = ctx.attribute_int("to");
  if (!to) return tl::unexpected(ShapeInferenceError::MissingAttribute{"Cast", "to"});
  auto target = element_type_code(*to);
  if (!target) return tl::unexpected(ShapeInferenceError::invalid("Cast", fmt::format("unknown target dtype {}", *to)));
  if (const auto* in = ctx.input_type(0)) ctx.set_output_type(0, {*target, in->shape});
  // Float known values are not converted: a cast of float data to an integer
  // type would need the rounding rules of the kernel, so nothing is carried.
  if (const auto* known = ctx.input_known(0); known && is_integer_class(*target) && !known->float_values) {
    ShapeData out;
    // The shape travels with the values, so a known scalar remains a scalar under its new type.
    out.shape = known->shape;
    out.values = known->values;
    out.dtype = *target;
    ctx.set_output_known_values(0, std::move(out));
  }
  return {};
}

InferStatus infer_cast_like(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  // The second input matters only for its element type. If that is unknown nothing is set; if it
  // is known, an unknown first input still yields the element type.
  auto like = ctx.input_element_type(1);
  if (!like) return {};
  if (in) ctx.set_output_type(0, {*like, in->shape});
  else ctx.set_output_element_type(0, *like);
  return {};
}

InferStatus infer_identity(ShapeInferenceContext& ctx) {
  if (const auto* in = ctx.input_type(0)) ctx.set_output_type(0, *in);
  // Type and known values are forwarded independently, so one can pass while the other is missing.
  if (const auto* known = ctx.input_known(0)) ctx.set_output_known_values(0, *known);
  return {};
}

InferStatus infer_dropout(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  ctx.set_output_type(0, *in);
  // The second output is optional, so it is typed only when the node declares it.
  if (ctx.node.outputs.size() >= 2) ctx.set_output_type(1, {DataType::Bool, in->shape});
  return {};
}

InferStatus infer_eye_like(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() != 2) {
    return tl::unexpected(ShapeInferenceError::InvalidRank{"EyeLike", 0, in->rank(), "input must be a rank-2 tensor"});
  }
  // The input's own type is the default. A dtype attribute replaces it, and an unknown code fails
  // before the output is set.
  DataType dtype = in->dtype;
  if (auto code = ctx.attribute_int("dtype")) {
    auto t = element_type_code(*code);
    if (!t) {
      return tl::unexpected(ShapeInferenceError::invalid("EyeLike", fmt::format("unknown output dtype {}", *code)));
    }
    dtype = *t;
  }
  ctx.set_output_type(0, {dtype, in->shape});
  return {};
}

}  // namespace

// The handlers are local to this source, so a new one has no effect until it is registered here.
void register_data_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Shape", 1, infer_shape);
  r.register_handler("", "Size", 1, infer_size);
  r.register_handler("", "Constant", 1, infer_constant);
  r.register_handler("", "ConstantOfShape", 1, infer_constant_of_shape);
  r.register_handler("", "Cast", 1, infer_cast);
  r.register_handler("", "CastLike", 1, infer_cast_like);
  r.register_handler("", "Identity", 1, infer_identity);
  r.register_handler("", "Dropout", 1, infer_dropout);
  r.register_handler("", "EyeLike", 9, infer_eye_like);
}

}  // namespace ostrel::shape_inference
