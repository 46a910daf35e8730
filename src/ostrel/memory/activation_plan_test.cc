/*
 * Builds small graphs by hand and at random, plans their activation memory and compares slots,
 * byte totals and failure outcomes with values worked out beforehand. build turns a list of steps
 * into a graph with its shape, type and view tables; plan runs the planner over them and puts a
 * finished plan through the checker; planned unwraps the result for tests that expect a plan.
 * Cases that need other element types, an empty graph or a cycle call the planner directly.
 */
#include "ostrel/memory/activation_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/memory/graph_fixture_test.h"

namespace ostrel::memory {
namespace {

using ir::DataType;
using ir::ValueId;
using ::testing::ElementsAre;

// A graph described step by step; every value is a Uint8 vector whose length
// is its byte size.
struct Step {
  // Names here must be outputs of an earlier step: build looks them up with at(), which throws for
  // a name it has not met.
  std::vector<std::string> in;
  std::vector<std::pair<std::string, uint64_t>> out;
};

// The graph together with the tables the planner reads, so that the planner and the checker can be
// given exactly the same inputs.
struct Built {
  ir::Graph g;
  std::map<std::string, ValueId> ids;
  ShapeTable shapes;
  DTypeTable types;
  ViewEdges views;
  // at() throws on a misspelt name, where the map's own operator[] would quietly add an empty id.
  ValueId operator[](const std::string& n) const { return ids.at(n); }
};

Built build(const std::vector<Step>& steps, const std::vector<std::string>& outputs = {},
            const std::vector<std::pair<std::string, std::string>>& views = {}) {
  Built b;
  // Creates the value on the first mention of a name; a later mention returns the same id and
  // ignores its byte count.
  auto id = [&](const std::string& name, uint64_t bytes) {
    auto [it, fresh] = b.ids.emplace(name, ValueId{});
    if (fresh) {
      it->second = testing::value(b.g, DataType::Uint8);
      b.shapes[it->second] = {bytes};
      b.types[it->second] = DataType::Uint8;
    }
    return it->second;
  };
  for (const Step& s : steps) {
    ir::Node n;
    n.op_type = "Op";
    for (const auto& i : s.in) n.inputs.emplace_back(b.ids.at(i));
    for (const auto& [o, bytes] : s.out) n.outputs.push_back(id(o, bytes));
    b.g.add_node(std::move(n));
  }
  // Outputs and views are resolved after all the steps, so they may name any value. Each view pair
  // is {view, source}.
  for (const auto& o : outputs) b.g.add_graph_output(b.ids.at(o));
  for (const auto& [view, source] : views) b.views[b.ids.at(view)] = b.ids.at(source);
  return b;
}

// Plans and runs the overlap checker over the result.
ActivationPlanOutcome plan(const Built& b, const ShapeTable& run_shapes = {}, bool inputs = false) {
  auto outcome = plan_activation_memory(b.g, b.views, run_shapes, b.shapes, b.types, inputs);
  if (auto* p = std::get_if<ActivationMemoryPlan>(&outcome)) {
    auto fault = check_activation_plan(b.g, b.views, run_shapes, b.shapes, b.types, inputs, *p);
    // The streamed part runs only when the expectation fails, so *fault is not read while it is
    // empty.
    EXPECT_FALSE(fault) << *fault;
  }
  return outcome;
}

ActivationMemoryPlan planned(const Built& b, const ShapeTable& run_shapes = {}, bool inputs = false) {
  auto outcome = plan(b, run_shapes, inputs);
  // EXPECT does not stop the test; on another outcome std::get below throws and ends it.
  EXPECT_TRUE(std::holds_alternative<ActivationMemoryPlan>(outcome));
  return std::get<ActivationMemoryPlan>(outcome);
}

TEST(ActivationPlan, ChainReusesTheFreedSlot) {
  auto b = build({{{}, {{"A", 100}}}, {{"A"}, {{"B", 100}}}, {{"B"}, {{"C", 100}}}}, {"C"});
  // A is still being read at step 1 when B is placed, so B opens slot 1. At step 2 A is gone and C
  // takes slot 0, leaving two slots of 100 bytes against 300 for three buffers.
  auto p = planned(b);
  EXPECT_EQ(p.assignments.at(b["A"]), 0u);
  EXPECT_EQ(p.assignments.at(b["B"]), 1u);
  EXPECT_EQ(p.assignments.at(b["C"]), 0u);
  EXPECT_EQ(p.peak_bytes, 200u);
  EXPECT_EQ(p.naive_bytes, 300u);
  EXPECT_EQ(p.num_slots, 2u);
  EXPECT_DOUBLE_EQ(p.savings_ratio, 1.0 - 200.0 / 300.0);
  EXPECT_THAT(p.slots, ElementsAre(MemorySlot{100, 0}, MemorySlot{100, 1}));
}

TEST(ActivationPlan, BestFitChoice) {
  // Equal sizes: the lower id wins whatever the order of the free list.
  auto eq = build({{{}, {{"s0", 100}, {"s1", 64}, {"s2", 100}, {"s3", 64}}},
                   {{"s3"}, {{"t", 1}}},
                   {{"s1"}, {{"u", 1}}},
                   {{"s0", "s2"}, {{"v", 40}}}});
  auto p = planned(eq);
  EXPECT_EQ(p.assignments.at(eq["t"]), 4u);  // nothing free yet when t is placed
  EXPECT_EQ(p.assignments.at(eq["u"]), 4u);  // t's 1-byte slot fits best
  // s0 and s2 are read by this very step, so both 100-byte slots are still taken, and slot 4 has
  // one byte, too few for 40.
  EXPECT_EQ(p.assignments.at(eq["v"]), 1u);  // free 64-byte slots 3 then 1

  auto b = build({{{}, {{"a", 64}, {"b", 48}, {"c", 100}}},
                  {{"a", "b"}, {{"d", 1}}},
                  {{"c"}, {{"e", 40}}},
                  {{"e"}, {{"f", 120}}},
                  {{"f"}, {{"g", 0}}}},
                 {"g"});
  p = planned(b);
  EXPECT_EQ(p.assignments.at(b["e"]), 1u);  // 48 beats 64
  // Larger than every free slot though they would hold it together.
  EXPECT_EQ(p.assignments.at(b["f"]), 4u);
  // At step 3 the free slots 0, 2 and 3 hold 64, 100 and 1 bytes, 165 together, but f needs its
  // 120 in one slot and opens a new one of that size.
  EXPECT_EQ(p.slots[4].bytes, 120u);
  // A 0-byte value takes the smallest free slot (d's single byte).
  EXPECT_EQ(p.assignments.at(b["g"]), 3u);
  // e and g add nothing to the sum because both moved into existing slots.
  EXPECT_EQ(p.peak_bytes, 64u + 48 + 100 + 1 + 120);
}

TEST(ActivationPlan, ViewsAndInputs) {
  // v views a: a must outlive v's reader at step 3, so d cannot take a's
  // slot; it takes the slot c left.
  auto b = build({{{}, {{"a", 10}}}, {{"a"}, {{"v", 10}}}, {{"a"}, {{"c", 10}}}, {{"v"}, {{"d", 10}}}}, {"d"},
                 {{"v", "a"}});
  auto p = planned(b);
  // A view lives in the bytes of its source, so it gets no slot of its own.
  EXPECT_FALSE(p.assignments.contains(b["v"]));
  EXPECT_EQ(p.assignments.size(), 3u);
  EXPECT_EQ(p.num_slots, 2u);
  EXPECT_EQ(p.assignments.at(b["c"]), 1u);
  EXPECT_EQ(p.assignments.at(b["d"]), 1u);

  // Planned graph inputs take slots before step 0, in ascending id order
  // whatever their order in the input list.
  ir::Graph g;
  ValueId x = testing::value(g, DataType::Float32), y = testing::value(g, DataType::Float32);
  ValueId z = testing::value(g, DataType::Float32);
  g.add_graph_input(y);
  g.add_graph_input(x);
  testing::node(g, {x, y}, {z});
  g.add_graph_output(z);
  const ShapeTable shapes{{x, {2}}, {y, {3}}, {z, {4}}};
  const DTypeTable types{{x, DataType::Float32}, {y, DataType::Float32}, {z, DataType::Float32}};
  auto outcome = plan_activation_memory(g, {}, {}, shapes, types, true);
  auto& q = std::get<ActivationMemoryPlan>(outcome);
  EXPECT_FALSE(check_activation_plan(g, {}, {}, shapes, types, true, q));
  EXPECT_EQ(q.assignments.at(x), 0u);
  EXPECT_EQ(q.assignments.at(y), 1u);
  EXPECT_EQ(q.assignments.at(z), 2u);
  // Nine Float32 elements in all, 2 + 3 + 4, at 4 bytes each.
  EXPECT_EQ(q.naive_bytes, 36u);
  auto without = std::get<ActivationMemoryPlan>(plan_activation_memory(g, {}, {}, shapes, types, false));
  EXPECT_EQ(without.assignments.size(), 1u);
}

TEST(ActivationPlan, ValueBytes) {
  struct Case {
    DataType t;
    uint64_t n;
    std::optional<uint64_t> bytes;
  };
  // Sub-byte sizes round up: 7 Int4 values are 28 bits, so 4 bytes. 2^61 Float64 values would take
  // 2^64 bytes, one past the range. UINT64_MAX Uint4 values still fit as 2^63 bytes, so counting
  // the bits in 64 bits first would go wrong.
  const Case cases[] = {
      {DataType::Int4, 7, 4},           {DataType::Float4E2M1, 1, 1},
      {DataType::Uint2, 7, 2},          {DataType::Int2, 8, 2},
      {DataType::Bool, 5, 5},           {DataType::Float8E8M0, 5, 5},
      {DataType::BFloat16, 5, 10},      {DataType::Uint32, 5, 20},
      {DataType::Complex64, 5, 40},     {DataType::Complex128, 5, 80},
      {DataType::String, 5, 0},         {DataType::Undefined, 5, std::nullopt},
      {DataType::Float64, uint64_t{1} << 61, std::nullopt},
      {DataType::Uint4, UINT64_MAX, uint64_t{1} << 63},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activation_value_bytes(c.t, c.n), c.bytes) << static_cast<int>(c.t) << " x " << c.n;
  }
}

TEST(ActivationPlan, SizesFromTheRunThenTheExecutor) {
  auto b = build({{{}, {{"a", 1000}}}, {{"a"}, {{"b", 8}}}}, {"b"});
  auto p = planned(b, {{b["a"], {2, 3}}});
  // The run's shape 2 x 3 replaces the executor's 1000 for a; b has no run shape and keeps its 8.
  EXPECT_EQ(p.naive_bytes, 6u + 8);
  // A zero dimension is a 0-byte value, still given a slot.
  p = planned(b, {{b["a"], {4, 0}}});
  EXPECT_EQ(p.slots[0].bytes, 0u);
  EXPECT_EQ(p.num_slots, 2u);
}

TEST(ActivationPlan, UnknownSizesAndUnavailable) {
  auto b = build({{{}, {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}}, {{"a", "b", "c", "d"}, {{"e", 1}}}}, {"e"});
  b.types[b["d"]] = DataType::Undefined;
  b.shapes.erase(b["b"]);
  b.types.erase(b["e"]);
  // 2^40 x 2^40 elements overflow 64 bits. The run shape still takes precedence, so a counts as
  // unknown although the executor's shape would give 1 byte.
  const ShapeTable run{{b["a"], {uint64_t{1} << 40, uint64_t{1} << 40}}};
  auto outcome = plan(b, run);
  ASSERT_TRUE(std::holds_alternative<PlanUnknownSizes>(outcome));
  // b has no shape, d an undefined type and e no type at all; only c can be sized and is left out.
  EXPECT_THAT(std::get<PlanUnknownSizes>(outcome).values, ElementsAre(b["a"], b["b"], b["d"], b["e"]));

  ir::Graph empty;
  auto e = std::get<ActivationMemoryPlan>(plan_activation_memory(empty, {}, {}, {}, {}, false));
  EXPECT_EQ(e.num_slots, 0u);
  EXPECT_EQ(e.naive_bytes, 0u);
  // With no bytes at all the ratio is defined as 0 rather than 0 / 0.
  EXPECT_EQ(e.savings_ratio, 0.0);

  ir::Graph cyc;
  ValueId p = testing::value(cyc), q = testing::value(cyc);
  // Each node reads what the other writes, so neither can come first.
  testing::node(cyc, {q}, {p});
  testing::node(cyc, {p}, {q});
  EXPECT_TRUE(std::holds_alternative<PlanUnavailable>(plan_activation_memory(cyc, {}, {}, {}, {}, false)));
}

TEST(ActivationPlan, CheckerFindsOverlaps) {
  auto b = build({{{}, {{"A", 100}}}, {{"A"}, {{"B", 100}}}, {{"B"}, {{"C", 100}}}}, {"C"});
  auto p = planned(b);
  auto broken = p;
  // Slot sizes and totals stay as they were, so the overlap is the only fault. B now also meets C
  // in slot 0 at step 2, and the text matched below names neither value.
  broken.assignments[b["B"]] = 0;  // live with A at step 1
  auto fault = check_activation_plan(b.g, b.views, {}, b.shapes, b.types, false, broken);
  ASSERT_TRUE(fault);
  EXPECT_THAT(*fault, ::testing::HasSubstr("are live together in slot 0"));

  broken = p;
  broken.slots[1].bytes = 99;
  // The peak is lowered along with the slot, 100 + 99, so that the totals still add up and the
  // short slot is what gets reported.
  broken.peak_bytes = 199;
  fault = check_activation_plan(b.g, b.views, {}, b.shapes, b.types, false, broken);
  ASSERT_TRUE(fault);
  EXPECT_THAT(*fault, ::testing::HasSubstr("needs 100 bytes but its slot 1 holds 99"));
}

// Random graphs with views, fan-out, unconsumed values and graph outputs:
// every plan passes the overlap checker and never needs more than one buffer
// per value.
TEST(ActivationPlan, RandomGraphsNeverOverlap) {
  // The fixed seed, and plain remainders instead of library distributions, give the same graphs on
  // every run.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 200; ++round) {
    ir::Graph g;
    ShapeTable shapes;
    DTypeTable types;
    ViewEdges views;
    // Nodes draw inputs only from values made before them, so there is no cycle, and every value
    // has a shape and type; a plan must therefore come out.
    std::vector<ValueId> pool;
    const bool inputs = round % 2 == 0;
    for (int i = 0; i < 3; ++i) {
      ValueId in = testing::value(g, DataType::Float32);
      g.add_graph_input(in);
      shapes[in] = {rng() % 16};
      types[in] = DataType::Float32;
      pool.push_back(in);
    }
    const int nodes = 1 + static_cast<int>(rng() % 60);
    for (int n = 0; n < nodes; ++n) {
      ir::Node node;
      node.op_type = "Op";
      const int nin = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < nin; ++k) node.inputs.emplace_back(pool[rng() % pool.size()]);
      const int nout = 1 + static_cast<int>(rng() % 2);
      for (int k = 0; k < nout; ++k) {
        ValueId out = testing::value(g, DataType::Int8);
        shapes[out] = {rng() % 300};
        types[out] = DataType::Int8;
        // Some outputs alias one of the node's inputs.
        if (rng() % 4 == 0) views[out] = *node.inputs[0];
        node.outputs.push_back(out);
        pool.push_back(out);
      }
      g.add_node(std::move(node));
    }
    for (int k = 0; k < 2; ++k) g.add_graph_output(pool[rng() % pool.size()]);
    auto outcome = plan_activation_memory(g, views, {}, shapes, types, inputs);
    ASSERT_TRUE(std::holds_alternative<ActivationMemoryPlan>(outcome)) << round;
    const auto& p = std::get<ActivationMemoryPlan>(outcome);
    auto fault = check_activation_plan(g, views, {}, shapes, types, inputs, p);
    EXPECT_FALSE(fault) << "round " << round << ": " << *fault;
    // A slot is as large as the value that opened it, so the slots cannot add up to more than the
    // values.
    EXPECT_LE(p.peak_bytes, p.naive_bytes);
  }
}

}  // namespace
}  // namespace ostrel::memory
