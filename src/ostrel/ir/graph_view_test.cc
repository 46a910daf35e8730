/*
 * Checks the dense view of a graph and the grouping of claimed nodes, first on small hand-made
 * graphs with exact expected edges, then on random graphs against a brute-force model. A test
 * fills a Graph, turns it into a GraphView and, for components, hands split_components a predicate
 * that says which nodes are claimed. Node ids and view positions differ on purpose in several
 * tests, so an expectation has to say which of the two it compares. The random test draws graph
 * shape, insertion order and claims from one generator, so adding or moving a draw changes every
 * later trial.
 */
#include "ostrel/ir/graph_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "ostrel/ir/graph.h"
#include "ostrel/ir/graph_test_util.h"
#include "support/internal_error.h"

namespace ostrel::ir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

ValueId scalar_f32(Graph& g) { return g.add_value(DataType::Float32, {}); }

// Turns a build error into an exception, so a test that expects a valid graph stops with the
// error's text instead of reading an expected that holds no view.
GraphView view_of(const Graph& g) {
  auto v = GraphView::build(g);
  if (!v) throw std::runtime_error(v.error().message());
  return std::move(*v);
}

// Takes node ids, while the predicate is asked with positions, so each position goes through
// v.nodes first. With nodes ordered 7, 3, position 0 is claimed when the set holds 7.
std::vector<GraphComponent> split(const Graph& g, const std::set<uint32_t>& claimed_ids) {
  const GraphView view = view_of(g);
  return GraphView::split_components(g, view, [&](const Graph&, const GraphView& v, uint32_t p, uint64_t) {
    return claimed_ids.contains(v.nodes[p].index);
  });
}

TEST(GraphViewTest, EmptyGraph) {
  Graph g;
  const GraphView v = view_of(g);
  EXPECT_TRUE(v.nodes.empty() && v.values.empty() && v.node_index.empty() && v.value_index.empty());
  EXPECT_TRUE(v.input_edges.empty() && v.output_edges.empty() && v.consumer_edges.empty());
  EXPECT_THAT(split(g, {}), IsEmpty());
  // With no nodes or values, position 0 is already out of range and must throw rather than give an
  // empty span.
  EXPECT_THROW(v.node_inputs(0), support::InternalError);
  EXPECT_THROW(v.value_consumers(0), support::InternalError);
  EXPECT_THROW(v.node_at(g, 0), support::InternalError);
}

TEST(GraphViewTest, DenseEdgesKeepSlotsAndConsumerOrder) {
  Graph g;
  std::vector<ValueId> v;
  for (int i = 0; i < 4; ++i) v.push_back(scalar_f32(g));
  g.add_graph_input(v[0]);
  g.set_initializer(v[1], InitializerData::Inline{TensorData{}});
  // Ids chosen so that node 7 runs before node 3.
  for (int i = 0; i < 8; ++i) g.add_node(make_node("Pad", {}, {}));
  // Leaves only ids 3 and 7 live. The replacements below keep these ids, and node 3 reads the v[2]
  // that node 7 writes, which forces the order 7, 3.
  for (int i : {0, 1, 2, 4, 5, 6}) g.remove_node(NodeId{uint32_t(i)});
  g.replace_node(NodeId{7}, make_node("Producer", {std::nullopt, v[0]}, {v[2]}));
  g.replace_node(NodeId{3}, make_node("Reader", {v[0], v[2], v[1]}, {v[3]}));
  g.add_graph_output(v[3]);
  ASSERT_TRUE(g.validate_structure().has_value());

  const GraphView view = view_of(g);
  EXPECT_THAT(view.nodes, ElementsAre(NodeId{7}, NodeId{3}));
  EXPECT_THAT(view.values, ElementsAre(v[0], v[1], v[2], v[3]));
  // The table is indexed by id, so it spans all eight ids handed out; a removed id stays as an
  // entry without a position.
  EXPECT_EQ(view.node_index.size(), 8u);
  EXPECT_EQ(view.node_index[7], 0u);
  EXPECT_EQ(view.node_index[3], 1u);
  EXPECT_EQ(view.node_index[0], std::nullopt);
  // The empty optional slot keeps the positions of the later inputs.
  EXPECT_THAT(view.node_inputs(0), ElementsAre(std::nullopt, std::optional<uint32_t>(0)));
  // Edges hold value positions in slot order: Reader takes v[0], v[2], v[1], hence 0, 2, 1.
  EXPECT_THAT(view.node_inputs(1), ElementsAre(0u, 2u, 1u));
  EXPECT_THAT(view.node_outputs(0), ElementsAre(2u));
  // v0 is read by node 7 (position 0) in slot 1 and node 3 (position 1) in
  // slot 0: ordered by NodeId, not by position.
  EXPECT_THAT(view.value_consumers(0), ElementsAre(ConsumerEdge{1, 0}, ConsumerEdge{0, 1}));
  // The graph input and the initializer have no producer. The other two entries are node
  // positions, not ids: v[2] comes from position 0, which is node 7.
  EXPECT_THAT(view.producers, ElementsAre(std::nullopt, std::nullopt, std::optional<uint32_t>(0), 1u));
  EXPECT_THAT(view.is_initializer, ElementsAre(false, true, false, false));
  EXPECT_EQ(view.node_at(g, 1).op_type, "Reader");
  EXPECT_EQ(view.value_at(g, 3).id, v[3]);
  EXPECT_THROW(view.node_outputs(2), support::InternalError);
}

