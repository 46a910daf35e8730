// Executor build: placement, plan, weights, switches, kernel compile plan
// and the provider-artifact guard.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/ep_cpu/gemm/transposed_weight_cache.h"
#include "ostrel/ep_cpu/kernels/quant/matmul_nbits.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/executor/build_checks.h"
#include "ostrel/session/test_util.h"
#include "ostrel/tracer/span.h"
#include "support/half.h"

namespace ostrel::session {
namespace {

using testing::GraphBuilder;
using testing::ScopedEnv;

// Builds session executors from small in-memory graphs and inspects the plan, buffers, kernel
// cache and errors that result. Most tests go through build(); those with symbolic shapes then
// bind the symbols with static_materialize and pass the shapes to kernel_compile_plan, reading
// kernel_cache.misses as the number of compilations. RecordingProvider forwards its work to the
// CPU provider and counts rollbacks, which shows who gives up the provider artifact and when.
// Environment switches and the tracer are set up before the build that has to see them, and counts
// held outside an executor are compared with a value taken beforehand.
std::shared_ptr<ep::ExecutionProvider> cpu() {
  auto p = create_cpu_provider();
  EXPECT_TRUE(p);
  return *p;
}

// The default argument is evaluated at each call, so builds do not share a provider unless the
// test passes its own. Tests that look at the provider afterwards keep their own pointer to it.
SessionResult<ExecutorPtr> build(GraphBuilder& b, std::shared_ptr<ep::ExecutionProvider> provider = cpu()) {
  return build_session_executor(b.g, nullptr, std::move(provider));
}

// X [2,3] -> Relu -> a; Add(a, W) -> Z (output).
GraphBuilder add_graph() {
  // Callers rely on exactly two nodes with fully known extents, on the names X, a and Z, and on
  // one of the nodes being a Relu.
  GraphBuilder b;
  ir::ValueId x = b.input("X", {2, 3});
  ir::ValueId w = b.weight("W", {2, 3});
  ir::ValueId a = b.value("a", {2, 3});
  ir::ValueId z = b.value("Z", {2, 3});
  b.node("Relu", {x}, {a});
  b.node("Add", {a, w}, {z});
  b.output(z);
  return b;
}

// X -> Foo (com.example, named foo0) -> Z: no provider takes it.
GraphBuilder unsupported_graph() {
  GraphBuilder b;
  // The domain is declared so that the failure is the provider's refusal and the message can state
  // opset 1.
  b.g.opset_imports["com.example"] = 1;
  ir::ValueId x = b.input("X", {2});
  ir::ValueId z = b.value("Z", {2});
  b.node("Foo", {x}, {z}, "com.example", "foo0");
  b.output(z);
  return b;
}

TEST(ExecutorBuild, StaticGraphCompilesOnceAndSizesKeptBuffers) {
  GraphBuilder b = add_graph();
  auto ex = build(b);
  ASSERT_TRUE(ex) << ex.error().message();
  SessionExecutor& e = **ex;
  EXPECT_FALSE(e.has_symbols);
  ASSERT_EQ(e.plan.size(), 2u);
  EXPECT_EQ(e.kernel_cache.size(), 2u);
  // Two steps with static shapes, so the build itself compiled both kernels: one miss for each.
  EXPECT_EQ(e.kernel_cache.misses, 2u);
  for (const auto& rec : e.compile_records) EXPECT_TRUE(rec);
  EXPECT_TRUE(e.owns_artifact);
  // Runs release buffers after their last use, so node outputs get theirs
  // when produced; the graph input has none either.
  ir::ValueId a = e.value_names.at("a"), z = e.value_names.at("Z"), x = e.value_names.at("X");
  EXPECT_TRUE(e.release_after_last_use);
  for (ir::ValueId id : {a, z, x}) EXPECT_FALSE(e.value_buffers.contains(id));
  // Kept buffers are sized ahead: every node output at its size.
  e.release_after_last_use = false;
  // The build left no buffers behind, so what the next checks find comes from this call alone.
  ASSERT_TRUE(preallocate_value_buffers(e, e.static_shapes));
  // 2 x 3 elements of 4 bytes are 24 bytes.
  EXPECT_EQ(e.value_buffers.at(a).len(), 24u);
  EXPECT_EQ(e.value_buffers.at(z).len(), 24u);
  EXPECT_FALSE(e.value_buffers.contains(x));
  EXPECT_EQ(e.run_inputs, std::vector<ir::ValueId>{x});

  // The same shapes again compile nothing.
  ASSERT_TRUE(kernel_compile_plan(e, e.static_shapes));
  ASSERT_TRUE(precompile_kernels(e));
  EXPECT_EQ(e.kernel_cache.misses, 2u);
  EXPECT_EQ(e.kernel_cache.size(), 2u);
}

TEST(ExecutorBuild, ConsecutiveInstanceIdsAndGenerations) {
  GraphBuilder b = add_graph();
  auto first = build(b);
  auto second = build(b);
  ASSERT_TRUE(first && second);
  // The +1 holds only while no other executor is built between these two.
  EXPECT_EQ((*second)->artifact.instance_id, (*first)->artifact.instance_id + 1);
  EXPECT_EQ((*second)->artifact.generation, (*first)->artifact.generation + 1);
  EXPECT_EQ((*first)->artifact.device, (ir::DeviceId{ir::DeviceType::Cpu, 0}));
}

TEST(ExecutorBuild, RefusedNodeNamesTheOperatorAndProvider) {
  GraphBuilder b = unsupported_graph();
  auto ex = build(b);
  ASSERT_FALSE(ex);
  const std::string text = ex.error().message();
  EXPECT_NE(text.find("unsupported operator com.example::Foo"), std::string::npos) << text;
  EXPECT_NE(text.find("cpu_ep"), std::string::npos) << text;
  EXPECT_NE(text.find("node foo0, opset 1"), std::string::npos) << text;

  // Without an opset import the node is refused too, as undeclared.
  b.g.opset_imports.erase("com.example");
  // Static shapes let the node be offered during the build, so the missing import shows up here.
  // With symbolic shapes the build succeeds and the error waits for compilation, as in
  // NodeWithoutOpsetImportIsAnErrorAtCompile.
  auto undeclared = build(b);
  ASSERT_FALSE(undeclared);
  EXPECT_NE(undeclared.error().message().find("opset <undeclared>"), std::string::npos)
      << undeclared.error().message();
}

TEST(ExecutorBuild, SymbolicShapesDeferKernels) {
  GraphBuilder b;
  ir::SymbolId n = b.g.new_symbol("N");
  // The 0 is a placeholder that the next line replaces with the symbol. X and a must share one
  // symbol, so that binding N settles both shapes.
  ir::ValueId x = b.input("X", {0, 3});
  b.g.value_mut(x).shape[0] = ir::Dim::Symbolic(n);
  ir::ValueId a = b.value("a", {0, 3});
  b.g.value_mut(a).shape[0] = ir::Dim::Symbolic(n);
  ir::ValueId z = b.value("Z", {2});
  b.node("Relu", {x}, {a});
  b.node("Foo", {a}, {z}, "com.example");  // not offered: its input is symbolic
  b.output(z);
  b.g.opset_imports["com.example"] = 1;
  auto ex = build(b);
  ASSERT_TRUE(ex) << ex.error().message();
  SessionExecutor& e = **ex;
  EXPECT_TRUE(e.has_symbols);
  EXPECT_EQ(e.kernel_cache.size(), 0u);
  EXPECT_TRUE(e.value_buffers.empty());
  ASSERT_TRUE(precompile_kernels(e));
  EXPECT_EQ(e.kernel_cache.size(), 0u);

  // With no binding for N the first value without a shape is the graph input X, which has no
  // producing node, so the message names <graph input> instead of an operator.
  auto unresolved = static_materialize(e, {});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "no inferred shape for value X produced by op <graph input>");

