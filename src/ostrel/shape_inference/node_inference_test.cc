/*
 * Checks shape inference one operator at a time: a test builds a node, sends it with input types
 * and known values through infer_node_shapes and the built-in registry, then compares output
 * types, carried values or exact error texts. Smaller tests call the routines underneath directly,
 * such as dimension broadcasting, merging with declared shapes and gathering known values. New
 * symbols are numbered from a shared ShapeInferenceState, so where a test expects a particular new
 * symbol, the order of its calls is part of the expectation. Inference is lenient unless strict is
 * requested, which turns some conflicts between constants from a new symbol into an error.
 */
#include <gtest/gtest.h>

#include "ostrel/shape_inference/broadcast.h"
#include "ostrel/shape_inference/support.h"
#include "ostrel/shape_inference/test_util.h"

namespace ostrel::shape_inference {
namespace {

using namespace testing;  // NOLINT
using ir::AttributeValue;
using ir::DataType;
using Outputs = tl::expected<std::vector<InferredValue>, ShapeInferenceError>;

// GoogleTest builds a new fixture for each TEST_F, so a changed import or a used-up symbol does
// not reach other tests. Within one test both members persist, and an added call that creates a
// symbol shifts the ids expected further down.
class NodeInference : public ::testing::Test {
 protected:
  // Inputs are taken by value and moved on, so table-driven tests can pass their case data and
  // still own it. The imports and state come from the fixture, which is why tests edit those
  // members rather than pass them.
  Outputs run(const ir::Node& node, std::vector<InferredValue> inputs, bool strict = false) {
    return infer_node_shapes(ShapeInferenceRegistry::builtin(), node, imports, std::move(inputs), strict, state);
  }

  // The first symbol that inference creates is kI and the next kI + 1; expectations naming those
  // ids rely on this starting point.
  ShapeInferenceState state{SymbolId{kI}};
  // Supplies the opset for nodes whose own version is not used. A test that needs older operator
  // behaviour overwrites an entry before calling run.
  OpsetImports imports{{"", 18}, {"com.microsoft", 1}};
};

InferredTensorType F32(std::vector<DimExpr> shape) { return {DataType::Float32, std::move(shape)}; }

// Lookup returns the handler with the highest registered version that does not exceed the
// requested one. GroupNormalization at 20 therefore gives the handler of 18, while 17 gives null
// because nothing is registered that low.
TEST_F(NodeInference, RegistryLookupByDomainAndSinceVersion) {
  const auto& reg = ShapeInferenceRegistry::builtin();
  EXPECT_EQ(reg.lookup("ai.onnx", "Relu", 18), reg.lookup("", "Relu", 18));
  EXPECT_NE(reg.lookup("", "Relu", 1), nullptr);
  EXPECT_EQ(reg.lookup("", "GroupNormalization", 17), nullptr);
  EXPECT_EQ(reg.lookup("", "GroupNormalization", 20), reg.lookup("", "GroupNormalization", 18));
  // ONNX moved the axes of Squeeze from an attribute to an input at opset 13, so the two versions
  // need different handlers.
  EXPECT_NE(reg.lookup("", "Squeeze", 12), reg.lookup("", "Squeeze", 13));
  EXPECT_EQ(reg.lookup("", "NoSuchOp", 18), nullptr);

  ShapeInferenceRegistry own;
  // The bodies are identical, but each lambda has its own type and converts to its own handler, so
  // the comparisons below can tell which registration won.
  auto first = [](ShapeInferenceContext&) -> InferStatus { return {}; };
  auto second = [](ShapeInferenceContext&) -> InferStatus { return {}; };
  own.register_handler("ai.onnx", "X", 5, first);
  // Both domain spellings share one key, so this replaces the first handler at version 5. Two
  // registrations remain, versions 5 and 2, not three.
  own.register_handler("", "X", 5, second);
  own.register_handler("", "X", 2, first);
  EXPECT_EQ(own.registration_count(), 2u);
  // Request 7 resolves to version 5, request 4 falls back to version 2, and request 1 lies below
  // both and finds nothing.
  EXPECT_EQ(own.lookup("", "X", 7), static_cast<ShapeHandler>(second));
  EXPECT_EQ(own.lookup("ai.onnx", "X", 4), static_cast<ShapeHandler>(first));
  EXPECT_EQ(own.lookup("", "X", 1), nullptr);
}

// A missing handler is not an error: the call succeeds with one untyped value per declared output,
// so a graph holding such a node can still be processed.
TEST_F(NodeInference, OperatorBelowItsFirstVersionOrUnknownStaysUntyped) {
  // Range exists from opset 11; a model at opset 10 gets no handler.
  imports[""] = 10;
  auto range = run(make_node("Range", 3), {K(DataType::Int64, {C(0)}, true), K(DataType::Int64, {C(5)}, true),
                                           K(DataType::Int64, {C(1)}, true)});
  // ASSERT ends the test on failure, which matters because reading through an expected that holds
  // an error is undefined behaviour.
  ASSERT_TRUE(range);
  ASSERT_EQ(range->size(), 1u);
  EXPECT_FALSE((*range)[0].tensor_type);
  // The node's own version 11 wins over the import.
  ir::Node own = make_node("Range", 3);
  own.version = 11;
  auto r11 = run(own, {K(DataType::Int64, {C(0)}, true), K(DataType::Int64, {C(5)}, true),
                       K(DataType::Int64, {C(1)}, true)});
  EXPECT_EQ(r11->at(0).tensor_type, (InferredTensorType{DataType::Int64, {C(5)}}));
  // Versions outside 1..=1000 fall back to the import.
  own.version = 1001;
  // The import is still 10, where Range has no handler, so nothing looks at the empty input list.
  EXPECT_FALSE(run(own, {})->at(0).tensor_type);

  // The node declares two outputs, so two untyped values come back even though only one input was
  // given.
  auto unknown = run(make_node("FancyOp", 1, 2, "com.example"), {T(DataType::Float32, {C(2)})});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->size(), 2u);
  EXPECT_FALSE((*unknown)[0].tensor_type);
  EXPECT_FALSE((*unknown)[1].tensor_type);
}

TEST_F(NodeInference, OpsetVersionOfContext) {
  ir::Node n = make_node("Relu", 1);
  n.version = 0;
  std::vector<InferredValue> none;
  // The context sees later changes to the node: setting version 14 below alters its answers
  // without building a new context.
  ShapeInferenceContext ctx(none, 1, n, imports, state, false);
  EXPECT_EQ(ctx.opset_version("ai.onnx"), 18u);
  // A domain without an import entry counts as version 1.
  EXPECT_EQ(ctx.opset_version("pkg.velk"), 1u);
  n.version = 14;
  EXPECT_EQ(ctx.opset_version(""), 14u);
  // The node's version 14 overrides the import for the node's own domain only; another domain
  // still reads the import map.
  EXPECT_EQ(ctx.opset_version("com.microsoft"), 1u);
}

// Both contexts share one state, so symbols created through either come from the same sequence and
// the checks must stay in this order.
TEST_F(NodeInference, BroadcastDimRules) {
  ir::Node n = make_node("Add", 2);
  std::vector<InferredValue> none;
  ShapeInferenceContext lenient(none, 1, n, imports, state, false);
  ShapeInferenceContext strict(none, 1, n, imports, state, true);
  // An extent of 1 gives way to the other side, even when that side is symbolic.
  EXPECT_EQ(*broadcast_dim(lenient, C(1), S(5)), S(5));
  EXPECT_EQ(*broadcast_dim(lenient, S(5), S(5)), S(5));
  EXPECT_EQ(*broadcast_dim(lenient, C(3), C(3)), C(3));
  // A symbol facing the constant 4 can only be 1 or 4 if the broadcast is valid, so the result is
  // 4 in both cases and no new symbol is needed.
  EXPECT_EQ(*broadcast_dim(lenient, C(4), S(5)), C(4));
  // The strict failure uses up no symbol, which is why the lenient call on the same dims
  // afterwards still receives kI.
  auto err = broadcast_dim(strict, C(3), C(4));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "op `Add`: incompatible broadcast dims 3 and 4");
  EXPECT_EQ(*broadcast_dim(lenient, C(3), C(4)), S(kI));

