// Placement over two providers: the CPU provider and a test "device" whose
// memory is separate host allocations and which runs only a few operators.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/loader/pipeline.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/placement/assigned_oracle.h"
#include "ostrel/session/placement/hetero_plan.h"
#include "ostrel/session/placement/hetero_run.h"
#include "ostrel/session/placement/legalize.h"
#include "ostrel/session/placement/partition.h"
#include "ostrel/session/run/bindings.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/test_util.h"
#include "support/internal_error.h"

namespace ostrel::session {
namespace {

using testing::GraphBuilder;

// Throws instead of asserting, because gtest's fatal assertions need a function that returns void
// and this one also initializes a member of TestDevice.
std::shared_ptr<ep::ExecutionProvider> make_cpu() {
  auto cpu = std::make_shared<cpu::CpuExecutionProvider>();
  if (!cpu->init({})) throw std::runtime_error("cpu init");
  return cpu;
}

// A device that runs the listed operators with CPU kernels on memory of its
// own; it counts its live allocations so that tests see every buffer back.
class TestDevice final : public ep::ExecutionProvider {
 public:
  // The device type shows in the placement text, as mlx:0 by default; GpuFallbackUnderTheSwitch
  // passes Cuda to be treated as a GPU.
  explicit TestDevice(std::set<std::string> ops, ir::DeviceType type = ir::DeviceType::Mlx)
      : ops_(std::move(ops)), type_(type) {}

  // Claims and kernels come from this CPU provider, which works because the device's buffers are
  // ordinary host memory.
  std::shared_ptr<ep::ExecutionProvider> inner = make_cpu();
  // Mutable because allocate and deallocate are const in the provider interface. An unchanged
  // value across a run means that as many buffers came back as were handed out.
  mutable int64_t live = 0;