  // An empty shape table skips every step with inputs.
  ASSERT_TRUE(kernel_compile_plan(e, {}));
  EXPECT_EQ(e.kernel_cache.size(), 0u);

  // Shapes bound: Relu compiles; the refused node fails when it is compiled.
  auto shapes = static_materialize(e, {{n, 2}});
  ASSERT_TRUE(shapes);
  auto compiled = kernel_compile_plan(e, *shapes);
  ASSERT_FALSE(compiled);
  EXPECT_NE(compiled.error().message().find("unsupported operator com.example::Foo"), std::string::npos);
  // The Relu compiled before the failure still counts; the refused node adds no miss.
  EXPECT_EQ(e.kernel_cache.misses, 1u);
}

TEST(ExecutorBuild, ChangedShapeRecompilesOnlyItsReaders) {
  GraphBuilder b;
  ir::SymbolId n = b.g.new_symbol("N");
  ir::ValueId x = b.input("X", {0});
  b.g.value_mut(x).shape[0] = ir::Dim::Symbolic(n);
  ir::ValueId y = b.input("Y", {4});
  ir::ValueId a = b.value("a", {0});
  b.g.value_mut(a).shape[0] = ir::Dim::Symbolic(n);
  ir::ValueId c = b.value("c", {4});
  // Two independent chains: this node depends on N, the next has the fixed extent 4 and can
  // compile during the build.
  b.node("Relu", {x}, {a});
  b.node("Relu", {y}, {c});
  b.output(a);
  b.output(c);
  auto ex = build(b);
  ASSERT_TRUE(ex);
  SessionExecutor& e = **ex;
  // The step of fixed extents has its kernel from the build; the provider
  // artifacts wait for the first compilation that sees every step.
  EXPECT_EQ(e.kernel_cache.misses, 1u);
  EXPECT_EQ(e.artifact_outcome.state, ArtifactOutcome::State::Pending);
  // Only the Relu on X is new here, so the count goes from 1 to 2. The repeat with N = 2 finds
  // both kernels and adds nothing.
  ASSERT_TRUE(kernel_compile_plan(e, *static_materialize(e, {{n, 2}})));
  EXPECT_EQ(e.kernel_cache.misses, 2u);
  ASSERT_TRUE(kernel_compile_plan(e, *static_materialize(e, {{n, 2}})));
  EXPECT_EQ(e.kernel_cache.misses, 2u);
  // The chains do not depend on each other, so their plan order is not assumed. NodeId 1 is the
  // Relu on Y, the second node added, and 1 - fixed_step is the other step.
  const size_t fixed_step = e.plan[0].node == ir::NodeId{1} ? 0 : 1;
  KernelCache::Variant* kept = e.recorded_variant(fixed_step);
  ASSERT_NE(kept, nullptr);
  const uint64_t kept_generation = e.kernel_cache.node_generation(ir::NodeId{1});
  ASSERT_TRUE(kernel_compile_plan(e, *static_materialize(e, {{n, 5}})));
  EXPECT_EQ(e.kernel_cache.misses, 3u);
  // The other node's new variant leaves this one's entry where it was.
  EXPECT_EQ(e.kernel_cache.node_generation(ir::NodeId{1}), kept_generation);
  // This compares addresses: the step must still refer to the very same cache entry, not to an
  // equal one made anew.
  EXPECT_EQ(e.recorded_variant(fixed_step), kept);
  KernelCache::Variant* grown = e.recorded_variant(1 - fixed_step);
  ASSERT_NE(grown, nullptr);
  // One inner list per input slot: the Relu has a single input of extent 5.
  EXPECT_TRUE(grown->holds(std::vector<std::vector<uint64_t>>{{5}}));
}

// A kernel that serves any extents is found for other extents of its ranks,
// never for another rank, slot count or constant input, nor for a kernel that
// does not serve them.
TEST(KernelCache, AKernelThatServesAnyExtentsIsFoundOnlyForItsRanksAndConstants) {
  // The least a kernel needs in order to exist. It keeps the base class's answer to
  // serves_any_extents, so the cache must not offer it for other extents; execute is not called
  // here.
  struct Plain : ep::Kernel {
    ep::AnyRef as_any() const override { return ep::AnyRef::of(this); }
    ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
      return {};
    }
  };
  struct AnyExtents final : Plain {
    bool serves_any_extents() const override { return true; }
  };
  using Shapes = std::vector<std::vector<uint64_t>>;
  KernelCache cache;
  const ir::NodeId node{0}, other{1};
  auto kernel = std::make_shared<AnyExtents>();
  // The reference entry for the cases below: two slots, of rank 2 and rank 1.
  cache.insert(KernelKey{node, {{1, 4}, {8}}}, kernel);
  cache.insert(KernelKey{other, {{1, 4}, {8}}}, std::make_shared<Plain>());
  // One flag per slot: {0, 1} marks the second input as constant, and an empty list marks none.
  const std::vector<uint8_t> none, second_constant = {0, 1};
  struct Case {
    Shapes shapes;
    // Held by reference, so the flag vectors have to outlive the loop; both are locals of the
    // test.
    const std::vector<uint8_t>& flags;
    bool served;
  };
  // Against the stored {1,4},{8}: changing 4 to 9 is fine, and 8 to 7 is fine only while that slot
  // is not constant. The other three fail on rank ({9}) or on slot count (one slot, then three).
  for (const Case& c : {Case{{{1, 9}, {8}}, second_constant, true}, Case{{{1, 9}, {7}}, none, true},
                        Case{{{1, 9}, {7}}, second_constant, false}, Case{{{9}, {8}}, none, false},
                        Case{{{1, 9}}, none, false}, Case{{{1, 9}, {8}, {}}, none, false}})
    EXPECT_EQ(cache.kernel_serving(node, c.shapes, c.flags) == kernel, c.served) << fmt::format("{}", c.shapes);
  // These shapes would be served for the first node; here the stored kernel is a Plain one, so
  // nothing is found.
  EXPECT_EQ(cache.kernel_serving(other, Shapes{{1, 9}, {8}}, none), nullptr);
}