  // Two model symbols: a new symbol derived from both.
  EXPECT_EQ(*broadcast_dim(lenient, S(5), S(6)), S(kI + 1));
  using P = std::pair<SymbolId, SymbolId>;
  // One pair per source, new symbol first. The earlier conflict of 3 and 4 also created a symbol
  // but left no entry here, since it had no source symbols.
  EXPECT_EQ(state.derivations, (std::vector<P>{{SymbolId{kI + 1}, SymbolId{5}}, {SymbolId{kI + 1}, SymbolId{6}}}));
  // A model symbol against an inference symbol: an assumed unification.
  EXPECT_EQ(*broadcast_dim(lenient, S(5), S(kI)), S(5));
  // The model symbol is the result whichever side it stands on, while the recorded unifications
  // keep the operand order.
  EXPECT_EQ(*broadcast_dim(lenient, S(kI), S(5)), S(5));
  EXPECT_EQ(state.unifications, (std::vector<SymbolUnification>{{SymbolId{5}, SymbolId{kI}, true},
                                                                {SymbolId{kI}, SymbolId{5}, true}}));

  // Shapes align at their last axis: 5 meets 1 and gives 5, 1 meets 4 and gives 4, and the leading
  // 3 has no partner and is kept.
  auto lists = broadcast_dim_lists(lenient, std::vector<DimExpr>{C(3), C(1), C(5)}, std::vector<DimExpr>{C(4), C(1)});
  EXPECT_EQ(*lists, (std::vector<DimExpr>{C(3), C(4), C(5)}));
  // An empty list is a scalar's shape and leaves the other side unchanged.
  EXPECT_EQ(*broadcast_dim_lists(lenient, {}, std::vector<DimExpr>{C(2), C(2)}), (std::vector<DimExpr>{C(2), C(2)}));
}

// Merging takes no inference state, so it can only pick between inferred and declared dims and
// never creates a symbol.
TEST(MergeDeclaredShape, LenientAndStrict) {
  using ir::Dim;
  ir::ValueId v{7};
  std::vector<Dim> d43{Dim::Static(4), Dim::Static(3)};
  // A declared constant refines an inferred symbol: the symbol becomes 4, and the matching 3
  // stays.
  EXPECT_EQ(*merge_declared_shape(v, std::vector<DimExpr>{S(kI), C(3)}, d43, false), (std::vector<DimExpr>{C(4), C(3)}));
  std::vector<Dim> dn3{Dim::Symbolic(SymbolId{1}), Dim::Static(3)};
  // A declared symbol adds no extent, so the inferred symbol is kept.
  EXPECT_EQ(*merge_declared_shape(v, std::vector<DimExpr>{S(kI), C(3)}, dn3, false),
            (std::vector<DimExpr>{S(kI), C(3)}));
  std::vector<Dim> d2{Dim::Static(2)};
  // In lenient mode the inferred constant 3 wins over the declared 2. A rank mismatch, checked
  // next, likewise leaves the whole inferred shape as it was.
  EXPECT_EQ(*merge_declared_shape(v, std::vector<DimExpr>{C(3)}, d2, false), std::vector<DimExpr>{C(3)});
  std::vector<Dim> dn4{Dim::Symbolic(SymbolId{1}), Dim::Static(4)};
  EXPECT_EQ(*merge_declared_shape(v, std::vector<DimExpr>{C(2)}, dn4, false), std::vector<DimExpr>{C(2)});
  EXPECT_EQ(merge_declared_shape(v, std::vector<DimExpr>{C(3)}, d2, true).error().message(),
            "value ValueId(7): inferred dim 3 conflicts with declared dim 2 at axis 0");
  EXPECT_EQ(merge_declared_shape(v, std::vector<DimExpr>{C(2)}, dn4, true).error().message(),
            "value ValueId(7): inferred rank 1 conflicts with declared rank 2");
}

