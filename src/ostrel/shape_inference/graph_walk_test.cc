/*
 * Exercises whole-graph inference on graphs assembled in memory and reads the outcome back from
 * the graph and the returned summary. The cases range from straight chains of operators to
 * conditionals, loops, scans and sequence maps whose bodies are graphs of their own. Many
 * expectations concern symbols: a named extent must survive reshapes and trips through a body, and
 * a new symbol may appear just where the extent really is unknown. The failing cases also check
 * that the graph was not written. Bodies must be complete before they are attached, since
 * attaching moves them into shared const storage.
 */
#include "ostrel/shape_inference/graph_walk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ostrel/shape_inference/test_util.h"

namespace ostrel::shape_inference {
namespace {

using namespace testing;  // NOLINT
using ir::AttributeValue;
using ir::DataType;
using ir::Dim;
using ir::Graph;
using ir::NodeId;
using ir::ValueId;

// Builds graphs directly through the IR, as the loader would leave them:
// declared inputs typed, intermediate values marked unknown.
struct Builder {
  Graph g;

  // Declares a graph input with a type. Body inputs pass Undefined here, which the walk treats as
  // no type, so their types have to come from the owning node.
  ValueId input(const std::string& name, DataType dt, std::vector<Dim> shape) {
    ValueId id = g.add_value(dt, shape);
    g.value_mut(id).name = name;
    g.add_graph_input(id);
    return id;
  }
  // Adds a value with nothing known about it. If a node later produces it, it is an intermediate
  // result; if nothing does, it refers by name to a value of the enclosing graph, which is how the
  // branch bodies below reach `x`.
  ValueId value(const std::string& name) {
    ValueId id = g.add_value(DataType::Undefined, {});
    g.value_mut(id).name = name;
    g.mark_type_unknown(id);
    g.mark_shape_unknown(id);
    return id;
  }
  ValueId init_f32(const std::string& name, std::vector<uint64_t> dims) {
    ir::TensorData t;
    t.dtype = DataType::Float32;
    t.dims = dims;
    // Starting from 1 makes an empty dims list a scalar with one element, so four zero bytes are
    // stored.
    uint64_t count = 1;
    std::vector<Dim> shape;
    for (uint64_t d : dims) {
      count *= d;
      shape.push_back(Dim::Static(d));
    }
    t.data.assign(count * 4, 0);
    ValueId id = g.add_value(DataType::Float32, shape);
    g.value_mut(id).name = name;
    g.set_initializer(id, ir::InitializerData::Inline{std::move(t)});
    return id;
  }
  // Nodes are added in call order. A std::nullopt input stands for an omitted optional one and
  // keeps its position.
  NodeId node(const std::string& op, std::vector<std::optional<ValueId>> in, std::vector<ValueId> out,
              std::vector<std::pair<std::string, AttributeValue>> attrs = {}, const std::string& domain = "") {
    ir::Node n;
    n.op_type = op;
    n.domain = domain;
    n.inputs = std::move(in);
    n.outputs = std::move(out);
    for (auto& [k, v] : attrs) n.attributes.insert_or_assign(k, std::move(v));
    return g.add_node(std::move(n));
  }
  // The table and the attribute must hold the same pointer: the walk finds the attribute to update
  // by comparing pointers with the table's old body.
  void subgraph(NodeId owner, const std::string& attr, Graph body) {
    auto shared = std::make_shared<const Graph>(std::move(body));
    g.subgraphs[ir::SubgraphKey{owner, attr}] = shared;
    g.node_mut(owner).attributes.insert_or_assign(attr, AttributeValue::Graph{shared});
  }
};

// Looks the body up in the table again, because the walk replaces the attached body with a new one
// and earlier references would show the old graph.
const Graph& body_of(const Graph& g, NodeId owner, const std::string& attr) {
  return *g.subgraphs.at(ir::SubgraphKey{owner, attr});
}

// Follows a shape computed inside the graph. The contents of `target` have to be tracked
// symbolically for the Reshape to be typed, and one unregistered operator must not disturb the
// rest.
TEST(GraphWalkTest, TransformerLikeGraphComesBackTyped) {
  Builder b;
  SymbolId batch = b.g.symbol_for_name("batch");
  SymbolId seq = b.g.symbol_for_name("seq");
  b.g.opset_imports[""] = 17;
  ValueId x = b.input("x", DataType::Float32, {Dim::Symbolic(batch), Dim::Symbolic(seq), Dim::Static(64)});
  ValueId w = b.init_f32("w", {64, 64});
  ValueId bias = b.init_f32("bias", {64});
  ValueId h = b.value("h"), h2 = b.value("h2"), shp = b.value("shp"), heads = b.value("heads"),
          target = b.value("target"), r = b.value("r"), t = b.value("t"), custom = b.value("custom"),
          after = b.value("after");
  b.node("MatMul", {x, w}, {h});
  b.node("Add", {h, bias}, {h2});
  // With end = 2 this yields the contents [batch, seq]. Joined with [4, 16] the target is [batch,
  // seq, 4, 16], and 4 * 16 matches the last extent of 64.
  b.node("Shape", {h2}, {shp}, {{"end", AttributeValue::Int{2}}});
  b.node("Constant", {}, {heads}, {{"value_ints", AttributeValue::Ints{{4, 16}}}});
  b.node("Concat", {shp, heads}, {target}, {{"axis", AttributeValue::Int{0}}});
  b.node("Reshape", {h2, target}, {r});
  b.node("Transpose", {r}, {t}, {{"perm", AttributeValue::Ints{{0, 2, 1, 3}}}});
  // The domain has no handler, so `custom` stays untyped and so does the Relu that reads it.
  b.node("FancyOp", {h2}, {custom}, {}, "com.example");
  b.node("Relu", {custom}, {after});
  b.g.add_graph_output(t);

  auto summary = infer_model_shapes(b.g);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(b.g.value(r).shape, (ir::Shape{Dim::Symbolic(batch), Dim::Symbolic(seq), Dim::Static(4), Dim::Static(16)}));
  EXPECT_EQ(b.g.value(t).shape, (ir::Shape{Dim::Symbolic(batch), Dim::Static(4), Dim::Symbolic(seq), Dim::Static(16)}));
  EXPECT_EQ(b.g.value(t).dtype, DataType::Float32);
  EXPECT_EQ(b.g.value(target).shape, ir::Shape{Dim::Static(4)});
  EXPECT_FALSE(b.g.unknown_value_types.contains(t));
  // The unregistered operator, and what depends on it, stay untyped.
  EXPECT_EQ(summary->untyped_values, (std::vector<ValueId>{custom, after}));
  // The extents were all derivable from the inputs, so a minted symbol here would mean that some
  // relation was lost.
  EXPECT_EQ(summary->minted_symbols, 0u);
  EXPECT_EQ(b.g.inference_symbol_floor, kInferenceSymbolBase);
}

// One encoder layer: LayerNormalization, projections, heads by Reshape and
// Transpose, scaled scores, Softmax, heads merged back, an Erf-form Gelu
// feed-forward block and residual Adds. Every value must come back typed.
TEST(GraphWalkTest, TransformerEncoderLayerComesBackFullyTyped) {
  Builder b;
  SymbolId batch = b.g.symbol_for_name("batch");
  SymbolId seq = b.g.symbol_for_name("seq");
  b.g.opset_imports[""] = 17;
  ValueId x = b.input("x", DataType::Float32, {Dim::Symbolic(batch), Dim::Symbolic(seq), Dim::Static(64)});
  ValueId gamma = b.init_f32("gamma", {64}), beta = b.init_f32("beta", {64});
  ValueId scale = b.init_f32("scale", {}), one = b.init_f32("one", {}), half = b.init_f32("half", {});
  ValueId heads_shape = b.value("heads_shape"), merged_shape = b.value("merged_shape");
  // In a Reshape target 0 copies the input's extent at that position, so [batch, seq, 64] becomes
  // [batch, seq, 4, 16] and later goes back to [batch, seq, 64].
  b.node("Constant", {}, {heads_shape}, {{"value_ints", AttributeValue::Ints{{0, 0, 4, 16}}}});
  b.node("Constant", {}, {merged_shape}, {{"value_ints", AttributeValue::Ints{{0, 0, 64}}}});

  // One counter feeds the names of outputs and weights, which keeps them distinct however often a
  // helper is called.
  int counter = 0;
  auto v = [&](const char* stem) { return b.value(std::string(stem) + std::to_string(counter++)); };
  auto op = [&](const char* type, std::vector<std::optional<ValueId>> in,
                std::vector<std::pair<std::string, AttributeValue>> attrs = {}) {
    ValueId out = v(type);
    b.node(type, std::move(in), {out}, std::move(attrs));
    return out;
  };
  // A projection from k to n features: a MatMul with a k x n weight followed by an Add with a bias
  // of length n.
  auto linear = [&](ValueId in, uint64_t k, uint64_t n) {
    return op("Add", {op("MatMul", {in, b.init_f32("w" + std::to_string(counter++), {k, n})}),
                      b.init_f32("b" + std::to_string(counter++), {n})});
  };
  auto perm = [](std::vector<int64_t> p) {
    return std::pair<std::string, AttributeValue>{"perm", AttributeValue::Ints{std::move(p)}};
  };
  // Projects, splits 64 into 4 heads of 16, and then permutes. The permutation differs for the
  // keys, so it is a parameter.
  auto to_heads = [&](ValueId in, std::vector<int64_t> p) {
    return op("Transpose", {op("Reshape", {linear(in, 64, 64), heads_shape})}, {perm(std::move(p))});
  };

  ValueId ln1 = op("LayerNormalization", {x, gamma, beta}, {{"axis", AttributeValue::Int{-1}}});
  ValueId q = to_heads(ln1, {0, 2, 1, 3});
  // The keys put seq last, giving [batch, 4, 16, seq]. The queries are [batch, 4, seq, 16], so the
  // product below is [batch, 4, seq, seq].
  ValueId k = to_heads(ln1, {0, 2, 3, 1});
  ValueId val = to_heads(ln1, {0, 2, 1, 3});
  ValueId scores = op("Div", {op("MatMul", {q, k}), scale});
  ValueId probs = op("Softmax", {scores}, {{"axis", AttributeValue::Int{-1}}});
  // Swapping the axes back gives [batch, seq, 4, 16], so the heads are adjacent when merged_shape
  // joins them into 64.
  ValueId ctx = op("Transpose", {op("MatMul", {probs, val})}, {perm({0, 2, 1, 3})});
  ValueId attn = linear(op("Reshape", {ctx, merged_shape}), 64, 64);
  ValueId res1 = op("Add", {x, attn});
  // No axis attribute this time, so the operator's default of the last axis applies; the extents
  // must come out as for ln1.
  ValueId ln2 = op("LayerNormalization", {res1, gamma, beta});
  ValueId h = linear(ln2, 64, 256);
  ValueId erf = op("Erf", {op("Div", {h, scale})});
  ValueId gelu = op("Mul", {op("Mul", {h, op("Add", {erf, one})}), half});
  ValueId y = op("Add", {res1, linear(gelu, 256, 64)});
  b.g.add_graph_output(y);

  auto summary = infer_model_shapes(b.g);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->untyped_values, std::vector<ValueId>{});
  EXPECT_EQ(summary->minted_symbols, 0u);
  const ir::Shape tokens{Dim::Symbolic(batch), Dim::Symbolic(seq), Dim::Static(64)};
  EXPECT_EQ(b.g.value(ln1).shape, tokens);
  EXPECT_EQ(b.g.value(probs).shape,
            (ir::Shape{Dim::Symbolic(batch), Dim::Static(4), Dim::Symbolic(seq), Dim::Symbolic(seq)}));
  EXPECT_EQ(b.g.value(k).shape,
            (ir::Shape{Dim::Symbolic(batch), Dim::Static(4), Dim::Static(16), Dim::Symbolic(seq)}));
  EXPECT_EQ(b.g.value(gelu).shape, (ir::Shape{Dim::Symbolic(batch), Dim::Symbolic(seq), Dim::Static(256)}));
  EXPECT_EQ(b.g.value(y).shape, tokens);
  EXPECT_EQ(b.g.value(y).dtype, DataType::Float32);
}

TEST(GraphWalkTest, FirstSymbolIsAboveTheGraphsOwnAndRecordsRelations) {
  Builder b;
  b.g.opset_imports[""] = 17;
  // Uses an id inside the range for minted symbols, so a walk that simply began at the base could
  // collide with it.
  ValueId a = b.input("a", DataType::Float32, {Dim::Static(2), Dim::Symbolic(SymbolId{kI + 5})});
  ValueId c = b.input("c", DataType::Float32, {Dim::Static(4), Dim::Static(1)});
  ValueId out = b.value("out");
  b.node("Mul", {a, c}, {out});
  b.g.add_graph_output(out);
  auto summary = infer_model_shapes(b.g);
  ASSERT_TRUE(summary);
  // The input's largest id is kI + 5, so minting starts at kI + 6. The first axis, 2 against 4,
  // takes that id; the second broadcasts 1 against the input's symbol and keeps the symbol.
  EXPECT_EQ(b.g.inference_symbol_floor, kI + 6);
  EXPECT_EQ(b.g.value(out).shape, (ir::Shape{Dim::Symbolic(SymbolId{kI + 6}), Dim::Symbolic(SymbolId{kI + 5})}));
  EXPECT_TRUE(b.g.symbol_constraints.contains(SymbolId{kI + 6}));
  EXPECT_EQ(summary->minted_symbols, 1u);
}

TEST(GraphWalkTest, DeclaredOutputShapesWinOverMintedSymbolsOnly) {
  Builder b;
  b.g.opset_imports[""] = 17;
  ValueId a = b.input("a", DataType::Float32, {Dim::Static(2), Dim::Static(3)});
  ValueId c = b.input("c", DataType::Float32, {Dim::Static(4), Dim::Static(3)});
  ValueId out = b.g.add_value(DataType::Float32, {Dim::Static(4), Dim::Static(3)});
  ValueId out2 = b.g.add_value(DataType::Float32, {Dim::Static(9)});
  // The extents 2 and 4 conflict, so inference mints a symbol for the first axis; the declared 4
  // then replaces it.
  b.node("Mul", {a, c}, {out});
  // Declared with rank 1 but inferred as [2, 3].
  b.node("Relu", {a}, {out2});
  b.g.add_graph_output(out);
  b.g.add_graph_output(out2);
  ASSERT_TRUE(infer_model_shapes(b.g));
  EXPECT_EQ(b.g.value(out).shape, (ir::Shape{Dim::Static(4), Dim::Static(3)}));
  // A differing rank keeps what was inferred in lenient mode.
  EXPECT_EQ(b.g.value(out2).shape, (ir::Shape{Dim::Static(2), Dim::Static(3)}));
}

TEST(GraphWalkTest, OversizedKnownValuesAreDropped) {
  Builder b;
  b.g.opset_imports[""] = 17;
  ValueId x = b.input("x", DataType::Float32, {Dim::Static(1025)});
  ValueId big = b.value("big"), r = b.value("r"), small = b.value("small"), r2 = b.value("r2");
  // 1025 entries are one more than can be kept as known contents. The Reshape then lacks a target
  // and `r` stays untyped, while `big` itself is still typed.
  b.node("Constant", {}, {big}, {{"value_ints", AttributeValue::Ints{std::vector<int64_t>(1025, 1)}}});
  b.node("Reshape", {x, big}, {r});
  // 25 * 41 = 1025, so this target fits x and shows that the short list is kept.
  b.node("Constant", {}, {small}, {{"value_ints", AttributeValue::Ints{{25, 41}}}});
  b.node("Reshape", {x, small}, {r2});
  auto summary = infer_model_shapes(b.g);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->untyped_values, std::vector<ValueId>{r});
  EXPECT_EQ(b.g.value(r2).shape, (ir::Shape{Dim::Static(25), Dim::Static(41)}));
}

