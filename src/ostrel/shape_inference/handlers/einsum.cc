// Einsum output type through the shared Einsum planner, so that shape
// inference accepts exactly the equations the loader and the kernel accept.
#include <fmt/format.h>

#include "ostrel/ir/einsum.h"
#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/broadcast.h"
#include "ostrel/shape_inference/handlers/linalg.h"

namespace ostrel::shape_inference {

namespace {

// The first invalid UTF-8 sequence: (offset, length, cut off at the end).
std::optional<std::tuple<size_t, size_t, bool>> utf8_fault(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    // The lead byte fixes the sequence length. Zero marks bytes that can't start one: stray
    // continuation bytes, 0xC0 and 0xC1, and anything above 0xF4.
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0) return std::tuple{i, size_t{1}, false};
    for (size_t k = 1; k < len; ++k) {
      // The text ended inside a sequence, and k is the number of bytes present. For "a" followed
      // by 0xE2 0x82 the result is offset 1, length 2, cut off.
      if (i + k >= s.size()) return std::tuple{i, k, true};
      auto c = static_cast<uint8_t>(s[i + k]);
      bool ok = (c & 0xC0) == 0x80;
      if (k == 1) {
        // Four lead bytes narrow the range of the second byte. This excludes overlong forms after
        // 0xE0 and 0xF0, surrogates after 0xED, and code points above U+10FFFF after 0xF4.
        ok = ok && !((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) ||
                     (b == 0xF4 && c > 0x8F));
      }
      if (!ok) return std::tuple{i, k, false};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

InferStatus infer_einsum(ShapeInferenceContext& ctx) {
  const std::string op = ctx.op_type();
  const auto* attr = ctx.node.attribute("equation");
  const auto* text = attr ? attr->as<ir::AttributeValue::String>() : nullptr;
  if (text == nullptr) return tl::unexpected(ShapeInferenceError(ShapeInferenceError::MissingAttribute{op, "equation"}));
  const std::string& eq = text->value;
  // This comes before the equation is quoted in messages or given to the planner, so both work on
  // valid UTF-8.
  if (auto f = utf8_fault(eq)) {
    auto [offset, len, cut] = *f;
    if (cut)
      return tl::unexpected(ShapeInferenceError::invalid(
          op, fmt::format("attribute `equation` is not valid UTF-8: incomplete byte sequence starts at byte offset {}",
                          offset)));
    return tl::unexpected(ShapeInferenceError::invalid(
        op, fmt::format("attribute `equation` is not valid UTF-8: invalid byte sequence of length {} starts at byte "
                        "offset {}",
                        len, offset)));
  }
  if (ctx.node.outputs.size() != 1)
    return tl::unexpected(ShapeInferenceError::invalid(
        op, fmt::format("equation `{}` requires exactly 1 output, but the node declares {} outputs", eq,
                        ctx.node.outputs.size())));
  // Symbolic extents become planner symbols, equal expressions one symbol.
  std::vector<DimExpr> symbols;
  // A symbol's id is its index in symbols, so ids mean something only within this call. A negative
  // constant can't be a static extent and is treated as a symbol too.
  auto to_dim = [&](const DimExpr& d) {
    if (auto c = d.as_constant(); c && *c >= 0) return ir::Dim::Static(static_cast<uint64_t>(*c));
    for (size_t i = 0; i < symbols.size(); ++i)
      if (symbols[i] == d) return ir::Dim::Symbolic(ir::SymbolId{static_cast<uint32_t>(i)});
    symbols.push_back(d);
    return ir::Dim::Symbolic(ir::SymbolId{static_cast<uint32_t>(symbols.size() - 1)});
  };
  std::vector<ir::EinsumNodeInput> inputs;
  for (size_t i = 0; i < ctx.node_input_count(); ++i) {
    ir::EinsumNodeInput in;
    // An unknown input is still added, without shape or element type, so positions keep matching
    // the node's inputs.
    if (const auto* t = ctx.input_type(i)) {
      ir::Shape s;
      for (const auto& d : t->shape) s.push_back(to_dim(d));
      in.shape = std::move(s);
      in.dtype = t->dtype;
    }
    inputs.push_back(std::move(in));
  }
  auto v = ir::validate_einsum_node(eq, inputs, ctx.opset_version(""));
  if (!v) {
    auto kind = v.error().error.kind;
    // Missing type information isn't the model's fault: the output stays unset and the call
    // succeeds. An opset that is too old is reported even then.
    if (!v.error().opset_too_old &&
        (kind == ir::EinsumErrorKind::MissingDtype || kind == ir::EinsumErrorKind::MissingShape))
      return {};
    return tl::unexpected(ShapeInferenceError::invalid(op, v.error().message()));
  }
  const auto& plan = v->plan;
  // These checks guard the output loop, which dereferences input types and indexes their extents
  // by the plan's positions without testing again.
  if (plan.operands.size() != inputs.size())
    return tl::unexpected(ShapeInferenceError::invalid(
        op, fmt::format("shared Einsum plan expected {} resolved input shapes, found {}", plan.operands.size(),
                        inputs.size())));
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!ctx.input_type(i))
      return tl::unexpected(ShapeInferenceError::invalid(
          op, fmt::format("shared Einsum plan admitted input #{} without resolved type metadata", i)));
    if (ctx.input_type(i)->rank() != plan.operands[i].rank)
      return tl::unexpected(ShapeInferenceError::invalid(
          op, fmt::format("shared Einsum plan expected input #{} rank {}, found {}", i, plan.operands[i].rank,
                          ctx.input_type(i)->rank())));
  }
  std::vector<DimExpr> out;
  for (const auto& axis : plan.output_axes) {
    const auto& u = plan.unique(axis);
    // Extents are read from the context rather than from the planner's symbols, so the original
    // expressions reach the output.
    auto at = [&](const ir::EinsumOccurrence& o) { return ctx.input_type(o.input)->shape[o.dim]; };
    if (!u.broadcast) {
      out.push_back(at(u.source));
      continue;
    }
    // A broadcast label folds all its occurrences pairwise, starting from the first. Extents 1, 1
    // and 5 end as 5, and a pair that can't be broadcast fails the node.
    DimExpr d = at(u.occurrences[0]);
    for (size_t j = 1; j < u.occurrences.size(); ++j) {
      auto b = broadcast_dim(ctx, d, at(u.occurrences[j]));
      if (!b) return tl::unexpected(b.error());
      d = *b;
    }
    out.push_back(d);
  }
  ctx.set_output_type(0, {v->dtype, std::move(out)});
  return {};
}

}  // namespace ostrel::shape_inference
