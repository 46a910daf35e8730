#include "ostrel/optimizer/conv_bn_fusion.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ostrel::optimizer {
namespace {

using ir::DataType;
using ir::Graph;
using ir::NodeId;
using ir::ValueId;

ValueId value(Graph& g, std::string name) {
  ValueId id = g.add_value(DataType::Float32, {ir::Dim::Static(1)});
  g.value_mut(id).name = std::move(name);
  return id;
}

ValueId constant(Graph& g, std::string name, std::vector<uint64_t> dims, std::vector<float> v,
                 DataType dtype = DataType::Float32) {
  ValueId id = value(g, name);
  ir::TensorData t;
  t.dtype = dtype;
  t.dims = std::move(dims);
  t.data.resize(v.size() * 4);
  std::memcpy(t.data.data(), v.data(), t.data.size());
  g.set_initializer(id, ir::InitializerData::Inline{std::move(t)});
  return id;
}

NodeId node(Graph& g, std::string op, std::vector<std::optional<ValueId>> in, std::vector<ValueId> out) {
  ir::Node n;
  n.op_type = std::move(op);
  n.inputs = std::move(in);
  n.outputs = std::move(out);
  return g.add_node(std::move(n));
}

std::optional<std::string> fmt_name(NodeId conv, const char* what) {
  return "__velk_convbn_" + std::to_string(conv.index) + "_" + what;
}

std::vector<float> floats_of(const Graph& g, ValueId id) {
  const auto& t = g.initializers.at(id).as<ir::InitializerData::Inline>()->tensor;
  std::vector<float> v(t.data.size() / 4);
  std::memcpy(v.data(), t.data.data(), t.data.size());
  return v;
}

// x -> Conv(W [2,1,1,1], no bias) -> c -> BN -> y [-> Relu -> r].
struct Fixture {
  Graph g;
  ValueId x, c, y, r, w, var;
  NodeId conv, bn, relu;