// Extents that only the run settles still leave their element type, and the
// handlers downstream read it: the value is typed with its shape left open.
TEST(GraphWalkTest, ElementTypesOutliveUnknownExtents) {
  Builder b;
  b.g.opset_imports[""] = 17;
  ValueId n = b.input("n", DataType::Int64, {Dim::Static(1)});
  ValueId h = b.input("h", DataType::Float16, {Dim::Static(2), Dim::Static(1)});
  ValueId axes = b.input("axes", DataType::Int64, {Dim::Static(1)});
  ValueId neg = b.value("neg"), fill = b.value("fill"), big = b.value("big"), like = b.value("like"),
          sq = b.value("sq"), opaque = b.value("opaque");
  ir::TensorData one;
  one.dtype = DataType::Int64;
  one.dims = {1};
  // The Int64 value 1 in little-endian bytes.
  one.data = {1, 0, 0, 0, 0, 0, 0, 0};
  b.node("Neg", {n}, {neg});
  // `neg` depends on a runtime input, so the extents are unknown, but the `value` attribute still
  // fixes the element type as Int64.
  b.node("ConstantOfShape", {neg}, {fill}, {{"value", AttributeValue::Tensor{one}}});
  b.node("Expand", {h, fill}, {big});
  // CastLike takes its element type from the second input, so Float16 must have been carried
  // through `big` although its shape is open.
  b.node("CastLike", {fill, big}, {like});
  b.node("Squeeze", {like, axes}, {sq});
  b.node("FancyOp", {sq}, {opaque}, {}, "com.example");
  ASSERT_TRUE(infer_model_shapes(b.g));
  // The four values trace the chain: Int64 from the attribute, Float16 from `h`, then Float16
  // through CastLike and Squeeze.
  for (auto [id, dtype] : {std::pair{fill, DataType::Int64}, {big, DataType::Float16}, {like, DataType::Float16},
                           {sq, DataType::Float16}}) {
    EXPECT_EQ(b.g.value(id).dtype, dtype) << b.g.value(id).name.value_or("?");
    EXPECT_TRUE(b.g.is_type_known(id));
    EXPECT_FALSE(b.g.is_shape_known(id));
  }
  // An operator without a handler passes on nothing, not even an element type.
  EXPECT_FALSE(b.g.is_type_known(opaque));
}

