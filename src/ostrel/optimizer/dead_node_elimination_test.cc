#include "ostrel/optimizer/dead_node_elimination.h"

#include <gtest/gtest.h>

#include <memory>

namespace ostrel::optimizer {
namespace {

using ir::DataType;
using ir::Graph;
using ir::NodeId;
using ir::ValueId;

ValueId value(Graph& g, std::optional<std::string> name = std::nullopt) {
  ValueId id = g.add_value(DataType::Float32, {ir::Dim::Static(2)});
  g.value_mut(id).name = std::move(name);
  return id;
}

NodeId node(Graph& g, std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs,
            std::string op = "Relu") {
  ir::Node n;
  n.op_type = std::move(op);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return g.add_node(std::move(n));
}

void run(Graph& g) {
  DeadNodeElimination pass;
  ASSERT_TRUE(pass.run(g, nullptr));
  ASSERT_TRUE(pass.verify(g)) << pass.verify(g).error().message();
}

TEST(DeadNodeEliminationTest, KeepsExactlyWhatReachesAnOutput) {
  // Everything feeds the output: unchanged, counts included.
  {
    Graph g;
    ValueId x = value(g), a = value(g), b = value(g);
    g.add_graph_input(x);
    node(g, {x}, {a});
    node(g, {a, a}, {b}, "Add");  // a reached twice, walked once
    g.add_graph_output(b);
    run(g);
    EXPECT_EQ(g.nodes.len(), 2u);
    EXPECT_EQ(g.values.len(), 3u);
  }
  // A -> B -> C with only A's output a graph output: B and C go with their
  // output values.
  {
    Graph g;
    ValueId x = value(g), a = value(g), b = value(g), c = value(g);
    g.add_graph_input(x);
    NodeId na = node(g, {x}, {a});
    NodeId nb = node(g, {a}, {b});
    NodeId nc = node(g, {b}, {c});
    g.add_graph_output(a);
    run(g);
    EXPECT_TRUE(g.try_node(na));
    EXPECT_FALSE(g.try_node(nb));
    EXPECT_FALSE(g.try_node(nc));
    EXPECT_FALSE(g.try_value(b));
    EXPECT_FALSE(g.try_value(c));
    EXPECT_EQ(g.values.len(), 2u);
    EXPECT_EQ(g.consumer_nodes(a), std::vector<NodeId>{});
  }
  // A node read only by a dead node is dead; one read by a live and a dead
  // node stays.
  {
    Graph g;
    ValueId x = value(g), shared = value(g), only_dead = value(g), dead_out = value(g), live_out = value(g);
    g.add_graph_input(x);
    NodeId n_shared = node(g, {x}, {shared});
    NodeId n_only_dead = node(g, {x}, {only_dead});
    NodeId n_dead = node(g, {shared, only_dead}, {dead_out}, "Add");
    NodeId n_live = node(g, {shared}, {live_out});
    g.add_graph_output(live_out);
    run(g);
    EXPECT_TRUE(g.try_node(n_shared));
    EXPECT_TRUE(g.try_node(n_live));
    EXPECT_FALSE(g.try_node(n_only_dead));
    EXPECT_FALSE(g.try_node(n_dead));
  }
  // No outputs: every node goes, but graph inputs and initializers stay even
  // when they were a removed node's only inputs.
  {
    Graph g;
    ValueId x = value(g), w = value(g), a = value(g), b = value(g);
    g.add_graph_input(x);
    g.set_initializer(w, ir::InitializerData::Inline{ir::TensorData{}});
    node(g, {x}, {a});
    node(g, {w}, {b});
    node(g, {}, {});  // no outputs at all
    run(g);
    EXPECT_EQ(g.nodes.len(), 0u);
    EXPECT_TRUE(g.try_value(x));
    EXPECT_TRUE(g.try_value(w));
    EXPECT_EQ(g.values.len(), 2u);
  }
}

// A body reading the outer value `name` without defining it.
std::shared_ptr<const Graph> body_capturing(const std::string& name) {
  auto body = std::make_shared<Graph>();
  ValueId captured = value(*body, name);
  ValueId out = value(*body, "branch_out");
  node(*body, {captured}, {out}, "Identity");
  body->add_graph_output(out);
  return body;
}

TEST(DeadNodeEliminationTest, ValuesCapturedByBodiesKeepTheirProducers) {
  Graph g;
  ValueId x = value(g, "x"), cond = value(g, "cond"), feed = value(g, "feed"), result = value(g, "result");
  g.add_graph_input(x);
  g.add_graph_input(cond);
  // `feed` is read only by the branches, by name.
  NodeId producer = node(g, {x}, {feed});
  ir::Node if_node;
  if_node.op_type = "If";
  if_node.inputs = {cond};
  if_node.outputs = {result};
  auto then_branch = body_capturing("feed");
  // The else branch reaches `feed` through a nested body.
  auto else_branch = std::make_shared<Graph>();
  {
    ValueId inner_cond = value(*else_branch, "inner_cond");
    else_branch->add_graph_input(inner_cond);
    ValueId out = value(*else_branch, "else_out");
    ir::Node nested;
    nested.op_type = "If";
    nested.inputs = {inner_cond};
    nested.outputs = {out};
    nested.attributes.emplace("then_branch", ir::AttributeValue::Graph{body_capturing("feed")});
    else_branch->add_node(std::move(nested));
    else_branch->add_graph_output(out);
  }
  if_node.attributes.emplace("then_branch", ir::AttributeValue::Graph{then_branch});
  if_node.attributes.emplace("else_branch", ir::AttributeValue::Graph{else_branch});
  NodeId if_id = g.add_node(std::move(if_node));
  g.subgraphs[{if_id, "then_branch"}] = then_branch;
  g.add_graph_output(result);

  // A dead If with a body of its own: its subgraph entry goes with it.
  ValueId unused = value(g, "unused");
  ir::Node dead_if;
  dead_if.op_type = "If";
  dead_if.inputs = {cond};
  dead_if.outputs = {unused};
  auto dead_body = body_capturing("x");
  dead_if.attributes.emplace("then_branch", ir::AttributeValue::Graph{dead_body});
  NodeId dead_id = g.add_node(std::move(dead_if));
  g.subgraphs[{dead_id, "then_branch"}] = dead_body;

  run(g);
  EXPECT_TRUE(g.try_node(producer));
  EXPECT_TRUE(g.try_node(if_id));
  EXPECT_FALSE(g.try_node(dead_id));
  EXPECT_EQ(g.subgraphs.size(), 1u);
  EXPECT_TRUE(g.subgraphs.contains({if_id, "then_branch"}));
}

TEST(DeadNodeEliminationTest, NameAndVerify) {
  DeadNodeElimination pass;
  EXPECT_EQ(pass.name(), "DeadNodeElimination");
  Graph cyclic;
  ValueId a = value(cyclic), b = value(cyclic);
  node(cyclic, {b}, {a});
  node(cyclic, {a}, {b});
  auto r = pass.verify(cyclic);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("graph invariant violated after pass 'DeadNodeElimination': [", 0), 0u);
  EXPECT_NE(r.error().message().find("CycleDetected"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::optimizer
