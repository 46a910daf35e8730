// A run over a provider that reads mapped weights itself: each node asks
// for the next node's offloaded weight ahead of time, and binding a weight
// consumes its prefetch record.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/test_util.h"
#include "testing/fixtures.h"

namespace ostrel::session {
namespace {

class PrefetchingProvider final : public ep::ExecutionProvider {
 public:
  std::shared_ptr<ep::ExecutionProvider> inner = *cpu::create_cpu_provider();
  mutable std::vector<ir::ValueId> prefetched;

  std::string name() const override { return "prefetch_test_ep"; }
  ir::DeviceId device() const override { return inner->device(); }
  std::vector<std::string> capability_tags() const override { return {"velk"}; }
  ep::EpResult<bool> prefetch_offloaded_weight(uint64_t, ir::ValueId value, const ep::WeightHandle& handle,
                                               const loader::ExternalWeights*) const override {
    EXPECT_FALSE(handle.empty());
    prefetched.push_back(value);
    return true;
  }
  ep::EpResult<void> init(const std::map<std::string, std::string>& o) override { return inner->init(o); }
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
  const std::vector<float> file = {2, 0, 0, 2, 1, 0, 0, 1, 3, 0, 0, 3};
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), 48);
  auto weights = std::make_shared<loader::ExternalWeights>();
  ASSERT_TRUE(weights->map_external_file(path));
  testing::GraphBuilder b;
  ir::ValueId prev = b.input("X", {2, 2});
  std::vector<ir::ValueId> w;
  for (int i = 0; i < 3; ++i) {
    ir::ValueId wi = b.value("W" + std::to_string(i), {2, 2});
    ir::InitializerData data(
        ir::InitializerData::External{path, static_cast<uint64_t>(i) * 16, 16, ir::DataType::Float32, {2, 2}});
    b.g.set_initializer(wi, data);
    weights->set_initializer(wi, data);
    ir::ValueId y = b.value("Y" + std::to_string(i), {2, 2});
    b.node("MatMul", {prev, wi}, {y});
    w.push_back(wi);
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
  EXPECT_EQ(got, (std::vector<float>{6, 12, 18, 24}));
  // Lookahead 1: the first node asks for W1, the second for W2.
  EXPECT_EQ(provider->prefetched, (std::vector<ir::ValueId>{w[1], w[2]}));
  EXPECT_EQ((*ex)->prefetch_records.size(), 0u);
}

}  // namespace
}  // namespace ostrel::session
