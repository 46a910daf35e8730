/*
 * Runs CpuSiblingProjectionMerge on small graphs and inspects the rewrite. Products that read the
 * same input become one product whose weight joins theirs by columns, and a Split then writes the
 * original outputs, so consumers stay connected. The Siblings fixture builds such a group and
 * keeps the ids of its parts; tests extend or alter the graph, run the pass and look results up by
 * operator or generated name. The last test checks which passes cpu_provider_passes() lists under
 * two environment variables.
 */
#include "ostrel/optimizer/fusion/sibling_merge.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ostrel/ep_cpu/cpu_transformers.h"
#include "ostrel/session/test_util.h"

namespace ostrel::session {
namespace {

using cpu::cpu_provider_passes;
using optimizer::CpuSiblingProjectionMerge;
using testing::GraphBuilder;

const ir::TensorData& init_of(const ir::Graph& g, ir::ValueId id) {
  return g.initializers.at(id).as<ir::InitializerData::Inline>()->tensor;
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The byte count must be a multiple of 4, since the result has size / 4 elements but all bytes are
// copied.
std::vector<float> floats(const ir::TensorData& t) {
  std::vector<float> out(t.data.size() / 4);
  std::memcpy(out.data(), t.data.data(), t.data.size());
  return out;
}

std::optional<ir::ValueId> find_named(const ir::Graph& g, const std::string& name) {
  for (const ir::Value& v : g.values)
    if (v.name == name) return v.id;
  return std::nullopt;
}

// The pointers refer to nodes inside g, so collect them after the pass has run, not before.
std::vector<const ir::Node*> nodes_of(const ir::Graph& g, const std::string& op) {
  std::vector<const ir::Node*> out;
  for (const ir::Node& n : g.nodes)
    if (n.op_type == op) out.push_back(&n);
  return out;
}

// X [2, K] feeds MatMuls of the given widths, each consumed by a Relu.
struct Siblings {
  GraphBuilder b;
  ir::ValueId x;
  std::vector<ir::ValueId> weights, outs;
  std::vector<ir::NodeId> matmuls;

  // Widths {3, 5} with the default k give weights [4, 3] and [4, 5] and outputs [2, 3] and [2, 5].
  // Index i means the same member in weights, outs and matmuls.
  Siblings(std::vector<uint64_t> widths, uint64_t k = 4) {
    x = b.input("X", {2, k});
    for (size_t i = 0; i < widths.size(); ++i) {
      std::vector<float> data;
      // Row-major fill: row r, column c holds 100 * i + r * widths[i] + c, which lets a test check
      // where a row landed.
      for (uint64_t j = 0; j < k * widths[i]; ++j) data.push_back(static_cast<float>(100 * i + j));
      weights.push_back(b.weight("W" + std::to_string(i), {k, widths[i]}, data));
      outs.push_back(b.value("Y" + std::to_string(i), {2, widths[i]}));
      matmuls.push_back(b.node("MatMul", {x, weights[i]}, {outs[i]}));
      // The Relu keeps Y from being a graph output, which would rule the member out of a merge.
      ir::ValueId r = b.value("R" + std::to_string(i), {2, widths[i]});
      b.node("Relu", {outs[i]}, {r});
      b.output(r);
    }
  }
  // Returns whether a Split exists afterwards, which means a merge because the fixture adds none
  // itself. A failing pass is recorded but does not end the test here.
  bool run() {
    CpuSiblingProjectionMerge pass;
    auto r = pass.run(b.g, nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return nodes_of(b.g, "Split").size() > 0;
  }
};

// The narrow member is built first and has the lower node id, so only ordering by width can put
// the other one in front.
TEST(SiblingMerge, WidestMemberComesFirst) {
  Siblings s({32, 96}, 64);
  ASSERT_TRUE(s.run());
  auto mm = nodes_of(s.b.g, "MatMul");
  ASSERT_EQ(mm.size(), 1u);
  // Generated names carry the node index of the leading member, here the 96-wide MatMul.
  const std::string tag = std::to_string(s.matmuls[1].index);
  auto merged_w = find_named(s.b.g, "__velk_sibling_merged_" + tag + "_weight");
  ASSERT_TRUE(merged_w);
  EXPECT_EQ(mm[0]->inputs[1], merged_w);
  const auto& w = init_of(s.b.g, *merged_w);
  EXPECT_EQ(w.dims, (std::vector<uint64_t>{64, 128}));
  // Merged rows are 96 + 32 = 128 long, so index 128 starts row 1. It holds 196 only if the
  // weights are joined row by row; placing one buffer after the other would leave 228 there.
  auto values = floats(w);
  // Row 1: the 96-wide weight's row 1, then the 32-wide weight's row 1.
  EXPECT_EQ(values[128], 100.0f + 96.0f);
  EXPECT_EQ(values[128 + 96], 32.0f);
  auto split = nodes_of(s.b.g, "Split");
  ASSERT_EQ(split.size(), 1u);
  // The Split reuses the old output ids, in the order of the merged columns, so the Relus need no
  // rewiring.
  EXPECT_EQ(split[0]->outputs, (std::vector<ir::ValueId>{s.outs[1], s.outs[0]}));
  EXPECT_EQ(split[0]->attribute("axis")->as<ir::AttributeValue::Int>()->value, 1);
  auto sizes = find_named(s.b.g, "__velk_sibling_merged_" + tag + "_split_sizes");
  ASSERT_TRUE(sizes);
  const auto& st = init_of(s.b.g, *sizes);
  std::vector<int64_t> n(2);
  std::memcpy(n.data(), st.data.data(), 16);
  EXPECT_EQ(n, (std::vector<int64_t>{96, 32}));
  EXPECT_EQ(st.dtype, ir::DataType::Int64);
  // The old weights had no other reader.
  EXPECT_FALSE(s.b.g.initializers.contains(s.weights[0]));
  EXPECT_TRUE(s.b.g.validate_structure());
  // The merged output has the widened last dimension.
  EXPECT_EQ(s.b.g.value(mm[0]->outputs[0]).shape, (ir::Shape{ir::Dim::Static(2), ir::Dim::Static(128)}));
}

// With equal widths the node id breaks the tie, so the outputs keep their build order and the
// first MatMul lends its index to the names.
TEST(SiblingMerge, EqualWidthsByNodeIdAndManyMembers) {
  Siblings s({8, 8, 8, 8});
  ASSERT_TRUE(s.run());
  auto split = nodes_of(s.b.g, "Split");
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0]->outputs, s.outs);
  EXPECT_TRUE(find_named(s.b.g, "__velk_sibling_merged_" + std::to_string(s.matmuls[0].index) + "_weight"));
}

TEST(SiblingMerge, TwoGroupsTakeTwoSweeps) {
  Siblings s({3, 5});
  // Same shape as X but a different value, so its MatMuls must form a group of their own.
  ir::ValueId x2 = s.b.input("X2", {2, 4});
  for (int i = 0; i < 2; ++i) {
    ir::ValueId w = s.b.weight("V" + std::to_string(i), {4, 2});
    ir::ValueId y = s.b.value("Z" + std::to_string(i), {2, 2});
    s.b.node("MatMul", {x2, w}, {y});
    ir::ValueId r = s.b.value("ZR" + std::to_string(i), {2, 2});
    s.b.node("Relu", {y}, {r});
    s.b.output(r);
  }
  ASSERT_TRUE(s.run());
  EXPECT_EQ(nodes_of(s.b.g, "Split").size(), 2u);
  EXPECT_EQ(nodes_of(s.b.g, "MatMul").size(), 2u);
}

// Each case breaks one condition on a pair of siblings. With one member turned down no partner is
// left, so no merge may happen, yet the pass must still report success.
TEST(SiblingMerge, GroupsThatDoNotFitStayUnchanged) {
  struct Case {
    const char* what;
    std::function<void(Siblings&)> spoil;
  };
  const std::vector<Case> cases = {
      {"member output is a graph output", [](Siblings& s) { s.b.output(s.outs[0]); }},
      {"weight is computed",
       [](Siblings& s) { s.b.g.initializers.erase(s.weights[0]); }},
      {"weight has a symbolic dim",
       [](Siblings& s) { s.b.g.value_mut(s.weights[0]).shape[1] = ir::Dim::Symbolic(ir::SymbolId{0}); }},
      {"weight has rank 1", [](Siblings& s) { s.b.g.value_mut(s.weights[0]).shape.pop_back(); }},
      {"different K",
       [](Siblings& s) {
         s.b.g.value_mut(s.weights[0]).shape[0] = ir::Dim::Static(2);
       }},
      {"different element types", [](Siblings& s) { s.b.g.value_mut(s.weights[0]).dtype = ir::DataType::Int32; }},
      {"domain written out", [](Siblings& s) { s.b.g.node_mut(s.matmuls[0]).domain = "ai.onnx"; }},
      {"weight bytes shorter than the shape",
       [](Siblings& s) {
         // The [4, 5] weight needs 20 floats, or 80 bytes; this leaves one float while the shape
         // still promises 20.
         auto& t = s.b.g.initializers.at(s.weights[1]).as<ir::InitializerData::Inline>()->tensor;
         t.data.resize(4);
       }},
  };
  for (const auto& c : cases) {
    Siblings s({3, 5});
    c.spoil(s);
    ir::Graph before = s.b.g;
    CpuSiblingProjectionMerge pass;
    ASSERT_TRUE(pass.run(s.b.g, nullptr)) << c.what;
    EXPECT_TRUE(nodes_of(s.b.g, "Split").empty()) << c.what;
    EXPECT_EQ(s.b.g.nodes.len(), before.nodes.len()) << c.what;
  }
}

TEST(SiblingMerge, EmptyWeightSlotEndsTheRunAfterEarlierMerges) {
  Siblings s({3, 5});
  ir::ValueId x2 = s.b.input("X2", {2, 4});
  for (int i = 0; i < 2; ++i) {
    ir::ValueId y = s.b.value("Z" + std::to_string(i), {2, 2});
    // The second input slot is present but empty.
    s.b.node("MatMul", {x2, std::nullopt}, {y});
    ir::ValueId r = s.b.value("ZR" + std::to_string(i), {2, 2});
    s.b.node("Relu", {y}, {r});
    s.b.output(r);
  }
  CpuSiblingProjectionMerge pass;
  ASSERT_TRUE(pass.run(s.b.g, nullptr));
  // X (id 0) sorts first and merges in the first sweep; X2's group stops the run.
  EXPECT_EQ(nodes_of(s.b.g, "Split").size(), 1u);
  // One merged MatMul for X plus the two untouched ones on X2. Stopping early still counts as
  // success and keeps the merge already made.
  EXPECT_EQ(nodes_of(s.b.g, "MatMul").size(), 3u);
}

TEST(SiblingMerge, SharedWeightKeepsItsInitializer) {
  Siblings s({3, 5});
  ir::ValueId other = s.b.input("O", {2, 4});
  ir::ValueId y = s.b.value("OY", {2, 3});
  // A Gemm (not a candidate) also reads W0.
  s.b.node("Gemm", {other, s.weights[0]}, {y});
  s.b.output(y);
  ASSERT_TRUE(s.run());
  // The merged weight has its own copy of W0's columns, but the Gemm still reads the original.
  // Only W1, left without readers, is dropped.
  EXPECT_TRUE(s.b.g.initializers.contains(s.weights[0]));
  EXPECT_FALSE(s.b.g.initializers.contains(s.weights[1]));
}

TEST(SiblingMerge, FusedMatMulBiasMergesBiases) {
  GraphBuilder b;
  ir::ValueId x = b.input("X", {4});
  std::vector<ir::ValueId> outs;
  for (int i = 0; i < 2; ++i) {
    uint64_t n = i == 0 ? 2 : 3;
    ir::ValueId w = b.weight("W" + std::to_string(i), {4, n});
    // Constant biases of 10 (width 2) and 20 (width 3) make the order visible after the merge: the
    // wider member's three values lead.
    std::vector<float> bias(n, static_cast<float>(10 * (i + 1)));
    ir::ValueId bv = b.weight("B" + std::to_string(i), {n}, bias);
    ir::ValueId y = b.value("Y" + std::to_string(i), {});  // empty output shape
    b.node("FusedMatMulBias", {x, w, bv}, {y}, "com.microsoft");
    outs.push_back(y);
    ir::ValueId r = b.value("R" + std::to_string(i), {});
    b.node("Relu", {y}, {r});
    b.output(r);
  }
  CpuSiblingProjectionMerge pass;
  ASSERT_TRUE(pass.run(b.g, nullptr));
  auto fused = nodes_of(b.g, "FusedMatMulBias");
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0]->domain, "com.microsoft");
  ASSERT_EQ(fused[0]->inputs.size(), 3u);
  const auto& bias = init_of(b.g, *fused[0]->inputs[2]);
  EXPECT_EQ(floats(bias), (std::vector<float>{20, 20, 20, 10, 10}));
  EXPECT_TRUE(b.g.value(fused[0]->outputs[0]).shape.empty());
  auto split = nodes_of(b.g, "Split");
  ASSERT_EQ(split.size(), 1u);
  // An empty shape gives no rank to count from, so the axis is -1, the last one; the [2, N]
  // outputs of WidestMemberComesFirst give 1.
  EXPECT_EQ(split[0]->attribute("axis")->as<ir::AttributeValue::Int>()->value, -1);
}

