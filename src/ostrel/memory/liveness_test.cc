#include "ostrel/memory/liveness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/memory/graph_fixture_test.h"

namespace ostrel::memory {
namespace {

using ir::ValueId;
using testing::node;
using testing::value;
using ::testing::ElementsAre;

// Ten steps covering every way a value is defined and kept alive:
//   n0 (in, W) -> a      n5 (f) -> w   [w views f]
//   n1 (a) -> b          n6 (b) -> r   [r views b; graph output]
//   n2 (b) -> c, d       n7 (d) -> x
//   n3 (c) -> e [output] n8 (w) -> y
//   n4 (d) -> f          n9 (W, in) -> wv, iv   [views of W and of in]
struct LivenessFixture {
  ir::Graph g;
  ValueId in, W, lonely, a, b, c, d, e, f, w, r, x, y, wv, iv, vacant;
  ViewEdges views;

  LivenessFixture() {
    in = value(g), W = value(g), lonely = value(g), a = value(g), b = value(g), c = value(g), d = value(g);
    e = value(g), f = value(g), w = value(g), r = value(g), x = value(g), y = value(g), wv = value(g);
    iv = value(g);
    g.add_graph_input(in);
    g.set_initializer(W, ir::InitializerData::Inline{});
    node(g, {in, W}, {a});
    node(g, {a}, {b});
    node(g, {b}, {c, d});
    node(g, {c}, {e});
    node(g, {d}, {f});
    node(g, {f}, {w});
    node(g, {b}, {r});
    node(g, {d}, {x});
    node(g, {w}, {y});
    node(g, {W, in}, {wv, iv});
    g.add_graph_output(e);
    g.add_graph_output(r);
    vacant = value(g);
    g.remove_value_if_orphan(vacant);
    views = {{w, f}, {r, b}, {wv, W}, {iv, in}, {vacant, a}};
  }
};

TEST(Liveness, IntervalsOfEveryKindOfValue) {
  LivenessFixture fx;
  auto live = liveness_analysis(fx.g, fx.views, false);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->order.size(), 10u);
  EXPECT_EQ(live->last_step, 9u);
  EXPECT_EQ(live->step_of_node.at(live->order[4]), 4u);

  struct Case {
    const char* what;
    ValueId v;
    LiveInterval iv;
  };
  const Case cases[] = {
      {"consumed by the next step", fx.a, {0, 1}},
      {"kept to the end by a view that is a graph output", fx.b, {1, 9}},
      {"consumed by steps 4 and 7", fx.d, {2, 7}},
      {"graph output never consumed", fx.e, {3, 9}},
      {"kept alive by the view consumed at step 8", fx.f, {4, 8}},
      {"never consumed", fx.x, {7, 7}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(live->intervals.contains(c.v)) << c.what;
    EXPECT_EQ(live->intervals.at(c.v), c.iv) << c.what;
  }
  // Views, initializers, unplanned inputs, producerless values and vacant
  // slots have no interval; values of one step come in id order.
  EXPECT_THAT(live->values, ElementsAre(fx.a, fx.b, fx.c, fx.d, fx.e, fx.f, fx.x, fx.y));
  EXPECT_EQ(live->intervals.size(), live->values.size());
}

TEST(Liveness, PlannedGraphInputs) {
  LivenessFixture fx;
  auto live = liveness_analysis(fx.g, fx.views, true);
  ASSERT_TRUE(live);
  // Defined before the first step, last read by step 9.
  EXPECT_EQ(live->intervals.at(fx.in), (LiveInterval{0, 9}));
  EXPECT_FALSE(live->intervals.contains(fx.lonely));
  EXPECT_FALSE(live->intervals.contains(fx.W));
  EXPECT_THAT(live->values, ElementsAre(fx.in, fx.a, fx.b, fx.c, fx.d, fx.e, fx.f, fx.x, fx.y));

  // A graph input consumed only at step 0 with no view.
  ir::Graph g;
  ValueId i = value(g), o = value(g), o2 = value(g);
  g.add_graph_input(i);
  node(g, {i}, {o});
  node(g, {o}, {o2});
  auto l2 = liveness_analysis(g, {}, true);
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->intervals.at(i), (LiveInterval{0, 0}));
}

TEST(Liveness, EmptyAndCyclicGraphs) {
  ir::Graph empty;
  auto live = liveness_analysis(empty, {}, false);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->order.empty());
  EXPECT_EQ(live->last_step, 0u);
  EXPECT_TRUE(live->values.empty());

  ir::Graph cyc;
  ValueId p = value(cyc), q = value(cyc);
  node(cyc, {q}, {p});
  node(cyc, {p}, {q});
  EXPECT_FALSE(liveness_analysis(cyc, {}, false));
}

TEST(Liveness, ViewRoots) {
  const ValueId a{1}, b{2}, c{3}, d{4};
  EXPECT_EQ(resolve_view_root({{c, b}, {b, a}}, c), a);
  EXPECT_EQ(resolve_view_root({{c, b}}, d), d);
  // A cycle stops at the first value reached twice.
  const ViewEdges cycle{{a, b}, {b, a}};
  EXPECT_EQ(resolve_view_root(cycle, a), a);
  EXPECT_EQ(resolve_view_root(cycle, b), b);
}

}  // namespace
}  // namespace ostrel::memory