  std::string name() const override { return "test_device"; }
  ir::DeviceId device() const override { return ir::DeviceId{type_, 0}; }
  ep::EpResult<void> init(const std::map<std::string, std::string>&) override { return {}; }
  ep::EpResult<void> shutdown() override { return {}; }
  // Compares the operator name alone, without its domain. A listed operator still goes to the CPU
  // provider's claim, which may decline it, unless accept_listed is set.
  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node& node, uint64_t opset, std::span<const ir::Shape> s,
                                            std::span<const ir::DataType> d,
                                            std::span<const ir::TensorLayout> l) const override {
    if (!ops_.contains(node.op_type)) return ep::ClaimOutcome::declined("not on this device");
    if (accept_listed) return ep::ClaimOutcome::accepted({});
    return inner->claim_node(node, opset, s, d, l);
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node, ep::KnownInputShapes shapes,
                                                          uint64_t opset) const override {
    return inner->create_kernel(node, shapes, opset);
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const override {
    const uint64_t align = std::max<uint64_t>(alignment, 64);
    // std::aligned_alloc expects a size that is a multiple of the alignment, so the size is
    // rounded up: at alignment 64, 24 bytes become 64 and 100 become 128. A request for 0 bytes is
    // treated as 1 and so still asks for a real block.
    void* p = std::aligned_alloc(align, (std::max<uint64_t>(bytes, 1) + align - 1) / align * align);
    if (!p) return tl::unexpected(ep::EpError::kernel_failed("test_device: out of memory"));
    ++live;
    // The buffer reports the requested length, not the rounded one, so copy checks its range
    // against what the caller asked for.
    return ep::DeviceBuffer::from_raw_parts(p, device(), bytes, align);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override {
    // The raw form is the one that is counted and freed, with std::free matching
    // std::aligned_alloc. For another form the call succeeds and leaves live alone.
    if (buffer.form() == ep::DeviceBuffer::Form::Raw) {
      --live;
      std::free(std::move(buffer).into_raw());
    }
    return {};
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst, uint64_t len) const override {
    // A length equal to both buffers is allowed. The check comes before the counter, so a refused
    // copy is not counted.
    if (len > src.len() || len > dst.len())
      return tl::unexpected(ep::EpError::kernel_failed("test_device: copy out of range"));
    ++copies;
    std::memcpy(dst.ptr(), src.ptr(), len);
    return {};
  }
  ep::EpResult<uint64_t> copy_async(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst,
                                    uint64_t len) const override {
    // The copy is finished on return and goes through copy, so it adds to the same counter.
    if (auto r = copy(src, dst, len); !r) return tl::unexpected(r.error());
    return 0;
  }
  ep::EpResult<ep::ExecutorArtifactConfig> executor_artifact_config() const override {
    return ep::ExecutorArtifactConfig{0, device(), false};
  }
  // Adds up over the life of the device; a test that expects a number per run sets it back to 0
  // first.
  mutable int copies = 0;
  // Take the listed operators without asking the CPU claim (planning only).
  bool accept_listed = false;

 private:
  std::set<std::string> ops_;
  ir::DeviceType type_;
};

// The position sets both the priority and the id: the first provider gets EpId 0 and wins the
// nodes that both would take. Tests swap the arguments to change the winner.
std::vector<ProviderEntry> entries(std::shared_ptr<ep::ExecutionProvider> a, std::shared_ptr<ep::ExecutionProvider> b) {
  return {{std::move(a), ep::EpId{0}}, {std::move(b), ep::EpId{1}}};
}

// The placement as text: one line per node, partition and transfer.
std::string placement_table(const PartitionPlan& plan, const ir::Graph& graph) {
  std::vector<std::string> lines;
  // The assignment is an unordered map, so it is sorted by node id to make the text comparable.
  std::map<ir::NodeId, ep::EpId> ordered(plan.assignment.begin(), plan.assignment.end());
  auto ids = [](const auto& list) {
    std::vector<uint32_t> out;
    for (auto id : list) out.push_back(id.index);
    return fmt::format("[{}]", fmt::join(out, ","));
  };
  for (const auto& [n, ep] : ordered) lines.push_back(fmt::format("{} {} -> {}", n.index, graph.node(n).op_type, ep.value));
  // Partitions and transfers are printed in plan order, so comparing the text also checks the
  // execution order and the sorting of the copies.
  for (const Partition& p : plan.partitions)
    lines.push_back(fmt::format("part ep{} {}:{} nodes{} in{} out{}", p.ep.value, p.device.device_type.label(),
                                p.device.index, ids(p.nodes), ids(p.inputs), ids(p.outputs)));
  for (const Transfer& t : plan.transfers)
    lines.push_back(fmt::format("move v{} ep{}->ep{}", t.value.index, t.from.value, t.to.value));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The byte length comes from the vector, so the caller has to pass as many floats as the
// dimensions call for, such as 6 for {2, 3}. An error is thrown, which ends the test.
Tensor floats(std::vector<uint64_t> dims, const std::vector<float>& v) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(float));
  auto t = Tensor::from_host_data(ir::DataType::Float32, std::move(dims), bytes);
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

// Copies the elements out as floats without looking at the type, so the tensor has to hold Float32
// data in host memory.
std::vector<float> values(const Tensor& t) {
  std::vector<float> out(t.element_count());
  std::memcpy(out.data(), t.host_bytes().data(), out.size() * sizeof(float));
  return out;
}

// Runs through run_with_placement, so heterogeneous and single-provider executors are compared by
// the same path. An output that is not a Tensor makes std::get throw.
std::vector<std::vector<float>> run_all(SessionExecutor& ex, const std::vector<RunInput>& inputs) {
  auto out = run_with_placement(ex, inputs);
  if (!out) throw std::runtime_error(out.error().message());
  std::vector<std::vector<float>> result;
  for (auto& o : *out) result.push_back(values(std::get<Tensor>(o)));
  return result;
}

// X + W on the device, Relu on the CPU, Mul of both on the device, Sigmoid on
// the CPU; outputs the sigmoid and the first sum.
struct Ladder {
  GraphBuilder b;
  ir::NodeId add, relu, mul, sig;
  ir::ValueId x, w, a, r, m, s;
  Ladder() {
    x = b.input("X", {2, 3});
    // With the input {1, -2, 3, -0.5, 0.75, 4} used below, the sum A is {1.5, -3, 5, -0.25, 0.75,
    // 0.5}. The mixed signs make Relu change some elements, so a skipped or misplaced copy of R
    // would show in the result.
    w = b.weight("W", {2, 3}, {0.5f, -1, 2, 0.25f, 0, -3.5f});
    a = b.value("A", {2, 3});
    r = b.value("R", {2, 3});
    m = b.value("M", {2, 3});
    s = b.value("S", {2, 3});
    add = b.node("Add", {x, w}, {a});
    relu = b.node("Relu", {a}, {r});
    // Reads A as well as R. A was made on the same provider as this node when the device takes Add
    // and Mul, so only R has to be brought back.
    mul = b.node("Mul", {r, a}, {m});
    sig = b.node("Sigmoid", {m}, {s});
    b.output(s);
    // A is an intermediate value and a graph output at once, so it is needed by two partitions and
    // by the caller.
    b.output(a);
  }
};

TEST(Placement, DeviceTakesSomeOpsAndTheRunMatchesTheCpu) {
  Ladder l;
  auto device = std::make_shared<TestDevice>(std::set<std::string>{"Add", "Mul"});
  auto cpu = make_cpu();
  auto plan = build_partition_graph(l.b.g, entries(device, cpu));
  ASSERT_TRUE(plan) << plan.error().message();
  const std::string v = fmt::format("{}", l.a.index);
  // A, R and M cross, listed by rising value id. Add and Mul stay in separate partitions because
  // Relu lies between them. X and W are partition inputs without a move, since no partition
  // produces them.
  EXPECT_EQ(placement_table(*plan, l.b.g),
            fmt::format("0 Add -> 0\n1 Relu -> 1\n2 Mul -> 0\n3 Sigmoid -> 1\n"
                        "part ep0 mlx:0 nodes[0] in[{x},{w}] out[{a}]\n"
                        "part ep1 cpu:0 nodes[1] in[{a}] out[{r}]\n"
                        "part ep0 mlx:0 nodes[2] in[{r},{a}] out[{m}]\n"
                        "part ep1 cpu:0 nodes[3] in[{m}] out[{s}]\n"
                        "move v{a} ep0->ep1\nmove v{r} ep1->ep0\nmove v{m} ep0->ep1",
                        fmt::arg("x", l.x.index), fmt::arg("w", l.w.index), fmt::arg("a", l.a.index),
                        fmt::arg("r", l.r.index), fmt::arg("m", l.m.index), fmt::arg("s", l.s.index)));
  // The device is the first entry and thus the primary, so the CPU's operators are the ones
  // reported as fallback.
  EXPECT_EQ(summarize_placement(*plan, l.b.g, entries(device, cpu)),
            "4 partition(s) across 2 device(s); 2 node(s) on test_device (mlx:0), 2 node(s) on cpu_ep (cpu:0); 3 "
            "cross-provider transfer(s); ops forced onto a fallback provider: ai.onnx::Relu, ai.onnx::Sigmoid");

  auto hetero = place_and_build(l.b.g, nullptr, device, false, true);
  ASSERT_TRUE(hetero) << hetero.error().message();
  ASSERT_TRUE((*hetero)->heterogeneous);
  // The same graph on the CPU alone gives the reference results and shows that one capable
  // provider leads to an ordinary executor.
  auto single = place_and_build(l.b.g, nullptr, cpu, false, true);
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_FALSE((*single)->heterogeneous);

  Tensor x = floats({2, 3}, {1, -2, 3, -0.5f, 0.75f, 4});
  const auto expected = run_all(**single, {{"X", &x}});
  // A name that matches no graph input is ignored.
  const std::vector<RunInput> inputs = {{"X", &x}, {"unused", &x}};
  // The second round expects the same numbers as the first, so the plan's transfer and release
  // records must start afresh with each run. The device's own copy counter does not, hence the
  // reset.
  for (int round = 0; round < 2; ++round) {
    device->copies = 0;
    // Exact equality is fair here because the device runs the CPU provider's kernels.
    EXPECT_EQ(run_all(**hetero, inputs), expected);
    HeterogeneousPlan& hp = *(*hetero)->heterogeneous;
    EXPECT_EQ(hp.transfers_performed, 3u);
    // Device-side copies: R arrives by buffer copy; A and M leave by download.
    EXPECT_EQ(device->copies, 1);
    // Every copy on every provider went back once: A, R and M on both sides,
    // S on the CPU.
    EXPECT_EQ(hp.released.size(), 7u);
    EXPECT_EQ((hp.released[{l.a, ep::EpId{0}}]), 1u);
    EXPECT_EQ((hp.released[{l.a, ep::EpId{1}}]), 1u);
    // Each partition ran with its crossing values as device bindings: the
    // produced inputs read from, the outputs written into resident buffers.
    for (const PartitionExecutor& pe : hp.executors) {
      // Counts the fed values that some node produces. The Add partition is fed X alone and
      // expects 0 bound inputs; the Mul partition is fed R and A and expects 2.
      size_t produced = 0;
      for (const auto& [value, name] : pe.input_bindings) produced += l.b.g.value(value).producer ? 1 : 0;
      EXPECT_EQ(pe.executor->persistent_inputs.size(), produced);
      ASSERT_EQ(pe.executor->persistent_outputs.size(), pe.output_values.size());
      for (const auto& [id, bound] : pe.executor->persistent_outputs)
        EXPECT_EQ(pe.executor->graph.value(id).name.value_or("").rfind("hetero_v", 0), 0u);
    }
  }
  // A heterogeneous executor refuses persistent bindings of its own.
  const std::string slice =
      "the opt-in heterogeneous executor cannot run this graph or API safely: {} requires persistent external state "
      "or device-graph capture, which the first heterogeneous execution slice deliberately rejects before execution. "
      "The first #603 execution slice supports fully-static, tensor-only acyclic graphs through ordinary "
      "run/run_outputs; unset CORVANE_HETERO for legacy whole-session CPU fallback";
  auto bound_run = run_with_device_bindings(**hetero, std::vector<RunInput>{{"X", &x}}, {});
  ASSERT_FALSE(bound_run);
  EXPECT_EQ(bound_run.error().message(), fmt::format(fmt::runtime(slice), "execution with persistent device bindings/state"));
  // The request describes real storage of the right size, 6 floats or 24 bytes for {2, 3}, so that
  // the refusal comes from the kind of executor and not from a malformed request.
  std::vector<float> storage(6);
  DeviceBindingRequest request;
  request.output_name = "S";
  request.logical_shape = request.physical_shape = {2, 3};
  request.address = reinterpret_cast<uint64_t>(storage.data());
  request.size = storage.size() * sizeof(float);
  request.dtype = ir::DataType::Float32;
  auto binding = prepare_device_binding(**hetero, request);
  ASSERT_FALSE(binding);
  EXPECT_EQ(binding.error().message(), fmt::format(fmt::runtime(slice), "persistent external-memory device binding"));
  // The baseline is taken here instead of assuming 0, because the executors still hold buffers of
  // their own. The failed run must leave the count where it was.
  const int64_t before = device->live;
  auto bad = run_with_placement(**hetero, std::vector<RunInput>{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "internal executor error: missing required heterogeneous graph input 'X'");
  EXPECT_EQ(device->live, before);
}

TEST(Placement, OptInSwitchAndProviderKind) {
  Ladder l;
  auto device = std::make_shared<TestDevice>(std::set<std::string>{"Add", "Mul"});
  // Both settings run on the same graph and provider, so the environment variable alone accounts
  // for the different outcome.
  for (const char* value : std::vector<const char*>{"1", nullptr}) {
    testing::ScopedEnv env("CORVANE_HETERO", value);
    auto ex = build_session_executor(l.b.g, nullptr, device);
    if (value) {
      ASSERT_TRUE(ex) << ex.error().message();
      EXPECT_TRUE((*ex)->heterogeneous);
    } else {
      // Without the switch the device must take every node itself.
      ASSERT_FALSE(ex);
      // Checks the kind of error: a node that finds no taker, not a refusal by the heterogeneous
      // path.
      EXPECT_TRUE(ex.error().is<SessionError::UnsupportedOp>()) << ex.error().message();
    }
  }
  // A device that runs everything needs no split.
  auto all = std::make_shared<TestDevice>(std::set<std::string>{"Add", "Mul", "Relu", "Sigmoid"});
  auto one = place_and_build(l.b.g, nullptr, all, false, true);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_FALSE((*one)->heterogeneous);
}

// A GPU provider that cannot take every node falls back to the CPU for the
// whole session, unless the heterogeneous switch is on: then a graph that
// needs both providers is refused rather than moved.
TEST(Placement, GpuFallbackUnderTheSwitch) {
  Ladder l;
  // Takes the same operators as the devices in the other tests; what differs is the Cuda type.
  auto gpu = std::make_shared<TestDevice>(std::set<std::string>{"Add", "Mul"}, ir::DeviceType::Cuda);
  {
    // The inner block ends this setting before the next one is made, so the two do not overlap.
    testing::ScopedEnv env("CORVANE_HETERO", nullptr);
    auto ex = place_and_build(l.b.g, nullptr, gpu, false, false);
    ASSERT_TRUE(ex) << ex.error().message();
    EXPECT_TRUE((*ex)->cpu_fallback);
  }
  testing::ScopedEnv env("CORVANE_HETERO", "1");
  auto refused = place_and_build(l.b.g, nullptr, gpu, false, false);
  ASSERT_FALSE(refused);
  // The middle of the message is what summarize_placement returns for this graph, with cuda:0 in
  // place of mlx:0; the rest is the wording that HeterogeneousExecutionUnsupported adds.
  EXPECT_EQ(refused.error().message(),
            "the opt-in heterogeneous executor cannot run this graph or API safely: 4 partition(s) across 2 device(s); "
            "2 node(s) on test_device (cuda:0), 2 node(s) on cpu_ep (cpu:0); 3 cross-provider transfer(s); ops forced "
            "onto a fallback provider: ai.onnx::Relu, ai.onnx::Sigmoid. The first #603 execution slice supports "
            "fully-static, tensor-only acyclic graphs through ordinary run/run_outputs; unset CORVANE_HETERO for "
            "legacy whole-session CPU fallback");
}

TEST(Placement, PartitionOrderTransfersAndRefusals) {
  // A claims nodes 1 and 3, B node 2, in a chain: A, B, A.
  GraphBuilder b;
  ir::ValueId x = b.input("X", {4});
  ir::ValueId p = b.value("P", {4}), q = b.value("Q", {4}), r = b.value("R", {4});
  b.node("Add", {x, x}, {p});
  b.node("Relu", {p}, {q});
  // Reads X a second time, so X is an input of two partitions and still must not appear among the
  // transfers.
  b.node("Mul", {q, x}, {r});
  b.output(r);
  auto a = std::make_shared<TestDevice>(std::set<std::string>{"Add", "Mul"});
  auto cpu = make_cpu();
  auto plan = build_partition_graph(b.g, entries(a, cpu));
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->partitions.size(), 3u);
  EXPECT_EQ(plan->partitions[0].ep.value, 0u);
  EXPECT_EQ(plan->partitions[1].ep.value, 1u);
  EXPECT_EQ(plan->partitions[2].ep.value, 0u);
  // P goes to the CPU and Q comes back. R is a graph output that no later partition reads, so it
  // adds none.
  EXPECT_EQ(plan->transfers.size(), 2u);

  // Every node on the first provider: one provider suffices.
  auto single = partition_or_single(b.g, entries(cpu, a));
  ASSERT_TRUE(single);
  ASSERT_TRUE(single->is_single());
  EXPECT_EQ(std::get<PartitionOutcome::Single>(single->v).ep.value, 0u);
  EXPECT_TRUE(check_single_provider_placement(b.g, entries(cpu, a), true));
  // The same graph with the order reversed needs both providers, which is refused when the check
  // is enabled and accepted when it is not.
  auto needs_two = check_single_provider_placement(b.g, entries(a, cpu), true);
  ASSERT_FALSE(needs_two);
  EXPECT_TRUE(needs_two.error().is<SessionError::HeterogeneousExecutionUnsupported>());
  EXPECT_TRUE(check_single_provider_placement(b.g, entries(a, cpu), false));

  auto empty = build_partition_graph(b.g, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "internal executor error: heterogeneous placement requires at least one provider");
  // A graph without nodes uses no provider, and the outcome still has to be a single one instead
  // of an empty plan.
  GraphBuilder none;
  auto nothing = partition_or_single(none.g, entries(a, cpu));
  ASSERT_TRUE(nothing && nothing->is_single());

  // Outside the supported slice.
  GraphBuilder seq;
  ir::ValueId sx = seq.input("X", {2});
  ir::ValueId sv = seq.value("S", {});
  seq.g.value_mut(sv).is_sequence = true;
  // The refusal is decided by operator name and comes before assignment, so the message is about
  // the sequence and not about a missing provider for the node.
  seq.node("SequenceConstruct", {sx}, {sv});
  auto refused = build_partition_graph(seq.g, entries(a, cpu));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("node 0 (ai.onnx::SequenceConstruct@17) consumes or produces a sequence"),
            std::string::npos)
      << refused.error().message();
  GraphBuilder sym;
  ir::ValueId y = sym.input("Y", {2});
  // The graph has no nodes, so the check over its values is the one that can refuse it. Y is the
  // first value added, which gives the index 0 in the message.
  sym.g.value_mut(y).shape[0] = ir::Dim::Symbolic(sym.g.new_symbol("n"));
  auto symbolic = build_partition_graph(sym.g, entries(a, cpu));
  ASSERT_FALSE(symbolic);
  EXPECT_NE(symbolic.error().message().find("value 0 (Y) has symbolic shape"), std::string::npos)
      << symbolic.error().message();
}

TEST(Placement, TransfersPerConsumingProvider) {
  const ir::DeviceId d0{ir::DeviceType::Mlx, 0}, d1{}, d2{ir::DeviceType::Cpu, 1};
  const ir::ValueId v{7};
  // The node lists stay empty because plan_transfers reads inputs, device and provider id, and
  // finds the producer through the map it is given.
  auto part = [](std::vector<ir::ValueId> in, std::vector<ir::ValueId> out, ir::DeviceId d, uint32_t ep) {
    return Partition{{}, std::move(in), std::move(out), d, ep::EpId{ep}};
  };
  // Two readers on one other provider: one copy.
  std::vector<Partition> same = {part({}, {v}, d0, 0), part({v}, {}, d1, 1), part({v}, {}, d1, 1)};
  EXPECT_EQ(plan_transfers(same, {{v, 0}}), (std::vector<Transfer>{{d0, d1, v, ep::EpId{0}, ep::EpId{1}}}));
  // Readers on two other providers: one copy each, ordered by destination.
  std::vector<Partition> two = {part({}, {v}, d0, 0), part({v}, {}, d2, 2), part({v}, {}, d1, 1)};
  EXPECT_EQ(plan_transfers(two, {{v, 0}}), (std::vector<Transfer>{{d0, d1, v, ep::EpId{0}, ep::EpId{1}},
                                                                   {d0, d2, v, ep::EpId{0}, ep::EpId{2}}}));
}

TEST(AssignedOracle, AnswersPerNode) {
  Ladder l;
  auto device = std::make_shared<TestDevice>(std::set<std::string>{"Add", "Mul"});
  // Relu is assigned although the device does not run it. That separates the two reasons for a
  // refusal: the provider's own decline, and the gate for nodes outside this set.
  const std::unordered_set<ir::NodeId> assigned = {l.add, l.relu};
  AssignedOracle oracle(*device, assigned);
  EXPECT_EQ(oracle.name(), "test_device");
  EXPECT_EQ(oracle.device(), device->device());
  auto claim = [&](ir::NodeId id) {
    const ClaimArguments args = claim_arguments(l.b.g, l.b.g.node(id));
    auto r = oracle.claim_node(l.b.g.node(id), 17, args.shapes, args.dtypes, args.layouts);
    // The lambda returns a string, so a fatal assertion is not possible here.
    EXPECT_TRUE(r);
    return r->is_accepted() ? std::string("accepted") : *r->reason();
  };
  // Assigned: the device's own answer, decline included. Not assigned: refused
  // even though the device runs Mul.
  EXPECT_EQ(claim(l.add), "accepted");
  EXPECT_EQ(claim(l.relu), "not on this device");
  EXPECT_EQ(claim(l.mul), "node assigned to another provider");
  EXPECT_EQ(claim(l.sig), "node assigned to another provider");
  // The oracle answers claims during planning; a request for memory ends in an exception instead
  // of reaching the device, which could have served it.
  try {
    (void)oracle.allocate(8, 64);
    FAIL() << "allocate went through";
  } catch (const support::InternalError& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: AssignedOracle is a planning-only capability gate");
  }
}

TEST(HeterogeneousPlan, BoundaryBuffersAndBuildTimeChecks) {
  auto device = std::make_shared<TestDevice>(std::set<std::string>{"Add", "Mul"});
  {
    // Six elements of two bytes each give 12 bytes.
    auto half = allocate_boundary_buffer(ir::DataType::Float16, {2, 3}, device);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->buffer().len(), 12u);
    // A shape with a zero dimension has no elements, yet the buffer has length 1, so an empty
    // value still has a buffer of its own.
    auto empty = allocate_boundary_buffer(ir::DataType::Float32, {0, 3}, device);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->buffer().len(), 1u);
    EXPECT_EQ(device->live, 2);
  }
  // The buffers give their memory back when they go out of scope, which the inner block forces
  // before this check.
  EXPECT_EQ(device->live, 0);

