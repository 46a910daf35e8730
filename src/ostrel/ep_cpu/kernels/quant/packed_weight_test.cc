// The constant packed-weight identity and the dense caches of the
// BlockQuantizedMoE projections and BlockQuantizedMatMul: reuse only for the
// same storage, a rebuild when the input is rebound, one dequantisation for
// concurrent first runs, the byte budget and its eviction order, and the
// refusals.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/quant/block_quantized_matmul.h"
#include "ostrel/ep_cpu/kernels/quant/packed_weight.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using testing::OwnedTensor;

// A Q8_0 bank of `experts` experts of `rows` rows of 64 values: block
// scale 1.0, value i of expert e row r = (e * 7 + r + i) mod 50.
OwnedTensor q8_bank(uint64_t experts, uint64_t rows) {
  std::vector<uint8_t> bytes;
  for (uint64_t e = 0; e < experts; ++e)
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t b = 0; b < 2; ++b) {
        bytes.push_back(0x00);
        bytes.push_back(0x3C);
        for (uint64_t i = 0; i < 32; ++i) bytes.push_back(static_cast<uint8_t>((e * 7 + r + b * 32 + i) % 50));
      }
  return OwnedTensor::of(DataType::Uint8, {experts, rows, 2, 34}, bytes);
}

std::string error_text(const ep::EpError& e) {
  const auto* f = e.as<ep::EpError::KernelFailed>();
  return f ? f->message : e.message();
}

TEST(PackedProjection, ValuesAndCachingUnderOneIdentity) {
  const OwnedTensor bank = q8_bank(3, 4);
  DenseWeightCache cache(1 << 20);
  PackedIdentitySlot slot;
  auto first = block_quantized_packed_projection(cache, &slot, 1, bank.view(), 2, 4, 64, 3, BlockFormat::Q8_0);
  ASSERT_TRUE(first) << error_text(first.error());
  ASSERT_EQ((*first)->size(), 4u * 64);
  for (uint64_t r = 0; r < 4; ++r)
    for (uint64_t i = 0; i < 64; ++i) ASSERT_EQ((**first)[r * 64 + i], static_cast<float>((14 + r + i) % 50));
  auto again = block_quantized_packed_projection(cache, &slot, 1, bank.view(), 2, 4, 64, 3, BlockFormat::Q8_0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(cache.builds(), 1u);
  EXPECT_EQ(slot.generation(), 1u);

  // The same contents in another buffer: a new identity, built again.
  const OwnedTensor copy = q8_bank(3, 4);
  auto rebound = block_quantized_packed_projection(cache, &slot, 1, copy.view(), 2, 4, 64, 3, BlockFormat::Q8_0);
  ASSERT_TRUE(rebound);
  EXPECT_NE(rebound->get(), first->get());
  EXPECT_EQ(**rebound, **first);
  EXPECT_EQ(slot.generation(), 2u);
  EXPECT_EQ(cache.builds(), 2u);

  // Without a slot (a weight that is not constant) nothing is cached.
  auto plain = block_quantized_packed_projection(cache, nullptr, 1, copy.view(), 2, 4, 64, 3, BlockFormat::Q8_0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(**plain, **first);
  EXPECT_EQ(cache.builds(), 2u);
}

TEST(PackedProjection, BudgetEvictsTheLeastRecentlyUsed) {
  const OwnedTensor bank = q8_bank(3, 4);
  const uint64_t one = 4 * 64 * 4;  // bytes of one dense expert
  DenseWeightCache cache(2 * one);
  PackedIdentitySlot slot;
  auto get = [&](uint64_t ex) {
    auto r = block_quantized_packed_projection(cache, &slot, 2, bank.view(), ex, 4, 64, 3, BlockFormat::Q8_0);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  };
  auto e0 = get(0);
  get(1);
  EXPECT_EQ(get(0), e0);  // 0 is now the most recent
  get(2);                 // evicts 1
  EXPECT_EQ(cache.cached_bytes(), 2 * one);
  EXPECT_EQ(get(0), e0);
  const uint64_t builds = cache.builds();
  get(1);
  EXPECT_EQ(cache.builds(), builds + 1);

  DenseWeightCache none(0);
  for (int i = 0; i < 2; ++i) {
    auto r = block_quantized_packed_projection(none, &slot, 2, bank.view(), 0, 4, 64, 3, BlockFormat::Q8_0);
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(none.builds(), 2u);
  EXPECT_EQ(none.cached_bytes(), 0u);
}

TEST(PackedProjection, Refusals) {
  DenseWeightCache cache(1 << 20);
  PackedIdentitySlot slot;
  const OwnedTensor bank = q8_bank(3, 4);
  // One byte short of 3 experts.
  ep::TensorView shorter = bank.view();
  shorter.shape = {3 * 4 * 2 * 34 - 1};
  shorter.strides = {1};
  auto r = block_quantized_packed_projection(cache, &slot, 1, shorter, 0, 4, 64, 3, BlockFormat::Q8_0);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "BlockQuantizedMoE: packed projection contains 815 bytes, expected 816");
  EXPECT_EQ(slot.generation(), 0u);

  ep::TensorView sealed = bank.view();
  sealed.device = ir::DeviceId{ir::DeviceType::CoreMl, 0};
  r = block_quantized_packed_projection(cache, &slot, 1, sealed, 0, 4, 64, 3, BlockFormat::Q8_0);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()),
            "pkg.velk::BlockQuantizedMatMul: provider-sealed device weights cannot be admitted by the CPU kernel");

  auto strides = packed_strides(UINT64_MAX, 2, 1, BlockFormat::Q8_0);
  ASSERT_FALSE(strides);
  EXPECT_EQ(error_text(strides.error()), "BlockQuantizedMoE: packed row byte stride overflow");
  strides = packed_strides(64, UINT64_MAX / 8, 1, BlockFormat::Q8_0);
  ASSERT_FALSE(strides);
  EXPECT_EQ(error_text(strides.error()), "BlockQuantizedMoE: packed expert byte stride overflow");
  EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ull);
}