TEST_F(NodeInference, ElementwiseShapes) {
  struct Case {
    const char* op;
    std::vector<InferredValue> inputs;
    // No value here means that inference must succeed yet leave the output untyped.
    std::optional<InferredTensorType> expected;
  };
  // The first case aligns {2, 1, 4} with {3, 1} from the right and gives {2, 3, 4}. An untyped
  // input leaves Equal without a result type, whereas Sum skips it and broadcasts the rest. Where
  // takes its element type from the second input, not from the Bool condition, and broadcasts all
  // three shapes: {1, 4}, {3, 1} and {4} give {3, 4}.
  std::vector<Case> cases = {
      {"Add", {T(DataType::Float32, {C(2), C(1), C(4)}), T(DataType::Float32, {C(3), C(1)})},
       F32({C(2), C(3), C(4)})},
      {"Add", {T(DataType::Float32, {C(5)}), T(DataType::Float32, {})}, F32({C(5)})},
      {"Equal", {T(DataType::Float32, {C(2)}), T(DataType::Float32, {C(2)})},
       InferredTensorType{DataType::Bool, {C(2)}}},
      {"Equal", {T(DataType::Float32, {C(2)}), InferredValue{}}, std::nullopt},
      {"Relu", {T(DataType::Float16, {C(1), C(8)})}, InferredTensorType{DataType::Float16, {C(1), C(8)}}},
      {"Relu", {InferredValue{}}, std::nullopt},
      {"Not", {T(DataType::Bool, {C(3)})}, InferredTensorType{DataType::Bool, {C(3)}}},
      {"Sum", {T(DataType::Float32, {C(2), C(1)}), InferredValue{}, T(DataType::Float32, {C(5)})},
       F32({C(2), C(5)})},
      {"Where",
       {T(DataType::Bool, {C(1), C(4)}), T(DataType::Int32, {C(3), C(1)}), T(DataType::Int32, {C(4)})},
       InferredTensorType{DataType::Int32, {C(3), C(4)}}},
  };
  for (auto& c : cases) {
    auto out = run(make_node(c.op, c.inputs.size()), c.inputs);
    ASSERT_TRUE(out) << c.op;
    EXPECT_EQ(out->at(0).tensor_type, c.expected) << c.op;
  }
  // Differing constants: a fresh symbol leniently, the error under strict merging.
  auto lenient = run(make_node("Mul", 2), {T(DataType::Float32, {C(2), C(3)}), T(DataType::Float32, {C(4), C(3)})});
  // This expects the first symbol of the state, so no case in the table above may create one.
  EXPECT_EQ(lenient->at(0).tensor_type, F32({S(kI), C(3)}));
  auto strict =
      run(make_node("Mul", 2), {T(DataType::Float32, {C(2), C(3)}), T(DataType::Float32, {C(4), C(3)})}, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "op `Mul`: incompatible broadcast dims 2 and 4");
}

TEST_F(NodeInference, ArithmeticCarriesKnownValues) {
  struct Case {
    const char* op;
    InferredValue a, b;
    // No value means that no known values may be carried; the output's type is a separate matter.
    std::optional<std::vector<DimExpr>> expected;
  };
  const DataType I = DataType::Int64;
  // A single value spreads over the other operand, and operand order is kept: 10 minus {2, 3}
  // gives {8, 7}. One element that cannot be computed voids the whole list, so dividing {6,
  // symbol} by 2 carries nothing although 6 / 2 is known. Lists of three and two values do not
  // pair up either.
  std::vector<Case> cases = {
      {"Add", K(I, {C(2), C(3)}), K(I, {C(4), C(5)}), std::vector<DimExpr>{C(6), C(8)}},
      {"Add", K(I, {C(2), C(3)}), K(I, {C(10)}, true), std::vector<DimExpr>{C(12), C(13)}},
      {"Sub", K(I, {C(10)}, true), K(I, {C(2), C(3)}), std::vector<DimExpr>{C(8), C(7)}},
      {"Mul", K(I, {S(1), C(3)}), K(I, {C(2)}, true), std::vector<DimExpr>{DimExpr::mul(C(2), S(1)), C(6)}},
      {"Div", K(I, {C(6), S(1)}), K(I, {C(2)}, true), std::nullopt},
      {"Div", K(I, {C(6), C(8)}), K(I, {C(2)}, true), std::vector<DimExpr>{C(3), C(4)}},
      {"Sub", K(I, {C(1), C(2), C(3)}), K(I, {C(1), C(2)}), std::nullopt},
      {"Max", K(I, {C(3)}), K(I, {C(5)}), std::vector<DimExpr>{C(5)}},
      {"Sum", K(I, {C(3)}), K(I, {C(5)}), std::nullopt},
      {"Pow", K(I, {C(3)}), K(I, {C(5)}), std::nullopt},
  };
  for (auto& c : cases) {
    auto out = run(make_node(c.op, 2), {c.a, c.b});
    ASSERT_TRUE(out) << c.op;
    const auto& kv = out->at(0).known_values;
    if (!c.expected) {
      EXPECT_FALSE(kv) << c.op;
      continue;
    }
    ASSERT_TRUE(kv) << c.op;
    EXPECT_EQ(kv->values, *c.expected) << c.op;
  }
  // Pow carries no values, but its type is still inferred.
  auto pow = run(make_node("Pow", 2), {K(I, {C(3)}), K(I, {C(5)})});
  EXPECT_TRUE(pow->at(0).tensor_type);
}