TEST(GraphWalkTest, CycleFailsAndLeavesGraphUnchanged) {
  Builder b;
  ValueId p = b.value("p"), q = b.value("q");
  // The two nodes read each other's outputs, so ordering fails before the maps are seeded.
  b.node("Relu", {q}, {p});
  b.node("Relu", {p}, {q});
  auto summary = infer_model_shapes(b.g);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "graph has a cycle; cannot order nodes for shape inference");
  EXPECT_TRUE(b.g.unknown_value_types.contains(p));
  // The floor is set near the end of a successful walk, so its absence shows that the symbol data
  // was not written either.
  EXPECT_FALSE(b.g.inference_symbol_floor);
}

TEST(GraphWalkTest, HandlerErrorsEndTheWalk) {
  Builder b;
  b.g.opset_imports[""] = 17;
  ValueId a = b.input("a", DataType::Float32, {Dim::Static(2), Dim::Static(3)});
  ValueId c = b.input("c", DataType::Float32, {Dim::Static(4), Dim::Static(5)});
  ValueId out = b.value("out");
  // The inner extents are 3 and 4, so the product of 2x3 and 4x5 has no valid shape.
  b.node("MatMul", {a, c}, {out});
  auto summary = infer_model_shapes(b.g);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "op `MatMul`: contraction mismatch: 3 vs 4");
  // The output must still be marked unknown, since a handler error returns before the write-back.
  EXPECT_TRUE(b.g.unknown_value_types.contains(out));
}