TEST(KernelCache, KeepsTheMostRecentlyUsedVariantsPerNode) {
  GraphBuilder b;
  ir::SymbolId n = b.g.new_symbol("N");
  ir::ValueId x = b.input("X", {0});
  b.g.value_mut(x).shape[0] = ir::Dim::Symbolic(n);
  ir::ValueId a = b.value("a", {0});
  b.g.value_mut(a).shape[0] = ir::Dim::Symbolic(n);
  b.node("Relu", {x}, {a});
  b.output(a);
  auto ex = build(b);
  ASSERT_TRUE(ex);
  SessionExecutor& e = **ex;
  // A failed ASSERT inside a lambda leaves only the lambda, so the test body carries on after it.
  auto compile = [&](uint64_t size) { ASSERT_TRUE(kernel_compile_plan(e, *static_materialize(e, {{n, size}}))); };
  // Four sizes give four misses and fill the node's list, which holds four variants.
  for (uint64_t size : {1, 2, 3, 4}) compile(size);
  compile(1);  // a hit that makes size 1 recent again
  EXPECT_EQ(e.kernel_cache.misses, 4u);
  // After the hit the order from newest to oldest is 1, 4, 3, 2, so 2 makes room and the size
  // stays at 4.
  compile(5);  // evicts size 2, the least recently used
  EXPECT_EQ(e.kernel_cache.misses, 5u);
  EXPECT_EQ(e.kernel_cache.size(), 4u);
  // The step's entry is found again after its node's list changed.
  KernelCache::Variant* recorded = e.recorded_variant(0);
  ASSERT_NE(recorded, nullptr);
  EXPECT_TRUE(recorded->holds(std::vector<std::vector<uint64_t>>{{5}}));
  // Size 1 is still cached, so this only moves the step's record from the variant for 5 back to
  // the one for 1.
  compile(1);
  ASSERT_NE(e.recorded_variant(0), nullptr);
  EXPECT_TRUE(e.recorded_variant(0)->holds(std::vector<std::vector<uint64_t>>{{1}}));
  EXPECT_TRUE(e.kernel_cache.find(KernelKey{ir::NodeId{0}, {{1}}}));
  EXPECT_FALSE(e.kernel_cache.find(KernelKey{ir::NodeId{0}, {{2}}}));
}

TEST(KernelCache, KeysDifferWhenTheSameExtentsSplitOverOtherSlots) {
  using Shapes = std::vector<std::vector<uint64_t>>;
  // One slot of rank 0 and two slots of rank 0 are different keys, although neither holds an
  // extent. Mind the per-node limit before adding a fifth shape here, since an eviction would make
  // a stored key look lost.
  const Shapes stored[] = {{{1, 2}, {3}}, {{}}, {{}, {}}, {{4}}};
  KernelCache cache;
  // Null kernels will do, because lookup returns the entry and not the kernel inside it.
  for (const Shapes& s : stored) cache.insert(KernelKey{ir::NodeId{0}, s}, nullptr);
  for (const Shapes& s : stored) EXPECT_NE(cache.lookup(ir::NodeId{0}, s), nullptr);
  // {1},{2,3} and {1,2,3} flatten to the same 1, 2, 3 as the first stored key, and {1,2} is its
  // first slot alone. A key that dropped slot boundaries or the slot count would match some of
  // these.
  const Shapes absent[] = {{{1}, {2, 3}}, {{1, 2, 3}}, {}, {{}, {}, {}}, {{4}, {}}, {{1, 2}}};
  for (const Shapes& s : absent) EXPECT_EQ(cache.lookup(ir::NodeId{0}, s), nullptr) << s.size();
  // The same shapes under another node are not found: the node is part of the key.
  EXPECT_EQ(cache.lookup(ir::NodeId{1}, stored[3]), nullptr);
}

TEST(ExecutorBuild, PlanReleasesAndInPlaceCandidates) {
  // a = Relu(X); b = Relu(a); c = Add(a, b); d = Mul(c, W) (output).
  GraphBuilder g;
  ir::ValueId x = g.input("X", {4});
  ir::ValueId w = g.weight("W", {4});
  // Each step reads the result of the one before, so the plan order is fixed and the indexes 0 to
  // 3 below can be relied on.
  ir::ValueId a = g.value("a", {4}), bv = g.value("b", {4}), c = g.value("c", {4}), d = g.value("d", {4});
  g.node("Relu", {x}, {a});
  g.node("Relu", {a}, {bv});
  g.node("Add", {a, bv}, {c});
  g.node("Mul", {c, w}, {d});
  g.output(d);
  auto ex = build(g);
  ASSERT_TRUE(ex) << ex.error().message();
  const auto& plan = (*ex)->plan;
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_TRUE(plan[0].releases.empty());  // a graph input is never released
  EXPECT_EQ(plan[0].in_place_candidates, std::vector<bool>{false});
  // Step 2 reads a again, so this is not its last use and a cannot be released here.
  EXPECT_EQ(plan[1].last_use, std::vector<bool>{false});
  EXPECT_EQ(plan[2].releases, (std::vector<ir::ValueId>{a, bv}));
  // Both operands of the Add end here and neither is a graph input, output or initializer, so the
  // result may take over either buffer.
  EXPECT_EQ(plan[2].in_place_candidates, (std::vector<bool>{true, true}));
  EXPECT_EQ(plan[3].releases, std::vector<ir::ValueId>{c});
  // The initializer is read for the last time but is never overwritten.
  EXPECT_EQ(plan[3].last_use, (std::vector<bool>{true, true}));
  EXPECT_EQ(plan[3].in_place_candidates, (std::vector<bool>{true, false}));
  // These three rules hold whatever the last use is: an initializer must survive for the next run,
  // a graph input is not the executor's to change, and a graph output is still needed after the
  // run.
  EXPECT_FALSE((*ex)->input_buffer_overwritable(w));
  EXPECT_FALSE((*ex)->input_buffer_overwritable(x));
  EXPECT_FALSE((*ex)->input_buffer_overwritable(d));
  EXPECT_EQ(plan[3].input_dtypes, (std::vector<ir::DataType>{ir::DataType::Float32, ir::DataType::Float32}));
}