TEST_F(NodeInference, MatrixProducts) {
  // A case has three possible outcomes: an error text, a shape, or neither, which stands for
  // success with an untyped output.
  struct Case {
    const char* op;
    std::vector<InferredValue> inputs;
    std::optional<std::vector<DimExpr>> shape;
    const char* error;
  };
  auto f = [](std::vector<DimExpr> s) { return T(DataType::Float32, std::move(s)); };
  // Inner extents must match, but a symbol against 3 is accepted. A 1-D operand loses its helper
  // axis in the result, so {3} times {2, 3, 4} gives {2, 4} and two vectors give a scalar. Leading
  // axes broadcast, so a symbol against 4 becomes 4. The rank check on a scalar operand fires only
  // when both types are present: with an untyped partner the output simply stays untyped.
  std::vector<Case> cases = {
      {"MatMul", {f({C(2), C(3)}), f({C(3), C(4)})}, std::vector<DimExpr>{C(2), C(4)}, nullptr},
      {"MatMul", {f({C(3)}), f({C(3)})}, std::vector<DimExpr>{}, nullptr},
      {"MatMul", {f({C(5), C(2), C(3)}), f({C(3), C(4)})}, std::vector<DimExpr>{C(5), C(2), C(4)}, nullptr},
      {"MatMul", {f({C(3)}), f({C(2), C(3), C(4)})}, std::vector<DimExpr>{C(2), C(4)}, nullptr},
      {"MatMul", {f({C(2), S(1)}), f({C(3), C(4)})}, std::vector<DimExpr>{C(2), C(4)}, nullptr},
      {"MatMul", {f({S(1), C(2), C(3)}), f({C(1), C(3), C(4)})}, std::vector<DimExpr>{S(1), C(2), C(4)}, nullptr},
      {"MatMul", {f({S(1), C(2), C(3)}), f({C(4), C(3), C(4)})}, std::vector<DimExpr>{C(4), C(2), C(4)}, nullptr},
      {"MatMul", {f({C(2), C(3)}), f({C(4), C(5)})}, std::nullopt, "op `MatMul`: contraction mismatch: 3 vs 4"},
      {"MatMul", {f({}), f({C(3)})}, std::nullopt, "op `MatMul`: operands must have rank ≥ 1"},
      {"MatMul", {f({}), InferredValue{}}, std::nullopt, nullptr},
      {"Gemm", {f({C(3), C(2)}), f({C(3), C(5)})}, std::vector<DimExpr>{C(3), C(5)}, nullptr},
      {"Gemm", {f({C(1), C(3), C(2)}), f({C(3), C(5)})}, std::nullopt,
       "op `Gemm`: input #0 has invalid rank 3 (Gemm operands must be rank-2)"},
      {"Det", {f({C(4), C(3), C(3)})}, std::vector<DimExpr>{C(4)}, nullptr},
      {"Det", {f({C(3)})}, std::nullopt, "op `Det`: input #0 has invalid rank 1 (expected [*, M, M])"},
  };
  for (auto& c : cases) {
    auto out = run(make_node(c.op, c.inputs.size()), c.inputs);
    if (c.error) {
      ASSERT_FALSE(out) << c.op;
      EXPECT_EQ(out.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << c.op;
    if (!c.shape) {
      EXPECT_FALSE(out->at(0).tensor_type);
    } else {
      EXPECT_EQ(out->at(0).tensor_type, F32(*c.shape)) << c.op;
    }
  }
  ir::Node gemm = make_node("Gemm", 2);
  // Transposing {3, 2} gives {2, 3}; multiplied by {3, 5} that yields {2, 5}. Without the flag the
  // same inputs give {3, 5}.
  set_attr(gemm, "transA", AttributeValue::Int{1});
  EXPECT_EQ(run(gemm, {f({C(3), C(2)}), f({C(3), C(5)})})->at(0).tensor_type, F32({C(2), C(5)}));

  ir::Node fused = make_node("FusedMatMul", 2, 1, "com.microsoft");
  // The flag moves the leading axis of {5, 2, 3} to just before the last, giving {2, 5, 3}; the
  // product with {3, 4} is then {2, 5, 4}.
  set_attr(fused, "transBatchA", AttributeValue::Int{1});
  EXPECT_EQ(run(fused, {f({C(5), C(2), C(3)}), f({C(3), C(4)})})->at(0).tensor_type, F32({C(2), C(5), C(4)}));

  // The node declares four inputs, yet the first one and N are enough here: N replaces the last
  // extent, so 2048 becomes 4096.
  ir::Node nbits = make_node("MatMulNBits", 4, 1, "com.microsoft");
  EXPECT_EQ(run(nbits, {f({C(1), C(7), C(2048)})}).error().message(),
            "op `MatMulNBits`: attribute `N` is missing or has the wrong type");
  set_attr(nbits, "N", AttributeValue::Int{4096});
  EXPECT_EQ(run(nbits, {f({C(1), C(7), C(2048)})})->at(0).tensor_type, F32({C(1), C(7), C(4096)}));
}

TEST_F(NodeInference, ShapeSizeAndCastCarryKnownValues) {
  // The output is a 1-D Int64 tensor as long as the input's rank, and its known values are the
  // input dims themselves. Symbols stay in that list, so later nodes can compute with them.
  auto shape = run(make_node("Shape", 1), {T(DataType::Float32, {S(1), C(3), C(224), C(224)})});
  EXPECT_EQ(shape->at(0).tensor_type, (InferredTensorType{DataType::Int64, {C(4)}}));
  EXPECT_EQ(shape->at(0).known_values->values, (std::vector<DimExpr>{S(1), C(3), C(224), C(224)}));

  ir::Node tail = make_node("Shape", 1);
  // A negative start counts from the end: with rank 4, -2 becomes 2 and leaves the last two dims.
  set_attr(tail, "start", AttributeValue::Int{-2});
  EXPECT_EQ(run(tail, {T(DataType::Float32, {S(1), C(3), C(224), C(224)})})->at(0).known_values->values,
            (std::vector<DimExpr>{C(224), C(224)}));
  ir::Node empty = make_node("Shape", 1);
  // A start behind the end yields an empty result of length 0, not an error.
  set_attr(empty, "start", AttributeValue::Int{3});
  set_attr(empty, "end", AttributeValue::Int{1});
  EXPECT_EQ(run(empty, {T(DataType::Float32, {S(1), C(3), C(224), C(224)})})->at(0).tensor_type,
            (InferredTensorType{DataType::Int64, {C(0)}}));

  auto size = run(make_node("Size", 1), {T(DataType::Float32, {S(1), C(3)})});
  EXPECT_EQ(size->at(0).tensor_type, (InferredTensorType{DataType::Int64, {}}));
  EXPECT_EQ(size->at(0).known_values->values, std::vector<DimExpr>{DimExpr::mul(C(3), S(1))});
  // A scalar has no dims, and the empty product is 1.
  EXPECT_EQ(run(make_node("Size", 1), {T(DataType::Float32, {})})->at(0).known_values->values,
            std::vector<DimExpr>{C(1)});
  // The product 2^31 * 2^31 = 2^62 still fits in int64. Doubling one factor gives 2^63, one more
  // than the largest int64, and must be reported instead of wrapping round.
  int64_t two31 = int64_t{1} << 31;
  EXPECT_EQ(run(make_node("Size", 1), {T(DataType::Float32, {C(two31), C(two31)})})->at(0).known_values->values,
            std::vector<DimExpr>{C(int64_t{1} << 62)});
  EXPECT_EQ(run(make_node("Size", 1), {T(DataType::Float32, {C(two31), C(two31 * 2)})}).error().message(),
            "op `Size`: input element count exceeds isize::MAX");

  ir::Node cast = make_node("Cast", 1);
  EXPECT_EQ(run(cast, {T(DataType::Float32, {C(2)})}).error().message(),
            "op `Cast`: attribute `to` is missing or has the wrong type");
  set_attr(cast, "to", AttributeValue::Int{27});
  // The target type is checked before the inputs, so an empty input list still produces this
  // error.
  EXPECT_EQ(run(cast, {}).error().message(), "op `Cast`: unknown target dtype 27");
  set_attr(cast, "to", AttributeValue::Int{6});
  // Casting between integer types keeps the values, symbols included, and relabels their dtype
  // along with the tensor's.
  auto cast_out = run(cast, {K(DataType::Int64, {C(4), S(1)})});
  EXPECT_EQ(cast_out->at(0).tensor_type, (InferredTensorType{DataType::Int32, {C(2)}}));
  EXPECT_EQ(cast_out->at(0).known_values->values, (std::vector<DimExpr>{C(4), S(1)}));
  EXPECT_EQ(cast_out->at(0).known_values->dtype, DataType::Int32);
  set_attr(cast, "to", AttributeValue::Int{1});
  // With target 1 the known values are dropped.
  EXPECT_FALSE(run(cast, {K(DataType::Int64, {C(4), S(1)})})->at(0).known_values);
}

TEST_F(NodeInference, ConstantsAndConstantOfShape) {
  ir::Node c = make_node("Constant", 0);
  // The list becomes a 1-D Int64 tensor whose length is the number of entries, and its negative
  // entry survives as a known value.
  set_attr(c, "value_ints", AttributeValue::Ints{{1, -1}});
  auto out = run(c, {});
  EXPECT_EQ(out->at(0).tensor_type, (InferredTensorType{DataType::Int64, {C(2)}}));
  EXPECT_EQ(out->at(0).known_values->values, (std::vector<DimExpr>{C(1), C(-1)}));

  ir::Node fill = make_node("ConstantOfShape", 1);
  ir::TensorData seven;
  seven.dtype = DataType::Int64;
  // The dims and the dtype describe one Int64 element, so data must hold exactly eight bytes.
  seven.dims = {1};
  seven.data = {7, 0, 0, 0, 0, 0, 0, 0};
  set_attr(fill, "value", AttributeValue::Tensor{seven});
  auto filled = run(fill, {KV(DataType::Int64, {C(2), C(3)})});
  EXPECT_EQ(filled->at(0).tensor_type, (InferredTensorType{DataType::Int64, {C(2), C(3)}}));
  // The fill value is repeated once per element: 2 * 3 = 6 copies.
  EXPECT_EQ(filled->at(0).known_values->values, std::vector<DimExpr>(6, C(7)));
  EXPECT_EQ(run(fill, {KV(DataType::Int64, {C(-1)})}).error().message(),
            "op `ConstantOfShape`: shape extent -1 is outside 0..=isize::MAX");
  // The rank is checked from the type alone, so the error appears even if the requested extents
  // are unknown.
  EXPECT_EQ(run(make_node("ConstantOfShape", 1), {T(DataType::Int64, {C(2), C(2)})}).error().message(),
            "op `ConstantOfShape`: input #0 has invalid rank 2 (shape input must be a 1-D tensor)");
}

TEST_F(NodeInference, ReshapeFamily) {
  const DataType I = DataType::Int64;
  auto f = [](std::vector<DimExpr> s) { return T(DataType::Float32, std::move(s)); };
  struct Case {
    std::vector<InferredValue> inputs;
    bool allowzero;
    std::optional<std::vector<DimExpr>> shape;
    const char* error;
  };
  // A target 0 copies the input dim at the same index, and -1 takes what is left: {2, 3, 4} to {0,
  // -1} gives 2 and 24 / 2 = 12. A symbol on both sides cancels, leaving 12 / 4 = 3. If the
  // division cannot be decided, as with 12 times a symbol over 5, a new symbol stands in; if it
  // certainly leaves a remainder, as with 6 over 4, it is an error.
  std::vector<Case> cases = {
      {{f({C(2), C(3), C(4)}), KV(I, {C(0), C(-1)})}, false, std::vector<DimExpr>{C(2), C(12)}, nullptr},
      {{f({C(2), C(3), C(4)}), KV(I, {C(0), C(-1)})}, true, std::nullopt,
       "op `Reshape`: allowzero=1 does not permit 0 and -1 in the same target shape"},
      {{f({C(2), C(3), C(4)}), KV(I, {C(0), C(0), C(0), C(0)})}, false, std::nullopt,
       "op `Reshape`: 0 at target index 3 has no corresponding input dimension"},
      {{f({S(1), C(12)}), KV(I, {S(1), C(-1), C(4)})}, false, std::vector<DimExpr>{S(1), C(3), C(4)}, nullptr},
      {{f({S(1), C(12)}), KV(I, {C(-1), C(5)})}, false, std::vector<DimExpr>{S(kI), C(5)}, nullptr},
      {{f({C(6)}), KV(I, {C(-1), C(4)})}, false, std::nullopt,
       "op `Reshape`: input element count is not divisible by the known target dimensions"},
      {{f({C(2), C(3)}), KV(I, {C(3), C(3)})}, false, std::nullopt,
       "op `Reshape`: input element count 6 does not match target element count 9"},
      {{f({C(2), C(3)}), KV(I, {C(-1), C(-1)})}, false, std::nullopt,
       "op `Reshape`: at most one dimension may be -1, found 2"},
      {{f({C(2), C(3)}), KV(I, {C(-2), C(3)})}, false, std::nullopt, "op `Reshape`: target dimension -2 is invalid"},
      {{f({C(2), C(0), C(5)}), KV(I, {C(2), C(0), C(-1)})}, false, std::nullopt,
       "op `Reshape`: cannot infer -1 dimension when the remaining target product is zero"},
      {{f({C(2), C(3)}), InferredValue{}}, false, std::nullopt, nullptr},
  };
  for (auto& c : cases) {
    ir::Node n = make_node("Reshape", 2);
    if (c.allowzero) set_attr(n, "allowzero", AttributeValue::Int{1});
    // A separate state per case means that a case creating a symbol gets kI wherever it stands in
    // the table.
    ShapeInferenceState fresh{SymbolId{kI}};
    auto out = infer_node_shapes(ShapeInferenceRegistry::builtin(), n, imports, c.inputs, false, fresh);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    } else if (c.shape) {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->at(0).tensor_type, F32(*c.shape));
    } else {
      ASSERT_TRUE(out);
      EXPECT_FALSE(out->at(0).tensor_type);
    }
  }

  ir::Node tr = make_node("Transpose", 1);
  // Without perm the axes are reversed.
  EXPECT_EQ(run(tr, {f({C(2), C(3), C(4)})})->at(0).tensor_type, F32({C(4), C(3), C(2)}));
  set_attr(tr, "perm", AttributeValue::Ints{{0, 0, 1}});
  EXPECT_EQ(run(tr, {f({C(2), C(3), C(4)})}).error().message(),
            "op `Transpose`: perm must contain each axis exactly once");

  ir::Node uns = make_node("Unsqueeze", 2);
  // Axes refer to the output, whose rank is 1 + 2 = 3, so 0 and 2 surround the original 3. In the
  // next check the output rank is only 2, which puts axis 3 out of range.
  EXPECT_EQ(run(uns, {f({C(3)}), KV(I, {C(0), C(2)})})->at(0).tensor_type, F32({C(1), C(3), C(1)}));
  EXPECT_EQ(run(uns, {f({C(3)}), KV(I, {C(3)})}).error().message(),
            "op `Unsqueeze`: axis 3 is out of range for output rank 2");
  // Adding an axis does not change the element count, so the known value 7 is carried along.
  auto scalar = run(uns, {K(I, {C(7)}, true), KV(I, {C(0)})});
  EXPECT_EQ(scalar->at(0).known_values->values, std::vector<DimExpr>{C(7)});

  ir::Node sq = make_node("Squeeze", 2);
  EXPECT_EQ(run(sq, {f({C(1), C(3)}), KV(I, {C(1)})}).error().message(),
            "op `Squeeze`: cannot squeeze axis 1 with non-singleton extent 3");
  // With no axes given, the extents equal to 1 are removed.
  EXPECT_EQ(run(make_node("Squeeze", 1), {f({C(1), C(3), C(1)})})->at(0).tensor_type, F32({C(3)}));

  // Expand broadcasts in both directions: a target of 1 keeps the input's 3, so {3, 1} with {2, 1,
  // 5} gives {2, 3, 5}.
  EXPECT_EQ(run(make_node("Expand", 2), {f({C(3), C(1)}), KV(I, {C(2), C(1), C(5)})})->at(0).tensor_type,
            F32({C(2), C(3), C(5)}));
  // Unlike the elementwise operators, Expand rejects differing constants even in lenient mode.
  EXPECT_EQ(run(make_node("Expand", 2), {f({C(3)}), KV(I, {C(4)})}).error().message(),
            "op `Expand`: incompatible broadcast dims 3 and 4 at axis 0");

  EXPECT_EQ(run(make_node("Tile", 2), {f({C(2), S(1)}), KV(I, {C(3), C(2)})})->at(0).tensor_type,
            F32({C(6), DimExpr::mul(C(2), S(1))}));
  ir::Node flat = make_node("Flatten", 1);
  // An axis beyond the rank puts each dim in the first output extent, 2 * 3 * 4 = 24, and the
  // second is the empty product 1.
  set_attr(flat, "axis", AttributeValue::Int{5});
  EXPECT_EQ(run(flat, {f({C(2), C(3), C(4)})})->at(0).tensor_type, F32({C(24), C(1)}));
}