  // Partitions out of order: the consumer would run before its producer.
  Ladder l;
  auto cpu = make_cpu();
  auto plan = build_partition_graph(l.b.g, entries(device, cpu));
  ASSERT_TRUE(plan);
  PartitionPlan swapped = *plan;
  // Relu's partition now comes first and reads A, which the Add partition would produce only after
  // it. The plan has to be refused while it is built, before anything runs.
  std::swap(swapped.partitions[0], swapped.partitions[1]);
  auto early = plan_heterogeneous(std::move(swapped), l.b.g, nullptr, entries(device, cpu));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            fmt::format("internal executor error: heterogeneous partition 0 on EpId(1) reads value {} ('A') before "
                        "any earlier partition produces it",
                        l.a.index));
  // A value crossing providers without a planned copy.
  PartitionPlan unplanned = *plan;
  // Transfers are sorted by value id and A was created before R and M, so the first entry is the
  // move of A to the CPU.
  unplanned.transfers.erase(unplanned.transfers.begin());
  auto missing = plan_heterogeneous(std::move(unplanned), l.b.g, nullptr, entries(device, cpu));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("internal executor error: missing planned transfer for value {} from EpId(0) to EpId(1)",
                        l.a.index));
  // An assignment naming a provider nobody offered.
  PartitionPlan stray = *plan;
  // Just the assignment entry changes; Sigmoid's partition still names the CPU. The error
  // therefore shows that the assignment is checked against the offered providers too.
  stray.assignment[l.sig] = ep::EpId{7};
  auto seven = plan_heterogeneous(std::move(stray), l.b.g, nullptr, entries(device, cpu));
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().message(), "internal executor error: heterogeneous plan references missing EpId(7)");

  // The unmodified plan passes, so the refusals above come from the single change made in each.
  auto ok = plan_heterogeneous(*plan, l.b.g, nullptr, entries(device, cpu));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->executors.size(), 4u);
  const PartitionExecutor& first = ok->executors[0];
  // The initializer stays a constant of its partition; only X is fed.
  ASSERT_EQ(first.input_bindings.size(), 1u);
  EXPECT_EQ(first.input_bindings[0].second, fmt::format("hetero_v{}", l.x.index));
  EXPECT_TRUE(first.executor->value_names.contains(fmt::format("hetero_v{}", l.a.index)));
}

