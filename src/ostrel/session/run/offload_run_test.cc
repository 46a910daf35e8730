// A run over a provider that reads mapped weights itself: each node asks
// for the next node's offloaded weight ahead of time, and binding a weight
// consumes its prefetch record. And the CPU provider's QMoE reading its
// experts from mapped weights: kernel views carry the mapped windows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/ep_cpu/kernels/moe/weight_offload.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/test_util.h"
#include "testing/fixtures.h"

namespace ostrel::session {
namespace {

// Test double that records prefetch requests and hands the node, kernel, allocation and copy calls
// to a CPU provider, so the graph still computes real values. The session sees one provider with
// its own name, while device and claims stay those of inner.
class PrefetchingProvider final : public ep::ExecutionProvider {
 public:
  std::shared_ptr<ep::ExecutionProvider> inner = *cpu::create_cpu_provider();
  // Values in the order their prefetch was asked for, so a test can compare both the set and the
  // sequence. It is mutable because the prefetch hook that appends to it is const.
  mutable std::vector<ir::ValueId> prefetched;

  std::string name() const override { return "prefetch_test_ep"; }
  ir::DeviceId device() const override { return inner->device(); }
  std::vector<std::string> capability_tags() const override { return {"velk"}; }
  // Checks that the handle it is given is not empty, notes the value and returns true. No bytes
  // are read here: the product's correct result comes from the weight being bound later, not from
  // this call.
  ep::EpResult<bool> prefetch_offloaded_weight(uint64_t, ir::ValueId value, const ep::WeightHandle& handle,
                                               const loader::ExternalWeights*) const override {
    EXPECT_FALSE(handle.empty());
    prefetched.push_back(value);
    return true;
  }
  ep::EpResult<void> init(const std::map<std::string, std::string>& o) override { return inner->init(o); }
  // Succeeds without calling inner, unlike init above.
  ep::EpResult<void> shutdown() override { return {}; }
  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node& node, uint64_t opset, std::span<const ir::Shape> s,
                                            std::span<const ir::DataType> d,
                                            std::span<const ir::TensorLayout> l) const override {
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
};

TEST(OffloadedWeights, PrefetchedAheadAndConsumedWhenBound) {
  // X [2, 2] through three MatMuls whose weights (2 * I, I, 3 * I) live in
  // one external file.
  velk::testing::TempDir dir;
  const std::string path = (dir.path() / "w.bin").string();
  // Twelve floats, 48 bytes, in three row-major 2 x 2 matrices of 16 bytes each; matrix i
  // therefore starts at byte i * 16.
  const std::vector<float> file = {2, 0, 0, 2, 1, 0, 0, 1, 3, 0, 0, 3};
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The
  // mapping below needs the complete file on disk.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), 48);
  auto weights = std::make_shared<loader::ExternalWeights>();
  ASSERT_TRUE(weights->map_external_file(path));
  testing::GraphBuilder b;
  ir::ValueId prev = b.input("X", {2, 2});
  std::vector<ir::ValueId> w;
  for (int i = 0; i < 3; ++i) {
    ir::ValueId wi = b.value("W" + std::to_string(i), {2, 2});
    // The same external description goes to the graph, which the executor is built from, and to
    // the weight store, which holds the mapping; the two must agree on value id, offset and
    // length.
    ir::InitializerData data(
        ir::InitializerData::External{path, static_cast<uint64_t>(i) * 16, 16, ir::DataType::Float32, {2, 2}});
    b.g.set_initializer(wi, data);
    weights->set_initializer(wi, data);
    ir::ValueId y = b.value("Y" + std::to_string(i), {2, 2});
    b.node("MatMul", {prev, wi}, {y});
    w.push_back(wi);
    // Chains the products: each output is the next node's left operand, which fixes the execution
    // order that the prefetch sequence below relies on.
    prev = y;
  }
  b.output(prev);
  auto provider = std::make_shared<PrefetchingProvider>();
  auto ex = build_session_executor(b.g, weights, provider);
  ASSERT_TRUE(ex) << ex.error().message();

  const std::vector<float> x = {1, 2, 3, 4};
  auto input = Tensor::from_host_data(ir::DataType::Float32, {2, 2}, {reinterpret_cast<const uint8_t*>(x.data()), 16});
  ASSERT_TRUE(input);
  const std::vector<RunInput> inputs = {{"X", &*input, nullptr}};
  auto out = run_scoped(**ex, inputs, OuterScope{}, RunBindings{});
  ASSERT_TRUE(out) << out.error().message();
  const Tensor& y = std::get<Tensor>((*out)[0]);
  std::vector<float> got(4);
  std::memcpy(got.data(), y.host_bytes().data(), 16);
  // The weights multiply to 2 * 1 * 3 = 6 times the identity, so {1, 2, 3, 4} becomes {6, 12, 18,
  // 24}. A weight read at the wrong offset would change the factor.
  EXPECT_EQ(got, (std::vector<float>{6, 12, 18, 24}));
  // Lookahead 1: the first node asks for W1, the second for W2.
  EXPECT_EQ(provider->prefetched, (std::vector<ir::ValueId>{w[1], w[2]}));
  // Binding W1 and W2 must have used up their records. W0 has no earlier node to ask for it, so it
  // never appears among the requests.
  EXPECT_EQ((*ex)->prefetch_records.size(), 0u);
}

// Steps that read weights mapped from their file, as an exported model's
// norms and constants are, run from their records as directly as steps
// reading weights held in memory: the weight's own buffer (a Mul's scale)
// and a view of it (the Mul after a Reshape of the other weight), each bound
// with its file window. A weight whose buffer is no longer the mapping's
// sends its step back to the full road.
TEST(MappedWeights, StepsReadingThemRunFromTheirRecordsDirectly) {
  velk::testing::TempDir dir;
  const std::string path = (dir.path() / "w.bin").string();
  const std::vector<float> file = {2, 3, 4, -1, 0.5f, 10};
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), 24);
  auto weights = std::make_shared<loader::ExternalWeights>();
  ASSERT_TRUE(weights->map_external_file(path));
  testing::GraphBuilder b;
  const ir::ValueId x = b.input("X", {2, 3});
  // Declares a three-float weight at a byte offset of the file and registers it with both the
  // graph and the weight store. The length is fixed at 12 bytes, so dims must hold three floats.
  auto external = [&](const char* name, uint64_t offset, std::vector<uint64_t> dims) {
    const ir::ValueId id = b.value(name, dims);
    ir::InitializerData data(ir::InitializerData::External{path, offset, 12, ir::DataType::Float32, dims});
    b.g.set_initializer(id, data);
    weights->set_initializer(id, data);
    return id;
  };
  // S covers bytes 0 to 11, {2, 3, 4}, and T bytes 12 to 23, {-1, 0.5, 10}.
  const ir::ValueId scale = external("S", 0, {3}), other = external("T", 12, {3});
  const ir::ValueId shape = b.value("shape", {2}, ir::DataType::Int64);
  ir::TensorData dims;
  dims.dtype = ir::DataType::Int64;
  dims.dims = {2};
  const std::vector<int64_t> to = {1, 3};
  dims.data.assign(reinterpret_cast<const uint8_t*>(to.data()), reinterpret_cast<const uint8_t*>(to.data()) + 16);
  // The target shape is held inline, not in the file, which is why two mapped initializers are
  // expected below and not three.
  b.g.set_initializer(shape, ir::InitializerData::Inline{std::move(dims)});
  const ir::ValueId y = b.value("Y", {2, 3}), r = b.value("R", {1, 3}), z = b.value("Z", {2, 3});
  b.node("Mul", {x, scale}, {y});
  // Turns T from [3] into [1, 3] without changing its values; R is then broadcast over both rows
  // of Y.
  b.node("Reshape", {other, shape}, {r});
  b.node("Mul", {y, r}, {z});
  b.output(z);
  auto ex = build_session_executor(b.g, weights, *cpu::create_cpu_provider());
  ASSERT_TRUE(ex) << ex.error().message();
  SessionExecutor& e = **ex;
  ASSERT_EQ(e.mapped_initializers.size(), 2u);
  // Finds the plan index of the step whose first output is the given value. Plan and step_replays
  // are indexed alike, so the result selects the step's record too.
  auto step_of = [&](ir::ValueId out) {
    for (size_t i = 0; i < e.plan.size(); ++i)
      if (e.plan[i].outputs.at(0) == out) return i;
    throw std::runtime_error("no step");
  };
  const std::vector<float> in = {1, 2, 3, 4, 5, 6};
  auto input = Tensor::from_host_data(ir::DataType::Float32, {2, 3}, {reinterpret_cast<const uint8_t*>(in.data()), 24});
  ASSERT_TRUE(input);
  const std::vector<RunInput> inputs = {{"X", &*input, nullptr}};
  // Returns six zeros when the run fails, so the comparison with the wanted values fails as well
  // instead of reading an output that is not there.
  auto run_once = [&] {
    auto out = run_scoped(e, inputs, OuterScope{}, RunBindings{});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    std::vector<float> got(6);
    if (out) std::memcpy(got.data(), std::get<Tensor>((*out)[0]).host_bytes().data(), 24);
    return got;
  };
  // Each column is scaled by S times T: {2 * -1, 3 * 0.5, 4 * 10} = {-2, 1.5, 40}. The rows {1, 2,
  // 3} and {4, 5, 6} give {-2, 3, 120} and {-8, 7.5, 240}.
  const std::vector<float> want = {-2, 3, 120, -8, 7.5f, 240};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run_once(), want) << i;
    // The first run is checked for its values alone; the records are required to be direct from
    // the second run on.
    if (i == 0) continue;
    // Covers both cases: for Y input 1 is the weight S itself, for Z it is R, the reshaped view of
    // T.
    for (ir::ValueId out : {y, z}) {
      const SessionExecutor::StepReplay& rec = e.step_replays[step_of(out)];
      EXPECT_TRUE(rec.direct) << i;
      ASSERT_EQ(rec.inputs.size(), 2u);
      EXPECT_TRUE(rec.inputs[1].mapped.has_value()) << "the window travels with the weight";
    }
  }
  // The scale's buffer moves off its mapping: the record's window no longer
  // holds for it.
  auto& held = e.value_buffers.at(scale);
  auto copy = *cpu::create_cpu_provider();
  auto fresh = copy->allocate(12, 64);
  ASSERT_TRUE(fresh);
  // The bytes must be copied before the assignment below replaces the buffer they are read from.
  // With equal contents at a new address, the expected result stays the same.
  std::memcpy(fresh->ptr(), held.ptr(), 12);
  held = std::move(*fresh);
  // Two runs, so that both the run that first meets the moved buffer and the one that follows it
  // are checked.
  EXPECT_EQ(run_once(), want);
  EXPECT_EQ(run_once(), want);
}

