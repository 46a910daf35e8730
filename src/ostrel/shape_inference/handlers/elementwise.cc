// Elementwise families: type-preserving, Bool predicates, comparison and
// logical, broadcasting arithmetic (carrying known integer values, so a
// Shape output multiplied by a constant stays known), variadic and Where.
#include <algorithm>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/broadcast.h"
#include "ostrel/shape_inference/handlers/elementwise.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"
#include "ostrel/shape_inference/support.h"

namespace ostrel::shape_inference {

// Gives output 0 of elementwise operators a type and, for comparison, arithmetic, Where and
// two-input variadic nodes, known element values where the inputs' values allow it. A handler
// reads input types from the context, joins their shapes with broadcast_dim_lists where there are
// several, and returns a broadcast failure as its own error. Known values are worked out after the
// type, element by element as DimExpr, so symbolic extents can pass through. When one element
// cannot be decided, no known values are set and the type stands alone. The register functions at
// the end bind operators to these handlers.
InferStatus infer_type_preserving(ShapeInferenceContext& ctx) {
  // An input without a type is not an error: the output simply stays untyped and the call
  // succeeds.
  if (const auto* t = ctx.input_type(0)) ctx.set_output_type(0, *t);
  return {};
}

InferStatus infer_type_preserving_custom(ShapeInferenceContext& ctx) { return infer_type_preserving(ctx); }

namespace {

using ir::DataType;

InferStatus infer_bool_predicate(ShapeInferenceContext& ctx) {
  // Only the shape comes from the input; the element type is Bool whatever the input held.
  if (const auto* t = ctx.input_type(0)) ctx.set_output_type(0, {DataType::Bool, t->shape});
  return {};
}

// Every symbol stands for an extent, so a polynomial with no negative
// coefficient is at least zero whatever the symbols turn out to be.
bool never_negative(const DimExpr& e) {
  // An overflowed expression is never taken as non-negative, so this test comes before its
  // constant or terms are read.
  if (e.overflow()) return false;
  if (auto c = e.as_constant()) return *c >= 0;
  // With terms 2*N and 3 the answer is true. N - 1 has a negative coefficient and gives false,
  // which means "not proven" rather than "negative".
  for (const auto& [monomial, coefficient] : e.terms())
    if (coefficient < 0) return false;
  return true;
}

// The truth of `op` over two integer elements, where their known values
// decide it: two constants, the same expression on both sides, or an extent
// against a negative constant (the classic exporter's "Equal(shape, -1)").
std::optional<bool> compare_known(std::string_view op, const DimExpr& x, const DimExpr& y) {
  auto cx = x.as_constant();
  auto cy = y.as_constant();
  if (cx && cy) {
    if (op == "Equal") return *cx == *cy;
    if (op == "Less") return *cx < *cy;
    if (op == "Greater") return *cx > *cy;
    if (op == "LessOrEqual") return *cx <= *cy;
    if (op == "GreaterOrEqual") return *cx >= *cy;
    // And, Or and Xor share the comparison handler but match no name here, so even two constants
    // give them no known value.
    return std::nullopt;
  }
  // Reached when at least one side is symbolic. Identical expressions compare equal for every
  // value of their symbols, but two overflowed ones prove nothing by matching, hence the overflow
  // test.
  if (!x.overflow() && x == y) {
    if (op == "Equal" || op == "LessOrEqual" || op == "GreaterOrEqual") return true;
    if (op == "Less" || op == "Greater") return false;
    return std::nullopt;
  }
  // x >= 0 > y, or x < 0 <= y.
  int order = 0;
  // The constant must be strictly below zero, since an extent may itself be zero. For Greater(N,
  // -1), cy is -1 and N is never negative, so order is 1 and the result is true; Less(N, -1) is
  // false.
  if (cy && *cy < 0 && never_negative(x)) order = 1;
  // This cannot undo the line above: two constants have already returned, so at most one of cx and
  // cy is set here.
  if (cx && *cx < 0 && never_negative(y)) order = -1;
  if (order == 0) return std::nullopt;
  if (op == "Equal") return false;
  if (op == "Greater" || op == "GreaterOrEqual") return order > 0;
  if (op == "Less" || op == "LessOrEqual") return order < 0;
  return std::nullopt;
}

// Elementwise over two known-value records of one extent or a scalar and a
// list; nothing when the extents disagree or `f` declines an element.
template <typename F>
std::optional<std::vector<DimExpr>> zip_known(const ShapeData& a, const ShapeData& b, F&& f) {
  const std::size_t na = a.values.size();
  const std::size_t nb = b.values.size();
  // Empty records must be turned away here: with sizes 0 and 1 the loop below would run once and
  // read element 0 of an empty vector.
  if (na == 0 || nb == 0 || a.float_values || b.float_values) return std::nullopt;
  if (na != nb && na != 1 && nb != 1) return std::nullopt;
  const std::size_t n = std::max(na, nb);
  std::vector<DimExpr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A one-element operand is pinned to index 0 and so repeats against the whole of the other.
    auto r = f(a.values[na == 1 ? 0 : i], b.values[nb == 1 ? 0 : i]);
    // One undecided element drops the whole list, because the result has no way to mark a single
    // entry as unknown.
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// The known result's own extent: a scalar only when every operand is one.
ShapeData known_result(DataType dtype, std::vector<DimExpr> values, bool scalar) {
  if (scalar && values.size() == 1) return ShapeData::scalar_dim(dtype, std::move(values[0]));
  return ShapeData::from_dims(dtype, std::move(values));
}

// Sets the Bool type from the broadcast shape first, then tries the values. Failing to decide the
// values is not an error and leaves the type in place.
InferStatus infer_comparison(ShapeInferenceContext& ctx) {
  const auto* a = ctx.input_type(0);
  const auto* b = ctx.input_type(1);
  if (!a || !b) return {};
  auto shape = broadcast_dim_lists(ctx, a->shape, b->shape);
  if (!shape) return tl::unexpected(std::move(shape.error()));
  ctx.set_output_type(0, {DataType::Bool, std::move(*shape)});
  const ShapeData* ka = ctx.input_known(0);
  const ShapeData* kb = ctx.input_known(1);
  if (ka && kb) {
    const std::string& op = ctx.op_type();
    // The lambda turns the three-way answer of compare_known into an optional 1 or 0, and nullopt
    // makes zip_known give up.
    auto values = zip_known(*ka, *kb, [&](const DimExpr& x, const DimExpr& y) -> std::optional<DimExpr> {
      auto truth = compare_known(op, x, y);
      if (!truth) return std::nullopt;
      return DimExpr::constant(*truth ? 1 : 0);
    });
    // An empty shape marks a scalar. A scalar compared with a one-element list therefore gives a
    // one-element list, not a scalar.
    if (values) ctx.set_output_known_values(0, known_result(DataType::Bool, std::move(*values),
                                                            ka->shape.empty() && kb->shape.empty()));
  }
  return {};
}

// The elementwise result of two known-value records (scalar or 1-D), or
// nothing when any element pair cannot be combined.
std::optional<ShapeData> arithmetic_known_values(const ShapeInferenceContext& ctx) {
  const ShapeData* a = ctx.input_known(0);
  const ShapeData* b = ctx.input_known(1);
  if (!a || !b || a->float_values || b->float_values) return std::nullopt;
  const std::string& op = ctx.op_type();
  std::vector<DimExpr> out;
  bool a_list = !a->shape.empty();
  bool b_list = !b->shape.empty();
  // Appends to out on success, so out may be partly filled when a pair fails; each caller below
  // returns at once in that case.
  auto combine = [&](const DimExpr& x, const DimExpr& y) -> bool {
    auto r = known_value_binary(op, x, y);
    if (!r) return false;
    out.push_back(std::move(*r));
    return true;
  };
  if (a_list && b_list) {
    // Two lists must have the same length here. Unlike zip_known, a one-element list is not
    // stretched: lengths 1 and 3 give nothing.
    if (a->values.size() != b->values.size()) return std::nullopt;
    for (std::size_t i = 0; i < a->values.size(); ++i) {
      if (!combine(a->values[i], b->values[i])) return std::nullopt;
    }
  } else if (a_list || b_list) {
    const ShapeData& list = a_list ? *a : *b;
    const ShapeData& scalar = a_list ? *b : *a;
    if (scalar.values.empty()) return std::nullopt;
    for (const auto& v : list.values) {
      // Operand order has to survive the list and scalar swap, since Sub, Div and Pow are not
      // commutative. For 10 - [2, 3] the scalar goes first and gives [8, 7].
      bool ok = a_list ? combine(v, scalar.values[0]) : combine(scalar.values[0], v);
      if (!ok) return std::nullopt;
    }
  } else {
    if (a->values.empty() || b->values.empty()) return std::nullopt;
    if (!combine(a->values[0], b->values[0])) return std::nullopt;
    // Both operands are scalars here, so out holds exactly one value and the result keeps rank 0.
    return ShapeData::scalar_dim(a->dtype, std::move(out[0]));
  }
  return ShapeData::from_dims(a->dtype, std::move(out));
}

InferStatus infer_arithmetic(ShapeInferenceContext& ctx) {
  const auto* a = ctx.input_type(0);
  const auto* b = ctx.input_type(1);
  if (a && b) {
    auto shape = broadcast_dim_lists(ctx, a->shape, b->shape);
    if (!shape) return tl::unexpected(std::move(shape.error()));
    // The element type follows input 0 without comparing it to input 1.
    ctx.set_output_type(0, {a->dtype, std::move(*shape)});
  }
  // Outside the type check on purpose of data flow: known values rest on the inputs' records and
  // can be set even when an input type is missing.
  if (auto known = arithmetic_known_values(ctx)) ctx.set_output_known_values(0, std::move(*known));
  return {};
}

// Folds the inputs from left to right, broadcasting each typed input into the running shape.
// Shapes [3, 1], [1, 4] and [2, 1, 1] become [3, 4] and then [2, 3, 4]. The element type is that
// of the first typed input.
InferStatus infer_variadic(ShapeInferenceContext& ctx) {
  std::optional<InferredTensorType> running;
  for (std::size_t i = 0; i < ctx.inputs.size(); ++i) {
    const auto* t = ctx.input_type(i);
    if (!t) continue;
    if (!running) {
      running = *t;
      continue;
    }
    auto shape = broadcast_dim_lists(ctx, running->shape, t->shape);
    if (!shape) return tl::unexpected(std::move(shape.error()));
    running->shape = std::move(*shape);
  }
  if (running) ctx.set_output_type(0, std::move(*running));
  // The value helper reads just inputs 0 and 1; with three inputs its answer would leave the third
  // out.
  if (ctx.node_input_count() == 2) {
    if (auto known = arithmetic_known_values(ctx)) ctx.set_output_known_values(0, std::move(*known));
  }
  return {};
}

// Broadcasts x with y, then the condition with that result. The element type comes from x, as the
// condition only selects.
InferStatus infer_where(ShapeInferenceContext& ctx) {
  const auto* cond = ctx.input_type(0);
  const auto* x = ctx.input_type(1);
  const auto* y = ctx.input_type(2);
  if (!cond || !x || !y) return {};
  auto xy = broadcast_dim_lists(ctx, x->shape, y->shape);
  if (!xy) return tl::unexpected(std::move(xy.error()));
  auto shape = broadcast_dim_lists(ctx, cond->shape, *xy);
  if (!shape) return tl::unexpected(std::move(shape.error()));
  ctx.set_output_type(0, {x->dtype, std::move(*shape)});
  // Known values: each element picks from x or y by its known condition.
  const ShapeData* kc = ctx.input_known(0);
  const ShapeData* kx = ctx.input_known(1);
  const ShapeData* ky = ctx.input_known(2);
  if (kc && kx && ky && !kc->float_values && !kx->float_values && !ky->float_values) {
    const std::size_t nc = kc->values.size(), nx = kx->values.size(), ny = ky->values.size();
    const std::size_t n = std::max({nc, nx, ny});
    // Each operand must have one element or the full count n. Sizes 1, 3 and 1 give n = 3 and fit,
    // while 2, 3 and 1 do not.
    auto fits = [n](std::size_t m) { return m == 1 || m == n; };
    if (nc > 0 && nx > 0 && ny > 0 && fits(nc) && fits(nx) && fits(ny)) {
      std::vector<DimExpr> out;
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto c = kc->values[nc == 1 ? 0 : i].as_constant();
        // Only the condition has to be constant; the picked element may be symbolic. Stopping
        // early leaves out shorter than n, which the size test below uses to reject a partial
        // result.
        if (!c) break;
        out.push_back(*c != 0 ? kx->values[nx == 1 ? 0 : i] : ky->values[ny == 1 ? 0 : i]);
      }
      bool scalar = kc->shape.empty() && kx->shape.empty() && ky->shape.empty();
      if (out.size() == n) ctx.set_output_known_values(0, known_result(kx->dtype, std::move(out), scalar));
    }
  }
  return {};
}

// One table line: the three values handed on to register_handler.
struct Row {
  const char* domain;
  const char* op;
  uint64_t since;
};

}  // namespace

void register_elementwise_shape_handlers(ShapeInferenceRegistry& r) {
  // These operators share one handler because their output has the type and shape of input 0;
  // further inputs, such as the bounds of Clip, are not read.
  static constexpr Row kTypePreserving[] = {
      {"", "Relu", 1},          {"", "Erf", 1},        {"", "Tanh", 1},
      {"", "Sigmoid", 1},       {"", "Sqrt", 1},       {"", "Exp", 1},
      {"", "Log", 1},           {"", "Neg", 1},        {"", "Abs", 1},
      {"", "Sin", 1},           {"", "Cos", 1},        {"", "Reciprocal", 1},
      {"", "Softplus", 1},      {"", "Softsign", 1},   {"", "Floor", 1},
      {"", "Ceil", 1},          {"", "Round", 1},      {"", "Sign", 1},
      {"", "Acos", 7},          {"", "Asin", 7},       {"", "Atan", 7},
      {"", "Tan", 7},           {"", "Acosh", 9},      {"", "Asinh", 9},
      {"", "Atanh", 9},         {"", "Cosh", 9},       {"", "Sinh", 9},
      {"", "Clip", 1},          {"", "Elu", 1},        {"", "HardSigmoid", 1},
      {"", "LeakyRelu", 1},     {"", "Selu", 6},       {"", "ThresholdedRelu", 10},
      {"", "Shrink", 9},        {"", "Celu", 12},      {"", "HardSwish", 14},
      {"", "Mish", 18},         {"", "Hardmax", 13},   {"", "LpNormalization", 1},
      {"", "GroupNormalization", 18}, {"", "GroupNormalization", 21}, {"", "Gelu", 20},
      {"", "Swish", 24},
  };
  for (const auto& row : kTypePreserving) r.register_handler(row.domain, row.op, row.since, infer_type_preserving);

  static constexpr const char* kArithmetic[] = {"Add", "Sub", "Mul", "Div", "Pow"};
  for (const char* op : kArithmetic) r.register_handler("", op, 1, infer_arithmetic);
  r.register_handler("", "Mod", 10, infer_arithmetic);
  r.register_handler("", "BitShift", 11, infer_arithmetic);
  r.register_handler("", "BitwiseAnd", 18, infer_arithmetic);
  r.register_handler("", "BitwiseOr", 18, infer_arithmetic);
  r.register_handler("", "BitwiseXor", 18, infer_arithmetic);
  r.register_handler("", "PRelu", 16, infer_arithmetic);

  // And, Or and Xor belong here for the Bool type and the broadcast shape, not for known values.
  static constexpr const char* kComparison[] = {"Less", "Greater", "Equal", "And", "Or", "Xor"};
  for (const char* op : kComparison) r.register_handler("", op, 1, infer_comparison);
  r.register_handler("", "LessOrEqual", 12, infer_comparison);
  r.register_handler("", "GreaterOrEqual", 12, infer_comparison);

  r.register_handler("", "Not", 1, infer_bool_predicate);
  // Unlike Not, this one keeps the input's integer type, so it must not use the Bool handler.
  r.register_handler("", "BitwiseNot", 18, infer_type_preserving);
  r.register_handler("", "IsNaN", 9, infer_bool_predicate);
  r.register_handler("", "IsInf", 10, infer_bool_predicate);

  static constexpr const char* kVariadic[] = {"Min", "Max", "Sum", "Mean"};
  for (const char* op : kVariadic) r.register_handler("", op, 1, infer_variadic);
  r.register_handler("", "Where", 1, infer_where);

  static constexpr const char* kMicrosoft[] = {"Gelu", "FastGelu", "BiasGelu", "QuickGelu", "Silu"};
  for (const char* op : kMicrosoft) r.register_handler("com.microsoft", op, 1, infer_type_preserving);
}

// Reversing sequences moves elements without changing the shape, so the type-preserving handler is
// enough.
void register_reverse_sequence_shape_handler(ShapeInferenceRegistry& r) {
  r.register_handler("", "ReverseSequence", 10, infer_type_preserving);
}

}  // namespace ostrel::shape_inference
