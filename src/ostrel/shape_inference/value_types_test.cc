/*
 * Tests the error texts, the symbol bookkeeping of ShapeInferenceState and the unification of
 * value types. The expected ids depend on call order, because one state hands out consecutive
 * symbols through a whole test. Each test that needs a state creates its own with a chosen first
 * id, so counts do not leak between tests. Adding a call that mints in the middle of a test shifts
 * the ids expected after it.
 */
#include <gtest/gtest.h>

#include "ostrel/shape_inference/inference_state.h"
#include "ostrel/shape_inference/shape_inference_error.h"
#include "ostrel/shape_inference/value_type.h"

namespace ostrel::shape_inference {
namespace {

using ir::DataType;
using Err = ShapeInferenceError;

DimExpr C(int64_t v) { return DimExpr::constant(v); }
DimExpr S(uint32_t id) { return DimExpr::symbol(SymbolId{id}); }

TEST(ShapeInferenceErrorTest, Messages) {
  struct Case {
    Err error;
    const char* text;
  };
  // The texts are compared in full, so any rewording in message() must be repeated here. The row
  // with -4 checks that a negative extent is printed with its sign.
  const Case cases[] = {
      {Err::CycleDetected{}, "graph has a cycle; cannot order nodes for shape inference"},
      {Err::Arity{"MoE", "exactly 1 output(s)", 2}, "op `MoE`: expected exactly 1 output(s) inputs, found 2"},
      {Err::InvalidRank{"ConstantOfShape", 0, 2, "shape input must be a 1-D tensor"},
       "op `ConstantOfShape`: input #0 has invalid rank 2 (shape input must be a 1-D tensor)"},
      {Err::MissingAttribute{"Cast", "to"}, "op `Cast`: attribute `to` is missing or has the wrong type"},
      {Err::Invalid{"MatMul", "contraction mismatch: 3 vs 4"}, "op `MatMul`: contraction mismatch: 3 vs 4"},
      {Err::ShapeConflict{ir::ValueId{7}, 1, 4, 5},
       "value ValueId(7): inferred dim 4 conflicts with declared dim 5 at axis 1"},
      {Err::ShapeConflict{ir::ValueId{7}, 1, -4, 5},
       "value ValueId(7): inferred dim -4 conflicts with declared dim 5 at axis 1"},
      {Err::RankConflict{ir::ValueId{3}, 2, 3}, "value ValueId(3): inferred rank 2 conflicts with declared rank 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(Err(Err::Invalid{"If", "x"}).debug(), "Invalid { op: \"If\", detail: \"x\" }");
}

TEST(InferenceStateTest, MintingRunsOutInsteadOfReusing) {
  // Starts one below the largest id, leaving exactly two to hand out.
  ShapeInferenceState st(SymbolId{0xFFFFFFFEu});
  EXPECT_EQ(st.fresh_symbol(), S(0xFFFFFFFEu));
  EXPECT_EQ(st.fresh_symbol(), S(0xFFFFFFFFu));
  // Handing out the last id is not yet exhaustion; the flag is set by the next request, which
  // finds nothing left.
  EXPECT_FALSE(st.exhausted());
  st.fresh_symbol();
  EXPECT_TRUE(st.exhausted());
  // The third request adds no entry, so `minted` lists only ids that were really given out.
  EXPECT_EQ(st.minted, (std::vector<SymbolId>{SymbolId{0xFFFFFFFEu}, SymbolId{0xFFFFFFFFu}}));
  ASSERT_TRUE(st.exhaustion_error());
  EXPECT_TRUE(st.exhaustion_error()->is<Err::SymbolsExhausted>());

  // With the flag set, even the id passed in counts as taken, so the very first request exhausts
  // the state and mints nothing.
  ShapeInferenceState none(SymbolId{kLastSymbol}, /*no_symbols_left=*/true);
  none.fresh_symbol();
  EXPECT_TRUE(none.exhausted());
  EXPECT_TRUE(none.minted.empty());
}

TEST(InferenceStateTest, DimFromExpr) {
  ShapeInferenceState st(SymbolId{100});
  EXPECT_EQ(st.dim_from_expr(C(7)), ir::Dim::Static(7));
  EXPECT_EQ(st.dim_from_expr(C(0)), ir::Dim::Static(0));
  EXPECT_EQ(st.dim_from_expr(S(4)), ir::Dim::Symbolic(SymbolId{4}));
  // A negative constant cannot be a static extent, so it becomes the first fresh symbol, 100, and
  // is listed in `opaque`. Zero, by contrast, stays static above.
  EXPECT_EQ(st.dim_from_expr(C(-1)), ir::Dim::Symbolic(SymbolId{100}));
  EXPECT_EQ(st.opaque, std::vector<SymbolId>{SymbolId{100}});
  // An overflowed expression has no usable number either and takes the next id, 101.
  EXPECT_EQ(st.dim_from_expr(DimExpr::overflowed()), ir::Dim::Symbolic(SymbolId{101}));

  DimExpr two_n = DimExpr::mul(C(2), S(5));
  EXPECT_EQ(st.dim_from_expr(two_n), ir::Dim::Symbolic(SymbolId{102}));
  // S(5) + S(5) is the same expression as 2 * S(5), so it gets the existing symbol 102 back. Two
  // dimensions with equal formulas therefore stay equal.
  EXPECT_EQ(st.dim_from_expr(DimExpr::add(S(5), S(5))), ir::Dim::Symbolic(SymbolId{102}));
  using P = std::pair<SymbolId, SymbolId>;
  // The pair links the new symbol 102 to symbol 5, which its expression uses. Pairs are not
  // deduplicated: it is present twice after the two requests.
  EXPECT_EQ(st.derivations, (std::vector<P>{{SymbolId{102}, SymbolId{5}}, {SymbolId{102}, SymbolId{5}}}));
  // The three are 100, 101 and 102. S(4) was passed through as it is and the repeated expression
  // minted nothing.
  EXPECT_EQ(st.minted.size(), 3u);
}

TEST(InferenceStateTest, UnificationMarksAssumptionsAboutModelSymbols) {
  ShapeInferenceState st(SymbolId{kInferenceSymbolBase});
  // Id 5 lies below kInferenceSymbolBase and so counts as a model symbol, which sets the flag. The
  // second call joins two ids from the base upward, and its flag stays false.
  st.record_unification(SymbolId{5}, SymbolId{kInferenceSymbolBase});
  st.record_unification(SymbolId{kInferenceSymbolBase}, SymbolId{kInferenceSymbolBase + 1});
  EXPECT_TRUE(st.unifications[0].joins_model_symbol);
  EXPECT_FALSE(st.unifications[1].joins_model_symbol);
}

TensorType TT(DataType dt, std::optional<std::vector<DimExpr>> shape) { return TensorType{dt, std::move(shape)}; }

TEST(ValueTypeTest, UnifySequencesMergesShapes) {
  ShapeInferenceState st(SymbolId{kInferenceSymbolBase});
  auto a = ValueType::sequence_of(ValueType::tensor(TT(DataType::Float32, std::vector<DimExpr>{C(2), C(3)})));
  auto b = ValueType::sequence_of(ValueType::tensor(TT(DataType::Float32, std::vector<DimExpr>{C(2), C(5)})));
  // The arguments are taken by value, so `a` is still whole for the second unification below.
  auto u = unify_value_types(st, "SequenceConstruct", a, b);
  ASSERT_TRUE(u);
  // Axis 0 agrees on 2. Axis 1 has 3 against 5 and gets the state's first symbol, which is the
  // base id itself.
  EXPECT_EQ(*u, ValueType::sequence_of(ValueType::tensor(
                    TT(DataType::Float32, std::vector<DimExpr>{C(2), S(kInferenceSymbolBase)}))));

  auto c = ValueType::sequence_of(ValueType::tensor(TT(DataType::Float32, std::vector<DimExpr>{C(2), C(3), C(1)})));
  auto v = unify_value_types(st, "SequenceConstruct", a, c);
  // Ranks 2 and 3 cannot be merged axis by axis, so the shape is dropped while the sequence and
  // its dtype remain.
  EXPECT_EQ(*v, ValueType::sequence_of(ValueType::tensor(TT(DataType::Float32, std::nullopt))));

  auto known = ValueType::tensor(TT(DataType::Int64, std::vector<DimExpr>{C(1)}));
  auto unknown = ValueType::tensor(TT(DataType::Int64, std::nullopt));
  // The less precise side wins: one unknown rank makes the result unknown, even though the other
  // side has a shape.
  EXPECT_EQ(*unify_value_types(st, "If", known, unknown), unknown);
}

TEST(ValueTypeTest, UnifyFailures) {
  ShapeInferenceState st(SymbolId{0});
  // An empty list is a known rank of 0, not a missing shape, which is why the messages below print
  // Some([]).
  auto f32 = ValueType::tensor(TT(DataType::Float32, std::vector<DimExpr>{}));
  auto i64 = ValueType::tensor(TT(DataType::Int64, std::vector<DimExpr>{}));
  auto e = unify_value_types(st, "SequenceInsert", f32, i64);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "op `SequenceInsert`: sequence elements must share a dtype, found Float32 and Int64");

  auto seq = ValueType::sequence_of(f32);
  auto opt = ValueType::optional_of(f32);
  // The elements are identical, so only the outer kinds can cause this failure.
  auto d = unify_value_types(st, "If", seq, opt);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "op `If`: container types disagree: Sequence(Tensor(TensorType { dtype: Float32, shape: Some([]) })) vs "
            "Optional(Tensor(TensorType { dtype: Float32, shape: Some([]) }))");

  auto m1 = ValueType::map_of(DataType::Int64, f32);
  auto m2 = ValueType::map_of(DataType::String, f32);
  // Both are maps with equal value types, so the kind check passes and the differing keys are what
  // fails.
  auto m = unify_value_types(st, "If", m1, m2);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("container types disagree: Map(Int64, "), std::string::npos);
}

}  // namespace
}  // namespace ostrel::shape_inference