// A provider missing from the plan is named by its role: the destination
// of a transfer, or the partition that would run on it.
TEST(HeterogeneousRun, MissingProvidersAreNamedByTheirRole) {
  // The graph runs Add on the device and then moves A to the CPU, which decides what is missed
  // first in each case.
  Ladder l;
  auto device = std::make_shared<TestDevice>(std::set<std::string>{"Add", "Mul"});
  Tensor x = floats({2, 3}, {1, -2, 3, -0.5f, 0.75f, 4});
  const std::vector<RunInput> inputs = {{"X", &x}};
  struct Case {
    uint32_t removed;
    const char* text;
  };
  // Without provider 1, the device's first partition can run, and the copy of A finds no
  // destination. Without provider 0, that first partition already has nowhere to run.
  for (const Case& c : {Case{1, "internal executor error: missing destination EpId(1)"},
                        Case{0, "internal executor error: missing partition EpId(0)"}}) {
    // Built anew for each case, since the provider is erased from the finished executor itself.
    auto hetero = place_and_build(l.b.g, nullptr, device, false, true);
    ASSERT_TRUE(hetero) << hetero.error().message();
    (*hetero)->heterogeneous->providers.erase(ep::EpId{c.removed});
    auto run = run_with_placement(**hetero, inputs);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.text);
  }
}

