/*
 * Tests the pass driver, the structural check, error texts, the lookup of initializer bytes and
 * the parsing of the optimization option. The driver tests feed short Relu chains to a scripted
 * pass that logs its name and can remove a node or fail, then compare the log, the node count and
 * the trace events. Tests that read spans install a tracer for their own scope.
 */
#include "ostrel/optimizer/graph_pass.h"

#include <gtest/gtest.h>

#include "ostrel/tracer/span.h"

namespace ostrel::optimizer {
namespace {

using ir::DataType;
using ir::Graph;

// A chain in -> Relu -> Relu -> out of `n` nodes.
Graph chain(int n) {
  // The chain has n + 1 values, since each Relu reads the value written by the one before it. With
  // n = 0 the graph input is also the output.
  Graph g;
  ir::ValueId prev = g.add_value(DataType::Float32, {ir::Dim::Static(2)});
  g.add_graph_input(prev);
  for (int i = 0; i < n; ++i) {
    ir::ValueId next = g.add_value(DataType::Float32, {ir::Dim::Static(2)});
    ir::Node node;
    node.op_type = "Relu";
    node.inputs = {prev};
    node.outputs = {next};
    g.add_node(std::move(node));
    prev = next;
  }
  g.add_graph_output(prev);
  return g;
}

// Records that it ran; optionally removes the first live node or fails.
class TestPass : public GraphPass {
 public:
  // The log is borrowed and must outlive the pass; passes that share one log show the order in
  // which they ran.
  TestPass(std::string name, std::vector<std::string>* log, bool remove = false, bool fail = false)
      : name_(std::move(name)), log_(log), remove_(remove), fail_(fail) {}
  std::string_view name() const override { return name_; }
  PassResult run(Graph& graph, const PassContextRef&) override {
    // Logged before anything can fail, so a failing pass appears in the log too.
    log_->push_back(name_);
    if (remove_) {
      for (const auto& node : graph.nodes) {
        graph.remove_node(node.id);
        // The removal changes the container being iterated, so the loop must end here without
        // advancing.
        break;
      }
    }
    if (fail_) return tl::unexpected(PassError::FusionNotApplied{"MatMulAdd"});
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool remove_;
  bool fail_;
};

// The destructor also runs when an ASSERT leaves the test early, so no tracer leaks into the next
// test. It resets to no tracer, not to an earlier one, so these scopes must not be nested.
class TracerScope {
 public:
  TracerScope() : tracer_(std::make_shared<tracer::Tracer>()) { tracer::install_tracer(tracer_); }
  ~TracerScope() { tracer::install_tracer(nullptr); }
  std::vector<tracer::SpanEvent> events() { return tracer_->take_events(); }

