// Node-level tables for the normalisation, reduction, selection, Slice,
// split/gather and scatter handler families.
#include <gtest/gtest.h>

#include "ostrel/shape_inference/test_util.h"

namespace ostrel::shape_inference {
namespace {

using namespace testing;  // NOLINT
using ir::AttributeValue;
using ir::DataType;
using Outputs = tl::expected<std::vector<InferredValue>, ShapeInferenceError>;
using Shape = std::vector<DimExpr>;
// Element types used across the tables: Float32 for data, Int64 for indices, axes and shape
// vectors.
constexpr DataType F = DataType::Float32;
constexpr DataType I = DataType::Int64;

InferredValue f(Shape s) { return T(F, std::move(s)); }

// Runs one node at a time through the built-in registry. The opset table in imports outlives a
// run, so a test that changes an entry changes the opset for its own later runs. gtest builds a
// new fixture for each test, so such a change does not reach the next test.
class ShapeHandlers : public ::testing::Test {
 protected:
  Outputs run(const ir::Node& node, std::vector<InferredValue> inputs) {
    // Starting the counter again here lets the tables name fresh symbols exactly. The first one a
    // node makes is S(kI) and the next S(kI + 1), whatever ran before in the same test.
    state = ShapeInferenceState{SymbolId{kI}};
    return infer_node_shapes(ShapeInferenceRegistry::builtin(), node, imports, std::move(inputs), false, state);
  }
  // Output i's shape; fails the test when the node errs or the output is untyped.
  Shape shape_of(const Outputs& out, std::size_t i = 0) {
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    // EXPECT_TRUE above records a failure but lets the test go on, so this check is what keeps a
    // failed result or an empty tensor_type from being dereferenced. An index past the last output
    // throws from at().
    if (!out || !out->at(i).tensor_type) {
      ADD_FAILURE() << "output " << i << " untyped";
      return {};
    }
    return out->at(i).tensor_type->shape;
  }
  // A success maps to a fixed text instead of reading an error that is not there, so a node that
  // unexpectedly succeeds shows up as a plain string mismatch. The quantisation table also
  // compares its successful rows with this text.
  std::string error_of(const Outputs& out) { return out ? std::string("<no error>") : out.error().message(); }

  ShapeInferenceState state{SymbolId{kI}};
  // Tests overwrite the first entry to pick the opset that a handler sees; it must be set before
  // the run it is meant for.
  OpsetImports imports{{"", 18}, {"com.microsoft", 1}};
};

// Takes the node by value and hands it back, so calls nest and a node with several attributes can
// be written as one expression. with_int below works the same way.
ir::Node with_ints(ir::Node n, std::string name, std::vector<int64_t> v) {
  set_attr(n, std::move(name), AttributeValue::Ints{std::move(v)});
  return n;
}
ir::Node with_int(ir::Node n, std::string name, int64_t v) {
  set_attr(n, std::move(name), AttributeValue::Int{v});
  return n;
}

TEST_F(ShapeHandlers, LayerNormFamilyAndSameAsInput) {
  struct Case {
    int64_t axis;
    Shape stats;
  };
  // The statistics outputs keep the extents before the axis and have 1 from the axis onward. For
  // [2, 5, 8], axis -1 means axis 2 and gives [2, 5, 1]. An axis beyond either end is no error: 7
  // gives the same result as axis 2, and -9 the same as axis 0.
  for (const auto& c : std::vector<Case>{{1, {C(2), C(1), C(1)}},
                                         {-1, {C(2), C(5), C(1)}},
                                         {7, {C(2), C(5), C(1)}},
                                         {-9, {C(1), C(1), C(1)}}}) {
    auto out = run(with_int(make_node("LayerNormalization", 3, 3), "axis", c.axis), {f({C(2), C(5), C(8)})});
    EXPECT_EQ(shape_of(out, 0), (Shape{C(2), C(5), C(8)}));
    EXPECT_EQ(shape_of(out, 1), c.stats) << c.axis;
    EXPECT_EQ(shape_of(out, 2), c.stats) << c.axis;
  }
  // Default axis -1, the com.microsoft form, a symbolic batch.
  auto ms = run(make_node("SimplifiedLayerNormalization", 2, 2, "com.microsoft"), {f({S(1), C(8)})});
  EXPECT_EQ(shape_of(ms, 1), (Shape{S(1), C(1)}));

  auto skip = run(make_node("SkipLayerNormalization", 3, 4, "com.microsoft"), {f({C(2), C(5), C(8)})});
  EXPECT_EQ(shape_of(skip, 1), (Shape{C(2), C(5), C(1)}));
  EXPECT_EQ(shape_of(skip, 2), (Shape{C(2), C(5), C(1)}));
  // Output 3 is not a statistic, so it has the full input shape while outputs 1 and 2 are reduced
  // on the last axis.
  EXPECT_EQ(shape_of(skip, 3), (Shape{C(2), C(5), C(8)}));

  for (const char* op : {"Softmax", "LogSoftmax", "InstanceNormalization"}) {
    // Float16 instead of the usual Float32 shows that the element type is copied from the input
    // and not a default.
    EXPECT_EQ(run(make_node(op, 1), {T(DataType::Float16, {S(1), C(4)})})->at(0).tensor_type,
              (InferredTensorType{DataType::Float16, {S(1), C(4)}}))
        << op;
    EXPECT_FALSE(run(make_node(op, 1), {InferredValue{}})->at(0).tensor_type) << op;
  }

  // RMSNormalization entered the ONNX operator set at opset 23, above the fixture's starting
  // opset.
  imports[""] = 23;
  auto rms = run(make_node("RMSNormalization", 2), {f({C(2), C(8)}), T(DataType::Float16, {C(8)})});
  // The element type follows input 1, the scale, and not the Float32 data. The next check leaves
  // that input out, and the output then stays untyped although the data's shape is known.
  EXPECT_EQ(rms->at(0).tensor_type, (InferredTensorType{DataType::Float16, {C(2), C(8)}}));
  EXPECT_FALSE(run(make_node("RMSNormalization", 2), {f({C(2), C(8)})})->at(0).tensor_type);
}

// An input whose element type is known but whose extents are not (an
// Expand to a run-time target, say) still types the outputs its operator
// fixes, so no later value is typed by a placeholder.
TEST_F(ShapeHandlers, OutputsOfUnknownExtentsKeepTheirElementTypes) {
  // Setting element_type while tensor_type stays empty describes a tensor whose type is known but
  // whose rank and extents are not.
  InferredValue e_int, e_float;
  e_int.element_type = I;
  e_float.element_type = F;
  // Shape yields a 1-D Int64 tensor for an input of unknown rank too, so a full tensor type can be
  // given; its single extent is the unknown rank. Size below is a scalar, so its type is complete.
  auto shape = run(make_node("Shape", 1), {e_int});
  ASSERT_TRUE(shape && shape->at(0).tensor_type);
  EXPECT_EQ(shape->at(0).tensor_type->dtype, I);
  EXPECT_EQ(shape->at(0).tensor_type->rank(), 1u);
  EXPECT_EQ(run(make_node("Size", 1), {e_float})->at(0).tensor_type, (InferredTensorType{I, {}}));
  struct Case {
    const char* op;
    std::size_t inputs;
    std::vector<InferredValue> given;
    DataType want;
  };
  // Slice, Concat and Relu pass on their input's type. Equal gives Bool although its operands are
  // Int64, and Where takes the type of its branches even when the condition is untyped.
  for (const auto& c : std::vector<Case>{{"Slice", 3, {e_int, K(I, {C(0)}), K(I, {C(1)})}, I},
                                         {"Equal", 2, {e_int, e_int}, DataType::Bool},
                                         {"Where", 3, {InferredValue{}, e_float, e_float}, F},
                                         {"Concat", 2, {e_int, e_int}, I},
                                         {"Relu", 1, {e_float}, F}}) {
    // Concat requires an axis attribute, so that row alone gets one. Wrapping the literal in
    // std::string makes the comparison one of text and not of pointers.
    auto out = run(c.op == std::string("Concat") ? with_int(make_node(c.op, c.inputs), "axis", 0)
                                                 : make_node(c.op, c.inputs),
                   c.given);
    ASSERT_TRUE(out) << c.op << ": " << out.error().message();
    // A tensor_type would need a rank, which nothing here supplies, so the answer has to travel in
    // element_type alone.
    EXPECT_FALSE(out->at(0).tensor_type) << c.op;
    EXPECT_EQ(out->at(0).element_type, c.want) << c.op;
  }
  // The to attribute holds an ONNX type code, where 1 is Float32, so the Int64 input has no say in
  // the result.
  auto cast = run(with_int(make_node("Cast", 1), "to", 1), {e_int});
  EXPECT_EQ(cast->at(0).element_type, F);

  // An Expand to a target of unknown values but known length has that rank;
  // an input extent other than 1 is kept, the rest are fresh.
  auto expand = run(make_node("Expand", 2), {f({C(3), S(1)}), T(I, {C(3)})});
  Shape got = shape_of(expand);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].is_constant());
  EXPECT_EQ(got[1], C(3));
  EXPECT_FALSE(got[2].is_constant());
  EXPECT_NE(got[2], S(1));
}