  explicit Fixture(bool with_relu, std::vector<float> var_values = {0, 0}, std::vector<uint64_t> var_dims = {2}) {
    x = value(g, "x");
    c = value(g, "c");
    y = value(g, "y");
    g.add_graph_input(x);
    w = constant(g, "w", {2, 1, 1, 1}, {1, 3});
    conv = node(g, "Conv", {x, w}, {c});
    var = constant(g, "v", var_dims, std::move(var_values));
    bn = node(g, "BatchNormalization",
              {c, constant(g, "s", {2}, {2, 2}), constant(g, "b", {2}, {1, 1}), constant(g, "m", {2}, {3, 3}), var},
              {y});
    g.node_mut(bn).attributes.emplace("epsilon", ir::AttributeValue::Float{1.0f});
    if (with_relu) {
      r = value(g, "r");
      relu = node(g, "Relu", {y}, {r});
      g.add_graph_output(r);
    } else {
      g.add_graph_output(y);
    }
  }
  void run() {
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
  }
};

TEST(ConvBatchNormFusion, FoldsTheNormalisationAndAbsorbsTheRelu) {
  for (bool with_relu : {false, true}) {
    Fixture f(with_relu);
    f.run();
    EXPECT_EQ(f.g.try_node(f.bn), nullptr);
    const ir::Node& conv = f.g.node(f.conv);
    ASSERT_EQ(conv.inputs.size(), 3u);
    EXPECT_EQ(f.g.value(*conv.inputs[1]).name, fmt_name(f.conv, "weight"));
    EXPECT_EQ(floats_of(f.g, *conv.inputs[1]), (std::vector<float>{2, 6}));   // factor 2 / sqrt(0 + 1)
    EXPECT_EQ(floats_of(f.g, *conv.inputs[2]), (std::vector<float>{-5, -5}));  // (0 - 3) * 2 + 1
    EXPECT_EQ(f.g.outputs, std::vector<ValueId>{f.c});
    EXPECT_FALSE(f.g.initializers.contains(f.w));  // the old weight went with its last reader
    const auto* act = conv.attribute("activation");
    EXPECT_EQ(act != nullptr, with_relu);
    if (with_relu) {
      EXPECT_EQ(f.g.try_node(f.relu), nullptr);
    }
  }
}

TEST(ConvBatchNormFusion, LeavesUnsafeCasesUnchanged) {
  // A variance that makes a channel factor unusable.
  Fixture neg(false, {-1, 0});
  neg.run();
  EXPECT_NE(neg.g.try_node(neg.bn), nullptr);
  // A variance initializer that holds fewer values than its dimension says
  // must not be read past its end.
  Fixture shorter(false, {0}, {2});
  shorter.run();
  EXPECT_NE(shorter.g.try_node(shorter.bn), nullptr);
  // A weight that is also a graph input can be replaced at run time.
  Fixture fed(false);
  fed.g.add_graph_input(fed.w);
  fed.run();
  EXPECT_NE(fed.g.try_node(fed.bn), nullptr);
  // A Conv output read by a second node.
  Fixture shared(false);
  node(shared.g, "Relu", {shared.c}, {value(shared.g, "other")});
  shared.run();
  EXPECT_NE(shared.g.try_node(shared.bn), nullptr);
  // A Relu whose input is a graph output is not absorbed; the fold still is.
  Fixture out(true);
  out.g.add_graph_output(out.y);
  out.run();
  EXPECT_EQ(out.g.try_node(out.bn), nullptr);
  EXPECT_NE(out.g.try_node(out.relu), nullptr);
  EXPECT_EQ(out.g.node(out.conv).attribute("activation"), nullptr);
}

TEST(ConvBatchNormFusion, GivesAConvWithoutNormalisationItsRelu) {
  // x -> Conv -> c -> Relu -> r, as exporters write a network whose
  // normalisations are already in its weights; `extra` adds what must keep
  // the two apart.
  enum class Extra { kNone, kConvOutputIsGraphOutput, kSecondReader, kAlreadyActivated };
  for (Extra extra : {Extra::kNone, Extra::kConvOutputIsGraphOutput, Extra::kSecondReader, Extra::kAlreadyActivated}) {
    SCOPED_TRACE(static_cast<int>(extra));
    Graph g;
    const ValueId x = value(g, "x"), c = value(g, "c"), r = value(g, "r");
    g.add_graph_input(x);
    const NodeId conv = node(g, "Conv", {x, constant(g, "w", {2, 1, 1, 1}, {1, 3})}, {c});
    const NodeId relu = node(g, "Relu", {c}, {r});
    g.add_graph_output(r);
    if (extra == Extra::kConvOutputIsGraphOutput) g.add_graph_output(c);
    if (extra == Extra::kSecondReader) node(g, "Neg", {c}, {value(g, "n")});
    if (extra == Extra::kAlreadyActivated)
      g.node_mut(conv).attributes.emplace("activation", ir::AttributeValue::String{"Relu"});
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
    if (extra == Extra::kNone) {
      EXPECT_EQ(g.try_node(relu), nullptr);
      ASSERT_NE(g.node(conv).attribute("activation"), nullptr);
      EXPECT_EQ(g.outputs, std::vector<ValueId>{c});
    } else {
      EXPECT_NE(g.try_node(relu), nullptr);
    }
  }
}

void set_shape(Graph& g, ValueId id, std::vector<uint64_t> dims) {
  ir::Shape shape;
  for (uint64_t d : dims) shape.push_back(ir::Dim::Static(d));
  g.value_mut(id).shape = std::move(shape);
}

// The normalisation as exporters also write it: Conv -> Mul by a
// per-channel scale (Unsqueeze of a [2] initializer, or a [1, 2, 1, 1]
// one) -> Add of a per-channel shift ([2, 1, 1]) -> Relu.
TEST(ConvBatchNormFusion, FoldsPerChannelMulAndAdd) {
  for (bool unsqueezed : {true, false}) {
    Graph g;
    const ValueId x = value(g, "x"), c = value(g, "c"), p = value(g, "p"), y = value(g, "y"), r = value(g, "r");
    g.add_graph_input(x);
    const ValueId w = constant(g, "w", {2, 1, 1, 1}, {1, 3});
    const NodeId conv = node(g, "Conv", {x, w, constant(g, "b", {2}, {1, 2})}, {c});
    ValueId s;
    std::optional<NodeId> unsqueeze;
    if (unsqueezed) {
      s = value(g, "s");
      unsqueeze = node(g, "Unsqueeze", {constant(g, "s0", {2}, {2, 4}), constant(g, "axes", {2}, {0, 0})}, {s});
    } else {
      s = constant(g, "s", {1, 2, 1, 1}, {2, 4});
    }
    set_shape(g, s, unsqueezed ? std::vector<uint64_t>{2, 1, 1} : std::vector<uint64_t>{1, 2, 1, 1});
    const ValueId t = constant(g, "t", {2, 1, 1}, {10, 20});
    set_shape(g, t, {2, 1, 1});
    const NodeId mul = node(g, "Mul", {c, s}, {p});
    const NodeId add = node(g, "Add", {t, p}, {y});
    const NodeId relu = node(g, "Relu", {y}, {r});
    g.add_graph_output(r);
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    for (NodeId gone : {mul, add, relu}) EXPECT_EQ(g.try_node(gone), nullptr);
    if (unsqueeze) {
      EXPECT_EQ(g.try_node(*unsqueeze), nullptr);
    }
    const ir::Node& folded = g.node(conv);
    EXPECT_EQ(floats_of(g, *folded.inputs[1]), (std::vector<float>{2, 12}));
    EXPECT_EQ(floats_of(g, *folded.inputs[2]), (std::vector<float>{12, 28}));  // b * s + t
    EXPECT_NE(folded.attribute("activation"), nullptr);
    EXPECT_EQ(g.outputs, std::vector<ValueId>{c});
  }
  // A constant that varies along the columns is not per channel.
  Graph g;
  const ValueId x = value(g, "x"), c = value(g, "c"), y = value(g, "y");
  g.add_graph_input(x);
  node(g, "Conv", {x, constant(g, "w", {2, 1, 1, 1}, {1, 3})}, {c});
  const ValueId s = constant(g, "s", {1, 1, 2}, {2, 4});
  set_shape(g, s, {1, 1, 2});
  const NodeId mul = node(g, "Mul", {c, s}, {y});
  g.add_graph_output(y);
  CpuConvBatchNormActivationFusion pass;
  ASSERT_TRUE(pass.run(g, nullptr));
  EXPECT_NE(g.try_node(mul), nullptr);
}

// A residual join: Conv -> c, Add (or Sum) of c and a skip of c's shape ->
// y [-> Relu -> r]. The skip becomes the Conv's fourth input and the Relu
// its activation.
TEST(ConvBatchNormFusion, FoldsTheResidualJoinAndItsRelu) {
  struct Case {
    const char* op;
    bool skip_first, relu;
  };
  for (const Case& k : {Case{"Add", false, true}, Case{"Sum", true, true}, Case{"Add", true, false}}) {
    Graph g;
    const ValueId x = value(g, "x"), skip = value(g, "skip"), c = value(g, "c"), y = value(g, "y");
    for (ValueId v : {x, skip, c, y}) set_shape(g, v, {1, 2, 3, 3});
    g.add_graph_input(x);
    g.add_graph_input(skip);
    const NodeId conv = node(g, "Conv", {x, constant(g, "w", {2, 2, 1, 1}, {1, 0, 0, 1})}, {c});
    const NodeId add = node(g, k.op, k.skip_first ? std::vector<std::optional<ValueId>>{skip, c}
                                                  : std::vector<std::optional<ValueId>>{c, skip},
                            {y});
    std::optional<NodeId> relu;
    if (k.relu) {
      const ValueId r = value(g, "r");
      relu = node(g, "Relu", {y}, {r});
      g.add_graph_output(r);
    } else {
      g.add_graph_output(y);
    }
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
    EXPECT_EQ(g.try_node(add), nullptr) << k.op;
    const ir::Node& folded = g.node(conv);
    ASSERT_EQ(folded.inputs.size(), 4u);
    EXPECT_FALSE(folded.inputs[2].has_value());
    EXPECT_EQ(folded.inputs[3], std::optional<ValueId>(skip));
    ASSERT_NE(folded.attribute("__velk_residual"), nullptr);
    EXPECT_EQ(folded.attribute("activation") != nullptr, k.relu);
    if (relu) {
      EXPECT_EQ(g.try_node(*relu), nullptr);
    }
    EXPECT_EQ(g.outputs, std::vector<ValueId>{c});
  }
  // A batch the run decides, the same symbol on both sides: the same shape.
  {
    Graph g;
    const ir::SymbolId batch = g.new_symbol("batch");
    const ValueId x = value(g, "x"), skip = value(g, "skip"), c = value(g, "c"), y = value(g, "y");
    for (ValueId v : {x, skip, c, y})
      g.value_mut(v).shape = {ir::Dim::Symbolic(batch), ir::Dim::Static(2), ir::Dim::Static(3), ir::Dim::Static(3)};
    g.add_graph_input(x);
    g.add_graph_input(skip);
    const NodeId conv = node(g, "Conv", {x, constant(g, "w", {2, 2, 1, 1}, {1, 0, 0, 1})}, {c});
    const NodeId add = node(g, "Add", {c, skip}, {y});
    g.add_graph_output(y);
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
    EXPECT_EQ(g.try_node(add), nullptr);
    EXPECT_EQ(g.node(conv).inputs.size(), 4u);
  }
  // Left alone: a skip that broadcasts, a Conv whose ReLU comes before the
  // join, a Conv output read twice, a half-precision join, a skip whose
  // batch is another symbol (nothing says the extents agree).
  for (int variant = 0; variant < 5; ++variant) {
    Graph g;
    const ValueId x = value(g, "x"), skip = value(g, "skip"), c = value(g, "c"), y = value(g, "y");
    for (ValueId v : {x, skip, c, y}) set_shape(g, v, {1, 2, 3, 3});
    if (variant == 0) set_shape(g, skip, {1, 2, 1, 1});
    if (variant == 3) g.value_mut(skip).dtype = DataType::Float16;
    if (variant == 4) {
      const ir::SymbolId a = g.new_symbol("a"), b = g.new_symbol("b");
      for (ValueId v : {x, c, y}) g.value_mut(v).shape[0] = ir::Dim::Symbolic(a);
      g.value_mut(skip).shape[0] = ir::Dim::Symbolic(b);
    }
    g.add_graph_input(x);
    g.add_graph_input(skip);
    const NodeId conv = node(g, "Conv", {x, constant(g, "w", {2, 2, 1, 1}, {1, 0, 0, 1})}, {c});
    if (variant == 1) g.node_mut(conv).attributes.emplace("activation", ir::AttributeValue::String{"Relu"});
    if (variant == 2) g.add_graph_output(c);
    const NodeId add = node(g, "Add", {c, skip}, {y});
    g.add_graph_output(y);
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    EXPECT_NE(g.try_node(add), nullptr) << variant;
    EXPECT_EQ(g.node(conv).inputs.size(), 2u) << variant;
  }
}

// Image extents the run decides: each Conv's output gets fresh symbols, so
// the join's two sides differ symbol for symbol. A bottleneck block, x ->
// 1 x 1 -> 3 x 3 (stride s, pads p) -> Relu -> 1 x 1 -> c, joined with x
// itself or with a 1 x 1 Conv of x at stride t, has the skip's extents
// exactly when the two paths map the extents alike.
TEST(ConvBatchNormFusion, FoldsTheResidualJoinOfExtentsTheRunDecides) {
  struct Case {
    int64_t stride, pad;
    std::optional<int64_t> skip_stride;  // none: x itself
    bool folds;
  };
  for (const Case& k : {Case{1, 1, std::nullopt, true}, Case{2, 1, 2, true}, Case{1, 0, std::nullopt, false},
                        Case{2, 1, 1, false}, Case{2, 0, 2, false}, Case{2, 1, std::nullopt, false}}) {
    Graph g;
    const ir::SymbolId n = g.new_symbol("n");
    auto image = [&](std::string name) {
      const ValueId v = value(g, std::move(name));
      g.value_mut(v).shape = {ir::Dim::Symbolic(n), ir::Dim::Static(2), ir::Dim::Symbolic(g.new_symbol("h")),
                              ir::Dim::Symbolic(g.new_symbol("w"))};
      return v;
    };
    auto conv = [&](ValueId in, ValueId out, uint64_t size, int64_t stride, int64_t pad) {
      std::vector<float> w(4 * size * size, 0.5f);
      const ValueId weight = constant(g, "w", {2, 2, size, size}, std::move(w));
      set_shape(g, weight, {2, 2, size, size});
      const NodeId id = node(g, "Conv", {in, weight}, {out});
      g.node_mut(id).attributes.emplace("strides", ir::AttributeValue::Ints{{stride, stride}});
      g.node_mut(id).attributes.emplace("pads", ir::AttributeValue::Ints{{pad, pad, pad, pad}});
      return id;
    };
    const ValueId x = image("x"), a = image("a"), b = image("b"), r = image("r"), c = image("c"), y = image("y");
    g.add_graph_input(x);
    conv(x, a, 1, 1, 0);
    conv(a, b, 3, k.stride, k.pad);
    node(g, "Relu", {b}, {r});
    const NodeId last = conv(r, c, 1, 1, 0);
    ValueId skip = x;
    if (k.skip_stride) {
      skip = image("skip");
      conv(x, skip, 1, *k.skip_stride, 0);
    }
    const NodeId add = node(g, "Add", {c, skip}, {y});
    g.add_graph_output(y);
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
    EXPECT_EQ(g.try_node(add) == nullptr, k.folds) << k.stride << " " << k.pad;
    EXPECT_EQ(g.node(last).inputs.size(), k.folds ? 4u : 2u) << k.stride << " " << k.pad;
  }
}

// The normalisation before an activation, where no Conv precedes it:
// Mul by a per-channel scale -> Add of a per-channel shift -> Relu become
// one Mul node with the shift as its third input; an unsqueezed constant
// becomes an initializer of the unsqueezed shape.
TEST(ConvBatchNormFusion, FoldsAChannelScaleAndShiftIntoTheMul) {
  for (bool second_reader : {false, true}) {
    Graph g;
    const ValueId x = value(g, "x"), s = value(g, "s"), p = value(g, "p"), y = value(g, "y"), r = value(g, "r");
    for (ValueId v : {x, p, y, r}) set_shape(g, v, {1, 2, 3, 3});
    set_shape(g, s, {2, 1, 1});
    g.add_graph_input(x);
    const NodeId unsqueeze =
        node(g, "Unsqueeze", {constant(g, "s0", {2}, {2, 4}), constant(g, "axes", {2}, {1, 2})}, {s});
    const ValueId t = constant(g, "t", {2, 1, 1}, {10, 20});
    set_shape(g, t, {2, 1, 1});
    const NodeId mul = node(g, "Mul", {s, x}, {p});
    const NodeId add = node(g, "Add", {p, t}, {y});
    const NodeId relu = node(g, "Relu", {y}, {r});
    g.add_graph_output(r);
    if (second_reader) g.add_graph_output(y);
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
    EXPECT_EQ(g.try_node(add), nullptr);
    EXPECT_EQ(g.try_node(unsqueeze), nullptr);
    // A Relu whose input is also a graph output stays a node of its own.
    EXPECT_EQ(g.try_node(relu) == nullptr, !second_reader);
    const ir::Node& folded = g.node(mul);
    ASSERT_EQ(folded.inputs.size(), 3u);
    EXPECT_EQ(folded.inputs[0], std::optional<ValueId>(x));
    EXPECT_EQ(floats_of(g, *folded.inputs[1]), (std::vector<float>{2, 4}));
    EXPECT_EQ(g.initializers.at(*folded.inputs[1]).as<ir::InitializerData::Inline>()->tensor.dims,
              (std::vector<uint64_t>{2, 1, 1}));
    EXPECT_EQ(folded.inputs[2], std::optional<ValueId>(t));
    EXPECT_NE(folded.attribute("__velk_channel_affine"), nullptr);
    EXPECT_EQ(folded.attribute("activation") != nullptr, !second_reader);
  }
  // A shift that varies along the columns is not per channel.
  Graph g;
  const ValueId x = value(g, "x"), p = value(g, "p"), y = value(g, "y");
  for (ValueId v : {x, p, y}) set_shape(g, v, {1, 2, 3, 3});
  g.add_graph_input(x);
  const ValueId s = constant(g, "s", {2, 1, 1}, {2, 4});
  set_shape(g, s, {2, 1, 1});
  const ValueId t = constant(g, "t", {1, 1, 3}, {1, 2, 3});
  set_shape(g, t, {1, 1, 3});
  const NodeId mul = node(g, "Mul", {x, s}, {p});
  const NodeId add = node(g, "Add", {p, t}, {y});
  g.add_graph_output(y);
  CpuConvBatchNormActivationFusion pass;
  ASSERT_TRUE(pass.run(g, nullptr));
  EXPECT_NE(g.try_node(add), nullptr);
  EXPECT_EQ(g.node(mul).inputs.size(), 2u);
}

// A single-precision BatchNormalization that no Conv feeds takes the single
// Relu after it; a 16-bit one, or one whose output is also read elsewhere,
// keeps its Relu.
TEST(ConvBatchNormFusion, GivesAnUnfoldedBatchNormalizationItsRelu) {
  for (int variant : {0, 1, 2}) {
    Graph g;
    const DataType dtype = variant == 1 ? DataType::Float16 : DataType::Float32;
    const ValueId x = g.add_value(dtype, {ir::Dim::Static(2)}), y = g.add_value(dtype, {ir::Dim::Static(2)}),
                  r = g.add_value(dtype, {ir::Dim::Static(2)});
    g.add_graph_input(x);
    std::vector<std::optional<ValueId>> in{x};
    for (const char* name : {"s", "b", "m", "v"}) in.push_back(constant(g, name, {2}, {1, 1}));
    const NodeId bn = node(g, "BatchNormalization", in, {y});
    const NodeId relu = node(g, "Relu", {y}, {r});
    g.add_graph_output(r);
    if (variant == 2) g.add_graph_output(y);
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
    const bool folded = variant == 0;
    EXPECT_EQ(g.try_node(relu) == nullptr, folded) << variant;
    const ir::AttributeValue* act = g.node(bn).attribute("__velk_activation");
    ASSERT_EQ(act != nullptr, folded) << variant;
    if (folded) {
      EXPECT_EQ(act->as<ir::AttributeValue::String>()->value, "Relu");
      EXPECT_EQ(g.outputs, std::vector<ValueId>{y});
    }
  }
}

// x [1, 2, 4, 4] -> BatchNormalization -> y [-> Relu] -> Conv -> out: a
// pointwise Conv that alone reads the normalisation takes it as its inputs
// 4 to 7; a wider kernel, a stride, a second reader or a graph output keeps
// it apart, as do constants of another type than f32.
TEST(ConvBatchNormFusion, FoldsANormalisationIntoThePointwiseConvAfterIt) {
  enum Variant { kRelu, kNoRelu, kKernel3, kStride2, kSecondReader, kNormOutput, kHalfScale };
  for (Variant variant : {kRelu, kNoRelu, kKernel3, kStride2, kSecondReader, kNormOutput, kHalfScale}) {
    Graph g;
    auto tensor = [&](std::vector<uint64_t> dims) {
      std::vector<ir::Dim> shape;
      for (uint64_t d : dims) shape.push_back(ir::Dim::Static(d));
      return g.add_value(DataType::Float32, shape);
    };
    const uint64_t k = variant == kKernel3 ? 3 : 1;
    const ValueId x = tensor({1, 2, 4, 4}), y = tensor({1, 2, 4, 4}), out = tensor({1, 3, 4, 4});
    g.add_graph_input(x);
    std::vector<std::optional<ValueId>> in{x};
    for (const char* name : {"s", "b", "m", "v"}) {
      in.push_back(constant(g, name, {2}, {1, 2}));
      g.value_mut(*in.back()).shape = {ir::Dim::Static(2)};
    }
    if (variant == kHalfScale) g.value_mut(*in[1]).dtype = DataType::Float16;
    const NodeId bn = node(g, "BatchNormalization", in, {y});
    g.node_mut(bn).attributes.emplace("epsilon", ir::AttributeValue::Float{0.5f});
    ValueId conv_in = y;
    NodeId relu{};
    if (variant != kNoRelu) {
      conv_in = tensor({1, 2, 4, 4});
      relu = node(g, "Relu", {y}, {conv_in});
    }
    const ValueId w = constant(g, "w", {3, 2, k, k}, std::vector<float>(6 * k * k, 1.0f));
    g.value_mut(w).shape = {ir::Dim::Static(3), ir::Dim::Static(2), ir::Dim::Static(k), ir::Dim::Static(k)};
    const NodeId conv = node(g, "Conv", {conv_in, w}, {out});
    if (k == 3) g.node_mut(conv).attributes.emplace("pads", ir::AttributeValue::Ints{{1, 1, 1, 1}});
    if (variant == kStride2) g.node_mut(conv).attributes.emplace("strides", ir::AttributeValue::Ints{{2, 2}});
    g.add_graph_output(out);
    if (variant == kSecondReader) {
      const ValueId neg = tensor({1, 2, 4, 4});
      node(g, "Neg", {conv_in}, {neg});
      g.add_graph_output(neg);
    }
    if (variant == kNormOutput) g.add_graph_output(conv_in);
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
    const bool folded = variant == kRelu || variant == kNoRelu;
    EXPECT_EQ(g.try_node(bn) == nullptr, folded) << variant;
    const ir::Node& c = g.node(conv);
    if (!folded) {
      EXPECT_EQ(c.inputs.size(), 2u) << variant;
      EXPECT_EQ(c.attribute("__velk_input_norm"), nullptr) << variant;
      continue;
    }
    ASSERT_EQ(c.inputs.size(), 8u);
    EXPECT_EQ(c.inputs[0], std::optional<ValueId>(x));
    EXPECT_FALSE(c.inputs[2]);
    EXPECT_FALSE(c.inputs[3]);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c.inputs[4 + i], in[1 + i]);
    EXPECT_EQ(c.attribute("__velk_input_norm")->as<ir::AttributeValue::Int>()->value, 1);
    EXPECT_EQ(c.attribute("__velk_input_norm_epsilon")->as<ir::AttributeValue::Float>()->value, 0.5f);
    const ir::AttributeValue* act = c.attribute("__velk_input_norm_activation");
    ASSERT_EQ(act != nullptr, variant == kRelu);
    if (act != nullptr) {
      EXPECT_EQ(act->as<ir::AttributeValue::String>()->value, "Relu");
      EXPECT_EQ(g.try_node(relu), nullptr);
    }
  }
}

