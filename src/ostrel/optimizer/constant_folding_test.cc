/*
 * Exercises the constant folding pass and its helper functions on small graphs built by hand. The
 * builders at the top add values, initializers and nodes to a graph, `run` applies the pass and
 * verifies the result, and `folded` looks the outcome up in the graph's initializers. Folding is
 * judged by two effects together: the output value gains an initializer under its old id, and its
 * node disappears. A table covers the rules for single nodes, and later tests cover chains,
 * readiness, unread outputs and the bodies of If nodes. Nodes whose folding is under test need a
 * reader or a graph output, since the pass leaves unread results alone.
 */
#include "ostrel/optimizer/constant_folding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "ostrel/ir/captured_names.h"

namespace ostrel::optimizer {
namespace {

using ir::AttributeValue;
using ir::DataType;
using ir::Graph;
using ir::NodeId;
using ir::TensorData;
using ir::ValueId;

// Empty `dims` give a known rank-0 shape, not an unknown one. Tests use such a Float32 scalar as a
// placeholder output, so a matching type and shape after the run must have been written by the
// pass.
ValueId value(Graph& g, std::vector<uint64_t> dims, DataType dtype = DataType::Float32) {
  ir::Shape shape;
  for (uint64_t d : dims) shape.push_back(ir::Dim::Static(d));
  return g.add_value(dtype, std::span<const ir::Dim>(shape));
}

ValueId input(Graph& g, std::vector<uint64_t> dims, DataType dtype = DataType::Float32) {
  ValueId id = value(g, std::move(dims), dtype);
  g.add_graph_input(id);
  return id;
}

// The byte count follows `values`, not `dims`, so the two may disagree. Cases rely on this to
// build short data: dims {2} with the single int64 value 1 hold 8 bytes where 16 are declared.
template <typename T>
TensorData tensor(DataType dtype, std::vector<uint64_t> dims, const std::vector<T>& values) {
  TensorData t;
  t.dtype = dtype;
  t.dims = std::move(dims);
  t.data.resize(values.size() * sizeof(T));
  // An empty vector may return a null `data()`, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(t.data.data(), values.data(), t.data.size());
  return t;
}

ValueId constant(Graph& g, TensorData t) {
  // The dims and type are read here, before the next line moves the tensor away.
  ValueId id = value(g, t.dims, t.dtype);
  g.set_initializer(id, ir::InitializerData::Inline{std::move(t)});
  return id;
}

ValueId i64(Graph& g, std::vector<uint64_t> dims, std::vector<int64_t> values) {
  return constant(g, tensor(DataType::Int64, std::move(dims), values));
}

NodeId node(Graph& g, std::string op, std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs,
            ir::AttributeMap attrs = {}) {
  ir::Node n;
  n.op_type = std::move(op);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  n.attributes = std::move(attrs);
  return g.add_node(std::move(n));
}

// A consumer so that a folded value counts as used.
void use(Graph& g, ValueId v) {
  ValueId out = value(g, {});
  node(g, "Identity", {v}, {out});
  g.add_graph_output(out);
}

// Returns null when the value has no initializer. One that exists must be Inline, because the
// result of `as` is dereferenced directly. The answer means "was folded" just for values that had
// no initializer before the run. The pointer refers into the graph, so it lasts no longer than
// that entry.
const TensorData* folded(const Graph& g, ValueId v) {
  auto it = g.initializers.find(v);
  if (it == g.initializers.end()) return nullptr;
  return &it->second.as<ir::InitializerData::Inline>()->tensor;
}

// The element count comes from the bytes held, not from the dims: 24 bytes read as int64_t give 3
// values. T must match the tensor's dtype, which is not checked here.
template <typename T>
std::vector<T> values_of(const TensorData& t) {
  std::vector<T> out(t.data.size() / sizeof(T));
  std::memcpy(out.data(), t.data.data(), out.size() * sizeof(T));
  return out;
}

// The gtest ASSERT macros need a function returning void, and a failure returns from this helper
// alone. The calling test therefore carries on and makes its own checks.
void run(Graph& g) {
  ConstantFolding pass;
  ASSERT_TRUE(pass.run(g, nullptr));
  ASSERT_TRUE(pass.verify(g)) << pass.verify(g).error().message();
}

// One node over the given inputs, its output used by an Identity. Returns
// the output value.
using Build = std::function<ValueId(Graph&)>;

struct Case {
  std::string name;
  Build build;
  // The folded tensor, or nothing when the node must stay.
  std::optional<TensorData> expected;
};

// Makes a builder for a graph with one `op` node under test. `inputs` is a function rather than a
// list because value ids exist only once there is a graph to add them to, which is when the
// builder is called.
Build single(std::string op, std::function<std::vector<std::optional<ValueId>>(Graph&)> inputs,
             ir::AttributeMap attrs = {}) {
  // Captures by copy, since the builder sits in the case table and runs after the parameters of
  // `single` are gone.
  return [=](Graph& g) {
    ValueId out = value(g, {});
    node(g, op, inputs(g), {out}, attrs);
    // Without this reader the pass would leave even a foldable node in place, and the cases
    // expecting a result would fail.
    use(g, out);
    return out;
  };
}

// Runs one table of single-node graphs. An entry with a tensor must fold to exactly that tensor,
// and an entry with nullopt must leave the graph's node count and the output's initializer state
// as they were.
TEST(ConstantFoldingTest, FoldRules) {
  const auto i64v = [](std::vector<uint64_t> dims, std::vector<int64_t> v) {
    return tensor(DataType::Int64, std::move(dims), v);
  };
  const auto i32v = [](std::vector<uint64_t> dims, std::vector<int32_t> v) {
    return tensor(DataType::Int32, std::move(dims), v);
  };
  // The input has static dims but no data, so a Shape node over it can fold from the dims alone.
  const auto shape_of = [](std::vector<uint64_t> dims) {
    return [dims](Graph& g) { return std::vector<std::optional<ValueId>>{input(g, dims)}; };
  };
  // Turns each tensor into its own initializer, in operand order. An empty list yields a node
  // without inputs, the form the Constant cases need.
  const auto consts = [](std::vector<TensorData> ts) {
    return [ts](Graph& g) {
      std::vector<std::optional<ValueId>> ins;
      for (const auto& t : ts) ins.push_back(constant(g, t));
      return ins;
    };
  };
  TensorData strings;
  strings.dtype = DataType::String;
  strings.dims = {2};
  // String elements live in `strings` and leave `data` empty, which is why the final checks
  // compare both fields.
  strings.strings = {"a", "bc"};
  TensorData empty_i64 = i64v({0}, {});
  // Fits in int32, whose maximum is 2,147,483,647, but doubled it is 4,000,000,000 and does not.
  // The same sum fits in int64, so the two cases using it differ only in element type and show
  // that overflow is judged in the tensor's own type.
  const int32_t big = 2'000'000'000;

  // Some results worked out: Reshape [0,-1] over [2,3] copies the 2 and infers 6 / 2 = 3, while
  // with allowzero the 0 is a literal extent and nothing can be inferred. Concat on axis -1 joins
  // the rows [1] and [3,4], then [2] and [5,6], giving 1,3,4,2,5,6. Shape with start -2 on rank 3
  // begins at axis 1 and gives 3,4; a start of 3 past an end of 1 gives an empty tensor, which is
  // still a fold.
  std::vector<Case> cases = {
      {"Shape", single("Shape", shape_of({2, 3, 4})), i64v({3}, {2, 3, 4})},
      {"Shape start -2", single("Shape", shape_of({2, 3, 4}), {{"start", AttributeValue::Int{-2}}}),
       i64v({2}, {3, 4})},
      {"Shape start 3 end 1",
       single("Shape", shape_of({2, 3, 4}), {{"start", AttributeValue::Int{3}}, {"end", AttributeValue::Int{1}}}),
       empty_i64},
      {"Shape end beyond rank", single("Shape", shape_of({2, 3}), {{"end", AttributeValue::Int{9}}}), i64v({2}, {2, 3})},
      {"Shape of a symbolic value",
       single("Shape",
              [](Graph& g) {
                // One symbolic extent beside a static 2 is enough to keep the node, as the result
                // tensor would need both numbers.
                ValueId x = g.add_value(DataType::Float32, {ir::Dim::Static(2), ir::Dim::Symbolic(ir::SymbolId{0})});
                g.add_graph_input(x);
                return std::vector<std::optional<ValueId>>{x};
              }),
       std::nullopt},
      {"Shape of a value whose shape inference left open",
       single("Shape",
              [](Graph& g) {
                ValueId x = input(g, {});
                // Without this mark the empty dims would read as a scalar, whose Shape is a
                // legitimate empty tensor. The mark is what separates "rank 0" from "not known".
                g.mark_shape_unknown(x);
                return std::vector<std::optional<ValueId>>{x};
              }),
       std::nullopt},
      {"Add INT64", single("Add", consts({i64v({2}, {1, -5}), i64v({2}, {10, 7})})), i64v({2}, {11, 2})},
      {"Sub INT32", single("Sub", consts({i32v({2}, {1, -5}), i32v({2}, {10, 7})})), i32v({2}, {-9, -12})},
      {"Add INT32 past 2^31-1", single("Add", consts({i32v({1}, {big}), i32v({1}, {big})})), std::nullopt},
      {"Add same values as INT64", single("Add", consts({i64v({1}, {big}), i64v({1}, {big})})),
       i64v({1}, {4'000'000'000})},
      {"Mul INT64 overflow", single("Mul", consts({i64v({}, {INT64_MAX}), i64v({}, {2})})), std::nullopt},
      {"Add broadcast [1]+[3]", single("Add", consts({i64v({1}, {1}), i64v({3}, {1, 2, 3})})), std::nullopt},
      {"Mul FLOAT", single("Mul", consts({tensor<float>(DataType::Float32, {1}, {2.0f}),
                                          tensor<float>(DataType::Float32, {1}, {3.0f})})),
       std::nullopt},
      {"Add of different types", single("Add", consts({i64v({1}, {1}), i32v({1}, {1})})), std::nullopt},
      {"Add of short raw data",
       single("Add", consts({i64v({2}, {1}), i64v({2}, {1, 2})})), std::nullopt},
      {"Add over 1024 elements",
       single("Add", consts({i64v({1025}, std::vector<int64_t>(1025, 1)), i64v({1025}, std::vector<int64_t>(1025, 1))})),
       std::nullopt},
      {"Reshape [0,-1] over [2,3]",
       single("Reshape", consts({i32v({2, 3}, {1, 2, 3, 4, 5, 6}), i64v({2}, {0, -1})})),
       i32v({2, 3}, {1, 2, 3, 4, 5, 6})},
      {"Reshape to [3,-1]", single("Reshape", consts({i32v({2, 3}, {1, 2, 3, 4, 5, 6}), i64v({2}, {3, -1})})),
       i32v({3, 2}, {1, 2, 3, 4, 5, 6})},
      {"Reshape allowzero", single("Reshape", consts({i32v({2, 3}, {1, 2, 3, 4, 5, 6}), i64v({2}, {0, -1})}),
                                   {{"allowzero", AttributeValue::Int{1}}}),
       std::nullopt},
      {"Reshape two -1", single("Reshape", consts({i32v({2, 3}, {1, 2, 3, 4, 5, 6}), i64v({2}, {-1, -1})})),
       std::nullopt},
      {"Reshape count mismatch", single("Reshape", consts({i32v({2, 3}, {1, 2, 3, 4, 5, 6}), i64v({1}, {5})})),
       std::nullopt},
      {"Reshape INT32 shape", single("Reshape", consts({i32v({2, 3}, {1, 2, 3, 4, 5, 6}), i32v({1}, {6})})),
       std::nullopt},
      {"Transpose without perm",
       single("Transpose", consts({i32v({2, 3}, {1, 2, 3, 4, 5, 6})})), i32v({3, 2}, {1, 4, 2, 5, 3, 6})},
      {"Transpose perm [1,0,2]",
       single("Transpose", consts({i64v({2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7})}),
              {{"perm", AttributeValue::Ints{{1, 0, 2}}}}),
       i64v({2, 2, 2}, {0, 1, 4, 5, 2, 3, 6, 7})},
      {"Transpose perm [0,0]",
       single("Transpose", consts({i32v({2, 3}, {1, 2, 3, 4, 5, 6})}), {{"perm", AttributeValue::Ints{{0, 0}}}}),
       std::nullopt},
      {"Transpose of strings", single("Transpose", consts({strings})), std::nullopt},
      {"Concat axis 0",
       single("Concat", consts({i64v({1}, {1}), i64v({2}, {2, 3})}), {{"axis", AttributeValue::Int{0}}}),
       i64v({3}, {1, 2, 3})},
      {"Concat axis -1 of matrices",
       single("Concat", consts({i32v({2, 1}, {1, 2}), i32v({2, 2}, {3, 4, 5, 6})}), {{"axis", AttributeValue::Int{-1}}}),
       i32v({2, 3}, {1, 3, 4, 2, 5, 6})},
      {"Concat without axis", single("Concat", consts({i64v({1}, {1}), i64v({1}, {2})})), std::nullopt},
      {"Concat of other extents",
       single("Concat", consts({i32v({2, 1}, {1, 2}), i32v({1, 2}, {3, 4})}), {{"axis", AttributeValue::Int{1}}}),
       std::nullopt},
      {"Concat of scalars", single("Concat", consts({i64v({}, {1}), i64v({}, {2})}), {{"axis", AttributeValue::Int{0}}}),
       std::nullopt},
      {"Concat of short raw data",
       single("Concat", consts({i64v({2}, {1}), i64v({1}, {2})}), {{"axis", AttributeValue::Int{0}}}), std::nullopt},
      {"Constant value STRING", single("Constant", consts({}), {{"value", AttributeValue::Tensor{strings}}}), strings},
      {"Constant value_ints", single("Constant", consts({}), {{"value_ints", AttributeValue::Ints{{4, 5}}}}),
       i64v({2}, {4, 5})},
      {"Constant value_int", single("Constant", consts({}), {{"value_int", AttributeValue::Int{7}}}), i64v({}, {7})},
      {"Constant value_float", single("Constant", consts({}), {{"value_float", AttributeValue::Float{1.5f}}}),
       std::nullopt},
      {"Constant tensor shorter than its extents",
       single("Constant", consts({}), {{"value", AttributeValue::Tensor{i64v({3}, {1})}}}), std::nullopt},
      {"Add in another domain",
       [&](Graph& g) {
         // Built by hand instead of through `single`, because the domain is set on the node
         // afterwards and that needs its NodeId.
         ValueId out = value(g, {});
         NodeId n = node(g, "Add", {i64(g, {1}, {1}), i64(g, {1}, {2})}, {out});
         // The operator name and constant operands are those of a foldable Add, so the domain is
         // the sole reason for the node to stay. The same name in another domain may mean another
         // operation.
         g.node_mut(n).domain = "com.microsoft";
         use(g, out);
         return out;
       },
       std::nullopt},
      {"Add in the spelled-out default domain",
       [&](Graph& g) {
         ValueId out = value(g, {});
         NodeId n = node(g, "Add", {i64(g, {1}, {1}), i64(g, {1}, {2})}, {out});
         // The spelled-out name counts as the default domain, so 1 + 2 folds to 3 here.
         g.node_mut(n).domain = "ai.onnx";
         use(g, out);
         return out;
       },
       i64v({1}, {3})},
      {"Add over an external initializer",
       single("Add",
              [](Graph& g) {
                ValueId ext = value(g, {1}, DataType::Int64);
                // An external initializer declares a type and dims but keeps its bytes outside the
                // graph. The Add must stay even though its other operand is inline.
                g.set_initializer(ext, ir::InitializerData::External{"w.bin", 0, 8, DataType::Int64, {1}});
                return std::vector<std::optional<ValueId>>{ext, i64(g, {1}, {1})};
              }),
       std::nullopt},
      {"Add over an initializer that is also a graph input",
       single("Add",
              [](Graph& g) {
                ValueId overridable = i64(g, {1}, {1});
                // An initializer that is also a graph input is just a default the caller may
                // replace at run time, so folding it would freeze a value that can still change.
                g.add_graph_input(overridable);
                return std::vector<std::optional<ValueId>>{overridable, i64(g, {1}, {1})};
              }),
       std::nullopt},
      {"Add over a graph input", single("Add", [](Graph& g) {
         return std::vector<std::optional<ValueId>>{input(g, {1}, DataType::Int64), i64(g, {1}, {1})};
       }),
       std::nullopt},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    ValueId out = c.build(g);
    // Counted after building and before running, so the later checks measure the pass alone.
    const size_t nodes = g.nodes.len();
    run(g);
    const TensorData* got = folded(g, out);
    // A refusal needs both checks: no initializer was made and no node went missing. The
    // `continue` also keeps the code below from dereferencing an absent expectation.
    if (!c.expected) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(g.nodes.len(), nodes);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->dtype, c.expected->dtype);
    EXPECT_EQ(got->dims, c.expected->dims);
    EXPECT_EQ(got->data, c.expected->data);
    EXPECT_EQ(got->strings, c.expected->strings);
    // Exactly one node goes. The Identity that reads the output stays, even though its input is
    // now constant.
    EXPECT_EQ(g.nodes.len(), nodes - 1);
    // The value keeps its id and takes the result's type and static shape.
    const ir::Value& v = g.value(out);
    // The node that produced the value is gone, so a producer left here would refer to a removed
    // node.
    EXPECT_FALSE(v.producer);
    EXPECT_EQ(v.dtype, c.expected->dtype);
    EXPECT_EQ(ir::static_dims(v.shape), std::optional<std::vector<uint64_t>>(c.expected->dims));
    EXPECT_TRUE(g.is_shape_known(out));
  }
}

// Shape -> Concat (with a constant, axis 0) -> Reshape of a constant.
struct ReshapeChain {
  // The ids below are meaningful only together with this graph, so the struct carries them as a
  // unit.
  Graph g;
  ValueId shape, concat, reshaped;
  NodeId reshape_node;
};

ReshapeChain reshape_chain(bool constant_data) {
  ReshapeChain c;
  Graph& g = c.g;
  ValueId x = input(g, {2, 3});
  c.shape = value(g, {2}, DataType::Int64);
  node(g, "Shape", {x}, {c.shape});
  c.concat = value(g, {3}, DataType::Int64);
  // Joins the constant [1] with the shape [2, 3] of `x` into [1, 2, 3], the target dims for the
  // six elements reshaped below.
  node(g, "Concat", {i64(g, {1}, {1}), c.shape}, {c.concat}, {{"axis", AttributeValue::Int{0}}});
  // With constant data the Reshape can fold as well. With a graph input the folding must stop at
  // the Concat.
  ValueId data = constant_data ? constant(g, tensor<float>(DataType::Float32, {6}, {1, 2, 3, 4, 5, 6}))
                               : input(g, {6});
  c.reshaped = value(g, {1, 2, 3});
  c.reshape_node = node(g, "Reshape", {data, c.concat}, {c.reshaped});
  ValueId out = value(g, {1, 2, 3});
  // Reading `x`, a graph input, keeps this Add from folding, so it remains as the reader of the
  // reshaped value in both variants.
  node(g, "Add", {c.reshaped, x}, {out});
  g.add_graph_output(out);
  return c;
}

// Starts from four nodes each time. With constant data, Shape, Concat and Reshape fold in turn and
// one node is left; with a graph input as data, Shape and Concat fold and two are left.
TEST(ConstantFoldingTest, ChainsCascadeInOneRun) {
  {
    ReshapeChain c = reshape_chain(/*constant_data=*/true);
    run(c.g);
    ASSERT_NE(folded(c.g, c.reshaped), nullptr);
    EXPECT_EQ(folded(c.g, c.reshaped)->dims, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(values_of<float>(*folded(c.g, c.reshaped)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(c.g.nodes.len(), 1u);  // only the Add over the graph input is left
    // Folded intermediates nobody reads any more stay as initializers.
    EXPECT_NE(folded(c.g, c.shape), nullptr);
  }
  {
    ReshapeChain c = reshape_chain(/*constant_data=*/false);
    run(c.g);
    ASSERT_NE(folded(c.g, c.concat), nullptr);
    EXPECT_EQ(values_of<int64_t>(*folded(c.g, c.concat)), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(folded(c.g, c.reshaped), nullptr);
    // Folding attaches data to the existing value, so the surviving Reshape still reads the same
    // id and needs no rewiring.
    EXPECT_EQ(c.g.node(c.reshape_node).inputs[1], std::optional<ValueId>(c.concat));
    EXPECT_EQ(c.g.nodes.len(), 2u);
  }
}

TEST(ConstantFoldingTest, ReadinessAndUse) {
  // A node that becomes ready behind the one just folded waits for the next
  // sweep of the same run; reading one value twice waits for it twice.
  {
    Graph g;
    ValueId k = value(g, {});
    ValueId doubled = value(g, {});
    node(g, "Add", {k, k}, {doubled});  // NodeId 0, waits on the Constant below
    node(g, "Constant", {}, {k}, {{"value_int", AttributeValue::Int{21}}});
    // Being a graph output counts as a use, so `doubled` folds to 21 + 21 = 42 without any node
    // reading it.
    g.add_graph_output(doubled);
    run(g);
    ASSERT_NE(folded(g, doubled), nullptr);
    EXPECT_EQ(values_of<int64_t>(*folded(g, doubled)), (std::vector<int64_t>{42}));
    EXPECT_EQ(g.nodes.len(), 0u);
  }
  // A node whose pending input comes from a node that does not fold never folds.
  {
    Graph g;
    ValueId f = value(g, {1});
    // The Relu reads a graph input, so `f` never becomes constant and the Add stays pending
    // despite its other operand being an initializer.
    node(g, "Relu", {input(g, {1}, DataType::Int64)}, {f});
    ValueId sum = value(g, {1});
    node(g, "Add", {f, i64(g, {1}, {1})}, {sum});
    g.add_graph_output(sum);
    run(g);
    EXPECT_EQ(folded(g, sum), nullptr);
    EXPECT_EQ(g.nodes.len(), 2u);
  }
  // A foldable node whose output nobody reads is left in place.
  {
    Graph g;
    ValueId unused = value(g, {});
    node(g, "Constant", {}, {unused}, {{"value_int", AttributeValue::Int{1}}});
    run(g);
    EXPECT_EQ(g.nodes.len(), 1u);
    // Checked besides the node count, to show that no initializer was made for the unread value
    // either.
    EXPECT_TRUE(g.initializers.empty());
  }
}

TEST(ConstantFoldingTest, ConstantNodesFoldAlone) {
  // Only the Constant nodes fold: a used one becomes an initializer of its
  // value, an unused one and one of a form the rule refuses stay, and the
  // arithmetic over the folded value is left for the pass.
  Graph g;
  ValueId k = value(g, {});
  node(g, "Constant", {}, {k}, {{"value_int", AttributeValue::Int{21}}});
  ValueId doubled = value(g, {});
  node(g, "Add", {k, k}, {doubled});
  g.add_graph_output(doubled);
  ValueId unused = value(g, {});
  node(g, "Constant", {}, {unused}, {{"value_int", AttributeValue::Int{1}}});
  ValueId f = value(g, {});
  node(g, "Constant", {}, {f}, {{"value_float", AttributeValue::Float{0.5f}}});
  // Gives `f` a reader, so that its value_float form, and not a lack of use, is what keeps this
  // Constant in place.
  use(g, f);
  // The returned number counts folded nodes: of the three Constants just the one producing `k`
  // qualifies.
  EXPECT_EQ(fold_constant_nodes(g), 1u);
  ASSERT_NE(folded(g, k), nullptr);
  EXPECT_EQ(values_of<int64_t>(*folded(g, k)), (std::vector<int64_t>{21}));
  EXPECT_EQ(folded(g, doubled), nullptr);
  EXPECT_EQ(folded(g, unused), nullptr);
  EXPECT_EQ(folded(g, f), nullptr);
  // Five nodes were built (three Constants, the Add and the Identity) and one folded.
  EXPECT_EQ(g.nodes.len(), 4u);
}

// A body reading the outer value `outer` by name through a Transpose
// (perm [1, 0]) whose output, named `transposed`, an Identity returns;
// `direct` also reads the outer value itself.
std::shared_ptr<const Graph> transposing_body(const std::string& outer, const std::string& transposed,
                                              bool direct = false) {
  auto body = std::make_shared<Graph>();
  ValueId w = value(*body, {2, 3});
  // Inside the body this value has no producer, no initializer and no graph input entry. The name
  // is its sole link to the outer graph, so it must equal the outer value's name.
  body->value_mut(w).name = outer;
  ValueId t = value(*body, {3, 2});
  body->value_mut(t).name = transposed;
  node(*body, "Transpose", {w}, {t}, {{"perm", AttributeValue::Ints{{1, 0}}}});
  use(*body, t);
  // A second reader keeps the body dependent on the outer value after the Transpose has gone.
  if (direct) use(*body, w);
  return body;
}

// An If of the graph over the two branches, as the loader records it.
NodeId if_node(Graph& g, std::shared_ptr<const Graph> then_branch, std::shared_ptr<const Graph> else_branch) {
  ValueId c = input(g, {}, DataType::Bool);
  ValueId y = value(g, {3, 2});
  NodeId n = node(g, "If", {c}, {y},
                  {{"then_branch", AttributeValue::Graph{then_branch}},
                   {"else_branch", AttributeValue::Graph{else_branch}}});
  // Each branch is recorded twice, as the node's attribute and in this table keyed by node and
  // attribute name. Both hold the same pointer, and a pass that replaces a body has to update
  // both.
  g.subgraphs[{n, "then_branch"}] = then_branch;
  g.subgraphs[{n, "else_branch"}] = else_branch;
  g.add_graph_output(y);
  return n;
}

TEST(ConstantFoldingTest, BodiesShareOneTransposeOfAnOuterWeight) {
  // Both branches transpose the outer weight w: one transposed weight of the
  // outer graph replaces both Transposes, each branch reading it by name
  // under the name the first body in the table (else_branch) gives it; w goes once nothing reads it, and
  // stays while a branch reads it directly. The bodies are replaced, never
  // changed in place, in the table and the attribute alike.
  for (bool direct : {false, true}) {
    Graph g;
    ValueId w = constant(g, tensor<float>(DataType::Float32, {2, 3}, {1, 2, 3, 4, 5, 6}));
    // The bodies find the weight by this name, so without it their reads would not resolve to `w`.
    g.value_mut(w).name = "w";
    auto then_branch = transposing_body("w", "wt");
    auto else_branch = transposing_body("w", "wt_else", direct);
    const NodeId n = if_node(g, then_branch, else_branch);
    // Counts the Transposes replaced, one per branch, although they end up sharing a single new
    // weight.
    EXPECT_EQ(fold_initializer_transposes(g, nullptr), 2u) << direct;
    EXPECT_EQ(g.initializers.contains(w), direct);
    // Picks out the initializer that is not `w`, which works whether or not `w` survived.
    ValueId made{};
    for (const auto& [id, data] : g.initializers)
      if (id != w) made = id;
    ASSERT_NE(folded(g, made), nullptr);
    EXPECT_EQ(g.value(made).name, "wt_else");
    EXPECT_EQ(folded(g, made)->dims, (std::vector<uint64_t>{3, 2}));
    // The rows 1,2,3 and 4,5,6 become the columns, so the data reads 1,4,2,5,3,6 under dims [3,
    // 2].
    EXPECT_EQ(values_of<float>(*folded(g, made)), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    for (const char* attribute : {"then_branch", "else_branch"}) {
      const auto& body = g.subgraphs.at({n, attribute});
      // Compares pointers: the table must hold a new body object, not the one the test supplied.
      EXPECT_NE(body, attribute == std::string("then_branch") ? then_branch : else_branch);
      EXPECT_EQ(g.node(n).attribute(attribute)->as<AttributeValue::Graph>()->value, body);
      for (const ir::Node& each : body->nodes) EXPECT_NE(each.op_type, "Transpose") << attribute;
      // Both branches must now capture the shared name. For then_branch that means its reader was
      // moved off its own name "wt".
      std::set<std::string> expected{"wt_else"};
      if (direct && attribute == std::string("else_branch")) expected.insert("w");
      EXPECT_EQ(ir::captured_outer_names(*body), expected) << attribute;
    }
    // The supplied body still has its Transpose and Identity, which shows the rewrite worked on a
    // copy.
    EXPECT_EQ(then_branch->nodes.len(), 2u);
  }
}

TEST(ConstantFoldingTest, ConstantNodesFoldInBodies) {
  Graph g;
  auto body = std::make_shared<Graph>();
  ValueId k = value(*body, {});
  node(*body, "Constant", {}, {k}, {{"value_int", AttributeValue::Int{7}}});
  use(*body, k);
  // Both branches share one body object, so the fold meets it under two table entries.
  const NodeId n = if_node(g, body, body);
  // Two folds from one Constant node, since each branch gets its own folded body.
  EXPECT_EQ(fold_constant_nodes(g), 2u);
  for (const char* attribute : {"then_branch", "else_branch"}) {
    const Graph& folded_body = *g.subgraphs.at({n, attribute});
    EXPECT_EQ(folded_body.nodes.len(), 1u);
    // Looking up `k` works because the replacement body keeps the value ids of the original.
    ASSERT_NE(folded(folded_body, k), nullptr);
    EXPECT_EQ(values_of<int64_t>(*folded(folded_body, k)), (std::vector<int64_t>{7}));
  }
  EXPECT_EQ(body->nodes.len(), 2u);
}

// Tests the two helpers without a graph. Both answer nullopt when there is no exact result, so a
// caller can leave the node alone.
TEST(ConstantFoldingTest, ArithmeticAndReshapeHelpers) {
  EXPECT_EQ(checked_binary_op("Add", 2, 3), 5);
  EXPECT_EQ(checked_binary_op("Sub", 2, 3), -1);
  EXPECT_EQ(checked_binary_op("Mul", -4, 3), -12);
  EXPECT_EQ(checked_binary_op("Add", INT64_MAX, 1), std::nullopt);
  EXPECT_EQ(checked_binary_op("Sub", INT64_MIN, 1), std::nullopt);
  // Refused although 6 / 3 is exact: the operator itself is not one the helper handles.
  EXPECT_EQ(checked_binary_op("Div", 6, 3), std::nullopt);

  using Dims = std::vector<uint64_t>;
  using Req = std::vector<int64_t>;
  // The 0 copies input extent 2, and the -1 takes what remains of the 6 elements, 6 / 2 = 3.
  EXPECT_EQ(resolve_reshape_dims(Dims{2, 3}, Req{0, -1}), Dims({2, 3}));
  EXPECT_EQ(resolve_reshape_dims(Dims{2, 3}, Req{-1}), Dims({6}));
  EXPECT_EQ(resolve_reshape_dims(Dims{2, 3}, Req{-1, -1}), std::nullopt);
  EXPECT_EQ(resolve_reshape_dims(Dims{2, 3}, Req{4, -1}), std::nullopt);   // remainder
  EXPECT_EQ(resolve_reshape_dims(Dims{2, 3}, Req{0, 0, 0}), std::nullopt);  // no input axis 2
  // The zeros copy 2 and 0, so the known product is 0 and any extent would satisfy the -1.
  EXPECT_EQ(resolve_reshape_dims(Dims{2, 0}, Req{0, 0, -1}), std::nullopt);   // inferring next to a zero
  EXPECT_EQ(resolve_reshape_dims(Dims{2, 3}, Req{-2, 3}), std::nullopt);
  // INT64_MAX * 2 does not fit in int64, so the product must be checked before it is used to infer
  // the -1.
  EXPECT_EQ(resolve_reshape_dims(Dims{6}, Req{INT64_MAX, 2, -1}), std::nullopt);  // product overflow
}

}  // namespace
}  // namespace ostrel::optimizer