// The classic exporter's Where(Equal(shape, -1), 1, shape): an extent is
// never -1, so the known shape passes through and an Expand to it is known.
TEST_F(ShapeHandlers, EqualAndWhereCarryTheKnownValuesThatDecideThem) {
  auto eq = run(make_node("Equal", 2), {K(I, {S(1), C(4)}), K(I, {C(-1), C(-1)})});
  ASSERT_TRUE(eq && eq->at(0).known_values);
  // Truth values are stored as the integers 0 and 1 in values. The constant 4 differs from -1
  // outright, and S(1) stands for an extent, which cannot be negative.
  EXPECT_EQ(eq->at(0).known_values->values, (Shape{C(0), C(0)}));
  // The result of Equal goes straight in as the condition. Both entries are 0, so Where takes both
  // elements from its third input, while the single 1 in the second input broadcasts and is not
  // used.
  InferredValue cond = eq->at(0);
  auto where = run(make_node("Where", 3), {cond, K(I, {C(1)}), K(I, {S(1), C(4)})});
  ASSERT_TRUE(where && where->at(0).known_values);
  EXPECT_EQ(where->at(0).known_values->values, (Shape{S(1), C(4)}));

  struct Case {
    const char* op;
    DimExpr a, b;
    // Holds a value when the comparison is decided whatever the symbols stand for, and nothing
    // when the answer depends on their run-time values.
    std::optional<int64_t> truth;
  };
  // A symbol is at least 0, so S(1) > -1 holds, and S(1) <= S(1) holds for equal expressions. The
  // last three rows must stay open: S(1) may or may not be 4, S(1) - 2 equals -1 when S(1) is 1,
  // and two different symbols have no known order. The difference shows that the non-negative rule
  // covers plain symbols and not expressions built from them.
  for (const auto& c : std::vector<Case>{{"Equal", C(3), C(3), 1},
                                         {"Less", C(2), C(3), 1},
                                         {"Greater", S(1), C(-1), 1},
                                         {"LessOrEqual", S(1), S(1), 1},
                                         {"Equal", S(1), C(4), std::nullopt},
                                         {"Equal", DimExpr::sub(S(1), C(2)), C(-1), std::nullopt},
                                         {"Less", S(1), S(2), std::nullopt}}) {
    auto out = run(make_node(c.op, 2), {K(I, {c.a}, true), K(I, {c.b}, true)});
    ASSERT_TRUE(out) << c.op;
    if (!c.truth) {
      EXPECT_FALSE(out->at(0).known_values) << c.op;
      continue;
    }
    ASSERT_TRUE(out->at(0).known_values) << c.op;
    // Scalar operands give a scalar result, which ShapeData writes as an empty shape with one
    // value.
    EXPECT_TRUE(out->at(0).known_values->shape.empty()) << c.op;
    EXPECT_EQ(out->at(0).known_values->values, (Shape{C(*c.truth)})) << c.op;
  }
}

TEST_F(ShapeHandlers, GroupQueryAttention) {
  // The key/value head count is fixed at 4 here, so with 16 query heads each key/value head serves
  // four of them.
  auto gqa = [&](std::size_t inputs, int64_t heads) {
    return with_int(with_int(make_node("GroupQueryAttention", inputs, 3, "com.microsoft"), "num_heads", heads),
                    "kv_num_heads", 4);
  };
  // The total length counts the 100 past positions and one new one. It is passed as input 6 with
  // known values, which is what makes the present length a constant below.
  InferredValue total = K(DataType::Int32, {C(101)}, true);
  auto out = run(gqa(7, 16), {f({C(1), S(1), C(2048)}), f({C(1), S(1), C(512)}), f({C(1), S(1), C(512)}),
                              f({C(1), C(4), C(100), C(128)}), InferredValue{}, InferredValue{}, total});
  EXPECT_EQ(shape_of(out, 0), (Shape{C(1), S(1), C(2048)}));
  // The head size is 2048 / 16 = 128. The present tensors use the 4 key/value heads, not the 16
  // query heads, and their length is the known total of 101.
  EXPECT_EQ(shape_of(out, 1), (Shape{C(1), C(4), C(101), C(128)}));
  EXPECT_EQ(shape_of(out, 2), (Shape{C(1), C(4), C(101), C(128)}));
  // Without the known total length the present length is new.
  auto unknown_len = run(gqa(3, 16), {f({C(1), S(1), C(2048)}), f({C(1), S(1), C(512)}), f({C(1), S(1), C(512)})});
  EXPECT_EQ(shape_of(unknown_len, 1), (Shape{C(1), C(4), S(kI), C(128)}));

  // Packed query: the last extent holds 16 + 2 * 4 heads of 128.
  ir::Node packed = gqa(1, 16);
  // The head size is 3072 / (16 + 2 * 4) = 128, and the output keeps the query part alone, 16 *
  // 128 = 2048.
  EXPECT_EQ(shape_of(run(packed, {f({C(1), S(1), C(3072)})}), 0), (Shape{C(1), S(1), C(2048)}));
  // 3010 is not a multiple of 24, so no whole head size exists. The run still succeeds, and the
  // last extent is marked through overflow() instead of being rounded to a plausible number.
  auto odd = shape_of(run(packed, {f({C(1), S(1), C(3010)})}), 0);
  EXPECT_TRUE(odd.at(2).overflow());

  // With no heads there is no head size to compute, and with a rank-4 query on the next line the
  // packed layout does not apply. Both leave the output untyped without failing the node.
  EXPECT_FALSE(run(gqa(1, 0), {f({C(1), S(1), C(3072)})})->at(0).tensor_type);
  EXPECT_FALSE(run(packed, {f({C(1), C(1), S(1), C(3072)})})->at(0).tensor_type);
}