// The two failures take different ways out: a cycle comes back as an IrError, a dead value id
// throws. A node that reads its own output is the smallest cycle.
TEST(GraphViewTest, BuildRefusesCyclesAndDanglingValues) {
  Graph g;
  const ValueId a = scalar_f32(g);
  g.add_node(make_node("Self", {a}, {a}));
  auto cyclic = GraphView::build(g);
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_EQ(cyclic.error().message(), "cycle detected in graph");

  Graph h;
  // No value was ever added to this graph, so id 5 names nothing. Validation is not run first,
  // which leaves build to meet the bad id itself.
  h.add_node(make_node("Reader", {ValueId{5}}, {}));
  try {
    (void)GraphView::build(h);
    ADD_FAILURE();
  } catch (const support::InternalError& e) {
    EXPECT_STREQ(e.what(), "validated node input must be a live value");
  }
}

// A, B and C form a chain and are claimed; Tail is not, so what it reads has to leave the
// component.
TEST(GraphComponentsTest, ChainIsOneComponent) {
  Graph g;
  const ValueId x = scalar_f32(g), w = scalar_f32(g), ab = scalar_f32(g), bc = scalar_f32(g), out = scalar_f32(g),
                side = scalar_f32(g);
  g.add_graph_input(x);
  const NodeId a = g.add_node(make_node("A", {x, w}, {ab, side}));
  const NodeId b = g.add_node(make_node("B", {ab, x}, {bc}));
  const NodeId c = g.add_node(make_node("C", {bc}, {out}));
  const NodeId tail = g.add_node(make_node("Tail", {side}, {}));
  g.add_graph_output(out);
  g.add_graph_output(bc);  // produced and read inside, but a graph output

  auto comps = split(g, {a.index, b.index, c.index});
  ASSERT_EQ(comps.size(), 1u);
  EXPECT_THAT(comps[0].node_ids, ElementsAre(a, b, c));
  // B reads x again, but an input is listed once, at its first use. The value ab is read by B yet
  // made by A, so it is no input.
  EXPECT_THAT(comps[0].input_ids, ElementsAre(x, w));
  // In order of production: side leaves for Tail, bc and out are graph outputs. Only B reads ab,
  // so it stays internal.
  EXPECT_THAT(comps[0].output_ids, ElementsAre(side, bc, out));
  (void)tail;
}

// A feeds C directly and also through the unclaimed B. One component {A, C} would feed B and also
// wait for B's result, so the direct edge must not merge them.
TEST(GraphComponentsTest, MergeThatWouldCloseACycleIsRefused) {
  Graph g;
  const ValueId in = scalar_f32(g), a_out = scalar_f32(g), b_out = scalar_f32(g), c_out = scalar_f32(g);
  const NodeId a = g.add_node(make_node("A", {in}, {a_out}));
  const NodeId b = g.add_node(make_node("B", {a_out}, {b_out}));
  const NodeId c = g.add_node(make_node("C", {a_out, b_out}, {c_out}));
  auto comps = split(g, {a.index, c.index});
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_THAT(comps[0].node_ids, ElementsAre(a));
  EXPECT_THAT(comps[0].output_ids, ElementsAre(a_out));
  EXPECT_THAT(comps[1].node_ids, ElementsAre(c));
  EXPECT_THAT(comps[1].input_ids, ElementsAre(a_out, b_out));
  // Nobody reads C's output and it is no graph output.
  EXPECT_THAT(comps[1].output_ids, IsEmpty());
  (void)b;
}