TEST_F(NodeInference, RangeAndCol2Im) {
  const DataType I = DataType::Int64;
  // The plain auto return type copies the shape out before the temporary result of run is
  // destroyed.
  auto range = [&](int64_t s, int64_t l, int64_t d) {
    return run(make_node("Range", 3), {K(I, {C(s)}, true), K(I, {C(l)}, true), K(I, {C(d)}, true)})
        ->at(0)
        .tensor_type->shape;
  };
  // The length is the distance divided by the step, rounded up: 0, 3, 6, 9 makes 4. A step
  // pointing away from the limit gives 0, and 10, 7, 4, 1 shows the descending case.
  EXPECT_EQ(range(0, 10, 3), std::vector<DimExpr>{C(4)});
  EXPECT_EQ(range(10, 0, 3), std::vector<DimExpr>{C(0)});
  EXPECT_EQ(range(10, 0, -3), std::vector<DimExpr>{C(4)});
  // A zero step has no defined length, so the extent is left non-constant rather than reported as
  // an error.
  EXPECT_FALSE(range(0, 10, 0)[0].is_constant());

  auto scalar_f32 = [](double v) {
    InferredValue x = T(DataType::Float32, {});
    x.known_values = ShapeData::scalar_f64(DataType::Float32, v);
    return x;
  };
  auto f = run(make_node("Range", 3), {scalar_f32(0.0), scalar_f32(1.0), scalar_f32(0.1)});
  EXPECT_EQ(f->at(0).tensor_type, (InferredTensorType{DataType::Float32, {C(10)}}));

  auto col = run(make_node("Col2Im", 3),
                 {T(DataType::Float32, {C(1), C(12), C(9)}), KV(I, {C(4), C(5)}), KV(I, {C(2), C(2)})});
  // The 12 is channels times block size, so the channel count is 12 / (2 * 2) = 3, followed by the
  // image size {4, 5}.
  EXPECT_EQ(col->at(0).tensor_type, F32({C(1), C(3), C(4), C(5)}));
  EXPECT_EQ(run(make_node("Col2Im", 3), {T(DataType::Float32, {C(1), C(12), C(9), C(1)})}).error().message(),
            "op `Col2Im`: input #0 has invalid rank 4 (expected [N, C * prod(block_shape), L])");
}