TEST(HeterogeneousRun, CopiesCheckBothEnds) {
  // Runs no operator; the device is here for its separate memory.
  auto device = std::make_shared<TestDevice>(std::set<std::string>{});
  auto cpu = make_cpu();
  auto src = allocate_boundary_buffer(ir::DataType::Float32, {2, 3}, device);
  // Four floats make 16 bytes, 8 short of the 24 that the source holds, so the destination is the
  // end that fails the check.
  auto small = allocate_boundary_buffer(ir::DataType::Float32, {2, 2}, cpu);
  auto fits = allocate_boundary_buffer(ir::DataType::Float32, {2, 3}, cpu);
  ASSERT_TRUE(src && small && fits);
  std::vector<float> data = {1, 2, 3, 4, 5, 6};
  // The device's memory is host memory, so the test can fill it through the plain pointer.
  std::memcpy(src->buffer().ptr(), data.data(), 24);
  auto refused = copy_boundary_value(ir::ValueId{5}, ep::EpId{0}, ep::EpId{1}, *src, *small, *device, *cpu);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "internal executor error: transfer of value 5 from EpId(0) to EpId(1) needs 24 bytes (Float32 [2, 3]), but "
            "the source buffer holds 24 bytes and the destination buffer 16 bytes (Float32 [2, 2])");
  // The same source goes through once the destination has the right size, and the contents are
  // compared byte by byte.
  ASSERT_TRUE(copy_boundary_value(ir::ValueId{5}, ep::EpId{0}, ep::EpId{1}, *src, *fits, *device, *cpu));
  EXPECT_EQ(std::memcmp(fits->buffer().ptr(), data.data(), 24), 0);
}

