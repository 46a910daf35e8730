/*
 * Tests eager tensors and single-operator dispatch from construction to cached execution. Small
 * helpers convert between floats and raw tensor bytes, and each dispatch test creates its own
 * context, so its cache counters start at zero and do not depend on other tests. The cache is
 * observed through its entry, hit and miss counts. A stub provider that labels ordinary heap
 * memory as another device drives the device checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ostrel/eager/dispatch.h"
#include "ostrel/eager/eager_tensor.h"
#include "ostrel/ep_cpu/cpu_provider.h"

namespace ostrel::eager {
namespace {

using AV = ir::AttributeValue;
using ir::DataType;

// Copies the object representation, four bytes per float in the machine's own byte order, which is
// the form from_host stores unchanged.
std::vector<uint8_t> f32_bytes(std::vector<float> v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

std::vector<float> f32_of(const Tensor& t) {
  auto b = t.host_bytes();
  std::vector<float> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

// The number of values must equal the product of the shape, because the result is dereferenced
// without a check.
Tensor f32(std::vector<uint64_t> shape, std::vector<float> values) {
  return std::move(*Tensor::from_host(DataType::Float32, std::move(shape), f32_bytes(std::move(values))));
}

TEST(EagerTensor, ConstructionSizesAndRefusals) {
  // A scalar needs exactly one element; an empty shape needs no bytes.
  EXPECT_TRUE(Tensor::from_host(DataType::Float32, {}, f32_bytes({1})));
  // Two times zero elements need zero bytes, so an empty source matches exactly.
  auto empty = Tensor::from_host(DataType::Float32, {2, 0}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->host_bytes().empty());
  auto short_by_one = Tensor::from_host(DataType::Float32, {1}, std::vector<uint8_t>(3));
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().message(),
            "kernel execution failed: Tensor::from_raw_in: 3 bytes for shape [1] dtype Float32, expected 4");
  // String tensors count as zero bytes whatever their shape, so three elements are accepted with
  // no data.
  EXPECT_TRUE(Tensor::from_host(DataType::String, {3}, {}));
  // The element count alone exceeds 64 bits, so the size computation refuses the shape instead of
  // wrapping to a small number.
  EXPECT_FALSE(Tensor::from_host(DataType::Float32, {UINT64_MAX, 4}, {}));

  auto zeros = Tensor::zeros_in(std::make_shared<cpu::CpuExecutionProvider>(), DataType::Int64, {2, 3});
  ASSERT_TRUE(zeros);
  // Six Int64 elements of 8 bytes each give 48.
  EXPECT_EQ(zeros->host_bytes().size(), 48u);
  for (uint8_t b : zeros->host_bytes()) EXPECT_EQ(b, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zeros->data()) % 64, 0u);
}

TEST(EagerDispatch, RunsOperatorsAndCachesTheirKernels) {
  auto ctx = EagerContext::create();
  Tensor a = f32({2, 2}, {1, 2, 3, 4});
  Tensor b = f32({2}, {10, 20});
  auto sum = ctx->dispatch("Add", "", {&a, &b}, {}, 1, std::nullopt);
  ASSERT_TRUE(sum) << sum.error().message();
  ASSERT_EQ(sum->size(), 1u);
  // The {2} input is broadcast over both rows: 1+10, 2+20, then 3+10, 4+20.
  EXPECT_EQ(f32_of((*sum)[0]), (std::vector<float>{11, 22, 13, 24}));
  EXPECT_EQ((*sum)[0].shape(), (std::vector<uint64_t>{2, 2}));
  auto stats = ctx->cache_stats();
  EXPECT_EQ(stats.entries, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.hits, 0u);
  // Same operator, shapes, dtypes and attributes as before, so the kernel comes from the cache and
  // the entry count stays at one.
  ASSERT_TRUE(ctx->dispatch("Add", "", {&a, &b}, {}, 1, std::nullopt));
  stats = ctx->cache_stats();
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.entries, 1u);

  // Attribute order is not part of the key; a value is.
  ir::AttributeMap first{{"axis", AV(AV::Int{1})}, {"keepdims", AV(AV::Int{0})}};
  // The first ArgMax call with axis 1 is a miss and the identical second one a hit. The later call
  // with axis 0 needs a kernel of its own.
  ASSERT_TRUE(ctx->dispatch("ArgMax", "", {&a}, first, 1, std::nullopt));
  ASSERT_TRUE(ctx->dispatch("ArgMax", "", {&a}, first, 1, std::nullopt));
  ir::AttributeMap other{{"axis", AV(AV::Int{0})}, {"keepdims", AV(AV::Int{0})}};
  auto arg = ctx->dispatch("ArgMax", "", {&a}, other, 1, std::nullopt);
  ASSERT_TRUE(arg) << arg.error().message();
  EXPECT_EQ((*arg)[0].dtype(), DataType::Int64);
  stats = ctx->cache_stats();
  // The entries are Add, ArgMax on axis 1 and ArgMax on axis 0. The two hits are the repeated Add
  // and the repeated ArgMax.
  EXPECT_EQ(stats.entries, 3u);
  EXPECT_EQ(stats.hits, 2u);
}

TEST(EagerDispatch, RefusalsLeaveTheCacheUsable) {
  auto ctx = EagerContext::create();
  Tensor a = f32({2}, {1, 2});
  auto none = ctx->dispatch("Foo", "", {&a}, {}, 0, std::nullopt);
  EXPECT_EQ(none.error().message(), "eager dispatch requires at least one requested output");
  // A request for zero outputs is turned away before the cache is consulted, so not even a miss is
  // counted.
  EXPECT_EQ(ctx->cache_stats().misses, 0u);
  auto unknown = ctx->dispatch("Foo", "", {&a}, {}, 1, std::nullopt);
  EXPECT_EQ(unknown.error().message(),
            "no kernel for op 'Foo' (domain \"\") on device DeviceId { device_type: Cpu, index: 0 }");
  auto stats = ctx->cache_stats();
  // The failed lookup counts as a miss but stores nothing, and the Relu call after it still
  // succeeds.
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_TRUE(ctx->dispatch("Relu", "", {&a}, {}, 1, std::nullopt));
}

TEST(EagerDispatch, LeastRecentlyUsedEviction) {
  // With room for two kernels, a third input shape forces an eviction. The input shapes are part
  // of the key, so x1, x2 and x3 each need their own Relu kernel.
  auto ctx = EagerContext::create(2);
  Tensor x1 = f32({1}, {1}), x2 = f32({2}, {1, 2}), x3 = f32({3}, {1, 2, 3});
  ASSERT_TRUE(ctx->dispatch("Relu", "", {&x1}, {}, 1, std::nullopt));
  ASSERT_TRUE(ctx->dispatch("Relu", "", {&x2}, {}, 1, std::nullopt));
  ASSERT_TRUE(ctx->dispatch("Relu", "", {&x1}, {}, 1, std::nullopt));  // x1 moves to the back
  ASSERT_TRUE(ctx->dispatch("Relu", "", {&x3}, {}, 1, std::nullopt));  // evicts x2
  EXPECT_EQ(ctx->cache_stats().entries, 2u);
  // Three misses so far, one per shape. The x1 call below must not add to them, which shows that
  // its earlier reuse protected it; the x2 call must add one.
  const uint64_t misses = ctx->cache_stats().misses;
  ASSERT_TRUE(ctx->dispatch("Relu", "", {&x1}, {}, 1, std::nullopt));
  EXPECT_EQ(ctx->cache_stats().misses, misses);
  ASSERT_TRUE(ctx->dispatch("Relu", "", {&x2}, {}, 1, std::nullopt));
  EXPECT_EQ(ctx->cache_stats().misses, misses + 1);
}

TEST(EagerDispatch, DomainsResolveTheirDefaultOpsets) {
  auto ctx = EagerContext::create();
  // 26 is kLatestOnnxOpset, which "ai.onnx" and the unrelated "com.example" are expected to
  // resolve to as well.
  EXPECT_EQ(ctx->domain_opset(""), 26u);
  EXPECT_EQ(ctx->domain_opset("ai.onnx.ml"), 3u);
  EXPECT_EQ(ctx->domain_opset("com.microsoft"), 1u);
  EXPECT_EQ(ctx->domain_opset("ai.onnx"), 26u);
  EXPECT_EQ(ctx->domain_opset("com.example"), 26u);
}

// Host memory that reports another device, to mix devices in one call.
class OtherDeviceProvider final : public ep::ExecutionProvider {
 public:
  std::string name() const override { return "other"; }
  // Mlx passes is_host_device, so from_raw_in can write into this memory even though its device
  // differs from the CPU.
  ir::DeviceId device() const override { return {ir::DeviceType::Mlx, 0}; }
  ep::EpResult<void> init(const std::map<std::string, std::string>&) override { return {}; }
  ep::EpResult<void> shutdown() override { return {}; }
  ep::EpResult<ep::ClaimOutcome> claim_node(const ir::Node&, uint64_t, std::span<const ir::Shape>,
                                            std::span<const ir::DataType>,
                                            std::span<const ir::TensorLayout>) const override {
    // Both dispatches below must be refused before a kernel is requested, so claiming and creating
    // simply fail.
    return ep::kernel_failed("unused");
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node&, ep::KnownInputShapes,
                                                          uint64_t) const override {
    return ep::kernel_failed("unused");
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t bytes, uint64_t alignment) const override {
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 4 bytes
    // at alignment 64 become 64. The buffer still reports the 4 bytes asked for.
    void* p = std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    return ep::DeviceBuffer::from_raw_parts(p, device(), bytes, alignment);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override {
    std::free(buffer.ptr());
    return {};
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, const ep::DeviceBuffer&, uint64_t) const override { return {}; }
  ep::EpResult<uint64_t> copy_async(const ep::DeviceBuffer&, const ep::DeviceBuffer&, uint64_t) const override {
    return 0;
  }
};

TEST(EagerDispatch, MixedDevicesAndDevicesWithoutProvider) {
  auto ctx = EagerContext::create();
  Tensor cpu_a = f32({1}, {1});
  auto other = Tensor::from_raw_in(std::make_shared<OtherDeviceProvider>(), DataType::Float32, {1}, f32_bytes({2}));
  ASSERT_TRUE(other);
  // Three inputs lie on two devices, and the expected message names the repeated CPU device once.
  auto mixed = ctx->dispatch("Add", "", {&cpu_a, &*other, &cpu_a}, {}, 1, std::nullopt);
  EXPECT_EQ(mixed.error().message(),
            "mixed-device inputs [DeviceId { device_type: Cpu, index: 0 }, DeviceId { device_type: Mlx, index: 0 }]: "
            "use .to(device) to move all inputs to the same device");
  // A single input cannot mix devices, so this reaches the provider lookup. The tensor's own
  // provider is not registered with the context and serves just to free its buffer.
  auto lone = ctx->dispatch("Relu", "", {&*other}, {}, 1, std::nullopt);
  EXPECT_EQ(lone.error().message(),
            "no execution provider registered for device DeviceId { device_type: Mlx, index: 0 }");
}

}  // namespace
}  // namespace ostrel::eager