TEST_F(NodeInference, ContextHelpers) {
  ir::Node n = make_node("Slice", 2);
  // This is a single integer, not a list; attribute_ints does not convert it and reports no value.
  set_attr(n, "axes", AttributeValue::Int{1});
  InferredValue floats = T(DataType::Float32, {C(1)});
  floats.known_values = ShapeData::from_f64_vec(DataType::Float32, {1.5});
  std::vector<InferredValue> inputs{K(DataType::Int64, {C(2), S(1), C(4)}), floats};
  ShapeInferenceContext ctx(inputs, 1, n, imports, state, false);
  // A symbol among the values makes the whole input unavailable as integers. Float values give a
  // list that is present but empty, so a caller must not read presence alone as having integers.
  // An index past the inputs gives no value.
  EXPECT_FALSE(ctx.input_ints(0));
  EXPECT_EQ(ctx.input_ints(1), std::vector<int64_t>{});
  EXPECT_FALSE(ctx.input_ints(5));
  EXPECT_FALSE(ctx.attribute_ints("axes"));
  EXPECT_TRUE(ctx.require_1d_input(0, "Slice"));
  // An input that does not exist passes the rank check, so a handler must test for its presence
  // separately.
  EXPECT_TRUE(ctx.require_1d_input(7, "Slice"));
  ctx.inputs[0] = T(DataType::Int64, {});
  EXPECT_EQ(ctx.require_1d_input(0, "Slice").error().message(),
            "op `Slice`: input #0 has invalid rank 0 (input must be a 1-D tensor)");
  // Setting an output the node does not declare changes nothing.
  ctx.set_output_type(1, F32({}));
  EXPECT_EQ(ctx.outputs.size(), 1u);

  EXPECT_EQ(*checked_extent("Concat", INT64_MAX), INT64_MAX);
  // The sum is formed in 128 bits because adding 1 to INT64_MAX in 64 bits would overflow before
  // the check could see it. INT64_MAX itself is still accepted.
  EXPECT_EQ(checked_extent("Concat", static_cast<__int128>(INT64_MAX) + 1).error().message(),
            "op `Concat`: inferred extent 9223372036854775808 is outside 0..=isize::MAX");
  EXPECT_EQ(checked_extent("Concat", -1).error().message(), "op `Concat`: inferred extent -1 is outside 0..=isize::MAX");
}