// If over two branches reading `x` by name, a Loop with one carried value and
// one scan output, and a Scan over `x`'s first axis.
TEST(GraphWalkTest, ControlFlowOutputsAreTypedWithEnclosingSymbols) {
  Builder b;
  b.g.opset_imports[""] = 17;
  SymbolId batch = b.g.symbol_for_name("batch");
  ValueId x = b.input("x", DataType::Float32, {Dim::Symbolic(batch), Dim::Static(3)});
  ValueId cond = b.input("cond", DataType::Bool, {});
  ValueId trip = b.input("trip", DataType::Int64, {});
  ValueId s0 = b.input("s0", DataType::Float32, {Dim::Static(3)});

  auto branch = [](const std::string& op, const std::string& out_name) {
    Builder br;
    // Has no producer and is not an input, so the walk resolves it through the name `x` in the
    // enclosing scope.
    ValueId outer = br.value("x");
    ValueId o = br.value(out_name);
    br.node(op, {outer}, {o});
    br.g.add_graph_output(o);
    return std::move(br.g);
  };
  ValueId y = b.value("y");
  NodeId if_node = b.node("If", {cond}, {y});
  b.subgraph(if_node, "then_branch", branch("Relu", "t_out"));
  b.subgraph(if_node, "else_branch", branch("Neg", "e_out"));

  Builder loop_body;
  {
    auto& lb = loop_body;
    // This input and c_in are Undefined but not marked unknown. The walk still has to bind them,
    // the first as Int64 and the second as Bool, which the last two checks confirm.
    ValueId it = lb.input("it", DataType::Undefined, {});
    ValueId c_in = lb.input("c_in", DataType::Undefined, {});
    ValueId v_in = lb.input("v_in", DataType::Undefined, {});
    lb.g.mark_type_unknown(v_in);
    lb.g.mark_shape_unknown(v_in);
    (void)it;
    ValueId c_out = lb.value("c_out"), v_out = lb.value("v_out"), sc = lb.value("sc");
    lb.node("Identity", {c_in}, {c_out});
    // The carried value keeps its shape across an iteration, so its final type can equal that of
    // the initial value x.
    lb.node("Add", {v_in, v_in}, {v_out});
    lb.node("Relu", {v_in}, {sc});
    // The order matters: the condition comes first, then the carried value, then the scan output.
    // The node's outputs follow the same order without the condition.
    lb.g.add_graph_output(c_out);
    lb.g.add_graph_output(v_out);
    lb.g.add_graph_output(sc);
  }
  ValueId v_final = b.value("v_final"), scans = b.value("scans");
  // The trip count and condition come first and x is the initial carried value.
  NodeId loop = b.node("Loop", {trip, cond, x}, {v_final, scans});
  b.subgraph(loop, "body", std::move(loop_body.g));

  Builder scan_body;
  {
    auto& sb = scan_body;
    ValueId s_in = sb.input("s_in", DataType::Undefined, {});
    ValueId x_t = sb.input("x_t", DataType::Undefined, {});
    for (ValueId v : {s_in, x_t}) {
      sb.g.mark_type_unknown(v);
      sb.g.mark_shape_unknown(v);
    }
    ValueId s_out = sb.value("s_out"), y_t = sb.value("y_t");
    // x is [batch, 3] and is scanned along its first axis, so x_t is [3] like the state, and so is
    // the sum.
    sb.node("Add", {s_in, x_t}, {s_out});
    sb.node("Relu", {x_t}, {y_t});
    sb.g.add_graph_output(s_out);
    sb.g.add_graph_output(y_t);
  }
  ValueId s_final = b.value("s_final"), ys = b.value("ys");
  // With one scan input the last input, x, is scanned and s0 is the initial state.
  NodeId scan = b.node("Scan", {s0, x}, {s_final, ys}, {{"num_scan_inputs", AttributeValue::Int{1}}});
  b.subgraph(scan, "body", std::move(scan_body.g));
  for (ValueId v : {y, v_final, scans, s_final, ys}) b.g.add_graph_output(v);

  auto summary = infer_model_shapes(b.g);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(summary->untyped_values.empty());

  const ir::Shape bx3{Dim::Symbolic(batch), Dim::Static(3)};
  EXPECT_EQ(b.g.value(y).shape, bx3);
  EXPECT_EQ(b.g.value(v_final).shape, bx3);
  // Iterations are stacked on a new leading axis: [trips, batch, 3].
  ASSERT_EQ(b.g.value(scans).shape.size(), 3u);
  auto trips = b.g.value(scans).shape[0].symbol();
  ASSERT_TRUE(trips);
  // `trip` is a runtime input, so the iteration count has to be a minted symbol, whereas batch
  // must come back as the enclosing graph's own symbol.
  EXPECT_GE(trips->index, kI);
  EXPECT_EQ(b.g.value(scans).shape[1], Dim::Symbolic(batch));
  EXPECT_EQ(b.g.value(s_final).shape, ir::Shape{Dim::Static(3)});
  // A Scan runs once per slice, so the stacked axis is the known batch extent and needs no new
  // symbol.
  EXPECT_EQ(b.g.value(ys).shape, bx3);
  EXPECT_EQ(b.g.value(ys).dtype, DataType::Float32);

  // The bodies keep what their walks wrote, shared with the node attributes.
  const Graph& sb = body_of(b.g, scan, "body");
  EXPECT_EQ(sb.value(sb.inputs[1]).shape, ir::Shape{Dim::Static(3)});
  const auto* attr = b.g.node(scan).attribute("body")->as<AttributeValue::Graph>();
  // Pointer equality, not just equal contents: the attribute has to follow the table when the walk
  // swaps the body.
  EXPECT_EQ(attr->value.get(), &sb);
  const Graph& lb = body_of(b.g, loop, "body");
  EXPECT_EQ(lb.value(lb.inputs[0]).dtype, DataType::Int64);
  EXPECT_EQ(lb.value(lb.inputs[1]).dtype, DataType::Bool);
}

