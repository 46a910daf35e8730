/*
 * Checks the weight analysis at three levels: in-memory graphs against their expected pattern,
 * reason and layers, the size and operator-kind helpers alone, and model files written to a
 * temporary directory and read through the path entry point. The graph table is built from small
 * helpers that either leave an initializer's size to be derived from its shape or record it
 * outright, so both sources of byte counts are exercised.
 */
#include "corvane/engine/governor/weight_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

namespace corvane::engine::governor {
namespace {

using ort::WeightGraph;
using ort::WeightGraphInitializer;
using ort::WeightGraphNode;
using Layers = std::vector<LayerWeightBytes>;

// Adding a single byte to this overflows the per-node sum.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The domain comes last here, though second in the aggregate, so that nodes in the default domain
// can leave it out.
WeightGraphNode node(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                     std::string domain = "") {
  return {std::move(op), std::move(domain), std::move(inputs), std::move(outputs)};
}
// Type 1 is float and the recorded size stays empty, so the shape decides: {4, 8} gives 32
// elements of 4 bytes, 128 in total.
WeightGraphInitializer f32(std::string name, std::vector<int64_t> dims) { return {std::move(name), 1, std::move(dims), {}}; }
// The shape {1} alone would give 4 bytes, so a layer showing the given number proves that the
// recorded size took precedence.
WeightGraphInitializer recorded(std::string name, uint64_t bytes) { return {std::move(name), 1, {1}, bytes}; }

TEST(WeightAccess, GraphTable) {
  struct Case {
    const char* name;
    WeightGraph graph;
    WeightAccessPattern pattern;
    std::string reason;
    Layers layers;
  };
  const std::string dense_reason = "dense lazy-weight boundaries execute in deterministic topological order";
  const std::string routed_reason = "at least one lazy-weight boundary uses routed MoE expert access";
  // In the mixed case node 0 holds w0 and s0, 8 + 2 = 10 bytes, and node 1 holds the 100 of e. The
  // {2^62, 8} shape fails only at node 1, so layer 0 with its 4 bytes survives, while kMax + 1
  // fails inside the first node and leaves no layer.
  const Case cases[] = {
      {"weight nodes get consecutive indices, a zero-byte node too",
       {{node("Add", {"x", "x"}, {"a"}), node("MatMul", {"a", "w0"}, {"b"}), node("Relu", {"b"}, {"c"}),
         node("MatMul", {"c", "w1"}, {"y"})},
        {"x"}, {"y"}, {f32("w0", {4, 8}), f32("w1", {0, 8})}},
       WeightAccessPattern::SequentialDense, dense_reason, {{0, 128}, {1, 0}}},
      {"execution order, not file order",
       {{node("MatMul", {"h", "w1"}, {"y"}), node("MatMul", {"x", "w0"}, {"h"})},
        {"x"}, {"y"}, {recorded("w0", 10), recorded("w1", 20)}},
       WeightAccessPattern::SequentialDense, dense_reason, {{0, 10}, {1, 20}}},
      {"one routed node makes the graph routed",
       {{node("MatMulNBits", {"x", "w0", "s0"}, {"h"}, "com.microsoft"),
         node("QMoE", {"h", "r", "e"}, {"y"}, "com.microsoft")},
        {"x", "r"}, {"y"}, {recorded("w0", 8), recorded("s0", 2), recorded("e", 100)}},
       WeightAccessPattern::MoeRouted, routed_reason, {{0, 10}, {1, 100}}},
      {"block-quantized experts", {{node("BlockQuantizedMoE", {"x", "e"}, {"y"}, "pkg.velk")}, {"x"}, {"y"},
                                   {WeightGraphInitializer{"e", 22, {3}, {}}}},
       WeightAccessPattern::MoeRouted, routed_reason, {{0, 2}}},
      {"an initializer with a non-weight consumer is no weight",
       {{node("MatMul", {"x", "w"}, {"h"}), node("Add", {"h", "w"}, {"y"})}, {"x"}, {"y"}, {recorded("w", 8)}},
       WeightAccessPattern::Unknown, "no supported lazy-weight boundary was found", {}},
      {"graph inputs and produced values are no weights",
       {{node("MatMul", {"x", "w"}, {"h"}), node("Identity", {"x"}, {"p"}), node("MatMul", {"h", "p"}, {"y"})},
        {"x", "w"}, {"y"}, {recorded("w", 8), recorded("p", 8)}},
       WeightAccessPattern::Unknown, "no supported lazy-weight boundary was found", {}},
      {"a loop anywhere hides the dense weights before it",
       {{node("MatMul", {"x", "w"}, {"h"}), node("Loop", {"n", "", "h"}, {"y"})}, {"x", "n"}, {"y"},
        {recorded("w", 8)}},
       WeightAccessPattern::Unknown, "control-flow graph requires runtime-dependent access analysis", {}},
      {"If in any domain", {{node("If", {"c"}, {"y"}, "custom")}, {"c"}, {"y"}, {}}, WeightAccessPattern::Unknown,
       "control-flow graph requires runtime-dependent access analysis", {}},
      {"a cycle", {{node("MatMul", {"b", "w"}, {"a"}), node("Relu", {"a"}, {"b"})}, {}, {"a"}, {recorded("w", 4)}},
       WeightAccessPattern::Unknown, "graph topology is unsupported: the graph has a cycle through node 0 (MatMul)",
       {}},
      {"unrepresentable geometry keeps the layers found so far",
       {{node("MatMul", {"x", "w0"}, {"h"}), node("MatMul", {"h", "w1"}, {"y"})}, {"x"}, {"y"},
        {recorded("w0", 4), f32("w1", {int64_t{1} << 62, 8})}},
       WeightAccessPattern::Unknown, "initializer geometry overflows at node 1", {{0, 4}}},
      {"an unsized element type", {{node("MatMul", {"x", "w"}, {"y"})}, {"x"}, {"y"},
                                   {WeightGraphInitializer{"w", 8, {2}, {}}}},
       WeightAccessPattern::Unknown, "initializer geometry overflows at node 0", {}},
      {"summed bytes overflow",
       {{node("MatMulNBits", {"x", "w", "s"}, {"y"}, "com.microsoft")}, {"x"}, {"y"},
        {recorded("w", kMax), recorded("s", 1)}},
       WeightAccessPattern::Unknown, "layer weight bytes overflow at node 0", {}},
  };
  // EXPECT checks do not stop the loop, so the case name is streamed to tell which rows failed.
  for (const auto& c : cases) {
    const auto a = analyze_weight_graph(c.graph);
    EXPECT_EQ(a.pattern, c.pattern) << c.name;
    EXPECT_EQ(a.reason, c.reason) << c.name;
    EXPECT_EQ(a.layers, c.layers) << c.name;
  }
}

TEST(WeightAccess, StorageBytes) {
  EXPECT_EQ(storage_bytes(1, 3), 12u);
  EXPECT_EQ(storage_bytes(10, 3), 6u);
  EXPECT_EQ(storage_bytes(22, 3), 2u);  // int4 rounds up
  // Five 2-bit elements take 10 bits, one whole byte and 2 bits over, which rounds up to 2 bytes.
  EXPECT_EQ(storage_bytes(26, 5), 2u);  // int2
  EXPECT_EQ(storage_bytes(15, 1), 16u);
  EXPECT_EQ(storage_bytes(8, 1), std::nullopt);  // strings have no fixed size
  // Half the 64-bit maximum times 4 bytes no longer fits.
  EXPECT_EQ(storage_bytes(1, kMax / 2), std::nullopt);
  // Domain and operator have to match as a pair; a known operator name in the wrong domain gives
  // none.
  EXPECT_EQ(weight_consumer_kind("ai.onnx", "MatMul"), 0);
  EXPECT_EQ(weight_consumer_kind("com.microsoft", "MatMul"), std::nullopt);
  EXPECT_EQ(weight_consumer_kind("", "QMoE"), std::nullopt);
}

TEST(WeightAccess, ReadsModelFiles) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("velk_weight_access_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto model = dir / "decoder.textproto";
  {
    // The stream lives in its own block so that it is flushed and closed before the model is read.
    std::ofstream out(model);
    out << R"(ir_version: 10
opset_import { domain: "" version: 21 }
graph {
  name: "g"
  node { input: "x" input: "w0" output: "h" op_type: "MatMul" }
  node { input: "h" input: "w1" input: "s1" output: "y" op_type: "MatMulNBits" domain: "com.microsoft" }
  initializer { name: "w0" data_type: 1 dims: 2 dims: 2 raw_data: "0123456789abcdef" }
  initializer { name: "w1" data_type: 2 dims: 64 data_location: EXTERNAL
                external_data { key: "location" value: "w.bin" } external_data { key: "length" value: "4096" } }
  initializer { name: "s1" data_type: 10 dims: 4 dims: 4 }
  input { name: "x" }
  output { name: "y" }
}
)";
  }
  const auto a = analyze_weight_access(model);
  EXPECT_EQ(a.pattern, WeightAccessPattern::SequentialDense) << a.reason;
  // w0 is 2 x 2 floats, 16 bytes, the same as its raw data. w1 counts the external length of 4096,
  // not the 64 bytes its uint8 shape implies. s1 has no data at all, so its 4 x 4 float16 shape
  // supplies the remaining 32.
  EXPECT_EQ(a.layers, (Layers{{0, 16}, {1, 4096 + 32}}));

  const auto missing = analyze_weight_access(dir / "absent.onnx");
  EXPECT_EQ(missing.pattern, WeightAccessPattern::Unknown);
  EXPECT_TRUE(missing.layers.empty());
  // rfind from position 0 is a prefix test; the rest of the text depends on how the read failed
  // and is left open.
  EXPECT_EQ(missing.reason.rfind("ONNX graph analysis was unavailable: ", 0), 0u) << missing.reason;

  const auto garbage = dir / "garbage.onnx";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // read. Protobuf takes the wire type from the low three bits of the tag, and 0xff gives 7 there,
  // the value named in the expected reason.
  std::ofstream(garbage) << "\xff\xff\xff not a model";
  EXPECT_EQ(analyze_weight_access(garbage).reason,
            "ONNX graph analysis was unavailable: failed to parse ONNX protobuf: failed to decode Protobuf message: "
            "invalid wire type value: 7");
  // Reached even after failed checks, since EXPECT does not leave the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::engine::governor