// x -> Mul(s) -> Add(t) -> Relu -> pointwise Conv: the scale and shift
// become one Mul, which the Conv then takes in as its inputs 4 and 5.
TEST(ConvBatchNormFusion, FoldsAChannelScaleAndShiftIntoThePointwiseConvAfterIt) {
  Graph g;
  auto tensor = [&](std::vector<uint64_t> dims) {
    std::vector<ir::Dim> shape;
    for (uint64_t d : dims) shape.push_back(ir::Dim::Static(d));
    return g.add_value(DataType::Float32, shape);
  };
  const ValueId x = tensor({1, 2, 4, 4}), p = tensor({1, 2, 4, 4}), q = tensor({1, 2, 4, 4}), r = tensor({1, 2, 4, 4}),
                out = tensor({1, 3, 4, 4});
  g.add_graph_input(x);
  const ValueId s = constant(g, "s", {2, 1, 1}, {2, 3}), t = constant(g, "t", {2, 1, 1}, {1, -1});
  for (ValueId c : {s, t}) g.value_mut(c).shape = {ir::Dim::Static(2), ir::Dim::Static(1), ir::Dim::Static(1)};
  const NodeId mul = node(g, "Mul", {x, s}, {p});
  node(g, "Add", {p, t}, {q});
  node(g, "Relu", {q}, {r});
  const ValueId w = constant(g, "w", {3, 2, 1, 1}, std::vector<float>(6, 1.0f));
  g.value_mut(w).shape = {ir::Dim::Static(3), ir::Dim::Static(2), ir::Dim::Static(1), ir::Dim::Static(1)};
  const NodeId conv = node(g, "Conv", {r, w}, {out});
  g.add_graph_output(out);
  CpuConvBatchNormActivationFusion pass;
  ASSERT_TRUE(pass.run(g, nullptr));
  ASSERT_TRUE(pass.verify(g));
  EXPECT_EQ(g.try_node(mul), nullptr);
  EXPECT_EQ(g.nodes.len(), 1u);
  const ir::Node& c = g.node(conv);
  ASSERT_EQ(c.inputs.size(), 6u);
  EXPECT_EQ(c.inputs[0], std::optional<ValueId>(x));
  EXPECT_EQ(c.inputs[4], std::optional<ValueId>(s));
  EXPECT_EQ(c.inputs[5], std::optional<ValueId>(t));
  EXPECT_EQ(c.attribute("__velk_input_norm")->as<ir::AttributeValue::Int>()->value, 2);
  EXPECT_EQ(c.attribute("__velk_input_norm_activation")->as<ir::AttributeValue::String>()->value, "Relu");
}