// SequenceMap: each node output is a sequence of what the body's output is,
// with the body's bound symbols translated back and its own symbols fresh;
// an untyped body output, or a node output without one, stays unknown.
TEST(GraphWalkTest, SequenceMapOutputsAreSequencesOfTheBodyOutputs) {
  Builder b;
  b.g.opset_imports[""] = 17;
  SymbolId batch = b.g.symbol_for_name("batch");
  ValueId seq = b.input("seq", DataType::Float32, {});
  // Float32 now describes the elements. Their shape is unknown, which is why `untyped` below
  // cannot be fully typed.
  b.g.value_mut(seq).is_sequence = true;
  ValueId x = b.input("x", DataType::Float32, {Dim::Symbolic(batch), Dim::Static(3)});

  Builder body;
  ValueId e = body.input("e", DataType::Undefined, {});
  ValueId xx = body.input("xx", DataType::Undefined, {});
  for (ValueId v : {e, xx}) {
    body.g.mark_type_unknown(v);
    body.g.mark_shape_unknown(v);
  }
  ValueId same = body.value("same"), nz = body.value("nz"), untyped = body.value("untyped"), inner = body.value("inner");
  body.node("Relu", {xx}, {same});
  // Its second extent depends on the data, so the body mints a symbol for it.
  body.node("NonZero", {xx}, {nz});
  body.node("Relu", {e}, {untyped});
  body.node("SequenceConstruct", {xx}, {inner});
  for (ValueId v : {same, nz, untyped, inner}) body.g.add_graph_output(v);

  std::vector<ValueId> ys;
  // Five node outputs for four body outputs; the extra one has nothing to take a type from and
  // must stay unknown.
  for (int k = 0; k < 5; ++k) ys.push_back(b.value(fmt::format("y{}", k)));
  NodeId map = b.node("SequenceMap", {seq, x}, ys);
  b.subgraph(map, "body", std::move(body.g));
  for (ValueId v : ys) b.g.add_graph_output(v);

  auto summary = infer_model_shapes(b.g);
  ASSERT_TRUE(summary) << summary.error().message();
  auto type_of = [&](ValueId v) -> const ValueType* {
    auto it = summary->value_types.find(v);
    return it == summary->value_types.end() ? nullptr : &it->second;
  };
  // x is not a sequence, so it goes into the body with its full type, and the result must name the
  // enclosing batch symbol rather than the body's replacement.
  const ValueType bx3 = ValueType::tensor(TensorType{DataType::Float32, std::vector<DimExpr>{S(batch.index), C(3)}});
  ASSERT_TRUE(type_of(ys[0]));
  EXPECT_EQ(*type_of(ys[0]), ValueType::sequence_of(bx3)) << type_of(ys[0])->debug();
  ASSERT_TRUE(type_of(ys[1]));
  // NonZero of a rank-2 tensor is [2, count], and count must come back as a minted symbol.
  const TensorType* nonzero = type_of(ys[1])->inner()->as_tensor();
  ASSERT_TRUE(nonzero && nonzero->shape && nonzero->shape->size() == 2) << type_of(ys[1])->debug();
  EXPECT_EQ(nonzero->dtype, DataType::Int64);
  EXPECT_EQ((*nonzero->shape)[0], C(2));
  auto fresh = (*nonzero->shape)[1].as_symbol();
  ASSERT_TRUE(fresh);
  EXPECT_GE(fresh->index, kI);
  // `e` has no known shape, so no sequence type may be recorded for this output.
  EXPECT_FALSE(type_of(ys[2]));
  // A body output that is itself a sequence: a sequence of sequences.
  ASSERT_TRUE(type_of(ys[3]));
  ASSERT_EQ(type_of(ys[3])->inner()->kind(), ValueType::Kind::Sequence) << type_of(ys[3])->debug();
  const TensorType* nested = type_of(ys[3])->inner()->inner()->as_tensor();
  ASSERT_TRUE(nested && nested->shape && nested->shape->size() == 2) << type_of(ys[3])->debug();
  EXPECT_EQ(nested->dtype, DataType::Float32);
  EXPECT_EQ((*nested->shape)[1], C(3));
  EXPECT_FALSE(type_of(ys[4]));
  EXPECT_FALSE(b.g.is_type_known(ys[4]));
}