TEST_F(ShapeHandlers, AttentionOperators) {
  // Default domain, 3-D with a past: present length P + L.
  imports[""] = 23;
  ir::Node onnx = with_int(with_int(make_node("Attention", 5, 4), "q_num_heads", 8), "kv_num_heads", 2);
  auto a = run(onnx, {f({C(2), S(1), C(512)}), f({C(2), C(7), C(128)}), f({C(2), C(7), C(96)}), InferredValue{},
                      f({C(2), C(2), C(5), C(64)})});
  // Each value head is 96 / 2 = 48 wide and there are 8 query heads, so the last extent is 8 * 48
  // = 384. It differs from the query's own 512.
  EXPECT_EQ(shape_of(a, 0), (Shape{C(2), S(1), C(384)}));
  EXPECT_EQ(shape_of(a, 1), (Shape{C(2), C(2), C(12), C(64)}));
  // The present length is 5 past plus 7 new positions. The value output gets this length too,
  // although the past key is the one past tensor given, and its head size comes from the value
  // input.
  EXPECT_EQ(shape_of(a, 2), (Shape{C(2), C(2), C(12), C(48)}));
  EXPECT_EQ(shape_of(a, 3), (Shape{C(2), C(8), S(1), C(12)}));
  // The expected text is built with the same factory the error type offers, so this check compares
  // the message and not a second copy of its formatting.
  EXPECT_EQ(error_of(run(make_node("Attention", 3), {f({C(2), C(3), C(8)}), f({C(2), C(3), C(8)}),
                                                     f({C(2), C(3), C(8)})})),
            error_of(Outputs(tl::unexpected(
                ShapeInferenceError::invalid("Attention", "3D inputs require the `q_num_heads` attribute")))));

  // MultiHeadAttention with a rank-4 past: total = past + kv.
  ir::Node mha = with_int(make_node("MultiHeadAttention", 8, 3, "com.microsoft"), "num_heads", 4);
  // Default entries are untyped, which stands for inputs the node names but nothing is known
  // about. Filling slots by index keeps the past key at input 6.
  std::vector<InferredValue> in(8);
  in[0] = f({C(1), C(3), C(64)});
  in[1] = f({C(1), C(3), C(64)});
  in[2] = f({C(1), C(3), C(32)});
  in[6] = f({C(1), C(4), C(9), C(16)});
  // The key head size is 64 / 4 = 16 and the value head size 32 / 4 = 8, with a total length of 9
  // + 3 = 12. The past value at input 7 stays untyped, so the last extent of output 2 has to come
  // from the value input.
  auto m = run(mha, in);
  EXPECT_EQ(shape_of(m, 0), (Shape{C(1), C(3), C(32)}));
  EXPECT_EQ(shape_of(m, 1), (Shape{C(1), C(4), C(12), C(16)}));
  EXPECT_EQ(shape_of(m, 2), (Shape{C(1), C(4), C(12), C(8)}));

  // com.microsoft Attention: stacked present [2, B, N, P + S, H].
  ir::Node ms = with_int(make_node("Attention", 5, 2, "com.microsoft"), "num_heads", 2);
  // The weights' second extent of 48 holds query, key and value side by side, so the output width
  // is 48 / 3 = 16 and the head size 16 / 2 = 8. The present length is 6 + 4 = 10, and the leading
  // 2 stacks key and value.
  auto p = run(ms, {f({C(1), C(4), C(12)}), f({C(12), C(48)}), InferredValue{}, InferredValue{},
                    f({C(2), C(1), C(2), C(6), C(8)})});
  EXPECT_EQ(shape_of(p, 0), (Shape{C(1), C(4), C(16)}));
  EXPECT_EQ(shape_of(p, 1), (Shape{C(2), C(1), C(2), C(10), C(8)}));

  // FusedAttention: broadcast products; VarlenAttention: [Tq, Hq, Dv].
  auto fa = run(make_node("FusedAttention", 3, 1, "com.microsoft"),
                {f({C(2), C(3), C(5), C(4)}), f({C(1), C(3), C(7), C(4)}), f({C(1), C(3), C(7), C(6)})});
  // The batch extents 2 and 1 broadcast to 2, the rows 5 come from the query and the columns 6
  // from the value. The inner extents 4 and 7 cancel in the two products.
  EXPECT_EQ(shape_of(fa, 0), (Shape{C(2), C(3), C(5), C(6)}));
  auto va = run(make_node("VarlenAttention", 5, 1, "pkg.velk"),
                {f({C(6), C(4), C(8)}), f({C(9), C(2), C(8)}), f({C(9), C(2), C(5)})});
  // Sequence length and head count follow the query and the depth follows the value, so the 4
  // query heads need not equal the 2 key/value heads.
  EXPECT_EQ(shape_of(va, 0), (Shape{C(6), C(4), C(5)}));
  // A wrong rank is an error for this operator, unlike GroupQueryAttention above, which leaves its
  // output untyped.
  EXPECT_FALSE(run(make_node("VarlenAttention", 5, 1, "pkg.velk"), {f({C(6), C(4), C(8), C(1)})}).has_value());
}

TEST_F(ShapeHandlers, Reductions) {
  const Shape x{C(2), C(3), C(4)};
  struct Case {
    std::optional<std::vector<int64_t>> axes;
    // An absent value leaves the attribute off the node, so those rows test the default, which
    // keeps a reduced axis as extent 1.
    std::optional<int64_t> keepdims;
    Shape expected;
  };
  // With x = [2, 3, 4], axis 5 lies past the end and reduces the last axis instead of failing.
  // Naming axis 1 twice reduces it once. Without axes the whole tensor is reduced, to [1, 1, 1],
  // or to a scalar when keepdims is 0.
  for (const auto& c : std::vector<Case>{{std::vector<int64_t>{1}, std::nullopt, {C(2), C(1), C(4)}},
                                         {std::vector<int64_t>{1}, 0, {C(2), C(4)}},
                                         {std::vector<int64_t>{-1}, 0, {C(2), C(3)}},
                                         {std::vector<int64_t>{5}, std::nullopt, {C(2), C(3), C(1)}},
                                         {std::vector<int64_t>{1, 1}, std::nullopt, {C(2), C(1), C(4)}},
                                         {std::nullopt, std::nullopt, {C(1), C(1), C(1)}},
                                         {std::nullopt, 0, {}}}) {
    ir::Node n = make_node("ReduceSum", 1);
    // These rows run at the fixture's opset 18, so the attribute form of axes is read there as
    // well as the input form tested below.
    if (c.axes) n = with_ints(n, "axes", *c.axes);
    if (c.keepdims) n = with_int(n, "keepdims", *c.keepdims);
    EXPECT_EQ(shape_of(run(n, {f(x)})), c.expected);
  }
  // Axes as an input (opset 13 onward).
  ir::Node input_axes = make_node("ReduceMean", 2);
  EXPECT_EQ(shape_of(run(input_axes, {f(x), K(I, {C(0), C(2)})})), (Shape{C(1), C(3), C(1)}));
  // One axis is reduced but which one is unknown, so no extent can be relied on and the output
  // stays untyped.
  EXPECT_FALSE(run(input_axes, {f(x), T(I, {C(1)})})->at(0).tensor_type);
  ir::Node noop = with_int(make_node("ReduceMax", 2), "noop_with_empty_axes", 1);
  // An empty axes list means reduce nothing when noop_with_empty_axes is set and reduce everything
  // when it is not, as the last check shows. An axes input that is left out counts as empty in the
  // same way.
  EXPECT_EQ(shape_of(run(noop, {f(x), K(I, {})})), x);
  EXPECT_EQ(shape_of(run(with_int(make_node("ReduceSum", 1), "noop_with_empty_axes", 1), {f(x)})), x);
  EXPECT_EQ(shape_of(run(make_node("ReduceMax", 2), {f(x), K(I, {})})), (Shape{C(1), C(1), C(1)}));
}