TEST_F(NodeInference, ConcatMergesAndConcatenatesKnownValues) {
  const DataType I = DataType::Int64;
  ir::Node n = make_node("Concat", 2);
  // The axis attribute is required before the inputs are looked at, so an empty input list does
  // not hide this error.
  EXPECT_EQ(run(n, {}).error().message(), "op `Concat`: attribute `axis` is missing or has the wrong type");
  set_attr(n, "axis", AttributeValue::Int{1});
  auto f = [](std::vector<DimExpr> s) { return T(DataType::Float32, std::move(s)); };
  EXPECT_EQ(run(n, {f({C(2), C(3)}), f({C(2), C(5)})})->at(0).tensor_type, F32({C(2), C(8)}));
  // Off the concat axis a constant settles a symbol, so the first extent becomes 2, while the
  // concat axis adds up to 3 + 3 = 6.
  EXPECT_EQ(run(n, {f({S(1), C(3)}), f({C(2), C(3)})})->at(0).tensor_type, F32({C(2), C(6)}));
  // Differing constants off the concat axis fail even in lenient mode.
  EXPECT_EQ(run(n, {f({C(2), C(3)}), f({C(4), C(3)})}).error().message(),
            "op `Concat`: non-concat dimension 0 differs: 2 != 4");
  set_attr(n, "axis", AttributeValue::Int{0});
  // Along axis 0 the value lists are joined in input order. If one input has no known values, the
  // output carries none, as the last check shows.
  auto known = run(n, {K(I, {C(1), S(2)}), K(I, {C(3)})});
  EXPECT_EQ(known->at(0).tensor_type, (InferredTensorType{I, {C(3)}}));
  EXPECT_EQ(known->at(0).known_values->values, (std::vector<DimExpr>{C(1), S(2), C(3)}));
  EXPECT_FALSE(run(n, {K(I, {C(1)}), T(I, {C(1)})})->at(0).known_values);
}