// Node A's domain has no opset import, so the predicate gets 0 for it; B falls under the imported
// default domain and gets 17. Refusing both nodes must give no components, not empty ones.
TEST(GraphComponentsTest, ClaimSeesPositionsAndOpsets) {
  Graph g;
  g.opset_imports = {{"", 17}};
  Node n = make_node("A", {}, {});
  n.domain = "other";
  g.add_node(std::move(n));
  g.add_node(make_node("B", {}, {}));
  const GraphView view = view_of(g);
  std::vector<std::pair<uint32_t, uint64_t>> asked;
  auto comps = GraphView::split_components(g, view, [&](const Graph&, const GraphView&, uint32_t p, uint64_t opset) {
    asked.emplace_back(p, opset);
    return false;
  });
  EXPECT_THAT(comps, IsEmpty());
  EXPECT_THAT(asked, ElementsAre(std::pair<uint32_t, uint64_t>{0, 0}, std::pair<uint32_t, uint64_t>{1, 17}));
}

// The split as first described: every candidate merge is tried on a copy of
// the forest and the whole component graph is re-checked for a cycle.
std::vector<std::vector<uint32_t>> reference_groups(const GraphView& view, const std::vector<bool>& claimed) {
  const uint32_t n = static_cast<uint32_t>(view.nodes.size());
  std::vector<uint32_t> parent(n), size(n, 1);
  for (uint32_t i = 0; i < n; ++i) parent[i] = i;
  // Takes the forest as a parameter so that it serves both the real one and a trial copy. It does
  // not compress paths, so a lookup changes nothing.
  auto find = [](std::vector<uint32_t>& par, uint32_t x) {
    while (par[x] != x) x = par[x];
    return x;
  };
  // The larger group's root wins, and on equal sizes the lower position does: joining roots 5 and
  // 2 of size 1 each leaves 2 as root with size 2.
  auto unite = [&](std::vector<uint32_t>& par, std::vector<uint32_t>& sz, uint32_t a, uint32_t b) {
    a = find(par, a);
    b = find(par, b);
    if (a == b) return;
    if (sz[b] > sz[a] || (sz[a] == sz[b] && b < a)) std::swap(a, b);
    par[b] = a;
    sz[a] += sz[b];
  };
  // Contracts each group to one vertex and removes vertices without incoming edges until none is
  // left. Unclaimed nodes count as groups of one, since a cycle may run through them.
  auto acyclic = [&](std::vector<uint32_t> par) {
    std::set<std::pair<uint32_t, uint32_t>> edges;
    for (uint32_t l = 0; l < n; ++l)
      for (uint32_t q : view.node_outputs(l))
        for (const ConsumerEdge& e : view.value_consumers(q))
          if (find(par, l) != find(par, e.node)) edges.insert({find(par, l), find(par, e.node)});
    std::vector<uint32_t> indeg(n, 0);
    std::set<uint32_t> vertices;
    for (uint32_t l = 0; l < n; ++l) vertices.insert(find(par, l));
    // The set holds each pair of groups once, so several values between the same two groups add
    // one to the degree, matching the single decrement below.
    for (auto [s, t] : edges) ++indeg[t];
    std::vector<uint32_t> ready;
    for (uint32_t v : vertices)
      if (indeg[v] == 0) ready.push_back(v);
    size_t taken = 0;
    while (!ready.empty()) {
      uint32_t v = ready.back();
      ready.pop_back();
      ++taken;
      for (auto [s, t] : edges)
        if (s == v && --indeg[t] == 0) ready.push_back(t);
    }
    // Vertices on a cycle, or reachable from one, never drop to degree zero, so the count falls
    // short exactly when there is a cycle.
    return taken == vertices.size();
  };
  // The order of the tries shapes the result, because an accepted merge can rule out a later one.
  // Take claimed A, B, C with edges A-B, B-C and an unclaimed U between A and C: joining A and B
  // first makes B-C close a cycle through U, while joining B and C first would shut out A instead.
  for (uint32_t p = 0; p < n; ++p) {
    if (!claimed[p]) continue;
    for (uint32_t q : view.node_outputs(p))
      for (const ConsumerEdge& e : view.value_consumers(q)) {
        if (!claimed[e.node] || find(parent, p) == find(parent, e.node)) continue;
        // The merge is tried on copies, so a refused one leaves the real forest and sizes as they
        // were.
        std::vector<uint32_t> par = parent, sz = size;
        unite(par, sz, p, e.node);
        if (acyclic(par)) unite(parent, size, p, e.node);
      }
  }
  std::vector<std::vector<uint32_t>> groups;
  // Groups are numbered when their first member is met. Since positions ascend, groups are ordered
  // by earliest member and members stay in view order, which is what the comparison with the
  // components relies on.
  std::vector<int> group_of_root(n, -1);
  for (uint32_t p = 0; p < n; ++p) {
    if (!claimed[p]) continue;
    uint32_t r = find(parent, p);
    if (group_of_root[r] < 0) {
      group_of_root[r] = static_cast<int>(groups.size());
      groups.emplace_back();
    }
    groups[group_of_root[r]].push_back(p);
  }
  return groups;
}