TEST_F(ShapeHandlers, Selection) {
  // The result holds positions, so it is Int64 whatever the data type. Axis -1 is axis 2 here, and
  // keepdims 0 drops it.
  ir::Node arg = with_int(with_int(make_node("ArgMax", 1), "axis", -1), "keepdims", 0);
  EXPECT_EQ(run(arg, {f({C(2), C(3), C(4)})})->at(0).tensor_type, (InferredTensorType{I, {C(2), C(3)}}));
  EXPECT_EQ(shape_of(run(with_int(make_node("ArgMin", 1), "axis", 1), {f({C(2), C(3), C(4)})})),
            (Shape{C(2), C(1), C(4)}));
  // An axis out of range is an error here, while the reductions above accept one.
  EXPECT_EQ(error_of(run(with_int(make_node("ArgMax", 1), "axis", 3), {f({C(2), C(3), C(4)})})),
            "op `ArgMax`: axis 3 is out of range for rank 3");
  // A scalar has no axis for the default to name; the output is left untyped and the node does not
  // fail.
  EXPECT_FALSE(run(make_node("ArgMax", 1), {f({})})->at(0).tensor_type);

  // At this opset k is an attribute, and from opset 10 it is an input. The change to 11 below is
  // needed for the known value 3 to be read from input 1.
  imports[""] = 9;
  auto topk1 = run(make_node("TopK", 1, 2), {f({C(5), C(7)})});
  EXPECT_EQ(shape_of(topk1, 0), (Shape{C(5), S(kI)}));
  // Values and indices have the same length, so both outputs must carry the same symbol and not
  // one each.
  EXPECT_EQ(topk1->at(1).tensor_type, (InferredTensorType{I, {C(5), S(kI)}}));
  // A negative k cannot be an extent, so it is treated like an unknown k and gives a fresh symbol.
  EXPECT_EQ(shape_of(run(with_int(make_node("TopK", 1, 2), "k", -1), {f({C(5), C(7)})})), (Shape{C(5), S(kI)}));
  imports[""] = 11;
  EXPECT_EQ(shape_of(run(make_node("TopK", 2, 2), {f({C(5), C(7)}), K(I, {C(3)})})), (Shape{C(5), C(3)}));
  // The axis is checked although k is not given, so an invalid axis is reported even when the
  // extent could not be computed.
  EXPECT_EQ(error_of(run(with_int(make_node("TopK", 2, 2), "axis", 2), {f({C(5), C(7)})})),
            "op `TopK`: axis 2 is out of range for rank 2");

  // The first extent is the rank of the input, one row per axis, and the second counts the
  // non-zero elements, which are known only at run time. A scalar has rank 0, hence the 0 rows in
  // the next check.
  EXPECT_EQ(run(make_node("NonZero", 1), {f({C(2), C(3), C(4)})})->at(0).tensor_type,
            (InferredTensorType{I, {C(3), S(kI)}}));
  EXPECT_EQ(shape_of(run(make_node("NonZero", 1), {f({})})), (Shape{C(0), S(kI)}));
  // The result is made of index triples, so its shape can be given with no input known at all.
  EXPECT_EQ(shape_of(run(make_node("NonMaxSuppression", 2), {})), (Shape{S(kI), C(3)}));

  // OneHot: indices [4], depth 10, values [2].
  auto one_hot = [&](std::optional<int64_t> axis, InferredValue depth, InferredValue values) {
    // The axis is added only when a case names one, so nullopt tests the default, which appends
    // the depth as the last axis.
    ir::Node n = make_node("OneHot", 3);
    if (axis) n = with_int(n, "axis", *axis);
    return run(n, {T(I, {C(4)}), std::move(depth), std::move(values)});
  };
  InferredValue depth10 = K(I, {C(10)}, true);
  EXPECT_EQ(shape_of(one_hot(std::nullopt, depth10, f({C(2)}))), (Shape{C(4), C(10)}));
  EXPECT_EQ(shape_of(one_hot(0, depth10, f({C(2)}))), (Shape{C(10), C(4)}));
  // The axis counts in the output, whose rank is one more than that of the indices. Here the
  // output has rank 2, so -2 means axis 0 and the depth comes first.
  EXPECT_EQ(shape_of(one_hot(-2, depth10, f({C(2)}))), (Shape{C(10), C(4)}));
  EXPECT_EQ(shape_of(one_hot(std::nullopt, T(I, {}), f({C(2)}))), (Shape{C(4), S(kI)}));
  EXPECT_EQ(error_of(one_hot(2, depth10, f({C(2)}))), "op `OneHot`: axis 2 is outside [-2, 2)");
  EXPECT_EQ(error_of(one_hot(std::nullopt, K(I, {C(0)}, true), f({C(2)}))),
            "op `OneHot`: depth must be positive, found 0");
  EXPECT_EQ(error_of(one_hot(std::nullopt, depth10, f({C(3)}))), "op `OneHot`: values length must be 2, found 3");
  // Even a tensor of shape [1], which has exactly one element, is refused: the depth must have
  // rank 0.
  EXPECT_EQ(error_of(one_hot(std::nullopt, T(I, {C(1)}), f({C(2)}))),
            "op `OneHot`: input #1 has invalid rank 1 (depth must be a scalar)");

  EXPECT_EQ(shape_of(run(with_int(make_node("Compress", 2), "axis", 1), {f({C(3), C(4)})})), (Shape{C(3), S(kI)}));
  // Without an axis the data is flattened first, so the result is 1-D for a rank-2 input. Its
  // length depends on how many condition entries are true.
  EXPECT_EQ(shape_of(run(make_node("Compress", 2), {f({C(3), C(4)})})), (Shape{S(kI)}));
  EXPECT_EQ(error_of(run(make_node("Compress", 2), {f({C(3), C(4)}), T(DataType::Bool, {C(3), C(1)})})),
            "op `Compress`: input #1 has invalid rank 2 (condition must be rank 1)");

  // Outputs 0, 1 and 3 are all counted by the number of distinct entries and share one symbol.
  // Output 2 maps each input element back to its entry, so its length is known: 2 * 3 = 6.
  auto uniq = run(make_node("Unique", 1, 4), {f({C(2), C(3)})});
  EXPECT_EQ(shape_of(uniq, 0), (Shape{S(kI)}));
  EXPECT_EQ(shape_of(uniq, 1), (Shape{S(kI)}));
  EXPECT_EQ(shape_of(uniq, 2), (Shape{C(6)}));
  EXPECT_EQ(shape_of(uniq, 3), (Shape{S(kI)}));
  // With an axis, whole slices are compared. Axis 1 has 3 slices, so the inverse map has 3 entries
  // and not 6, and the other axis keeps its extent of 2.
  auto uniq_axis = run(with_int(make_node("Unique", 1, 3), "axis", 1), {f({C(2), C(3)})});
  EXPECT_EQ(shape_of(uniq_axis, 0), (Shape{C(2), S(kI)}));
  EXPECT_EQ(shape_of(uniq_axis, 2), (Shape{C(3)}));
}