TEST_F(NodeInference, SymbolsRunOutAsAnError) {
  // This state has exactly one symbol left. The first lenient Mul takes it for the clash of 2 and
  // 4; the same node run again needs another and must fail instead of reusing an id.
  ShapeInferenceState last{SymbolId{kLastSymbol}};
  ir::Node n = make_node("Mul", 2);
  auto first = infer_node_shapes(ShapeInferenceRegistry::builtin(), n, imports,
                                 {T(DataType::Float32, {C(2)}), T(DataType::Float32, {C(4)})}, false, last);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at(0).tensor_type, F32({S(kLastSymbol)}));
  auto second = infer_node_shapes(ShapeInferenceRegistry::builtin(), n, imports,
                                  {T(DataType::Float32, {C(2)}), T(DataType::Float32, {C(4)})}, false, last);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<ShapeInferenceError::SymbolsExhausted>());
}

TEST(SupportRoutines, KnownValueHelpers) {
  // Division is folded only when exact: 6 / 4 yields nothing, 6 / 3 yields 2.
  EXPECT_EQ(known_value_binary("Div", C(6), C(4)), std::nullopt);
  EXPECT_EQ(known_value_binary("Div", C(6), C(3)), C(2));
  EXPECT_EQ(known_value_binary("Min", C(3), S(1)), std::nullopt);
  EXPECT_EQ(known_value_binary("Max", C(3), C(5)), C(5));
  EXPECT_EQ(known_value_binary("Pow", C(3), C(5)), std::nullopt);
  // Sums compare equal whatever the operand order, so callers need not sort them.
  EXPECT_EQ(known_value_binary("Add", C(2), S(1)), DimExpr::add(S(1), C(2)));
  EXPECT_EQ(known_constants(std::vector<DimExpr>{C(0), C(3), C(-1)}), (std::vector<int64_t>{0, 3, -1}));
  // One symbol voids the whole list; zero and negative constants are kept as they are.
  EXPECT_EQ(known_constants(std::vector<DimExpr>{C(1), S(1)}), std::nullopt);
  std::vector<DimExpr> abc{S(1), S(2), S(3)};
  // Valid indices for extent 3 run from -3 to 2, with negatives counted from the end. One index
  // outside that range voids the whole gather.
  EXPECT_EQ(gather_known_values(std::vector<int64_t>{-1, 0}, 3, abc), (std::vector<DimExpr>{S(3), S(1)}));
  EXPECT_EQ(gather_known_values(std::vector<int64_t>{3}, 3, abc), std::nullopt);
  EXPECT_EQ(gather_known_values(std::vector<int64_t>{-4}, 3, abc), std::nullopt);
  ShapeInferenceState st{SymbolId{kI}};
  EXPECT_EQ(merge_dims(std::vector<DimExpr>{C(2), S(1)}, std::vector<DimExpr>{C(2), S(2)}, st),
            (std::vector<DimExpr>{C(2), S(kI)}));
  // An overflowed extent never matches a constant, so it is replaced by a new symbol. It is the
  // second from this state, hence kI + 1.
  EXPECT_EQ(merge_dims(std::vector<DimExpr>{C(2)}, std::vector<DimExpr>{DimExpr::overflowed()}, st),
            std::vector<DimExpr>{S(kI + 1)});
}

}  // namespace
}  // namespace ostrel::shape_inference