// Compares number, order and members of the components with the reference on graphs of 2 to 25
// nodes. Component inputs and outputs are not compared here.
TEST(GraphComponentsTest, IncrementalSplitMatchesTheExhaustiveCheck) {
  std::mt19937 rng(1234);
  int trials_with_refusals = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int node_count = 2 + static_cast<int>(rng() % 24);
    Graph g;
    std::vector<ValueId> available = {scalar_f32(g), scalar_f32(g)};
    std::vector<Node> pending;
    // A node reads only values that exist before its own outputs are added to the pool, so the
    // graph has no cycle by construction.
    for (int i = 0; i < node_count; ++i) {
      Node n = make_node("N", {}, {});
      const int reads = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < reads; ++k) {
        // Mostly recent values, so chains and diamonds both occur.
        size_t back = std::min<size_t>(available.size() - 1, rng() % 4 == 0 ? rng() % available.size() : rng() % 3);
        // Counts back from the newest value: 0 is the last one added. The clamp above matters
        // early on, when two values exist and a draw of 2 becomes 1. A node may read the same
        // value in several slots.
        n.inputs.push_back(available[available.size() - 1 - back]);
      }
      const int writes = 1 + static_cast<int>(rng() % 2);
      for (int k = 0; k < writes; ++k) n.outputs.push_back(scalar_f32(g));
      for (ValueId o : n.outputs) available.push_back(o);
      pending.push_back(std::move(n));
    }
    // Insert in shuffled order so ids differ from the dependency order.
    std::shuffle(pending.begin(), pending.end(), rng);
    for (Node& n : pending) g.add_node(std::move(n));
    g.add_graph_output(available.back());
    ASSERT_TRUE(g.validate_structure().has_value());

    const GraphView view = view_of(g);
    std::vector<bool> claimed(view.nodes.size());
    // Claims about three nodes in four, indexed by position, so unclaimed nodes often sit between
    // claimed ones and refusals can occur.
    for (size_t p = 0; p < claimed.size(); ++p) claimed[p] = rng() % 4 != 0;
    auto comps = GraphView::split_components(
        g, view, [&](const Graph&, const GraphView&, uint32_t p, uint64_t) { return bool(claimed[p]); });

    const auto expected = reference_groups(view, claimed);
    // Claimed nodes joined by claimed edges, ignoring cycles: more groups
    // than this means some merge was refused.
    std::vector<uint32_t> par(claimed.size());
    for (uint32_t i = 0; i < par.size(); ++i) par[i] = i;
    auto root = [&](uint32_t x) {
      while (par[x] != x) x = par[x];
      return x;
    };
    for (uint32_t p = 0; p < claimed.size(); ++p)
      for (uint32_t q : view.node_outputs(p))
        for (const ConsumerEdge& e : view.value_consumers(q))
          if (claimed[p] && claimed[e.node]) par[root(p)] = root(e.node);
    // One root per group that would arise if no merge were refused.
    std::set<uint32_t> loose;
    for (uint32_t p = 0; p < claimed.size(); ++p)
      if (claimed[p]) loose.insert(root(p));
    if (expected.size() > loose.size()) ++trials_with_refusals;
    // Stops the test on a mismatch, because the loop below indexes the expected groups by
    // component number.
    ASSERT_EQ(comps.size(), expected.size()) << "trial " << trial;
    for (size_t k = 0; k < comps.size(); ++k) {
      std::vector<NodeId> ids;
      for (uint32_t p : expected[k]) ids.push_back(view.nodes[p]);
      EXPECT_EQ(comps[k].node_ids, ids) << "trial " << trial << " component " << k;
    }
  }
  // Guards against a run that proves little: at least 21 trials must contain a refused merge, or
  // the cycle check was hardly exercised.
  EXPECT_GT(trials_with_refusals, 20);
}

}  // namespace
}  // namespace ostrel::ir