TEST(SiblingMerge, BiasOfTheWrongShapeIsNotMerged) {
  GraphBuilder b;
  ir::ValueId x = b.input("X", {4});
  for (int i = 0; i < 2; ++i) {
    ir::ValueId w = b.weight("W" + std::to_string(i), {4, 2});
    // [1, 2] holds as many elements as a bias of shape [2], so the refusal rests on the rank, not
    // on the size.
    ir::ValueId bv = b.weight("B" + std::to_string(i), {1, 2});
    ir::ValueId y = b.value("Y" + std::to_string(i), {2});
    b.node("FusedMatMulBias", {x, w, bv}, {y}, "com.microsoft");
    ir::ValueId r = b.value("R" + std::to_string(i), {2});
    b.node("Relu", {y}, {r});
    b.output(r);
  }
  CpuSiblingProjectionMerge pass;
  ASSERT_TRUE(pass.run(b.g, nullptr));
  EXPECT_TRUE(nodes_of(b.g, "Split").empty());
}

std::vector<std::string> pass_names() {
  std::vector<std::string> names;
  for (const auto& p : cpu_provider_passes()) names.emplace_back(p->name());
  return names;
}

TEST(CpuProviderPasses, SwitchesAreExactlyOne) {
  const std::vector<std::string> base{"CpuSiluFusion", "OpFusion", "CpuMatMulNBitsBiasFusion",
                                      "CpuConvBatchNormActivationFusion"};
  testing::ScopedEnv proj_unset("CORVANE_PROJECTION_FUSION", nullptr);
  // Only the exact text "1" switches the pass on: a leading space, a leading zero or a word such
  // as "true" does not.
  for (const char* value : {"1", " 1", "true", "on", "0", "01", ""}) {
    testing::ScopedEnv env("OSTREL_SIBLING_MERGE", value);
    auto expected = base;
    if (std::string(value) == "1") expected.insert(expected.begin() + 2, "CpuSiblingProjectionMerge");
    EXPECT_EQ(pass_names(), expected) << value;
  }
  testing::ScopedEnv unset("OSTREL_SIBLING_MERGE", nullptr);
  EXPECT_EQ(pass_names(), base);
  {
    testing::ScopedEnv proj("CORVANE_PROJECTION_FUSION", "true");
    EXPECT_EQ(pass_names(), base);
  }
  // With both switches on, CpuProjectionFusion goes ahead of OpFusion and moves the sibling merge
  // from position 2 to 3, still directly after OpFusion.
  testing::ScopedEnv proj("CORVANE_PROJECTION_FUSION", "1");
  testing::ScopedEnv merge("OSTREL_SIBLING_MERGE", "1");
  EXPECT_EQ(pass_names(), (std::vector<std::string>{"CpuSiluFusion", "CpuProjectionFusion", "OpFusion",
                                                    "CpuSiblingProjectionMerge", "CpuMatMulNBitsBiasFusion",
                                                    "CpuConvBatchNormActivationFusion"}));
}

}  // namespace
}  // namespace ostrel::session