TEST_F(ShapeHandlers, SliceShapes) {
  imports[""] = 13;
  const InferredValue data = f({C(10), C(20)});
  auto ints = [](std::vector<int64_t> v) {
    Shape e;
    for (int64_t x : v) e.push_back(C(x));
    return K(I, std::move(e));
  };
  struct Case {
    std::vector<InferredValue> params;  // starts, ends, axes, steps
    Shape expected;
  };
  // The extreme values mean as far as possible in either direction. They must be clamped to the
  // axis, and adding an extent to them or subtracting them carelessly would overflow.
  const int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  // The data is [10, 20]. From 2 to 8 in steps of 3 picks indices 2 and 5, so the extent is 2.
  // Walking from 8 down to 2 picks 8 to 3, which is 6. A start of -3 becomes 7 and the end is
  // clamped to 10, leaving 3. On axis -1 a backward walk starts at 19 and covers all 20 elements,
  // and an end of -1 becomes 19, so 1 to 19 gives 18.
  std::vector<Case> cases = {
      {{ints({2}), ints({8})}, {C(6), C(20)}},
      {{ints({2}), ints({8}), ints({0}), ints({3})}, {C(2), C(20)}},
      {{ints({8}), ints({2}), ints({0}), ints({-1})}, {C(6), C(20)}},
      {{ints({-3}), ints({kMax})}, {C(3), C(20)}},
      {{ints({kMax}), ints({kMin}), ints({-1}), ints({-1})}, {C(10), C(20)}},
      {{ints({1}), ints({-1}), ints({-1})}, {C(10), C(18)}},
      // Unknown starts: the sliced axes named by the axes input get fresh symbols.
      {{T(I, {C(1)}), ints({5}), ints({1})}, {C(10), S(kI)}},
      // Counted from input 1's extent when nothing else is known.
      {{T(I, {C(2)}), T(I, {C(2)})}, {S(kI), S(kI + 1)}},
      // An axes input that is named but unknown: every axis is fresh.
      {{ints({0}), ints({1}), T(I, {C(1)})}, {S(kI), S(kI + 1)}},
      // A steps input that is named but unknown: only the sliced axis.
      {{ints({0}), ints({1}), ints({1}), T(I, {C(1)})}, {C(10), S(kI)}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<InferredValue> inputs{data};
    inputs.insert(inputs.end(), cases[i].params.begin(), cases[i].params.end());
    // The node's input count follows the row. This keeps an axes or steps input that is left out,
    // which has a default, apart from one that is named but unknown, which makes extents
    // uncertain.
    EXPECT_EQ(shape_of(run(make_node("Slice", inputs.size()), inputs)), cases[i].expected) << "case " << i;
  }
  // Extent 0 stays 0; a symbolic extent becomes fresh even for a full slice.
  EXPECT_EQ(shape_of(run(make_node("Slice", 3), {f({C(0), S(1)}), ints({0, 0}), ints({5, kMax})})),
            (Shape{C(0), S(kI)}));

  struct ErrorCase {
    std::vector<InferredValue> inputs;
    const char* message;
  };
  // Without an axes input, starts of length n apply to the first n axes, which is why three
  // entries do not fit rank 2. The length checks run in a chain: ends against starts, axes against
  // starts, steps against axes.
  std::vector<ErrorCase> errors = {
      {{data, ints({0}), ints({5}), ints({0}), ints({0})}, "op `Slice`: step cannot be 0"},
      {{data, ints({0, 0}), ints({5, 5}), ints({0, 0})}, "op `Slice`: axis 0 appears more than once"},
      {{data, ints({0}), ints({5}), ints({5})}, "op `Slice`: axis 5 is out of range for rank 2"},
      {{data, ints({1, 2}), ints({3})}, "op `Slice`: starts and ends lengths differ: 2 != 1"},
      {{data, ints({0, 0, 0}), ints({1, 1, 1})}, "op `Slice`: 3 implicit axes exceed input rank 2"},
      {{data, ints({0}), ints({1}), ints({0, 1})}, "op `Slice`: axes has 2 entries but starts has 1"},
      {{data, ints({0}), ints({1}), ints({0}), ints({1, 1})}, "op `Slice`: steps has 2 entries but axes has 1"},
      {{data, T(I, {C(1), C(1)})}, "op `Slice`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
  };
  for (const auto& e : errors) EXPECT_EQ(error_of(run(make_node("Slice", e.inputs.size()), e.inputs)), e.message);

  // The attribute form before opset 10.
  imports[""] = 9;
  // Axis 1 is cut to the range 0 to 1, so its extent goes from 5 to 1 while axis 0 is left alone.
  ir::Node v9 = with_ints(with_ints(with_ints(make_node("Slice", 1), "starts", {0}), "ends", {1}), "axes", {1});
  EXPECT_EQ(shape_of(run(v9, {f({C(4), C(5)})})), (Shape{C(4), C(1)}));
}

TEST_F(ShapeHandlers, SliceCarriesKnownValuesOfShapeVectors) {
  imports[""] = 13;
  // A shape vector as data: the handler can slice its elements as well as its type, and the
  // symbolic entry must come through unchanged.
  const InferredValue dims = K(I, {C(2), S(1), C(768)});
  auto slice = [&](std::vector<int64_t> starts, std::vector<int64_t> ends, std::optional<int64_t> axis) {
    auto list = [](std::vector<int64_t> v) {
      Shape e;
      for (int64_t x : v) e.push_back(C(x));
      return K(I, std::move(e));
    };
    std::vector<InferredValue> in{dims, list(std::move(starts)), list(std::move(ends))};
    // Without an axis the node has three inputs, so the default axes apply instead of an axes
    // input that is present.
    if (axis) in.push_back(list({*axis}));
    return run(make_node("Slice", in.size()), in);
  };
  auto middle = slice({1}, {2}, std::nullopt);
  EXPECT_EQ(shape_of(middle), (Shape{C(1)}));
  EXPECT_EQ(middle->at(0).known_values->values, (Shape{S(1)}));
  // In a vector of three, -2 becomes 1 and the end 100 is clamped to 3, which leaves the last two
  // entries.
  EXPECT_EQ(slice({-2}, {100}, 0)->at(0).known_values->values, (Shape{S(1), C(768)}));
  // Only the exact axes list [0] qualifies.
  EXPECT_FALSE(slice({1}, {2}, -1)->at(0).known_values);
  // The end becomes -5 + 3 = -2 and is clamped to 0, so nothing is selected. The result is known
  // to be empty: known_values is present with an empty list, which is different from being absent.
  auto empty = slice({0}, {-5}, std::nullopt);
  EXPECT_EQ(shape_of(empty), (Shape{C(0)}));
  EXPECT_EQ(empty->at(0).known_values->values, Shape{});
}

TEST_F(ShapeHandlers, Split) {
  auto split = [&](Shape x, std::size_t outputs, std::optional<int64_t> num_outputs,
                   std::optional<std::vector<int64_t>> sizes) {
    ir::Node n = make_node("Split", 1, outputs);
    if (num_outputs) n = with_int(n, "num_outputs", *num_outputs);
    if (sizes) n = with_ints(n, "split", *sizes);
    return run(n, {f(std::move(x))});
  };
  // Gathers extent 0 of each output, which is the split axis because these nodes leave axis at its
  // default. A failed run gives an empty list, so the comparison fails without reading a missing
  // result.
  auto firsts = [&](const Outputs& out) {
    Shape e;
    for (std::size_t j = 0; out && j < out->size(); ++j) e.push_back(shape_of(out, j).at(0));
    return e;
  };
  // With num_outputs the chunk size is rounded up and the last output takes the rest: ceil(10 / 3)
  // = 4 gives 4, 4, 2. In the same way, 10 into 4 parts gives 3, 3, 3, 1.
  EXPECT_EQ(firsts(split({C(10), C(4)}, 3, 3, std::nullopt)), (Shape{C(4), C(4), C(2)}));
  EXPECT_EQ(shape_of(split({C(10), C(4)}, 3, 3, std::nullopt), 2), (Shape{C(2), C(4)}));
  EXPECT_EQ(firsts(split({C(10)}, 4, 4, std::nullopt)), (Shape{C(3), C(3), C(3), C(1)}));
  // Without num_outputs or sizes an uneven split is not rounded: 10 does not divide by 3, so each
  // output gets its own fresh symbol. An extent of 9 divides evenly and gives constants.
  EXPECT_EQ(firsts(split({C(10)}, 3, std::nullopt, std::nullopt)), (Shape{S(kI), S(kI + 1), S(kI + 2)}));
  EXPECT_EQ(firsts(split({C(9)}, 3, std::nullopt, std::nullopt)), (Shape{C(3), C(3), C(3)}));
  EXPECT_EQ(firsts(split({C(5)}, 2, std::nullopt, std::vector<int64_t>{2, 3})), (Shape{C(2), C(3)}));
  // Sizes given as an input that is present but unknown: one symbol each.
  EXPECT_EQ(firsts(run(make_node("Split", 2, 2), {f({C(5)}), T(I, {C(2)})})), (Shape{S(kI), S(kI + 1)}));

  // The chunk size is ceil(2 / 4) = 1, and the first three outputs would take 3 of 2 elements,
  // leaving -1 for the last.
  EXPECT_EQ(error_of(split({C(2)}, 4, 4, std::nullopt)),
            "op `Split`: cannot split axis extent 2 into 4 parts: the even chunk size 1 leaves a negative final "
            "remainder");
  EXPECT_EQ(error_of(split({C(5)}, 2, std::nullopt, std::vector<int64_t>{2, 2})),
            "op `Split`: split sizes sum to 4, but axis extent is 5");
  EXPECT_EQ(error_of(split({C(5)}, 2, std::nullopt, std::vector<int64_t>{-1, 6})),
            "op `Split`: split size at index 0 is negative: -1");
  // Giving both is refused even though the sizes 2, 2, 2 agree with three equal parts of 6.
  EXPECT_EQ(error_of(split({C(6)}, 3, 3, std::vector<int64_t>{2, 2, 2})),
            "op `Split`: split input and num_outputs cannot both be specified");
  EXPECT_EQ(error_of(split({C(6)}, 3, std::nullopt, std::vector<int64_t>{3, 3})),
            "op `Split`: split provides 2 sizes but the node has 3 outputs");
  EXPECT_EQ(error_of(split({C(6)}, 3, 2, std::nullopt)), "op `Split`: num_outputs is 2 but the node has 3 outputs");
  EXPECT_EQ(error_of(split({C(6)}, 3, 0, std::nullopt)), "op `Split`: num_outputs must be positive, got 0");
  EXPECT_EQ(error_of(split({}, 1, std::nullopt, std::nullopt)),
            "op `Split`: input #0 has invalid rank 0 (input must have rank at least 1)");
  EXPECT_EQ(error_of(run(with_int(make_node("Split", 1, 2), "axis", -2), {f({C(6)})})),
            "op `Split`: axis -2 is outside [-1, 1)");
}

TEST_F(ShapeHandlers, Gathers) {
  ir::Node g1 = with_int(make_node("Gather", 2), "axis", 1);
  // The extents of the indices take the place of the gathered axis, so [5, 6] gathered on axis 1
  // by [2, 3] gives [5, 2, 3].
  EXPECT_EQ(shape_of(run(g1, {f({C(5), C(6)}), T(I, {C(2), C(3)})})), (Shape{C(5), C(2), C(3)}));
  EXPECT_EQ(error_of(run(with_int(make_node("Gather", 2), "axis", -3), {f({C(5), C(6)}), T(I, {C(2)})})),
            "op `Gather`: axis -3 is out of range for rank 2");
  EXPECT_EQ(error_of(run(make_node("Gather", 2), {f({}), T(I, {})})),
            "op `Gather`: input #0 has invalid rank 0 (Gather data must have rank ≥ 1)");
  // Untyped indices leave the output untyped: its rank is not known.
  EXPECT_FALSE(run(make_node("Gather", 2), {f({C(5)}), InferredValue{}})->at(0).tensor_type);

  // Picking extents out of a shape vector keeps them known.
  const InferredValue dims = K(I, {S(1), C(3), C(224)});
  auto pair = run(make_node("Gather", 2), {dims, K(I, {C(0), C(2)})});
  EXPECT_EQ(pair->at(0).known_values->values, (Shape{S(1), C(224)}));
  // An index of -1 counts from the end and picks 224. A scalar index removes the axis, so the
  // known value must be a scalar too and not a list of one.
  auto last = run(make_node("Gather", 2), {dims, K(I, {C(-1)}, true)});
  EXPECT_EQ(shape_of(last), Shape{});
  EXPECT_EQ(last->at(0).known_values, ShapeData::scalar_dim(I, C(224)));
  // Index 3 is past the last of three entries, so no value can be read. The known values are
  // dropped and the node does not fail.
  EXPECT_FALSE(run(make_node("Gather", 2), {dims, K(I, {C(3)}, true)})->at(0).known_values);

  // The output takes the shape of the indices, not that of the data; the data matters for the
  // rank, which must agree.
  EXPECT_EQ(shape_of(run(make_node("GatherElements", 2), {f({C(3), C(4)}), T(I, {C(2), C(4)})})),
            (Shape{C(2), C(4)}));
  EXPECT_EQ(error_of(run(make_node("GatherElements", 2), {f({C(3), C(4)}), T(I, {C(2)})})),
            "op `GatherElements`: input #1 has invalid rank 1 (indices rank must equal data rank 2)");

  // The last extent of the indices is the depth of each index tuple. With depth 1 the output is
  // the remaining indices extent [2] followed by the data extents after the first, [3, 4].
  EXPECT_EQ(shape_of(run(make_node("GatherND", 2), {f({C(2), C(3), C(4)}), T(I, {C(2), C(1)})})),
            (Shape{C(2), C(3), C(4)}));
  ir::Node batched = with_int(make_node("GatherND", 2), "batch_dims", 1);
  // One batch axis plus one indexed axis use up the first two data axes, so [2] is followed by [4]
  // alone.
  EXPECT_EQ(shape_of(run(batched, {f({C(2), C(3), C(4)}), T(I, {C(2), C(1)})})), (Shape{C(2), C(4)}));
  // One batch axis and an index depth of 2 need three data axes, but the data has two.
  EXPECT_EQ(error_of(run(batched, {f({C(2), C(3)}), T(I, {C(2), C(2)})})),
            "op `GatherND`: batch_dims 1 and index depth 2 are incompatible with data rank 2 and indices rank 2");
  // A symbolic index depth leaves open how many data axes are consumed, so even the output's rank
  // is unknown.
  EXPECT_FALSE(run(make_node("GatherND", 2), {f({C(2), C(3)}), T(I, {C(2), S(1)})})->at(0).tensor_type);
}

TEST_F(ShapeHandlers, ScattersAndTrilu) {
  const InferredValue data = f({C(4), C(5), C(6)});
  // The updates must have rank 2 here: one leading indices axis plus the 3 - 2 = 1 data axis left
  // after indexing with depth 2. The output has the data's shape.
  EXPECT_EQ(shape_of(run(make_node("ScatterND", 3), {data, T(I, {C(2), C(2)}), f({C(2), C(6)})})),
            (Shape{C(4), C(5), C(6)}));
  EXPECT_EQ(error_of(run(make_node("ScatterND", 3), {data, T(I, {C(2), C(2)}), f({C(2), C(6), C(1)})})),
            "op `ScatterND`: input #2 has invalid rank 3 (updates rank must be 2)");
  EXPECT_EQ(error_of(run(make_node("ScatterND", 3), {data, T(I, {C(2), C(4)}), f({C(2)})})),
            "op `ScatterND`: indices last dimension 4 exceeds data rank 3");
  // With a symbolic index depth the required updates rank cannot be computed, so that check must
  // be skipped and not reported as a failure.
  EXPECT_TRUE(run(make_node("ScatterND", 3), {data, T(I, {C(2), S(1)}), f({C(2)})}));

  for (const char* op : {"ScatterElements", "Scatter"}) {
    // Scatter was deprecated in favour of ScatterElements at opset 11, so it is tested at an
    // earlier opset.
    imports[""] = std::string(op) == "Scatter" ? 9 : 18;
    EXPECT_EQ(error_of(run(make_node(op, 3), {f({C(2), C(3)}), T(I, {C(2)})})),
              fmt::format("op `{}`: input #1 has invalid rank 1 (input must have the same rank 2 as data)", op));
  }

  imports[""] = 24;
  auto scatter = [&](std::optional<int64_t> axis, Shape cache, Shape update) {
    ir::Node n = make_node("TensorScatter", 2);
    if (axis) n = with_int(n, "axis", *axis);
    return run(n, {f(std::move(cache)), f(std::move(update))});
  };
  // The default axis is the second to last, axis 1 here. The update may be shorter than the cache
  // along it, and the output keeps the full cache capacity of 16.
  EXPECT_EQ(shape_of(scatter(std::nullopt, {C(1), C(16), C(8)}, {C(1), C(4), C(8)})), (Shape{C(1), C(16), C(8)}));
  EXPECT_EQ(error_of(scatter(std::nullopt, {C(1), C(16), C(8)}, {C(1), C(20), C(8)})),
            "op `TensorScatter`: update sequence length 20 exceeds cache capacity 16 at axis 1");
  EXPECT_EQ(error_of(scatter(std::nullopt, {C(1), C(16), C(8)}, {C(1), C(4), C(7)})),
            "op `TensorScatter`: update dimension 7 at index 2 must match past_cache dimension 8; only the sequence "
            "axis 1 may differ");
  // Axis 0 lies within the rank but holds the batch, so it needs a check of its own besides the
  // range check.
  EXPECT_EQ(error_of(scatter(0, {C(1), C(16), C(8)}, {C(1), C(4), C(8)})),
            "op `TensorScatter`: axis must not select the batch dimension");
  EXPECT_EQ(error_of(scatter(std::nullopt, {C(16)}, {C(4)})),
            "op `TensorScatter`: input #0 has invalid rank 1 (past_cache must have rank at least 2 (batch and "
            "sequence))");

  EXPECT_EQ(error_of(run(make_node("Trilu", 1), {f({C(3)})})),
            "op `Trilu`: input #0 has invalid rank 1 (input must be a matrix or a batch of matrices)");
  EXPECT_EQ(error_of(run(make_node("Trilu", 2), {f({C(2), C(3), C(3)}), T(I, {C(1)})})),
            "op `Trilu`: input #1 has invalid rank 1 (k must be a scalar)");
  // An untyped k passes: the input is refused when its rank is known to be other than 0, not when
  // it is unknown.
  EXPECT_EQ(shape_of(run(make_node("Trilu", 2), {f({C(2), C(3), C(3)}), InferredValue{}})),
            (Shape{C(2), C(3), C(3)}));
}

// A missing shape means an element of unknown rank, which is not the same as an empty Shape, which
// means a scalar element.
InferredValue seq_of(DataType dtype, std::optional<Shape> shape) {
  InferredValue v;
  v.value_type = ValueType::sequence_of(ValueType::tensor(TensorType{dtype, std::move(shape)}));
  return v;
}

// The element type of output 0 when it is a sequence of tensors.
std::optional<TensorType> element_of(const Outputs& out) {
  if (!out || out->empty() || !out->at(0).value_type) return std::nullopt;
  const ValueType& vt = *out->at(0).value_type;
  // inner() is tested for null before it is followed, and anything other than a sequence of
  // tensors gives nullopt, so an unexpected kind shows up as a failed comparison.
  if (vt.kind() != ValueType::Kind::Sequence || vt.inner() == nullptr || !vt.inner()->as_tensor())
    return std::nullopt;
  return *vt.inner()->as_tensor();
}

TEST_F(ShapeHandlers, SequenceProducersDescribeTheirElements) {
  EXPECT_EQ(element_of(run(with_int(make_node("SequenceEmpty", 0), "dtype", 7), {})), (TensorType{I, std::nullopt}));
  // Type codes that the handler does not accept fall back to Float32, the type used when none is
  // given, and the node still succeeds.
  for (int64_t bad : {0, 27})
    EXPECT_EQ(element_of(run(with_int(make_node("SequenceEmpty", 0), "dtype", bad), {})),
              (TensorType{F, std::nullopt}));

  // The element type has to fit every tensor in the sequence. Both have 2 as their first extent,
  // so it stays; 3 and 5 differ, so the second extent is no longer a constant.
  auto joined = element_of(run(make_node("SequenceConstruct", 2), {f({C(2), C(3)}), f({C(2), C(5)})}));
  ASSERT_TRUE(joined && joined->shape);
  EXPECT_EQ(joined->shape->at(0), C(2));
  EXPECT_FALSE(joined->shape->at(1).as_constant());
  // An untyped member could have any rank, so the joined shape is dropped while the known element
  // type is kept.
  EXPECT_EQ(element_of(run(make_node("SequenceConstruct", 2), {f({C(2), C(3)}), InferredValue{}})),
            (TensorType{F, std::nullopt}));
  EXPECT_EQ(error_of(run(make_node("SequenceConstruct", 2), {f({C(2)}), T(I, {C(2)})})),
            "op `SequenceConstruct`: sequence elements must share a dtype, found Float32 and Int64");
  // When the sequence is untyped, the inserted tensor alone supplies the element's type and shape.
  EXPECT_EQ(element_of(run(make_node("SequenceInsert", 2), {InferredValue{}, f({C(4)})})), (TensorType{F, Shape{C(4)}}));

  struct Split {
    int64_t axis;
    std::optional<int64_t> keepdims;
    bool split_input;
    // Left empty when the extent on the split axis has no fixed expected form; the loop then
    // checks the other extent and that this one is not constant.
    std::optional<Shape> element;
  };
  // Without a split input the pieces have extent 1 on the axis, and keepdims 0 removes that axis.
  // With a split input of unknown value the piece size is unknown.
  for (const auto& c : std::vector<Split>{{-1, std::nullopt, false, Shape{C(6), C(1)}},
                                         {-1, 0, false, Shape{C(6)}},
                                         {1, std::nullopt, true, std::nullopt}}) {
    ir::Node n = with_int(make_node("SplitToSequence", c.split_input ? 2 : 1), "axis", c.axis);
    if (c.keepdims) n = with_int(std::move(n), "keepdims", *c.keepdims);
    std::vector<InferredValue> inputs{f({C(6), C(4)})};
    if (c.split_input) inputs.push_back(T(I, {}));
    auto e = element_of(run(n, std::move(inputs)));
    ASSERT_TRUE(e && e->shape);
    if (c.element) {
      EXPECT_EQ(*e->shape, *c.element);
    } else {
      EXPECT_EQ(e->shape->at(0), C(6));
      EXPECT_FALSE(e->shape->at(1).as_constant());
    }
  }
  EXPECT_EQ(error_of(run(with_int(make_node("SplitToSequence", 1), "axis", 2), {f({C(6), C(4)})})),
            "op `SplitToSequence`: axis 2 is outside [-2, 2)");
}

TEST_F(ShapeHandlers, SequenceConsumersGiveTensors) {
  EXPECT_EQ(shape_of(run(make_node("SequenceLength", 1), {seq_of(F, std::nullopt)})), Shape{});
  EXPECT_EQ(shape_of(run(make_node("SequenceAt", 2), {seq_of(F, Shape{C(2), C(3)}), T(I, {})})),
            (Shape{C(2), C(3)}));
  // The joined extent depends on how many tensors the sequence holds at run time, so it cannot be
  // constant, while the other extent passes through.
  auto concat = shape_of(run(with_int(make_node("ConcatFromSequence", 1), "axis", 1), {seq_of(F, Shape{C(2), C(3)})}));
  ASSERT_EQ(concat.size(), 2u);
  EXPECT_EQ(concat[0], C(2));
  EXPECT_FALSE(concat[1].as_constant());
  // When stacking, the axis counts in the result's rank of 3, so -1 puts the new axis last and
  // both element extents stay in front of it.
  ir::Node stack = with_int(with_int(make_node("ConcatFromSequence", 1), "axis", -1), "new_axis", 1);
  auto stacked = shape_of(run(stack, {seq_of(F, Shape{C(2), C(3)})}));
  ASSERT_EQ(stacked.size(), 3u);
  EXPECT_EQ(stacked[1], C(3));
  EXPECT_EQ(error_of(run(make_node("ConcatFromSequence", 1), {seq_of(F, Shape{C(2)})})),
            "op `ConcatFromSequence`: requires the mandatory 'axis' attribute");
}

// The scale and zero-point geometry of QuantizeLinear and DequantizeLinear
// (per tensor, per axis, blocked from opset 21), and their output types.
TEST_F(ShapeHandlers, QuantisationParameters) {
  constexpr DataType U8 = DataType::Uint8, I8 = DataType::Int8;
  struct Case {
    const char* op;
    int64_t opset;
    std::vector<InferredValue> inputs;
    std::vector<std::pair<std::string, int64_t>> attrs;
    std::optional<InferredTensorType> out;  // when it succeeds
    // When this is empty the run must succeed. When out is empty as well, the run must succeed and
    // leave the output untyped.
    std::string error;                      // when it fails
  };
  const InferredValue unknown{};
  // Uint8 is the default output when neither a zero point nor output_dtype names a type. The
  // default axis is 1, so a 1-D input with a scale of 8 entries fails the range check, while a
  // scale of one entry skips it. A symbolic extent is not compared with the scale length. In the
  // blocked rows an extent of 100 with blocks of 32 needs ceil(100 / 32) = 4 scale entries.
  // DequantizeLinear follows the scale's type, Float16, even beside an output_dtype of 1.
  const std::vector<Case> cases = {
      {"QuantizeLinear", 19, {f({S(1), C(64)}), f({})}, {}, InferredTensorType{U8, {S(1), C(64)}}, ""},
      {"QuantizeLinear", 21, {f({S(1), C(64)}), f({})}, {{"output_dtype", 3}}, InferredTensorType{I8, {S(1), C(64)}}, ""},
      {"QuantizeLinear", 21, {f({C(2)}), f({}), T(I8, {})}, {{"output_dtype", 2}}, std::nullopt,
       "op `QuantizeLinear`: output_dtype does not match y_zero_point dtype"},
      {"QuantizeLinear", 21, {f({C(2)}), f({})}, {{"output_dtype", 40}}, std::nullopt,
       "op `QuantizeLinear`: unknown output_dtype 40"},
      // A zero point of unknown type: nothing is set.
      {"QuantizeLinear", 19, {f({C(2)}), f({}), unknown}, {}, std::nullopt, ""},
      {"QuantizeLinear", 19, {f({S(1), C(64)}), f({C(64)})}, {}, InferredTensorType{U8, {S(1), C(64)}}, ""},
      {"QuantizeLinear", 19, {f({S(1), C(64)}), f({C(32)})}, {}, std::nullopt,
       "op `QuantizeLinear`: per-axis scale length 32 does not match input axis 1 extent 64"},
      {"QuantizeLinear", 19, {f({S(1), S(2)}), f({C(32)})}, {}, InferredTensorType{U8, {S(1), S(2)}}, ""},
      {"QuantizeLinear", 19, {f({C(8)}), f({C(8)})}, {}, std::nullopt,
       "op `QuantizeLinear`: axis 1 is out of range for rank 1"},
      {"QuantizeLinear", 19, {f({C(8)}), f({C(8)})}, {{"axis", -2}}, std::nullopt,
       "op `QuantizeLinear`: axis -2 is out of range for rank 1"},
      // One scale value is per tensor, whatever the axis.
      {"DequantizeLinear", 19, {T(DataType::Int32, {C(8)}), f({C(1)}), T(DataType::Int32, {})}, {},
       InferredTensorType{DataType::Float32, {C(8)}}, ""},
      {"QuantizeLinear", 19, {f({C(8)}), f({C(1)})}, {{"axis", 3}}, InferredTensorType{U8, {C(8)}}, ""},
      {"QuantizeLinear", 19, {f({}), f({C(1)})}, {}, std::nullopt,
       "op `QuantizeLinear`: non-scalar scale cannot quantize a scalar input"},
      {"QuantizeLinear", 19, {f({C(4), C(100)}), f({C(4), C(4)})}, {}, std::nullopt,
       "op `QuantizeLinear`: scale rank 2 must be 0, 1, or the input rank 2"},
      {"QuantizeLinear", 21, {f({C(4), C(100)}), f({C(4), C(4)})}, {}, std::nullopt,
       "op `QuantizeLinear`: blocked quantization requires a positive block_size"},
      {"QuantizeLinear", 21, {f({C(4), C(100)}), f({C(4), C(4)})}, {{"block_size", 32}},
       InferredTensorType{U8, {C(4), C(100)}}, ""},
      {"QuantizeLinear", 21, {f({C(4), C(100)}), f({C(4), C(3)})}, {{"block_size", 32}}, std::nullopt,
       "op `QuantizeLinear`: blocked scale dimension 1 is 3, expected 4"},
      {"QuantizeLinear", 21, {f({C(4), C(100)}), f({C(4), C(4)}), T(U8, {C(4), C(5)})}, {{"block_size", 32}},
       std::nullopt, "op `QuantizeLinear`: blocked zero-point dimension 1 is 5, expected 4"},
      {"QuantizeLinear", 21, {f({C(4), C(100)}), f({C(4), C(4)}), T(U8, {C(4)})}, {{"block_size", 32}},
       std::nullopt, "op `QuantizeLinear`: blocked zero-point rank 1 must match input rank 2"},
      {"QuantizeLinear", 21, {f({C(4), C(100)}), f({C(4)})}, {{"block_size", 32}}, std::nullopt,
       "op `QuantizeLinear`: blocked scale rank 1 must match input rank 2"},
      {"QuantizeLinear", 21, {f({C(4), C(100)}), f({C(4), C(4)})}, {{"block_size", -32}}, std::nullopt,
       "op `QuantizeLinear`: blocked quantization requires a positive block_size"},
      // Before opset 21 the block size is not read.
      {"QuantizeLinear", 19, {f({C(4), C(100)}), f({})}, {{"block_size", 32}}, InferredTensorType{U8, {C(4), C(100)}},
       ""},
      {"DequantizeLinear", 21, {T(I8, {S(1), C(64)}), T(DataType::Float16, {C(64)})}, {{"output_dtype", 1}},
       InferredTensorType{DataType::Float16, {S(1), C(64)}}, ""},
      {"DequantizeLinear", 21, {T(I8, {S(1), C(64)}), f({C(32)})}, {}, std::nullopt,
       "op `DequantizeLinear`: per-axis scale length 32 does not match input axis 1 extent 64"},
  };
  for (const Case& c : cases) {
    imports[""] = c.opset;
    ir::Node n = make_node(c.op, c.inputs.size());
    for (const auto& [name, v] : c.attrs) set_attr(n, name, AttributeValue::Int{v});
    auto out = run(n, c.inputs);
    // The loop variable is a reference into the vector, so subtracting the start address gives the
    // row's index for the failure text.
    EXPECT_EQ(error_of(out), c.error.empty() ? "<no error>" : c.error) << c.op << " case " << (&c - cases.data());
    if (out) {
      // Both sides are optionals, so a row without an expected type also checks that the handler
      // set none.
      EXPECT_EQ(out->at(0).tensor_type, c.out) << c.op << " case " << (&c - cases.data());
    }
  }
  // The loop leaves the opset of its last row behind, so it is set again for the checks that
  // follow.
  imports[""] = 18;
  // The scale and zero point are computed for the whole tensor, so they are scalars, and all three
  // output types are fixed by the operator.
  auto dynamic = run(make_node("DynamicQuantizeLinear", 1, 3), {f({S(1), C(10)})});
  EXPECT_EQ(dynamic->at(0).tensor_type, (InferredTensorType{U8, {S(1), C(10)}}));
  EXPECT_EQ(dynamic->at(1).tensor_type, (InferredTensorType{F, {}}));
  EXPECT_EQ(dynamic->at(2).tensor_type, (InferredTensorType{U8, {}}));
  EXPECT_FALSE(run(make_node("DynamicQuantizeLinear", 1, 3), {unknown})->at(0).tensor_type);
}

}  // namespace
}  // namespace ostrel::shape_inference