// A QMoE node (4 experts, hidden 32, inter 32, 8-bit, block 16) whose four
// expert tensors are external: in one mapped file, or held inline.
struct QmoeGraph {
  testing::GraphBuilder b;
  std::shared_ptr<loader::ExternalWeights> weights = std::make_shared<loader::ExternalWeights>();
};

constexpr uint64_t kQe = 4, kQh = 32, kQb = 16;

// Builds the same node with the same bytes either way: an empty path stores the tensors inline,
// any other path writes them to that file and maps it. Results of the two forms can therefore be
// compared exactly.
QmoeGraph qmoe_graph(const std::string& path) {
  QmoeGraph q;
  q.b.g.opset_imports["com.microsoft"] = 1;
  std::vector<uint8_t> file;
  const ir::ValueId x = q.b.input("X", {2, kQh});
  const ir::ValueId r = q.b.input("R", {2, kQe});
  // Inputs are matched by position, so the order is X, R, then weights and scales of the first
  // projection, an empty bias slot, and weights and scales of the second.
  std::vector<std::optional<ir::ValueId>> ins = {x, r};
  for (int p = 0; p < 2; ++p) {
    std::vector<uint8_t> w(kQe * kQh * kQh);
    // The remainder stays within 0 to 250 and so fits a byte; for p = 0, i = 7 gives 259 % 251 =
    // 8. The p term makes the two projections differ.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>((i * 37 + p * 11) % 251);
    std::vector<float> sc(kQe * kQh * (kQh / kQb));
    // Scales run from 0.001 to 0.007 and are never zero, so no block of weights is cancelled out.
    for (size_t i = 0; i < sc.size(); ++i) sc[i] = 0.001f * static_cast<float>(1 + (i + p) % 7);
    const std::vector<std::pair<std::vector<uint8_t>, std::pair<ir::DataType, std::vector<uint64_t>>>> tensors = {
        {w, {ir::DataType::Uint8, {kQe, kQh, kQh}}},
        {std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(sc.data()),
                              reinterpret_cast<const uint8_t*>(sc.data()) + sc.size() * 4),
         {ir::DataType::Float32, {kQe, kQh, kQh / kQb}}}};
    for (size_t t = 0; t < 2; ++t) {
      const auto& [bytes, type] = tensors[t];
      const ir::ValueId id = q.b.value("W" + std::to_string(p) + std::to_string(t), type.second, type.first);
      if (path.empty()) {
        ir::TensorData d;
        d.dtype = type.first;
        d.dims = type.second;
        d.data = bytes;
        q.b.g.set_initializer(id, ir::InitializerData::Inline{std::move(d)});
      } else {
        // The current file size is this tensor's offset, so it has to be read before the bytes are
        // appended below. The four tensors start at 0, 4096, 5120 and 9216, in a file of 10240
        // bytes.
        ir::InitializerData d(ir::InitializerData::External{path, file.size(), bytes.size(), type.first, type.second});
        q.b.g.set_initializer(id, d);
        q.weights->set_initializer(id, d);
        file.insert(file.end(), bytes.begin(), bytes.end());
      }
      ins.push_back(id);
    }
    if (p == 0) ins.push_back(std::nullopt);  // fc1_experts_bias
  }
  if (!path.empty()) {
    // Written only after the loop, when every tensor has been appended, and closed by the end of
    // the statement, before the file is mapped.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    EXPECT_TRUE(q.weights->map_external_file(path));
  }
  const ir::ValueId y = q.b.value("Y", {2, kQh});
  const ir::NodeId n = q.b.node("QMoE", ins, {y}, "com.microsoft");
  auto& attrs = q.b.g.node_mut(n).attributes;
  // Two experts per row, matching the two non-zero router values that run_qmoe supplies.
  attrs.emplace("k", ir::AttributeValue::Int{2});
  attrs.emplace("expert_weight_bits", ir::AttributeValue::Int{8});
  attrs.emplace("block_size", ir::AttributeValue::Int{kQb});
  q.b.output(y);
  return q;
}