// --- Model-local functions -------------------------------------------------

// local::Pair(x, y) -> (s, x): s = x + y, and x returned as it came.
ir::ModelFunction pair_function() {
  GraphBuilder body;
  ir::ValueId x = body.input("x", {2});
  ir::ValueId y = body.input("y", {2});
  ir::ValueId s = body.value("s", {2});
  body.node("Add", {x, y}, {s});
  // The name x appears among both the inputs and the outputs. No node in the body produces it, so
  // inlining has to supply something that fills the second output.
  return ir::ModelFunction{"local", "Pair", {"x", "y"}, {"s", "x"}, {}, false,
                           std::make_shared<const ir::Graph>(std::move(body.g))};
}

TEST(Legalize, InlinesCallsNoProviderTakes) {
  GraphBuilder b;
  b.g.opset_imports["local"] = 1;
  b.g.model_functions[{"local", "Pair"}] = pair_function();
  ir::ValueId a = b.input("A", {2});
  ir::ValueId s = b.value("S", {2}), k = b.value("K", {2});
  ir::NodeId call = b.node("Pair", {a, a}, {s, k}, "local", "pair0");
  b.output(s);
  b.output(k);
  auto cpu = make_cpu();
  // Legalization changes its argument, and b.g is needed untouched for the refusals further down.
  ir::Graph g = b.g;
  // One call is counted, so the bound is 2. The CPU provider does not take local::Pair, which is
  // what makes the call a candidate for inlining.
  auto r = legalize_functions(g, {{cpu, ep::EpId{0}}}, count_function_uses(g) + 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  std::vector<std::string> nodes;
  // The call's own name, pair0, does not appear in the expected names; they are built from the
  // call's node id and a position or alias number.
  for (const ir::Node& n : g.nodes) nodes.push_back(n.op_type + ":" + n.name);
  // Add comes from the body and produces S. K is the passed-through A, and the Identity node gives
  // that graph output a producer under its own value id.
  EXPECT_EQ(nodes, (std::vector<std::string>{fmt::format("Add:__fn{}_n0", call.index),
                                             fmt::format("Identity:__fn{}_alias0", call.index)}));

  // Refusals leave the call in place.
  struct Case {
    std::string what;
    std::function<void(ir::Graph&)> change;
    std::string message;
  };
  const std::string head = fmt::format("internal executor error: cannot legalize model-local function node local::Pair (node #{}): ", call.index);
  const std::vector<Case> cases = {
      {"attributes", [&](ir::Graph& gr) { gr.node_mut(call).attributes.emplace("alpha", ir::AttributeValue::Int{1}); },
       head + "attribute-parameterized function legalization at assignment time is not yet supported; Phase 2 must "
              "bind call-site/ref_attr_name attributes via the shared function_inline primitive"},
      {"overloads",
       [](ir::Graph& gr) {
         // The function is taken out of the normal table and listed as ambiguous, so there is no
         // single body to choose.
         gr.model_functions.clear();
         gr.ambiguous_model_functions.insert({"local", "Pair"});
       },
       head + "multiple overloads share this (domain, op_type); add overload-aware function metadata before "
              "heterogeneous planning"},
  };
  // Each case starts from a fresh copy, so one change does not carry over into the next.
  for (const Case& c : cases) {
    ir::Graph copy = b.g;
    c.change(copy);
    auto refused = inline_function_node(copy, call);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(), c.message) << c.what;
    EXPECT_TRUE(copy.try_node(call)) << c.what;
  }
}

// AddRelu(x, y) = relu(x + y), with the sum left unnamed.
ir::ModelFunction add_relu_function() {
  GraphBuilder body;
  ir::ValueId x = body.input("x", {2});
  ir::ValueId y = body.input("y", {2});
  // Third value of the body, index 2, after x and y. Being unnamed, it needs a made-up name when
  // the body is copied into a caller.
  ir::ValueId t = body.g.add_value(ir::DataType::Float32, {ir::Dim::Static(2)});
  ir::ValueId z = body.value("z", {2});
  body.node("Add", {x, y}, {t});
  body.node("Relu", {t}, {z});
  return ir::ModelFunction{"local", "AddRelu", {"x", "y"}, {"z"}, {}, false,
                           std::make_shared<const ir::Graph>(std::move(body.g))};
}