// Makes an If branch. Outer values are referred to by name alone: they have no producer and are
// not declared as inputs. `dtype` applies to the outputs only, while captured values stay Float32.
std::shared_ptr<ir::Graph> branch(const std::vector<std::string>& outer_reads, size_t outputs,
                                  ir::DataType dtype = ir::DataType::Float32) {
  auto body = std::make_shared<ir::Graph>();
  body->opset_imports[""] = 17;
  std::vector<std::optional<ir::ValueId>> ins;
  for (const auto& name : outer_reads) {
    ir::ValueId v = body->add_value(ir::DataType::Float32, {ir::Dim::Static(4)});
    body->value_mut(v).name = name;
    ins.push_back(v);
  }
  for (size_t i = 0; i < outputs; ++i) {
    ir::ValueId out = body->add_value(dtype, {ir::Dim::Static(4)});
    body->value_mut(out).name = "o" + std::to_string(i);
    ir::Node n;
    n.op_type = "Identity";
    // Only the first outer name is wired to a node. With no names the Identity has an absent
    // input, which is enough for IfBranchChecks, where the build stops at the branch comparison.
    n.inputs = {ins.empty() ? std::nullopt : ins[0]};
    n.outputs = {out};
    body->add_node(std::move(n));
    body->add_graph_output(out);
  }
  return body;
}

TEST(ExecutorBuild, IfBranchChecks) {
  struct Case {
    size_t node_outputs, then_outputs, else_outputs;
    ir::DataType else_dtype;
    std::string message;
  };
  // The cases also fix the order of the checks. In the first, the node's single output disagrees
  // with both branches, yet the difference between the branches is reported. The dtype is compared
  // once all counts agree.
  const std::vector<Case> cases = {
      {1, 2, 3, ir::DataType::Float32,
       "control-flow op If: branches declare different output counts: then_branch has 2, else_branch has 3"},
      {1, 2, 2, ir::DataType::Float32, "control-flow op If: node declares 1 output(s), but each branch declares 2"},
      {1, 1, 1, ir::DataType::Float16,
       "control-flow op If: branches declare different dtypes for output 0: then_branch is Float32, else_branch is "
       "Float16"},
  };
  for (const auto& c : cases) {
    GraphBuilder b;
    ir::ValueId cond = b.input("C", {}, ir::DataType::Bool);
    std::vector<ir::ValueId> outs;
    for (size_t i = 0; i < c.node_outputs; ++i) outs.push_back(b.value("z" + std::to_string(i), {4}));
    ir::NodeId node = b.node("If", {cond}, outs);
    // Bodies are keyed by node id and branch name, so the If node has to be added before its
    // branches can be attached.
    b.g.subgraphs[{node, "then_branch"}] = branch({}, c.then_outputs);
    b.g.subgraphs[{node, "else_branch"}] = branch({}, c.else_outputs, c.else_dtype);
    for (ir::ValueId o : outs) b.output(o);
    auto ex = build(b);
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().message(), c.message);
  }
}

TEST(ExecutorBuild, CapturedValueIsReleasedAfterItsControlFlowStep) {
  GraphBuilder b;
  ir::ValueId x = b.input("X", {4});
  ir::ValueId cond = b.input("C", {}, ir::DataType::Bool);
  ir::ValueId a = b.value("a", {4});
  b.node("Relu", {x}, {a});
  ir::ValueId z = b.value("z", {4});
  ir::NodeId node = b.node("If", {cond}, {z});
  // The If node lists only the condition as input; `a` is read inside the bodies alone. If
  // captures were not counted as uses, `a` would look dead after the Relu and be gone when the
  // branch reads it.
  b.g.subgraphs[{node, "then_branch"}] = branch({"a"}, 1);
  b.g.subgraphs[{node, "else_branch"}] = branch({"a"}, 1);
  b.output(z);
  auto ex = build(b);
  ASSERT_TRUE(ex) << ex.error().message();
  const auto& plan = (*ex)->plan;
  // Nodes inside the branches take no step in the outer plan: just the Relu and the If.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[1].releases, std::vector<ir::ValueId>{a});
  EXPECT_TRUE((*ex)->control_flow_outputs.contains(z));
}

TEST(ExecutorBuild, InitializerBuffers) {
  GraphBuilder b;
  ir::ValueId x = b.input("X", {2, 3});
  ir::ValueId w = b.weight("W", {2, 3});
  // No node reads E; it is here so that an initializer with zero elements goes through buffer
  // creation.
  ir::ValueId e = b.value("E", {0});
  ir::TensorData empty;
  empty.dtype = ir::DataType::Float32;
  empty.dims = {0};
  b.g.set_initializer(e, ir::InitializerData::Inline{empty});
  ir::ValueId z = b.value("Z", {2, 3});
  b.node("Add", {x, w}, {z});
  b.output(z);
  auto ex = build(b);
  ASSERT_TRUE(ex) << ex.error().message();
  const SessionExecutor& s = **ex;
  // The bytes are taken from the executor's own graph, not from the builder. The borrowed buffer
  // points into them, so they must neither move nor be freed while the executor lives.
  const auto& data = s.graph.initializers.at(w).as<ir::InitializerData::Inline>()->tensor.data;
  const ep::DeviceBuffer& buf = s.value_buffers.at(w);
  // Inline bytes at their element alignment are used in place, never copied.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(data.data()) % 4, 0u);
  EXPECT_EQ(buf.form(), ep::DeviceBuffer::Form::Borrowed);
  EXPECT_EQ(buf.ptr(), data.data());
  // A zero-byte initializer gets a 1-byte copy.
  EXPECT_EQ(s.value_buffers.at(e).len(), 1u);
  EXPECT_EQ(s.value_buffers.at(e).form(), ep::DeviceBuffer::Form::Raw);
}

TEST(ExecutorBuild, HalfWeightTransposesBelongToTheirExecutor) {
  auto graph_with = [](std::vector<uint64_t> wdims) {
    GraphBuilder b;
    ir::ValueId x = b.input("X", {2, 4}, ir::DataType::Float16);
    ir::ValueId w = b.value("W", wdims, ir::DataType::Float16);
    ir::TensorData t;
    t.dtype = ir::DataType::Float16;
    t.dims = wdims;
    uint64_t count = 1;
    for (uint64_t d : wdims) count *= d;
    // Two bytes for each Float16 element; the test looks at the number of cache entries, not at
    // values.
    t.data.assign(count * 2, 0x3c);
    b.g.set_initializer(w, ir::InitializerData::Inline{t});
    ir::ValueId z = b.value("Z", {2, 3}, ir::DataType::Float16);
    b.node("MatMul", {x, w}, {z});
    b.output(z);
    return b;
  };
  // The cache is shared by the whole process and may already hold entries, so the test compares
  // differences, not absolute sizes.
  const size_t before = cpu::half_transposed_weight_cache_size();
  {
    GraphBuilder b = graph_with({4, 3});
    auto ex = build(b);
    ASSERT_TRUE(ex) << ex.error().message();
    EXPECT_EQ(cpu::half_transposed_weight_cache_size(), before + 1);
    GraphBuilder b3 = graph_with({1, 4, 3});
    auto ex3 = build(b3);
    ASSERT_TRUE(ex3) << ex3.error().message();
    // The rank 3 weight {1, 4, 3} adds no entry, although it holds the same twelve elements as the
    // rank 2 one.
    EXPECT_EQ(cpu::half_transposed_weight_cache_size(), before + 1);
  }
  // Both executors are gone by now, and the entry went with the one that owned it.
  EXPECT_EQ(cpu::half_transposed_weight_cache_size(), before);
}