// A Q8_0 weight of n rows of k values (k a multiple of 32), scale 1.0,
// value i of row r = (r + i) mod 50, as packed_B [n, k / 32, 34].
OwnedTensor q8_weight(uint64_t n, uint64_t k) {
  std::vector<uint8_t> bytes;
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t b = 0; b < k / 32; ++b) {
      bytes.push_back(0x00);
      bytes.push_back(0x3C);
      for (uint64_t i = 0; i < 32; ++i) bytes.push_back(static_cast<uint8_t>((r + b * 32 + i) % 50));
    }
  return OwnedTensor::of(DataType::Uint8, {n, k / 32, 34}, bytes);
}

// One run of y = a · W for a = [1, 0, 0, ...]: y[n] = W row n value 0.
void run_once(const BlockQuantizedMatMulKernel& kernel, const ep::TensorView& w, uint64_t k, uint64_t n) {
  std::vector<float> a(k, 0.0f);
  a[0] = 1.0f;
  const OwnedTensor av = OwnedTensor::of(DataType::Float32, {1, k}, a);
  OwnedTensor y = OwnedTensor::zeros(DataType::Float32, {1, n});
  ep::TensorView in[] = {av.view(), w};
  ep::TensorViewMut out[] = {y.out()};
  auto r = kernel.execute(in, out);
  ASSERT_TRUE(r) << error_text(r.error());
  const auto got = y.get<float>();
  for (uint64_t j = 0; j < n; ++j) ASSERT_EQ(got[j], static_cast<float>(j % 50));
}

TEST(BlockQuantizedMatMulCache, ConstantWeightDequantisedOncePerIdentity) {
  const uint64_t k = 64, n = 8;
  const OwnedTensor w = q8_weight(n, k);
  BlockQuantizedMatMulKernel kernel(k, n, BlockFormat::Q8_0, 1 << 20);
  const uint8_t flags[] = {0, 1};
  kernel.set_constant_inputs(flags);
  run_once(kernel, w.view(), k, n);
  run_once(kernel, w.view(), k, n);
  EXPECT_EQ(kernel.dense_builds(), 1u);
  EXPECT_EQ(kernel.identity_generation(), 1u);
  EXPECT_EQ(kernel.dense_cache().cached_bytes(), k * n * 4);

  // Equal contents in another buffer: a new generation and a new dense
  // entry; the old one stays while the budget allows.
  const OwnedTensor copy = q8_weight(n, k);
  run_once(kernel, copy.view(), k, n);
  EXPECT_EQ(kernel.identity_generation(), 2u);
  EXPECT_EQ(kernel.dense_builds(), 2u);
  EXPECT_EQ(kernel.dense_cache().entries(), 2u);

  // The same bytes seen as a window of a mapped file are another identity.
  ep::TensorView mapped = copy.view();
  mapped.mapped = ep::MappedRegion{7, 4096, copy.bytes()};
  run_once(kernel, mapped, k, n);
  run_once(kernel, mapped, k, n);
  EXPECT_EQ(kernel.identity_generation(), 3u);
  EXPECT_EQ(kernel.dense_builds(), 3u);

  // A weight that is not constant is dequantised every run, uncached.
  BlockQuantizedMatMulKernel plain(k, n, BlockFormat::Q8_0, 1 << 20);
  run_once(plain, w.view(), k, n);
  run_once(plain, w.view(), k, n);
  EXPECT_EQ(plain.dense_builds(), 2u);
  EXPECT_EQ(plain.dense_cache().entries(), 0u);
}