TEST(Legalize, BindsMissingInputsNamesBodyValuesAndStopsAtTheBound) {
  GraphBuilder b;
  b.g.opset_imports["local"] = 1;
  b.g.model_functions[{"local", "AddRelu"}] = add_relu_function();
  ir::ValueId a = b.input("A", {2});
  ir::ValueId z = b.value("Z", {2});
  // One actual input for two formal ones: y becomes an absent input.
  ir::NodeId call = b.node("AddRelu", {a}, {z}, "local");
  b.output(z);
  ASSERT_TRUE(inline_function_node(b.g, call));
  std::vector<std::string> names;
  // Points into the graph's node storage, so it is good as long as the graph is not changed, which
  // holds until the last use below.
  const ir::Node* add = nullptr;
  for (const ir::Node& n : b.g.nodes) {
    names.push_back(n.name);
    if (n.op_type == "Add") add = &n;
  }
  EXPECT_EQ(names, (std::vector<std::string>{fmt::format("__fn{}_n0", call.index), fmt::format("__fn{}_n1", call.index)}));
  ASSERT_TRUE(add);
  ASSERT_EQ(add->inputs.size(), 2u);
  // The first formal input x is replaced by the caller's A, not by a copy of it.
  EXPECT_EQ(add->inputs[0], a);
  // The second slot stays in place but is empty, so Add keeps its two input positions.
  EXPECT_FALSE(add->inputs[1]);
  // The v2 matches the index of the unnamed sum in the body, and the call's id at the front ties
  // the name to this call.
  EXPECT_EQ(b.g.value(add->outputs[0]).name, fmt::format("__fn{}_0_v2", call.index));
  // Z keeps its id, so its readers and the graph output are unaffected; its producer is now the
  // Relu from the body.
  EXPECT_EQ(b.g.node(b.g.value(z).producer.value()).op_type, "Relu");

  // A function that calls itself is inlined until the passes run out.
  GraphBuilder body;
  ir::ValueId x = body.input("x", {2});
  ir::ValueId y = body.value("y", {2});
  // The body calls the function it belongs to, so replacing the call leaves a new call of the same
  // kind.
  body.node("Rec", {x}, {y}, "local");
  GraphBuilder rec;
  rec.g.opset_imports["local"] = 1;
  rec.g.model_functions[{"local", "Rec"}] = ir::ModelFunction{
      "local", "Rec", {"x"}, {"y"}, {}, false, std::make_shared<const ir::Graph>(std::move(body.g))};
  ir::ValueId in = rec.input("In", {2});
  ir::ValueId out = rec.value("Out", {2});
  rec.node("Rec", {in}, {out}, "local");
  rec.output(out);
  // With a bound of 2 the work has to end in an error instead of going on without end, because no
  // pass can remove the last Rec call.
  auto looped = legalize_functions(rec.g, {{make_cpu(), ep::EpId{0}}}, 2);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(),
            "internal executor error: unstable/recursive function legalization exceeded iteration bound");
}