TEST(ExecutorBuild, QuantizedProductWeightsArePreparedAtBuild) {
  // A 4-bit MatMulNBits at accuracy level 4 with a symbolic row count: its
  // prepared weight is made while the session builds (not at the first
  // run, whose kernel is one per shape), kept under its executor.
  auto graph = [] {
    GraphBuilder b;
    ir::ValueId a = b.input("A", {1, 64});
    // The symbolic row count keeps the kernel from being compiled during the build, so the
    // prepared weight counted below cannot be a by-product of that.
    b.g.value_mut(a).shape[0] = ir::Dim::Symbolic(b.g.new_symbol("rows"));
    // 8 output columns, 64 / 32 = 2 blocks each, and 32 values of 4 bits = 16 bytes per block: 256
    // bytes in all. These must agree with the N, K, block_size and bits attributes below.
    std::vector<uint8_t> bytes(8 * 2 * 16);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37);
    ir::ValueId w = b.value("B", {8, 2, 16}, ir::DataType::Uint8);
    ir::TensorData t;
    t.dtype = ir::DataType::Uint8;
    t.dims = {8, 2, 16};
    t.data = bytes;
    b.g.set_initializer(w, ir::InitializerData::Inline{t});
    // One scale per block, so its shape is the weight's without the byte dimension.
    ir::ValueId sc = b.weight("S", {8, 2});
    ir::ValueId y = b.value("Y", {1, 8});
    // Y takes over the symbol of A's rows, since the product keeps the row count.
    b.g.value_mut(y).shape[0] = b.g.value(a).shape[0];
    const ir::NodeId n = b.node("MatMulNBits", {a, w, sc}, {y}, "com.microsoft");
    for (auto [name, v] : {std::pair<const char*, int64_t>{"K", 64}, {"N", 8}, {"bits", 4}, {"block_size", 32},
                           {"accuracy_level", 4}})
      b.g.node_mut(n).attributes.emplace(name, ir::AttributeValue::Int{v});
    b.output(y);
    return b;
  };
  const size_t before = cpu::shared_nbits_form_count();
  {
    GraphBuilder b = graph();
    auto ex = build(b);
    ASSERT_TRUE(ex) << ex.error().message();
    EXPECT_EQ(cpu::shared_nbits_form_count(), before + 1);
  }
  EXPECT_EQ(cpu::shared_nbits_form_count(), before);
}

TEST(ExecutorBuild, SwitchesAreReadAtEveryBuild) {
  struct Case {
    // In all three strings a null pointer stands for an unset variable.
    const char* memo;
    const char* verify;
    const char* lookahead;
    bool want_memo, want_verify;
    // The lookahead falls back to 1 when the text is no usable number: unset, "-1", a lone "+" or
    // a value too large for 64 bits. "+8" is read as 8, and 0 is kept as 0.
    uint64_t want_lookahead;
  };
  // The memo is on unless an off word is given: "OFF" counts, but " no " with its spaces does not.
  // Verification is off unless the text matches exactly, so "true" and "on" work while "TRUE" and
  // "on " do not.
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, true, false, 1},  {"OFF", "TRUE", "0", false, false, 0},
      {" no ", "true", "+8", true, true, 8},        {"false", "1", "-1", false, true, 1},
      {"1", "on ", "+", true, false, 1},            {"0", "on", "99999999999999999999", false, true, 1},
  };
  for (const auto& c : cases) {
    // The three scopes must be open before the build, which reads the variables, and they last
    // until the end of the iteration.
    ScopedEnv memo("CORVANE_DECODE_MEMO", c.memo);
    ScopedEnv verify("CORVANE_DECODE_MEMO_VERIFY", c.verify);
    ScopedEnv look("CORVANE_WEIGHT_OFFLOAD_PREFETCH_LOOKAHEAD_NODES", c.lookahead);
    GraphBuilder b = add_graph();
    auto ex = build(b);
    ASSERT_TRUE(ex);
    EXPECT_EQ((*ex)->switches.decode_memo, c.want_memo) << (c.memo ? c.memo : "unset");
    EXPECT_EQ((*ex)->switches.decode_memo_verify, c.want_verify) << (c.verify ? c.verify : "unset");
    EXPECT_EQ((*ex)->switches.prefetch_lookahead, c.want_lookahead) << (c.lookahead ? c.lookahead : "unset");
  }
}

TEST(ExecutorBuild, SiblingMergeRewritesThePlacedGraph) {
  GraphBuilder b;
  ir::ValueId x = b.input("X", {2, 4});
  for (int i = 0; i < 2; ++i) {
    // Both products read X but differ in width, 3 and 4, so a merged result has to be split into
    // unequal parts.
    ir::ValueId w = b.weight("W" + std::to_string(i), {4, uint64_t(3 + i)});
    ir::ValueId y = b.value("Y" + std::to_string(i), {2, uint64_t(3 + i)});
    b.node("MatMul", {x, w}, {y});
    ir::ValueId r = b.value("R" + std::to_string(i), {2, uint64_t(3 + i)});
    b.node("Relu", {y}, {r});
    b.output(r);
  }
  auto count = [](const ir::Graph& g, const std::string& op) {
    size_t n = 0;
    for (const ir::Node& node : g.nodes) n += node.op_type == op;
    return n;
  };
  {
    // Unset explicitly, so the surrounding environment cannot switch the merge on. The inner block
    // ends this scope before the next one sets the same variable.
    ScopedEnv off("OSTREL_SIBLING_MERGE", nullptr);
    auto ex = build(b);
    ASSERT_TRUE(ex);
    EXPECT_EQ(count((*ex)->graph, "MatMul"), 2u);
  }
  ScopedEnv on("OSTREL_SIBLING_MERGE", "1");
  auto ex = build(b);
  ASSERT_TRUE(ex) << ex.error().message();
  EXPECT_EQ(count((*ex)->graph, "MatMul"), 1u);
  EXPECT_EQ(count((*ex)->graph, "Split"), 1u);
  // One MatMul, one Split and two Relus make 4 steps. The unmerged graph also has 4 nodes, so the
  // operator counts above are what proves the rewrite.
  EXPECT_EQ((*ex)->plan.size(), 4u);
  EXPECT_EQ((*ex)->kernel_cache.size(), 4u);
}

size_t count_ops(const ir::Graph& g, const std::string& op) {
  size_t n = 0;
  for (const ir::Node& node : g.nodes) n += node.op_type == op;
  return n;
}