TEST(GraphWalkTest, IfBranchesWithDifferentElementTypesFail) {
  Builder b;
  b.g.opset_imports[""] = 17;
  ValueId x = b.input("x", DataType::Float32, {Dim::Static(2)});
  ValueId cond = b.input("cond", DataType::Bool, {});
  (void)x;
  // Both branches read the same value; the Cast target is the sole difference, so the failure can
  // come from nothing but the element types.
  auto branch = [](ir::DataType to) {
    Builder br;
    ValueId outer = br.value("x");
    ValueId o = br.value("o");
    br.node("Cast", {outer}, {o}, {{"to", AttributeValue::Int{ir::onnx_number(to)}}});
    br.g.add_graph_output(o);
    return std::move(br.g);
  };
  ValueId y = b.value("y");
  NodeId if_node = b.node("If", {cond}, {y});
  b.subgraph(if_node, "then_branch", branch(DataType::Float32));
  b.subgraph(if_node, "else_branch", branch(DataType::Int64));
  auto summary = infer_model_shapes(b.g);
  ASSERT_FALSE(summary);
  // Differing extents between branches are merged, but there is no common element type to fall
  // back on, so the walk ends even in lenient mode.
  EXPECT_EQ(summary.error().message(), "op `If`: branch output element types differ: Float32 != Int64");
}

}  // namespace
}  // namespace ostrel::shape_inference