// x [1, channels, 3, 3] -> (the test's Conv) -> c [1, m, 3, 3] -> Reshape
// [1, groups, m / groups, 3, 3] -> Transpose `perm` -> Reshape [1, m, 3, 3]
// -> Relu -> r, the graph's output. The target shapes are graph inputs: the
// fold reads the Reshapes' output shapes.
struct ShuffleGraph {
  Graph g;
  ValueId x, c, split, swapped, merged, r;
  NodeId split_node, swap, merge;

  ShuffleGraph(uint64_t channels, uint64_t m, uint64_t groups) {
    x = value(g, "x");
    c = value(g, "c");
    split = value(g, "s");
    swapped = value(g, "t");
    merged = value(g, "m");
    r = value(g, "r");
    set_shape(g, x, {1, channels, 3, 3});
    set_shape(g, c, {1, m, 3, 3});
    set_shape(g, split, {1, groups, m / groups, 3, 3});
    set_shape(g, swapped, {1, m / groups, groups, 3, 3});
    set_shape(g, merged, {1, m, 3, 3});
    set_shape(g, r, {1, m, 3, 3});
    g.add_graph_input(x);
  }
  // The nodes after the Conv, which must exist by then.
  void shuffle(std::vector<int64_t> perm = {0, 2, 1, 3, 4}) {
    const ValueId to5 = value(g, "to5"), to4 = value(g, "to4");
    g.add_graph_input(to5);
    g.add_graph_input(to4);
    split_node = node(g, "Reshape", {c, to5}, {split});
    swap = node(g, "Transpose", {split}, {swapped});
    g.node_mut(swap).attributes.emplace("perm", ir::AttributeValue::Ints{std::move(perm)});
    merge = node(g, "Reshape", {swapped, to4}, {merged});
    node(g, "Relu", {merged}, {r});
    g.add_graph_output(r);
  }
};