// Runs the node on fixed inputs, so results from different executors are comparable. A failed run
// is reported and yields an empty vector.
std::vector<float> run_qmoe(SessionExecutor& ex) {
  std::vector<float> x(2 * kQh);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 5) - 2.0f;
  const std::vector<float> r = {3, 2, 0, 0, 2, 3, 0, 0};  // both rows: experts 0 and 1
  auto xt = Tensor::from_host_data(ir::DataType::Float32, {2, kQh}, {reinterpret_cast<const uint8_t*>(x.data()), 256});
  auto rt = Tensor::from_host_data(ir::DataType::Float32, {2, kQe}, {reinterpret_cast<const uint8_t*>(r.data()), 32});
  const std::vector<RunInput> inputs = {{"X", &*xt, nullptr}, {"R", &*rt, nullptr}};
  auto out = run_scoped(ex, inputs, OuterScope{}, RunBindings{});
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  if (!out) return {};
  const Tensor& y = std::get<Tensor>((*out)[0]);
  std::vector<float> got(2 * kQh);
  std::memcpy(got.data(), y.host_bytes().data(), got.size() * 4);
  return got;
}

TEST(OffloadedWeights, QmoeReadsMappedExpertWindows) {
  velk::testing::TempDir dir;
  // Stays set for the whole test and lies well above the 5120 bytes of windows expected below.
  testing::ScopedEnv budget("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES", "1000000");
  auto build = [&](const QmoeGraph& q, const char* offload) {
    // Restored when the lambda returns, so the later runs happen outside it: the choice has to be
    // made while the executor is being built.
    testing::ScopedEnv env("CORVANE_WEIGHT_OFFLOAD", offload);
    auto ex = build_session_executor(q.b.g, q.weights, *cpu::create_cpu_provider());
    EXPECT_TRUE(ex) << (ex ? "" : ex.error().message());
    return std::move(*ex);
  };
  const QmoeGraph mapped = qmoe_graph((dir.path() / "experts.bin").string());
  // The reference result comes from a temporary executor with offload off, destroyed at the end of
  // this statement, before the baseline is read.
  const std::vector<float> want = run_qmoe(*build(mapped, "0"));
  // Experts 0 and 1 of both projections: packed rows and scales.
  const uint64_t windows = 2 * 2 * (kQh * kQh + kQh * (kQh / kQb) * 4);
  const uint64_t before = cpu::WeightOffload::mapped_bytes();
  auto offloaded = build(mapped, "1");
  // Repeated runs must give the reference bit for bit, and the count below must not grow with
  // them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_qmoe(*offloaded), want);
  // Per expert and projection, 32 * 32 = 1024 weight bytes and 32 * 2 * 4 = 256 scale bytes; times
  // two experts and two projections that is 5120, half the file. Experts 2 and 3 are not routed to
  // and add nothing.
  EXPECT_EQ(cpu::WeightOffload::mapped_bytes() - before, windows);

  // Weights held in memory take the ordinary road even with offload on.
  const QmoeGraph held = qmoe_graph("");
  auto in_memory = build(held, "1");
  EXPECT_EQ(run_qmoe(*in_memory), want);
  // The offloaded executor is still alive and keeps its windows, so an unchanged difference means
  // the inline session added none.
  EXPECT_EQ(cpu::WeightOffload::mapped_bytes() - before, windows);
}