namespace ostrel::shape_inference {
namespace {

using namespace testing;  // NOLINT
using ir::AttributeValue;
using ir::DataType;
using ir::Dim;
using ir::Graph;
using ir::NodeId;
using ir::ValueId;

// An If whose branches apply Relu to two different outer values.
struct IfFixture {
  Builder b;
  SymbolId batch;
  ValueId y;

  // Symbolic extents in the arguments are replaced by the batch symbol, since callers cannot know
  // its id before the graph exists. The fixture runs no inference; tests call it and then inspect
  // `y`.
  IfFixture(std::vector<Dim> then_shape, std::vector<Dim> else_shape) {
    b.g.opset_imports[""] = 17;
    batch = b.g.symbol_for_name("batch");
    auto fill = [&](std::vector<Dim>& s) {
      for (auto& d : s) {
        if (d.symbol()) d = Dim::Symbolic(batch);
      }
    };
    fill(then_shape);
    fill(else_shape);
    b.input("a", DataType::Float32, then_shape);
    b.input("c", DataType::Float32, else_shape);
    ValueId cond = b.input("cond", DataType::Bool, {});
    auto branch = [](const std::string& outer_name) {
      Builder br;
      ValueId outer = br.value(outer_name);
      // Both branches call their output `o`; names are resolved per graph, so this does not clash.
      ValueId o = br.value("o");
      br.node("Relu", {outer}, {o});
      br.g.add_graph_output(o);
      return std::move(br.g);
    };
    y = b.value("y");
    NodeId n = b.node("If", {cond}, {y});
    b.subgraph(n, "then_branch", branch("a"));
    b.subgraph(n, "else_branch", branch("c"));
  }
};

TEST(GraphWalkTest, IfMergesBranchShapes) {
  // The id is a placeholder that the fixture swaps for its batch symbol.
  const Dim B = Dim::Symbolic(SymbolId{0});
  {
    // The first extent is equal once both branches' symbols are mapped back, so batch survives.
    // The second is 3 or 4 depending on the branch and becomes a minted symbol.
    IfFixture f({B, Dim::Static(3)}, {B, Dim::Static(4)});
    ASSERT_TRUE(infer_model_shapes(f.b.g));
    const auto& shape = f.b.g.value(f.y).shape;
    ASSERT_EQ(shape.size(), 2u);
    EXPECT_EQ(shape[0], Dim::Symbolic(f.batch));
    ASSERT_TRUE(shape[1].symbol());
    EXPECT_GE(shape[1].symbol()->index, kI);
  }
  {
    // With ranks 2 and 3 there is no common shape, so the element type is kept and the shape is
    // left open.
    IfFixture f({B, Dim::Static(3)}, {B, Dim::Static(3), Dim::Static(1)});
    auto summary = infer_model_shapes(f.b.g);
    ASSERT_TRUE(summary);
    EXPECT_EQ(f.b.g.value(f.y).dtype, DataType::Float32);
    EXPECT_TRUE(f.b.g.is_type_known(f.y));
    EXPECT_FALSE(f.b.g.is_shape_known(f.y));
  }
}

// Scans x of shape [batch, 8], so the body output is [8] and the stacked axis has extent batch.
// The attribute decides where that axis goes.
TEST(GraphWalkTest, ScanOutputAxes) {
  struct Case {
    std::optional<int64_t> axis;
    bool batch_first;
  };
  // No attribute stacks in front, giving [batch, 8]. Axis 1 and axis -1 both mean the last of two
  // axes, giving [8, batch]. Axis 5 is outside the rank of 2, and the expected result is the same
  // as for the default.
  for (const Case c : {Case{std::nullopt, true}, Case{1, false}, Case{5, true}, Case{-1, false}}) {
    Builder b;
    b.g.opset_imports[""] = 17;
    SymbolId batch = b.g.symbol_for_name("batch");
    ValueId x = b.input("x", DataType::Float32, {Dim::Symbolic(batch), Dim::Static(8)});
    Builder body;
    ValueId x_t = body.input("x_t", DataType::Undefined, {});
    body.g.mark_type_unknown(x_t);
    body.g.mark_shape_unknown(x_t);
    ValueId y_t = body.value("y_t");
    body.node("Relu", {x_t}, {y_t});
    body.g.add_graph_output(y_t);
    ValueId ys = b.value("ys");
    std::vector<std::pair<std::string, AttributeValue>> attrs{{"num_scan_inputs", AttributeValue::Int{1}}};
    if (c.axis) attrs.emplace_back("scan_output_axes", AttributeValue::Ints{{*c.axis}});
    NodeId scan = b.node("Scan", {x}, {ys}, attrs);
    b.subgraph(scan, "body", std::move(body.g));
    ASSERT_TRUE(infer_model_shapes(b.g));
    ir::Shape expected = c.batch_first ? ir::Shape{Dim::Symbolic(batch), Dim::Static(8)}
                                       : ir::Shape{Dim::Static(8), Dim::Symbolic(batch)};
    // On failure the axis is printed, with -100 for the case without the attribute.
    EXPECT_EQ(b.g.value(ys).shape, expected) << c.axis.value_or(-100);
  }
}

TEST(GraphWalkTest, SubgraphSeesOuterValuesInferredBeforeItsNode) {
  Builder b;
  b.g.opset_imports[""] = 17;
  ValueId x = b.input("x", DataType::Float32, {Dim::Static(2), Dim::Static(6)});
  ValueId cond = b.input("cond", DataType::Bool, {});
  ValueId t = b.value("t");
  // Without a perm attribute the axes are reversed, so t is [6, 2]. This type exists only through
  // inference, so the branches can see it just if earlier node outputs are exported before the If
  // is entered.
  b.node("Transpose", {x}, {t});
  auto branch = [] {
    Builder br;
    ValueId outer = br.value("t");
    ValueId o = br.value("o");
    br.node("Identity", {outer}, {o});
    br.g.add_graph_output(o);
    return std::move(br.g);
  };
  ValueId y = b.value("y");
  NodeId n = b.node("If", {cond}, {y});
  b.subgraph(n, "then_branch", branch());
  b.subgraph(n, "else_branch", branch());
  ASSERT_TRUE(infer_model_shapes(b.g));
  EXPECT_EQ(b.g.value(y).shape, (ir::Shape{Dim::Static(6), Dim::Static(2)}));
}

}  // namespace
}  // namespace ostrel::shape_inference

