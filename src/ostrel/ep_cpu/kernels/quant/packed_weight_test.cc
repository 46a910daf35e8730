// The constant packed-weight identity and the dense expert cache: reuse only
// for the same storage, a rebuild when the input is rebound, the byte budget
// and its eviction order, and the refusals.
#include <gtest/gtest.h>

#include "ostrel/ep_cpu/kernels/frame/test_views.h"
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

}  // namespace
}  // namespace ostrel::cpu