// A Conv of 2 groups and 4 outputs before the shuffle takes it, and the Relu
// reads its output; `variant` breaks one condition of the pattern.
TEST(ConvBatchNormFusion, FoldsTheChannelShuffleAfterAGroupedConv) {
  enum class Variant { kFolds, kOtherPerm, kOtherGroups, kSecondReader, kShuffleIsGraphOutput };
  for (Variant variant : {Variant::kFolds, Variant::kOtherPerm, Variant::kOtherGroups, Variant::kSecondReader,
                          Variant::kShuffleIsGraphOutput}) {
    SCOPED_TRACE(static_cast<int>(variant));
    ShuffleGraph sg(4, 4, 2);
    auto& [g, x, c, split, swapped, merged, r, split_node, swap, merge] = sg;
    const uint64_t conv_groups = variant == Variant::kOtherGroups ? 4 : 2;
    const ValueId wv = constant(g, "w", {4, 4 / conv_groups, 1, 1}, std::vector<float>(16 / conv_groups, 1.0f));
    const NodeId conv = node(g, "Conv", {x, wv}, {c});
    g.node_mut(conv).attributes.emplace("group", ir::AttributeValue::Int{static_cast<int64_t>(conv_groups)});
    sg.shuffle(variant == Variant::kOtherPerm ? std::vector<int64_t>{0, 2, 1, 4, 3}
                                              : std::vector<int64_t>{0, 2, 1, 3, 4});
    if (variant == Variant::kSecondReader) node(g, "Neg", {swapped}, {value(g, "n")});
    if (variant == Variant::kShuffleIsGraphOutput) g.add_graph_output(merged);
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
    const ir::AttributeValue* shuffle = g.node(conv).attribute("__velk_output_shuffle");
    if (variant == Variant::kFolds) {
      ASSERT_NE(shuffle, nullptr);
      EXPECT_EQ(shuffle->as<ir::AttributeValue::Int>()->value, 2);
      for (NodeId gone : {split_node, swap, merge}) EXPECT_EQ(g.try_node(gone), nullptr);
      EXPECT_EQ(g.consumer_nodes(c).size(), 1u);
      EXPECT_EQ(g.node(g.consumer_nodes(c)[0]).op_type, "Relu");
    } else {
      EXPECT_EQ(shuffle, nullptr);
      EXPECT_NE(g.try_node(swap), nullptr);
    }
  }
}