// Installs a tracer for the length of a scope and keeps a pointer to it for reading the events.
// The destructor installs none instead of restoring an earlier tracer, so two scopes must not
// overlap.
class TracerScope {
 public:
  TracerScope() : tracer_(std::make_shared<tracer::Tracer>()) { tracer::install_tracer(tracer_); }
  ~TracerScope() { tracer::install_tracer(nullptr); }
  std::vector<tracer::SpanEvent> events() { return tracer_->take_events(); }

 private:
  std::shared_ptr<tracer::Tracer> tracer_;
};

// The CPU provider's transformers rewrite the placed graph, one span each,
// and the fused nodes compile.
TEST(ExecutorBuild, ProviderTransformersFuseAndTraceEachPass) {
  GraphBuilder b;
  ir::ValueId x = b.input("X", {2, 4});
  ir::ValueId w = b.weight("W", {4, 3});
  ir::ValueId bias = b.weight("B", {3});
  ir::ValueId d = b.value("d", {2, 3}), s = b.value("s", {2, 3}), r = b.value("r", {2, 3});
  // MatMul, Add and Relu are to become one FusedGemm. Sigmoid and Mul, which compute r *
  // sigmoid(r), become one Swish, taking five nodes down to two.
  b.node("MatMul", {x, w}, {d});
  b.node("Add", {d, bias}, {s});
  b.node("Relu", {s}, {r});
  ir::ValueId sig = b.value("sig", {2, 3}), y = b.value("Y", {2, 3});
  b.node("Sigmoid", {r}, {sig});
  b.node("Mul", {r, sig}, {y});
  b.output(y);
  // Both switches are unset so that the list of spans below does not depend on the environment.
  ScopedEnv merge_off("OSTREL_SIBLING_MERGE", nullptr);
  ScopedEnv proj_off("CORVANE_PROJECTION_FUSION", nullptr);
  TracerScope scope;
  auto ex = build(b);
  ASSERT_TRUE(ex) << ex.error().message();
  const ir::Graph& g = (*ex)->graph;
  EXPECT_EQ(count_ops(g, "FusedGemm"), 1u);
  EXPECT_EQ(count_ops(g, "Swish"), 1u);
  EXPECT_EQ(g.nodes.len(), 2u);
  EXPECT_EQ((*ex)->plan.size(), 2u);
  std::vector<std::string> spans;
  for (const auto& e : scope.events())
    if (e.name.starts_with("optimize.")) spans.push_back(e.name);
  // The comparison is exact in content and order, so adding or moving a pass means updating it. A
  // pass leaves a span even with nothing to rewrite: this graph has neither MatMulNBits nor Conv.
  EXPECT_EQ(spans, (std::vector<std::string>{"optimize.CpuSiluFusion", "optimize.OpFusion",
                                             "optimize.CpuMatMulNBitsBiasFusion",
                                             "optimize.CpuConvBatchNormActivationFusion"}));
}

// Shape inference that fails after the transformers leaves the graph as the
// passes left it, but the failure is reported, not dropped.
TEST(ExecutorBuild, ShapeInferenceFailureAfterTransformersIsReported) {
  GraphBuilder b;
  ir::ValueId x = b.input("X", {2, 3});
  // A Reshape to a shape of another element count: inference refuses it.
  ir::ValueId shape = b.value("shape", {2}, ir::DataType::Int64);
  ir::TensorData t;
  t.dtype = ir::DataType::Int64;
  t.dims = {2};
  // X has 2 x 3 = 6 elements and the target 4 x 5 = 20, so no Reshape between them can exist.
  const int64_t dims[2] = {4, 5};
  t.data.resize(16);
  std::memcpy(t.data.data(), dims, 16);
  b.g.set_initializer(shape, ir::InitializerData::Inline{std::move(t)});
  ir::ValueId z = b.value("Z", {4, 5});
  b.node("Reshape", {x, shape}, {z});
  b.output(z);
  TracerScope scope;
  // Whether the build succeeds is deliberately not asserted; what counts is a shape inference span
  // with an error field.
  auto ex = build(b);
  bool reported = false;
  std::vector<std::string> names;
  for (const auto& e : scope.events()) {
    names.push_back(e.name);
    if (e.name == "optimize.shape_inference") reported = e.fields.get("error") != nullptr;
  }
  if (!reported) ADD_FAILURE() << (ex ? "built" : ex.error().message()) << " " << fmt::format("{}", fmt::join(names, ","));
  EXPECT_TRUE(reported);
}

// A provider that forwards to the CPU provider and records artifact rollbacks.
class RecordingProvider final : public ep::ExecutionProvider {
 public:
  std::shared_ptr<ep::ExecutionProvider> inner = cpu();
  // Mutable because the rollback method that counts is const.
  mutable int rollbacks = 0;
  bool fail_rollback = false;
  bool throw_in_rollback = false;
  // Kept apart from device_override so that the artifact configuration can name a device other
  // than device().
  std::optional<ir::DeviceId> artifact_device;
  // Changes only the device the provider claims to be; allocation, copies and kernels still come
  // from the CPU provider.
  std::optional<ir::DeviceId> device_override;
  std::string refuse_op;
  // Accepts without asking the inner provider, but create_kernel still forwards to it. It
  // therefore suits tests that only need claims, not kernels for operators the CPU lacks.
  bool accept_all = false;