 private:
  std::shared_ptr<tracer::Tracer> tracer_;
};

std::vector<std::string> field_names(const tracer::SpanEvent& e) {
  std::vector<std::string> out;
  // The tracer adds its own call-site field; only the pass's fields matter.
  for (const auto& [k, v] : e.fields.entries()) {
    if (k != "source") out.push_back(k);
  }
  return out;
}

TEST(RunGraphPassesTest, EmptyListOpensNoSpan) {
  TracerScope scope;
  Graph g = chain(2);
  // Spans belong to passes, not to the run as a whole, so even an installed tracer sees nothing
  // here.
  EXPECT_TRUE(run_graph_passes(g, {}, nullptr));
  EXPECT_EQ(g.nodes.len(), 2u);
  EXPECT_TRUE(scope.events().empty());
}

TEST(RunGraphPassesTest, StopsAtFirstErrorAndRecordsSpans) {
  TracerScope scope;
  Graph g = chain(3);
  std::vector<std::string> log;
  PassList passes;
  // On a chain of three nodes the first pass leaves two, the second fails without a change and the
  // third must not run.
  passes.push_back(std::make_unique<TestPass>("Shrink", &log, /*remove=*/true));
  passes.push_back(std::make_unique<TestPass>("Broken", &log, false, /*fail=*/true));
  passes.push_back(std::make_unique<TestPass>("Never", &log));
  auto r = run_graph_passes(g, passes, nullptr);
  // Has to end the test on success, because the next line reads the error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fusion 'MatMulAdd' could not be applied");
  EXPECT_EQ(log, (std::vector<std::string>{"Shrink", "Broken"}));

  auto events = scope.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "optimize.Shrink");
  EXPECT_EQ(events[0].target, "optimize");
  EXPECT_EQ(field_names(events[0]), (std::vector<std::string>{"pass", "nodes_before", "nodes_after", "nodes_delta",
                                                              "values_before", "values_after"}));
  // std::get throws on another type, so this also checks that the delta is stored as a signed
  // number.
  EXPECT_EQ(std::get<int64_t>(*events[0].fields.get("nodes_delta")), -1);
  EXPECT_EQ(std::get<uint64_t>(*events[0].fields.get("nodes_after")), 2u);
  // The failing pass shows only the fields recorded before it ran.
  EXPECT_EQ(field_names(events[1]), (std::vector<std::string>{"pass", "nodes_before", "values_before"}));
}

TEST(RunGraphPassesTest, RunsTheSameWithoutTracer) {
  Graph g = chain(3);
  std::vector<std::string> log;
  PassList passes;
  // Two passes may carry the same name; each removes one node, so 3 nodes become 1.
  passes.push_back(std::make_unique<TestPass>("Shrink", &log, true));
  passes.push_back(std::make_unique<TestPass>("Shrink", &log, true));
  EXPECT_TRUE(run_graph_passes(g, passes, nullptr));
  EXPECT_EQ(g.nodes.len(), 1u);
}

TEST(GraphPassTest, VerifyReportsStructuralFaults) {
  std::vector<std::string> log;
  TestPass pass("DeadNodeElimination", &log);
  Graph ok = chain(2);
  EXPECT_TRUE(pass.verify(ok));

  // Each node reads what the other writes, so no order can run both. The values are created first,
  // which lets n1 name b before its producer is added.
  Graph cyclic;
  ir::ValueId a = cyclic.add_value(DataType::Float32, {});
  ir::ValueId b = cyclic.add_value(DataType::Float32, {});
  ir::Node n1;
  n1.op_type = "Relu";
  n1.inputs = {b};
  n1.outputs = {a};
  ir::Node n2;
  n2.op_type = "Relu";
  n2.inputs = {a};
  n2.outputs = {b};
  cyclic.add_node(std::move(n1));
  cyclic.add_node(std::move(n2));
  auto r = pass.verify(cyclic);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<PassError::InvariantViolated>());
  std::string text = r.error().message();
  // A search backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("graph invariant violated after pass 'DeadNodeElimination': [", 0), 0u) << text;
  EXPECT_NE(text.find("CycleDetected"), std::string::npos) << text;
}

TEST(PassErrorTest, IrErrorKeepsItsText) {
  // The inner text must come through with no pass name or prefix added.
  PassError e = PassError::Ir{ir::IrError::CycleDetected{}};
  EXPECT_EQ(e.message(), ir::IrError(ir::IrError::CycleDetected{}).message());
}

// Serves every external initializer from one fixed buffer.
class FixedContext : public PassContext {
 public:
  std::optional<std::span<const uint8_t>> tensor_bytes(const ir::InitializerData&) const override {
    return std::span<const uint8_t>(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_{1, 2, 3};
};

TEST(InitializerBytesTest, ExternalBytesNeedAContext) {
  ir::TensorData t;
  t.dtype = DataType::Uint8;
  t.dims = {2};
  // Two bytes inline against three in the external window: the size alone tells which source
  // answered.
  t.data = {9, 8};
  ir::InitializerData inl = ir::InitializerData::Inline{t};
  ir::InitializerData ext = ir::InitializerData::External{"w.bin", 0, 3, DataType::Uint8, {3}};
  EXPECT_EQ(initializer_bytes(nullptr, inl)->size(), 2u);
  EXPECT_FALSE(initializer_bytes(nullptr, ext));
  PassContextRef ctx = std::make_shared<FixedContext>();
  EXPECT_EQ(initializer_bytes(ctx, ext)->size(), 3u);
}

}  // namespace
}  // namespace ostrel::optimizer

#include "ostrel/optimizer/optimization_option.h"

namespace ostrel::optimizer {
namespace {

TEST(OptimizationOptionTest, TrimmedAndCaseInsensitive) {
  EXPECT_EQ(parse_optimization_option("  Basic \t"), OptimizationLevel::Basic);
  EXPECT_EQ(parse_optimization_option("\u00a0all\u2003"), OptimizationLevel::All);  // no-break and em spaces
  EXPECT_EQ(parse_optimization_option("ALL"), OptimizationLevel::All);
  EXPECT_EQ(parse_optimization_option("OFF"), OptimizationLevel::None);
  EXPECT_EQ(parse_optimization_option("0"), OptimizationLevel::None);
  EXPECT_EQ(parse_optimization_option("none"), OptimizationLevel::None);
  // An unknown word gives nothing; it does not fall back to a level.
  EXPECT_EQ(parse_optimization_option("extended"), std::nullopt);
  EXPECT_EQ(parse_optimization_option(""), std::nullopt);
  EXPECT_TRUE(runs_optimizer_passes(OptimizationLevel::Basic));
  EXPECT_FALSE(runs_optimizer_passes(OptimizationLevel::None));
}

}  // namespace
}  // namespace ostrel::optimizer
