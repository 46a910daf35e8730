/*
 * Exercises the KV tensor helpers through what a caller sees: exact error text, shapes, element
 * types and raw element bits. Half-precision values are compared as 16-bit patterns instead of
 * floats, so a copy that changed a single bit would show.
 */
#include "corvane/decode/kv_tensor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::decode {
namespace {

std::string msg(const OrtError& e) { return e.message(); }

TEST(KvTensor, ZeroedAndEmptyTensors) {
  EXPECT_EQ(msg(allocate_zeroed_tensor({2, -1, 8}, ElementType::Float32).error()),
            "Invalid argument: cannot allocate tensor with dynamic shape [2, -1, 8]");
  // A shape with no dimensions is a scalar, whose element count is the empty product 1. A zero
  // dimension, as in the next check, gives 0 elements and still allocates.
  EXPECT_EQ(allocate_zeroed_tensor({}, ElementType::Float32)->element_count(), 1u);
  EXPECT_EQ(allocate_zeroed_tensor({0, 4}, ElementType::Float16)->element_count(), 0u);
  // The product is 2^90, more than 64 bits can count, so the size has to be refused instead of
  // wrapping.
  EXPECT_EQ(msg(allocate_zeroed_tensor({1 << 30, 1 << 30, 1 << 30}, ElementType::Int8).error()),
            "Invalid argument: tensor shape too large: [1073741824, 1073741824, 1073741824]");
  auto i8 = allocate_zeroed_tensor({3, 5}, ElementType::Int8);
  ASSERT_TRUE(i8);
  EXPECT_EQ(*i8->to_raw_bytes(), std::vector<uint8_t>(15, 0));

  // The dynamic batch axis becomes 1 and the dynamic axis 2 becomes 0, while the fixed 8 and 64
  // stay. A dynamic axis 1 has no such default and is an error.
  auto empty = empty_kv_input_tensor(TensorDecl{"past", {-1, 8, -1, 64}, ElementType::Float16});
  ASSERT_TRUE(empty) << msg(empty.error());
  EXPECT_EQ(empty->shape(), (Shape{1, 8, 0, 64}));
  EXPECT_EQ(empty->element_type(), ElementType::Float16);
  EXPECT_EQ(msg(empty_kv_input_tensor(TensorDecl{"past", {-1, -1, -1, 64}, ElementType::Float32}).error()),
            "Invalid argument: cannot infer static dimension 1 for empty KV input 'past'");
}

TEST(KvTensor, CloneAndStaticCacheEntries) {
  auto i64 = OrtTensor::from_vec_i64({1, 2}, {2});
  EXPECT_EQ(msg(clone_kv_to_host(*i64).error()), "Invalid argument: cannot export/clone KV tensor with dtype Int64");
  auto bf = OrtTensor::from_vec_bf16_bits({1, 2, 3, 0xffff}, {2, 2});
  auto copy = clone_kv_to_host(*bf);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->element_type(), ElementType::BFloat16);
  EXPECT_EQ(*copy->to_vec_bf16_bits(), (std::vector<uint16_t>{1, 2, 3, 0xffff}));
  EXPECT_NE(*copy->data_ptr(), *bf->data_ptr());

  // One layer yields two entries, key first and then value, and the batch size replaces the
  // dynamic first dimension.
  StaticCacheLayer layer{TensorDecl{"k", {-1, 2048, 512}, ElementType::Float16},
                         TensorDecl{"v", {-1, 2048, 512}, ElementType::Float16}, "k_out", "v_out"};
  for (int64_t bad : {0, -3})
    EXPECT_EQ(msg(allocate_static_cache_entries(bad, {layer}).error()),
              fmt::format("Invalid argument: batch_size must be positive, got {}", bad));
  auto entries = allocate_static_cache_entries(4, {layer});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].primary->shape(), (Shape{4, 2048, 512}));
  EXPECT_EQ((*entries)[1].input_name, "v");
  EXPECT_EQ((*entries)[1].output_name, "v_out");
  EXPECT_FALSE((*entries)[0].alternate);
}

TEST(KvTensor, GrowKeepsRowsPerHead) {
  std::vector<uint16_t> old(1 * 8 * 16 * 64);
  // The 8192 values run from 1 to 57338, so none wraps at 16 bits, repeats, or equals the zero
  // fill.
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint16_t>(i * 7 + 1);
  auto t = OrtTensor::from_vec_f16_bits(old, {1, 8, 16, 64});
  auto grown = grow_kv_tensor_host(*t, {1, 8, 32, 64}, 2, 10, false, nullptr);
  ASSERT_TRUE(grown) << msg(grown.error());
  EXPECT_EQ(grown->shape(), (Shape{1, 8, 32, 64}));
  auto got = *grown->to_vec_f16_bits();
  // Head h starts at row h * 16 in the old buffer and h * 32 in the new one. Row 0 of head 1
  // therefore moves from row 16 to row 32, which one flat copy would get wrong.
  for (int h = 0; h < 8; ++h)
    for (int p = 0; p < 32; ++p)
      for (int d = 0; d < 64; ++d)
        ASSERT_EQ(got[(h * 32 + p) * 64 + d], p < 10 ? old[(h * 16 + p) * 64 + d] : 0) << h << " " << p << " " << d;

  auto i8 = OrtTensor::from_raw_bytes(std::vector<uint8_t>(16), {1, 1, 16, 1}, ElementType::Int8);
  EXPECT_EQ(msg(grow_kv_tensor_host(*i8, {1, 1, 32, 1}, 2, 4, false, nullptr).error()),
            "Invalid argument: cannot grow shared KV buffer with dtype Int8");
  EXPECT_EQ(msg(grow_kv_tensor_host(*t, {1, 8, 32, 64}, 2, 4, true, nullptr).error()),
            "Invalid argument: CUDA KV growth requires the device allocator");
}

}  // namespace
}  // namespace corvane::decode