  std::string name() const override { return "rec_ep"; }
  ir::DeviceId device() const override { return device_override.value_or(inner->device()); }
  ep::EpResult<void> init(const std::map<std::string, std::string>& o) override { return inner->init(o); }
  ep::EpResult<void> shutdown() override { return {}; }
  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node& node, uint64_t opset, std::span<const ir::Shape> s,
                                            std::span<const ir::DataType> d,
                                            std::span<const ir::TensorLayout> l) const override {
    // Checked first, so a refused operator stays refused even with accept_all set.
    if (node.op_type == refuse_op) return ep::ClaimOutcome::declined("not on this device");
    if (accept_all) return ep::ClaimOutcome::accepted({});
    return inner->claim_node(node, opset, s, d, l);
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node, ep::KnownInputShapes shapes,
                                                          uint64_t opset) const override {
    return inner->create_kernel(node, shapes, opset);
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const override {
    return inner->allocate(bytes, alignment);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override { return inner->deallocate(std::move(buffer)); }
  ep::EpResult<void> copy(const ep::DeviceBuffer& s, const ep::DeviceBuffer& d, uint64_t len) const override {
    return inner->copy(s, d, len);
  }
  ep::EpResult<uint64_t> copy_async(const ep::DeviceBuffer& s, const ep::DeviceBuffer& d, uint64_t len) const override {
    return inner->copy_async(s, d, len);
  }
  ep::EpResult<ep::ExecutorArtifactConfig> executor_artifact_config() const override {
    return ep::ExecutorArtifactConfig{0, artifact_device.value_or(device()), false};
  }
  ep::EpResult<void> rollback_provider_artifacts(uint64_t, uint64_t, const ep::ArtifactRequirement&) const override {
    // Counted before the throw or the failure below, so the number is that of attempts, not of
    // successes.
    ++rollbacks;
    if (throw_in_rollback) throw support::InternalError("rollback invariant broken");
    if (fail_rollback) return tl::unexpected(ep::EpError::kernel_failed("rollback refused"));
    return {};
  }
};

// A provider whose cleanup unwinds is reported, never allowed to end the
// process: on a failed build, in the guard's destructor and at teardown.
TEST(ExecutorBuild, RollbackThatThrowsIsReportedAsPanicked) {
  auto provider = std::make_shared<RecordingProvider>();
  provider->throw_in_rollback = true;
  const std::string panicked = "provider-artifact rollback panicked; provider cleanup must be panic-free";

  GraphBuilder bad = unsupported_graph();
  auto failed = build(bad, provider);
  ASSERT_FALSE(failed);
  // The error changes its type when cleanup fails as well: it carries both texts, where a clean
  // rollback leaves the plain UnsupportedOp.
  ASSERT_TRUE(failed.error().is<SessionError::ExecutionProviderArtifactRollbackFailed>());
  const std::string text = failed.error().message();
  EXPECT_NE(text.find("; exact provider-artifact rollback also failed: kernel execution failed: rec_ep executor "),
            std::string::npos) << text;
  EXPECT_NE(text.find(panicked), std::string::npos) << text;

  ::testing::internal::CaptureStderr();
  {
    // 7 and 9 are the instance id and generation that the message must repeat. The guard is not
    // handed over to an executor, so leaving the block runs its rollback, which is why capturing
    // starts before the block.
    ArtifactGuard guard(ExecutorArtifactBinding{0, provider->device(), false, 7, 9}, provider);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ostrel-session] panic-time provider-artifact rollback failed for executor 7 generation 9: kernel "
            "execution failed: rec_ep executor 7 generation 9 " + panicked + "\n");

  GraphBuilder ok = add_graph();
  auto built = build(ok, provider);
  ASSERT_TRUE(built);
  ::testing::internal::CaptureStderr();
  // Dropping the executor triggers the teardown rollback. A destructor has no result to return, so
  // the failure can be seen only on stderr.
  built->reset();
  const std::string teardown = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(teardown.find("provider-artifact teardown failed: kernel execution failed: rec_ep executor"),
            std::string::npos) << teardown;
  EXPECT_NE(teardown.find(panicked), std::string::npos) << teardown;
  // One attempt each for the failed build, the guard and the teardown.
  EXPECT_EQ(provider->rollbacks, 3);
}

TEST(ExecutorBuild, FailedBuildRollsBackOnce) {
  GraphBuilder b = unsupported_graph();

  auto provider = std::make_shared<RecordingProvider>();
  auto ex = build(b, provider);
  ASSERT_FALSE(ex);
  EXPECT_TRUE(ex.error().is<SessionError::UnsupportedOp>());
  EXPECT_EQ(provider->rollbacks, 1);

  provider->fail_rollback = true;
  auto both = build(b, provider);
  ASSERT_FALSE(both);
  const std::string text = both.error().message();
  // rfind with position 0 tests for a prefix: the build's own error must come first, with the
  // rollback failure appended.
  EXPECT_EQ(text.rfind("session build failed: unsupported operator com.example::Foo", 0), 0u) << text;
  EXPECT_NE(text.find("; exact provider-artifact rollback also failed: kernel execution failed: rollback refused"),
            std::string::npos);
  EXPECT_EQ(provider->rollbacks, 2);

  // A successful build hands the artifact to the executor, which rolls it
  // back when it is dropped.
  provider->fail_rollback = false;
  GraphBuilder ok = add_graph();
  {
    auto built = build(ok, provider);
    ASSERT_TRUE(built);
    // Still 2 while the executor lives; the third rollback comes when the block ends and drops it.
    EXPECT_EQ(provider->rollbacks, 2);
  }
  EXPECT_EQ(provider->rollbacks, 3);
}

TEST(ExecutorBuild, ArtifactConfigOnAnotherDeviceIsRefused) {
  auto provider = std::make_shared<RecordingProvider>();
  // The provider itself stays on CPU 0, so its configuration contradicts its own device.
  provider->artifact_device = ir::DeviceId{ir::DeviceType::Cpu, 1};
  GraphBuilder b = add_graph();
  auto ex = build(b, provider);
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().message(),
            "kernel execution failed: rec_ep returned executor artifact configuration for device DeviceId { "
            "device_type: Cpu, index: 1 }, but the provider is bound to device DeviceId { device_type: Cpu, index: 0 "
            "}; rebuild the provider with one authoritative device");
  // The configuration is refused before there is an artifact to give back, hence no rollback.
  EXPECT_EQ(provider->rollbacks, 0);
}

TEST(ExecutorBuild, GpuProviderFallsBackToCpuForTheWholeSession) {
  GraphBuilder b = add_graph();
  auto gpu = std::make_shared<RecordingProvider>();
  gpu->device_override = ir::DeviceId{ir::DeviceType::Cuda, 0};
  gpu->refuse_op = "Relu";
  // The first flag demands CUDA: with true a needed fallback is an error, with false below the
  // same graph is built on the CPU.
  auto required = place_and_build(b.g, nullptr, gpu, true, false);
  ASSERT_FALSE(required);
  // Only the Relu is declined, yet both nodes count as assigned to the CPU, because placement is
  // for the whole session and not per node.
  EXPECT_EQ(required.error().message().rfind(
                "CUDA execution required by CORVANE_REQUIRE_CUDA=1, but CPU fallback is needed: 2 nodes assigned to "
                "CPU (ops: ai.onnx::Add, ai.onnx::Relu) — GPU EP rec_ep did not claim 1 node(s): ai.onnx::Relu: not "
                "on this device [count=1; examples: graph/node#0]. Heterogeneous CUDA+CPU placement is unavailable, "
                "so the whole session uses cpu_ep",
                0),
            0u)
      << required.error().message();
  EXPECT_EQ(gpu->rollbacks, 1);

  auto fallback = place_and_build(b.g, nullptr, gpu, false, false);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ((*fallback)->provider->name(), "cpu_ep");
  ASSERT_TRUE((*fallback)->cpu_fallback);
  EXPECT_EQ((*fallback)->cpu_fallback->assigned_nodes, 2u);
  EXPECT_EQ((*fallback)->artifact.device, (ir::DeviceId{ir::DeviceType::Cpu, 0}));
  // The GPU provider's artifact was rolled back when the CPU took over.
  EXPECT_EQ(gpu->rollbacks, 2);
}