namespace ostrel::shape_inference {
namespace {

using ir::DataType;
using ir::Dim;
using ir::ValueId;

// Mul of [2, s] and [4, 1] must mint a symbol for the first axis.
TEST(GraphWalkTest, MintingPastTheLastSymbolIsAnError) {
  // Minting starts one past the largest id in use. With kLastSymbol - 1 taken, exactly one id is
  // left and the single mint succeeds; with kLastSymbol taken, none is.
  for (uint32_t top : {kLastSymbol - 1, kLastSymbol}) {
    Builder b;
    b.g.opset_imports[""] = 17;
    ValueId a = b.input("a", DataType::Float32, {Dim::Static(2), Dim::Symbolic(SymbolId{top})});
    ValueId c = b.input("c", DataType::Float32, {Dim::Static(4), Dim::Static(1)});
    ValueId out = b.value("out");
    b.node("Mul", {a, c}, {out});
    auto summary = infer_model_shapes(b.g);
    if (top == kLastSymbol - 1) {
      ASSERT_TRUE(summary);
      // The last id itself must be usable, which guards against an off-by-one in the limit.
      EXPECT_EQ(b.g.value(out).shape[0], Dim::Symbolic(SymbolId{kLastSymbol}));
    } else {
      ASSERT_FALSE(summary);
      // Handing out kLastSymbol again would tie the new extent to the input's symbol, so an error
      // is expected instead and the output stays marked unknown.
      EXPECT_TRUE(summary.error().is<ShapeInferenceError::SymbolsExhausted>());
      EXPECT_TRUE(b.g.unknown_value_types.contains(out));
    }
  }
}

}  // namespace
}  // namespace ostrel::shape_inference