// A Conv of one group and 6 outputs (weights and bias constants unless
// `constant_weights` is clear) before a shuffle of 3 groups: its weight rows
// and biases come in the shuffled order (output channel j of part q to j * 3
// + q) and the three nodes go; with weights that are not constants nothing
// changes.
TEST(ConvBatchNormFusion, FoldsTheChannelShuffleAfterAOneGroupConvIntoItsWeights) {
  for (bool constant_weights : {true, false}) {
    SCOPED_TRACE(constant_weights);
    ShuffleGraph sg(2, 6, 3);
    auto& [g, x, c, split, swapped, merged, r, split_node, swap, merge] = sg;
    std::vector<float> w(12);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
    ValueId wv = value(g, "w");
    if (constant_weights) {
      wv = constant(g, "w", {6, 2, 1, 1}, w);
    } else {
      g.add_graph_input(wv);
    }
    const ValueId bv = constant(g, "b", {6}, {10, 11, 12, 13, 14, 15});
    const NodeId conv = node(g, "Conv", {x, wv, bv}, {c});
    sg.shuffle();
    CpuConvBatchNormActivationFusion pass;
    ASSERT_TRUE(pass.run(g, nullptr));
    ASSERT_TRUE(pass.verify(g));
    const ir::Node& folded = g.node(conv);
    EXPECT_EQ(folded.attribute("__velk_output_shuffle"), nullptr);
    if (!constant_weights) {
      EXPECT_NE(g.try_node(swap), nullptr);
      EXPECT_EQ(*folded.inputs[1], wv);
      continue;
    }
    for (NodeId gone : {split_node, swap, merge}) EXPECT_EQ(g.try_node(gone), nullptr);
    // Old channels 0..5 (parts {0, 1}, {2, 3}, {4, 5}) now at 0, 3, 1, 4, 2, 5.
    EXPECT_EQ(floats_of(g, *folded.inputs[1]), (std::vector<float>{0, 1, 4, 5, 8, 9, 2, 3, 6, 7, 10, 11}));
    EXPECT_EQ(floats_of(g, *folded.inputs[2]), (std::vector<float>{10, 12, 14, 11, 13, 15}));
    EXPECT_EQ(g.consumer_nodes(c).size(), 1u);
  }
}

}  // namespace
}  // namespace ostrel::optimizer