TEST(ExecutorBuild, KvCacheConcatBecomesCapacityAppendWhenClaimed) {
  auto graph = [] {
    GraphBuilder b;
    ir::ValueId mask = b.input("mask", {1, 1, 4, 4});
    // 3 past entries and 1 new one add up to the mask's last extent of 4.
    ir::ValueId past = b.input("past_key", {1, 1, 3, 8});
    ir::ValueId cur = b.input("key", {1, 1, 1, 8});
    ir::ValueId q = b.input("q", {1, 1, 4, 8});
    b.input("position_ids", {1, 1}, ir::DataType::Int64);
    ir::ValueId present = b.value("present_key", {1, 1, 4, 8});
    ir::NodeId concat = b.node("Concat", {past, cur}, {present});
    // On rank 4 the axis -2 is axis 2, the length dimension, so the fusion has to accept the
    // negative form too.
    b.g.node_mut(concat).attributes.emplace("axis", ir::AttributeValue::Int{-2});
    b.output(present);
    ir::ValueId kt = b.value("kt", {1, 1, 8, 4});
    b.node("Transpose", {present}, {kt});
    ir::ValueId scores = b.value("scores", {1, 1, 4, 4});
    b.node("MatMul", {q, kt}, {scores});
    ir::ValueId masked = b.value("masked", {1, 1, 4, 4});
    b.node("Add", {scores, mask}, {masked});
    ir::ValueId probs = b.value("probs", {1, 1, 4, 4});
    b.node("Softmax", {masked}, {probs});
    b.output(probs);
    return b;
  };
  // Looks the operator up by the name of its output, which still works if the rewrite replaces the
  // node. An empty string means no node produces that name.
  auto op_of = [](const ir::Graph& g, const std::string& name) {
    for (const ir::Node& n : g.nodes)
      for (ir::ValueId o : n.outputs)
        if (g.value(o).name == name) return n.op_type;
    return std::string();
  };
  auto accepting = std::make_shared<RecordingProvider>();
  accepting->accept_all = true;
  GraphBuilder fused = graph();
  auto r = fuse_kv_cache_append(fused.g, *accepting);
  ASSERT_TRUE(r);
  // The outer result reports errors; the inner value says whether the graph was changed.
  EXPECT_TRUE(*r);
  EXPECT_EQ(op_of(fused.g, "present_key"), "KvCacheCapacityAppend");
  // The new node lives in its own domain, so the fusion must also declare that domain's opset, or
  // the node would have no import.
  EXPECT_EQ(fused.g.opset_imports.at("pkg.velk"), 1u);

  // The CPU provider does not claim it: the Concat stays.
  GraphBuilder kept = graph();
  auto cpu_r = fuse_kv_cache_append(kept.g, *cpu());
  ASSERT_TRUE(cpu_r);
  EXPECT_FALSE(*cpu_r);
  EXPECT_EQ(op_of(kept.g, "present_key"), "Concat");
}

TEST(ExecutorBuild, NodeWithoutOpsetImportIsAnErrorAtCompile) {
  GraphBuilder b;
  ir::SymbolId n = b.g.new_symbol("N");
  ir::ValueId x = b.input("X", {0});
  b.g.value_mut(x).shape[0] = ir::Dim::Symbolic(n);
  ir::ValueId z = b.value("Z", {0});
  b.g.value_mut(z).shape[0] = ir::Dim::Symbolic(n);
  b.node("Relu", {x}, {z}, "com.example");
  b.output(z);
  auto ex = build(b);
  // The symbolic input keeps the node from being offered during the build, so the missing import
  // goes unnoticed until N is bound below.
  ASSERT_TRUE(ex) << ex.error().message();
  auto r = kernel_compile_plan(**ex, *static_materialize(**ex, {{n, 3}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "internal executor error: internal error: entered unreachable code: internal invariant violated: node #0 "
            "(com.example::Relu) has no opset import");
}

TEST(ExecutorBuild, EpContextNodesTakeNoPlanStep) {
  GraphBuilder b;
  b.g.opset_imports["com.microsoft"] = 1;
  ir::ValueId x = b.input("X", {2});
  ir::ValueId c = b.value("c", {2});
  ir::ValueId z = b.value("Z", {2});
  b.node("EPContext", {x}, {c}, "com.microsoft");
  b.node("Relu", {c}, {z});
  b.output(z);
  auto ex = build(b);
  ASSERT_TRUE(ex) << ex.error().message();
  // The Relu still reads c, the output of the node that has no step, so plan indexes and node ids
  // do not line up here.
  ASSERT_EQ((*ex)->plan.size(), 1u);
  EXPECT_EQ((*ex)->graph.node((*ex)->plan[0].node).op_type, "Relu");
}

TEST(ExecutorBuild, EmptyGraphBuilds) {
  GraphBuilder b;
  auto ex = build(b);
  ASSERT_TRUE(ex) << ex.error().message();
  EXPECT_TRUE((*ex)->plan.empty());
}

TEST(ExecutorBuild, IdentityCountersNeverWrap) {
  // Starts one below the maximum: the first draw hands out max - 1, and the next is refused. A
  // second refusal shows that a refused draw does not push the counter on to 0, where ids would
  // repeat.
  std::atomic<uint64_t> counter{std::numeric_limits<uint64_t>::max() - 1};
  EXPECT_EQ(draw_identity(counter), std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_FALSE(draw_identity(counter));
  EXPECT_FALSE(draw_identity(counter));
}

TEST(BuildChecks, HeteroOptIn) {
  // Unlike the decode switches, this one ignores surrounding spaces and letter case. Only "1",
  // "true" and "on" are shown to enable it; "yes" and "2" leave it off.
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {" On ", true}, {" TRUE ", true}, {"1", true}, {"yes", false}, {"2", false}, {nullptr, false}}) {
    ScopedEnv env("CORVANE_HETERO", value);
    EXPECT_EQ(hetero_opt_in(), on) << (value ? value : "unset");
  }
}

TEST(BuildChecks, UnclaimedGroupsAreOrderedAndCounted) {
  // Given out of order on purpose. Add must come before Concat, the two Concat nodes with the same
  // reason must share one group with count 2, and their examples must be sorted as node#1, node#3.
  std::vector<UnclaimedNode> nodes = {{"graph/node#3", "ai.onnx", "Concat", "r"},
                                      {"graph/node#1", "ai.onnx", "Concat", "r"},
                                      {"graph/node#2", "ai.onnx", "Add", "s"}};
  EXPECT_EQ(group_unclaimed_nodes(nodes),
            "ai.onnx::Add: s [count=1; examples: graph/node#2]; ai.onnx::Concat: r [count=2; examples: graph/node#1, "
            "graph/node#3]");
}

}  // namespace
}  // namespace ostrel::session
