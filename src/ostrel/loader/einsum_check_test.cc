// The Einsum rule of the model checks on hand-built graphs, with the load
// error texts.
#include <gtest/gtest.h>

#include "ostrel/loader/einsum_check.h"
#include "ostrel/loader/pipeline.h"

namespace ostrel::loader {
namespace {

using ir::DataType;
using ir::Dim;

// One operand of the test node. An empty field means that the graph does not know it, which
// differs from a known scalar shape.
struct In {
  std::optional<ir::Shape> shape;
  std::optional<DataType> dtype;
};

// Owns the graph; node is the id of its single Einsum node.
struct Fixture {
  ir::Graph g;
  ir::NodeId node;
};

// Builds a graph with one Einsum node named e, inputs x0, x1 and so on, and one output. Without an
// equation the attribute is left out altogether. The values are added first because the node
// refers to them by id.
Fixture einsum_graph(std::optional<std::string> equation, std::vector<In> inputs, std::optional<DataType> out_type,
                     std::optional<int64_t> version = 12, std::string out_name = "y") {
  Fixture f;
  ir::Node n;
  n.op_type = "Einsum";
  n.name = "e";
  n.version = version;
  if (equation) n.attributes.emplace("equation", ir::AttributeValue::String{*equation});
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A value needs some dtype and shape, so Float32 and the empty shape fill in for unknown ones.
    // The marks below are what make them unknown; without them the check would see a known Float32
    // scalar.
    auto id = f.g.add_value(inputs[i].dtype.value_or(DataType::Float32), inputs[i].shape.value_or(ir::Shape{}));
    f.g.value_mut(id).name = fmt::format("x{}", i);
    if (!inputs[i].shape) f.g.mark_shape_unknown(id);
    if (!inputs[i].dtype) f.g.mark_type_unknown(id);
    n.inputs.push_back(id);
  }
  auto y = f.g.add_value(out_type.value_or(DataType::Float32), {});
  f.g.value_mut(y).name = out_name;
  // The output shape is unknown in all cases, as the rule looks only at the output's name and
  // dtype.
  f.g.mark_shape_unknown(y);
  if (!out_type) f.g.mark_type_unknown(y);
  n.outputs.push_back(y);
  f.node = f.g.add_node(std::move(n));
  return f;
}

// Passes the graph's own imports as the opset table, so a test can change the effective opset by
// editing them.
std::string check(const Fixture& f) {
  auto r = check_einsum_nodes(f.g, f.g.opset_imports);
  return r ? "ok" : r.error().message();
}

// The fixed tail that follows the detail in each Einsum load error.
constexpr const char* kRules =
    ". RULES #1: Einsum syntax, schema version, homogeneous dtype, rank, diagonal, and broadcast constraints must be "
    "valid at model load. Expected: fix the equation/input metadata or export with the applicable ai.onnx opset "
    "(Einsum-12 for opsets 12..27; Einsum-28 for opset 28+)";

// Each row changes one thing about a node that would otherwise pass, and the full message is
// compared. Rows with missing dtypes or shapes come in pairs, one refused and one accepted, to
// show that unknown metadata neither hides a real conflict nor causes a refusal alone.
TEST(EinsumLoadCheck, Refusals) {
  const auto F = DataType::Float32;
  ir::Shape m23{Dim::Static(2), Dim::Static(3)}, m34{Dim::Static(3), Dim::Static(4)}, m54{Dim::Static(5), Dim::Static(4)};
  struct Case {
    Fixture f;
    std::string detail;  // empty: the node passes
  };
  // In the BFloat16 row at opset 27 the input dtype is unknown, so the inputs raise no complaint
  // and the refusal comes from the output dtype alone. In the Int32 row the shape of the second
  // input is unknown, yet its dtype still conflicts with Float32.
  Case cases[] = {
      {einsum_graph("ij,jk->ik", {{m23, F}, {m34, F}}, F), ""},
      {einsum_graph(std::nullopt, {{m23, F}}, F), "missing required STRING attribute `equation`"},
      {einsum_graph(std::string("ij\xff"), {{m23, F}}, F), "attribute `equation` is not valid UTF-8 at byte offset 2"},
      {einsum_graph("ij->ij", {{m23, F}}, F, 12, ""),
       "equation `ij->ij` declares 1 output, but required output #0 has an empty or omitted name"},
      {einsum_graph("ij,jk->ik", {{m23, F}, {m34, F}}, F, 11),
       "Einsum equation `ij,jk->ik`: effective ai.onnx opset 11 predates Einsum-12; HOW: export this node with "
       "ai.onnx opset >= 12"},
      {einsum_graph("ij,jk->ik", {{m23, F}, {m54, F}}, F),
       "Einsum equation `ij,jk->ik`: label `j` requires equal dimensions, but input #0 axis 1 is 3 and input #1 axis "
       "0 is 5"},
      // Unknown types: the shape-only plan still checks the equation.
      {einsum_graph("ij,jk->ik", {{m23, std::nullopt}, {m54, std::nullopt}}, std::nullopt),
       "Einsum equation `ij,jk->ik`: label `j` requires equal dimensions, but input #0 axis 1 is 3 and input #1 axis "
       "0 is 5"},
      {einsum_graph("ij,jk->ik", {{m23, std::nullopt}, {m34, std::nullopt}}, std::nullopt), ""},
      // An unknown shape: the known one is still checked against its term.
      {einsum_graph("ijk,jk->ik", {{m23, F}, {std::nullopt, F}}, F),
       "Einsum equation `ijk,jk->ik`: input #0 rank 2 does not match its 3 equation labels"},
      {einsum_graph("ij,jk->ik", {{m23, F}, {std::nullopt, F}}, F), ""},
      {einsum_graph("ij,jk->ik", {{m23, F}, {std::nullopt, DataType::Int32}}, F),
       "Einsum equation `ij,jk->ik`: input #1 has dtype Int32, but another known input established homogeneous dtype "
       "Float32"},
      {einsum_graph("ij->ji", {{m23, F}}, DataType::Float64),
       "output dtype Float64 does not match known homogeneous input dtype Float32"},
      {einsum_graph("ij->ji", {{m23, DataType::BFloat16}}, DataType::BFloat16, 28), ""},
      {einsum_graph("ij->ji", {{m23, std::nullopt}}, DataType::BFloat16, 27),
       "output dtype BFloat16 is not admitted by Einsum-12; cast the output and every operand to one homogeneous "
       "schema-supported dtype"},
      {einsum_graph("i.j", {{m23, F}}, F), "Einsum equation `i.j`: input term #0 has invalid character `.` at "
                                           "normalized byte offset 1; expected case-sensitive ASCII letters or one `...`"},
  };
  for (auto& c : cases) {
    // The node name e comes from the fixture; the detail sits between the fixed prefix and the
    // tail.
    std::string expected = c.detail.empty() ? "ok" : "illegal ONNX Einsum at node e: " + c.detail + kRules;
    EXPECT_EQ(check(c.f), expected);
  }
}

// The node carries no version here, so the imports decide: at 28 BFloat16 is admitted, at 27 it is
// not.
TEST(EinsumLoadCheck, EffectiveOpsetAndPipeline) {
  ir::Shape m23{Dim::Static(2), Dim::Static(3)};
  auto f = einsum_graph("ij->ji", {{m23, DataType::BFloat16}}, DataType::BFloat16, std::nullopt);
  f.g.opset_imports[""] = 28;
  EXPECT_EQ(check(f), "ok");
  f.g.opset_imports[""] = 27;
  EXPECT_NE(check(f), "ok");
  // The model checks run the rule unless another check is installed.
  auto r = check_loaded_graph(f.g);
  // The graph still has opset 27 from the step above, so the general model check must refuse it
  // with the Einsum error.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("illegal ONNX Einsum at node e: "));
}

}  // namespace
}  // namespace ostrel::loader