// Each session's QMoE kernel holds its experts' windows in the process-wide
// record only while the session lives: a hundred sessions, each over its
// own mapping, loaded, run and dropped leave the record as they found it.
TEST(OffloadedWeights, DroppedQmoeSessionsLeaveNoMappedWindows) {
  velk::testing::TempDir dir;
  testing::ScopedEnv budget("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES", "1000000");
  testing::ScopedEnv offload("CORVANE_WEIGHT_OFFLOAD", "1");
  // Baselines, since the record is shared by the process and may already hold entries from
  // elsewhere.
  const uint64_t bytes0 = cpu::WeightOffload::mapped_bytes(), regions0 = cpu::WeightOffload::mapped_regions();
  const uint64_t windows = 2 * 2 * (kQh * kQh + kQh * (kQh / kQb) * 4);
  std::vector<float> first;
  for (int i = 0; i < 100; ++i) {
    // A new file name per round gives each session its own mapping and leaves earlier files
    // unwritten. The graph is declared before the executor, so the executor is destroyed first.
    const QmoeGraph mapped = qmoe_graph((dir.path() / fmt::format("experts{}.bin", i)).string());
    auto ex = build_session_executor(mapped.b.g, mapped.weights, *cpu::create_cpu_provider());
    ASSERT_TRUE(ex) << ex.error().message();
    const std::vector<float> got = run_qmoe(**ex);
    if (i == 0) first = got;
    EXPECT_EQ(got, first);
    // Checked while the session is alive. Had the previous one left its windows behind, the second
    // round would already see 10240 bytes instead of 5120.
    ASSERT_EQ(cpu::WeightOffload::mapped_bytes() - bytes0, windows) << i;
  }
  // The last executor went out of scope with the loop body, so both the bytes and the number of
  // regions must be back at their baselines.
  EXPECT_EQ(cpu::WeightOffload::mapped_bytes(), bytes0);
  EXPECT_EQ(cpu::WeightOffload::mapped_regions(), regions0);
}

}  // namespace
}  // namespace ostrel::session