TEST(BlockQuantizedMatMulCache, ZeroBudgetDequantisesEveryRun) {
  const uint64_t k = 64, n = 8;
  const OwnedTensor w = q8_weight(n, k);
  BlockQuantizedMatMulKernel kernel(k, n, BlockFormat::Q8_0, 0);
  const uint8_t flags[] = {0, 1};
  kernel.set_constant_inputs(flags);
  for (int i = 0; i < 3; ++i) run_once(kernel, w.view(), k, n);
  EXPECT_EQ(kernel.dense_builds(), 3u);
  EXPECT_EQ(kernel.identity_generation(), 1u);
  EXPECT_EQ(kernel.dense_cache().entries(), 0u);
}

TEST(BlockQuantizedMatMulCache, ConcurrentFirstRunsDequantiseOnce) {
  const uint64_t k = 1024, n = 512;
  const OwnedTensor w = q8_weight(n, k);
  for (int round = 0; round < 4; ++round) {
    BlockQuantizedMatMulKernel kernel(k, n, BlockFormat::Q8_0, 64 << 20);
    const uint8_t flags[] = {0, 1};
    kernel.set_constant_inputs(flags);
    std::barrier start(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        run_once(kernel, w.view(), k, n);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(kernel.dense_builds(), 1u);
  }
}

TEST(DenseWeightCache, StatusesBudgetAndOversizedWeights) {
  DenseWeightCache cache(4 * 100);
  auto record = [](uint64_t g) {
    PackedSliceRecord r;
    r.generation = g;
    return std::make_shared<const PackedSliceRecord>(r);
  };
  const PackedReader read = [] { return ep::EpResult<PackedBytes>(PackedBytes{}); };
  auto values = [](uint64_t count) {
    return DenseWeightCache::Dequantize(
        [count](std::span<const uint8_t>) { return ep::EpResult<std::vector<float>>(std::vector<float>(count)); });
  };
  const PackedRecord a = record(1), b = record(2), big = record(3);
  EXPECT_EQ(cache.get(a, std::nullopt, read, values(60))->second, DenseStatus::BuiltCached);
  EXPECT_EQ(cache.get(a, std::nullopt, read, values(60))->second, DenseStatus::Found);
  // 101 values exceed the whole budget: returned, nothing cached or evicted.
  EXPECT_EQ(cache.get(big, std::nullopt, read, values(101))->second, DenseStatus::BuiltUncached);
  EXPECT_EQ(cache.entries(), 1u);
  // 60 + 60 values exceed it: the least recently used entry goes.
  EXPECT_EQ(cache.get(b, std::nullopt, read, values(60))->second, DenseStatus::BuiltCached);
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.cached_bytes(), 240u);
  EXPECT_EQ(cache.get(a, std::nullopt, read, values(60))->second, DenseStatus::BuiltCached);
  EXPECT_EQ(cache.builds(), 4u);
}

TEST(PackedWeightIdentity, SourcesAndRefusals) {
  const OwnedTensor w = q8_weight(2, 64);
  ep::TensorView v = w.view();
  auto host = packed_weight_identity(v);
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->host);
  EXPECT_EQ(host->extent, 2u * 2 * 34);
  v.mapped = ep::MappedRegion{3, 100, 5000};
  v.byte_offset = 8;
  auto mapped = packed_weight_identity(v);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, (PackedWeightIdentity{false, 3, 108, 5000, 2u * 2 * 34}));
  v.mapped->offset = UINT64_MAX;
  auto overflow = packed_weight_identity(v);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(error_text(overflow.error()), "pkg.velk::BlockQuantizedMatMul: external packed weight byte offset overflow");
  ep::TensorView wrong = w.view();
  wrong.dtype = DataType::Int8;
  auto bytes = packed_weight_bytes(wrong);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(error_text(bytes.error()),
            "pkg.velk::BlockQuantizedMatMul: packed weight dtype Int8 unsupported; expected Uint8");
}

}  // namespace
}  // namespace ostrel::cpu