// A branch body that declares no functions calls one of its parent's: it is
// inlined there, and the node's attribute shares the new body.
TEST(Legalize, SubgraphsInheritTheParentsFunctions) {
  GraphBuilder branch;
  ir::ValueId p = branch.input("p", {2});
  ir::ValueId z = branch.value("z", {2});
  // The branch holds the call but has no entry for AddRelu; the lookup has to reach the enclosing
  // graph.
  branch.node("AddRelu", {p, p}, {z}, "local");
  branch.output(z);
  auto body = std::make_shared<const ir::Graph>(std::move(branch.g));

  GraphBuilder b;
  b.g.opset_imports["local"] = 1;
  b.g.model_functions[{"local", "AddRelu"}] = add_relu_function();
  ir::ValueId c = b.input("C", {}, ir::DataType::Bool);
  ir::ValueId out = b.value("Out", {2});
  ir::NodeId if_node = b.node("If", {c}, {out});
  // The same body is stored twice, as the attribute and in the subgraph table. Inlining must
  // update both, or a reader of the attribute would still see the old call.
  b.g.node_mut(if_node).attributes.emplace("then_branch", ir::AttributeValue::Graph{body});
  b.g.subgraphs[{if_node, "then_branch"}] = body;
  b.output(out);

  auto planner = std::make_shared<TestDevice>(std::set<std::string>{"If", "Add", "Relu"});
  // Takes the listed operators by name, so the result does not depend on whether the CPU provider
  // would claim If.
  planner->accept_listed = true;
  // The count is 0, because the branch is checked against its own empty function table, so the
  // bound passed here is 1.
  auto r = legalize_functions(b.g, {{planner, ep::EpId{0}}}, count_function_uses(b.g) + 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  const auto& inlined = b.g.subgraphs.at({if_node, "then_branch"});
  std::vector<std::string> ops;
  for (const ir::Node& n : inlined->nodes) ops.push_back(n.op_type);
  EXPECT_EQ(ops, (std::vector<std::string>{"Add", "Relu"}));
  // Compares the pointers, not the contents: the attribute and the table must share one new body.
  EXPECT_EQ(b.g.node(if_node).attribute("then_branch")->as<ir::AttributeValue::Graph>()->value, inlined);
}

TEST(HeterogeneousRun, GraphInputsAndInitializersAsOutputs) {
  GraphBuilder b;
  ir::ValueId x = b.input("X", {2, 3});
  ir::ValueId w = b.weight("W", {2, 3});
  ir::ValueId v = b.weight("V", {3});
  ir::ValueId a = b.value("A", {2, 3}), r = b.value("R", {2, 3});
  b.node("Add", {x, w}, {a});
  b.node("Relu", {a}, {r});
  // R comes from a node, X is a graph input and V is an initializer that no node reads, so the
  // last two outputs have no producing partition.
  for (ir::ValueId o : {r, x, v}) b.output(o);
  auto device = std::make_shared<TestDevice>(std::set<std::string>{"Add"});
  auto ex = place_and_build(b.g, nullptr, device, false, true);
  ASSERT_TRUE(ex) << ex.error().message();
  ASSERT_TRUE((*ex)->heterogeneous);
  Tensor in = floats({2, 3}, {-9, 1, 2, 3, -9, 5});
  // The partition executors keep their own buffers; the run's come back.
  const int64_t held = device->live;
  auto out = run_with_placement(**ex, std::vector<RunInput>{{"X", &in}});
  ASSERT_TRUE(out) << out.error().message();
  const Tensor& echoed = std::get<Tensor>((*out)[1]);
  // Weights built without data count up from 0, so W is {0, 1, 2, 3, 4, 5}: -9 + 0 is cut to 0 by
  // Relu, 1 + 1 is 2, and 5 + 5 is 10.
  EXPECT_EQ(values(std::get<Tensor>((*out)[0])), (std::vector<float>{0, 2, 4, 6, 0, 10}));
  // The input comes back as a copy, not the caller's storage.
  EXPECT_EQ(values(echoed), values(in));
  EXPECT_NE(echoed.data_ptr(), in.data_ptr());
  EXPECT_EQ(values(std::get<Tensor>((*out)[2])), (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(device->live, held);

  // An initializer output declared with another shape than its data.
  HeterogeneousPlan& plan = *(*ex)->heterogeneous;
  // The plan's graph is const and shared, so a changed copy takes its place.
  auto graph = std::make_shared<ir::Graph>(*plan.graph);
  // Both shapes hold three elements, so a check of the size alone would pass; the shapes
  // themselves have to agree.
  graph->value_mut(v).shape = {ir::Dim::Static(1), ir::Dim::Static(3)};
  plan.graph = graph;
  auto mismatch = run_with_placement(**ex, std::vector<RunInput>{{"X", &in}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            fmt::format("internal executor error: initializer graph output value {} ('V') metadata Float32 [1, 3] does "
                        "not match its canonical weight Float32 [3]",
                        v.index));
}

struct FunctionFixture : ::testing::Test {
  void SetUp() override { VELK_REQUIRE_FIXTURES(run()); }
  // Function-local statics run the generator once for the whole test program. The directory is
  // built first and therefore destroyed last, after the record of the run.
  static const velk::testing::FixtureRun& run() {
    static velk::testing::TempDir dir("ostrel_placement_models");
    static const velk::testing::FixtureRun r =
        velk::testing::run_fixture_generator("src/ostrel/session/placement/testdata_gen.py", dir.path());
    return r;
  }
  static std::filesystem::path path(const std::string& name) { return run().dir / name; }
  // Reads 24 bytes, six floats, which is the size of the {2, 3} tensors in the test.
  static std::vector<float> read(const std::string& name) {
    std::ifstream f(path(name), std::ios::binary);
    std::vector<float> v(6);
    f.read(reinterpret_cast<char*>(v.data()), 24);
    return v;
  }
};

// Block calls AddRelu, which nobody runs as a node: both are taken apart, the
// device runs the Add and Mul, the CPU the rest, and the outputs are
// onnxruntime's.
TEST_F(FunctionFixture, LegalisedFunctionsRunLikeOnnxruntime) {
  auto bytes = loader::read_model_binary(path("functions.onnx").string());
  ASSERT_TRUE(bytes);
  auto keep = [](const ir::Node&, uint64_t, std::span<const uint8_t>) { return true; };
  auto model = loader::load_model(*bytes, path("").string(), keep);
  ASSERT_TRUE(model) << model.error().message();
  // Shapes are inferred and written back first, because build_partition_graph refuses a graph with
  // a symbolic shape.
  ASSERT_TRUE(reinfer_shapes(model->graph));
  // The call inside Block's body is not counted: the body declares no functions.
  ASSERT_EQ(count_function_uses(model->graph), 1u);

  auto device = std::make_shared<TestDevice>(std::set<std::string>{"Add", "Mul"});
  // The caller's graph is not changed by planning, so it can be passed to place_and_build again
  // below.
  auto plan = build_partition_graph(model->graph, entries(device, make_cpu()));
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(plan->legalized_graph);
  std::map<std::string, uint32_t> ops;
  // The assigned ids belong to the inlined graph, so the operator names are looked up there.
  for (const auto& [n, ep] : plan->assignment) ops[plan->legalized_graph->node(n).op_type] = ep.value;
  // Neither Block nor AddRelu is left. Sub, Relu and Sigmoid fall to the CPU because the device
  // does not list them.
  EXPECT_EQ(ops, (std::map<std::string, uint32_t>{{"Add", 0}, {"Mul", 0}, {"Relu", 1}, {"Sigmoid", 1}, {"Sub", 1}}));

  auto ex = place_and_build(model->graph, model->weights, device, false, true);
  ASSERT_TRUE(ex) << ex.error().message();
  ASSERT_TRUE((*ex)->heterogeneous);
  Tensor x = floats({2, 3}, read("functions_X.bin"));
  Tensor y = floats({2, 3}, read("functions_Y.bin"));
  const auto out = run_all(**ex, {{"X", &x}, {"Y", &y}});
  ASSERT_EQ(out.size(), 2u);
  const std::vector<float> r = read("functions_R.bin"), o = read("functions_O.bin");
  for (size_t i = 0; i < 6; ++i) {
    // The first output may differ from the reference by 1e-6, while the second has to be equal.
    EXPECT_NEAR(out[0][i], r[i], 1e-6f) << i;
    EXPECT_EQ(out[1][i], o[i]) << i;
  }
}

}  // namespace
}  // namespace ostrel::session
