/*
 * Tests the transpose caches through their public calls, then the per-kernel weight state that
 * sits on top of them. The caches outlive each test, so tests that fill them take new owner ids,
 * and counts are compared with a size read earlier in the same test, except after a full clear.
 * Small matrices with distinct values make the expected transposes readable by eye. Sharing is
 * checked by comparing pointers, since equal contents would not tell a shared copy from a second
 * one.
 */
#include "ostrel/ep_cpu/gemm/transposed_weight_cache.h"

#include <gtest/gtest.h>

#include "ostrel/ep_api/device_buffer.h"

#include <vector>

#include "ostrel/ep_cpu/gemm/matmul.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

// Consecutive values let each element name its source position. Floats hold whole numbers exactly
// up to 2^24, well above the sizes used here.
std::vector<float> iota_f(size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

TEST(TransposedWeightCache, TransposesAndShares) {
  const WeightIdentity id{ep::next_weight_owner_id(), 1};
  std::vector<float> w = {1, 2, 3, 4, 5, 6};  // [3, 2]
  auto first = cache_transposed_weight(id, w, 3, 2);
  ASSERT_TRUE(first.has_value());
  // The rows are {1, 2}, {3, 4} and {5, 6}, so column 0 comes out first as 1, 3, 5.
  EXPECT_EQ(*first->copy, (std::vector<float>{1, 3, 5, 2, 4, 6}));
  EXPECT_TRUE(first->inserted);
  auto second = cache_transposed_weight(id, w, 3, 2);
  // Comparing shared pointers compares addresses, so this fails for an equal but separate copy.
  EXPECT_EQ(second->copy, first->copy) << "the same shared copy";
  EXPECT_FALSE(second->inserted);
  release_weight_transposes(id.owner);
}

TEST(TransposedWeightCache, InvalidAndEmptySources) {
  const WeightIdentity id{ep::next_weight_owner_id(), 1};
  std::vector<float> five(5);
  EXPECT_FALSE(cache_transposed_weight(id, five, 2, 3).has_value());
  // 2^63 * 4 is 2^65, which would wrap to 0 in 64 bits.
  EXPECT_FALSE(cache_transposed_weight(id, five, uint64_t{1} << 63, 4).has_value()) << "rows * cols overflows";
  const size_t before = transposed_weight_cache_size();
  // 0 * 7 matches the empty span's length, so this is a valid request and not a mismatch.
  auto e1 = cache_transposed_weight(id, {}, 0, 7);
  auto e2 = cache_transposed_weight(id, {}, 0, 7);
  ASSERT_TRUE(e1 && e2);
  EXPECT_TRUE(e1->copy->empty());
  EXPECT_NE(e1->copy, e2->copy) << "empty copies are fresh and not cached";
  EXPECT_FALSE(e1->inserted);
  EXPECT_EQ(transposed_weight_cache_size(), before);
}

TEST(TransposedWeightCache, KeysOnWeightIdentityNotOnTheBuffer) {
  // A later model's weight in a reused buffer must not get the old transpose.
  const uint64_t owner_a = ep::next_weight_owner_id(), owner_b = ep::next_weight_owner_id();
  std::vector<float> buffer = {1, 2, 3, 4};
  // Taking copy out of the temporary keeps a reference, which the checks after the release rely
  // on.
  auto old_copy = cache_transposed_weight({owner_a, 7}, buffer, 2, 2)->copy;
  // Four new values fit the vector's present storage, so the address stays the same while the
  // contents change.
  buffer = {10, 20, 30, 40};
  // Generation, shape and buffer all equal those of the first call. Only the owner tells the two
  // keys apart.
  auto new_copy = cache_transposed_weight({owner_b, 7}, buffer, 2, 2)->copy;
  EXPECT_EQ(*old_copy, (std::vector<float>{1, 3, 2, 4}));
  EXPECT_EQ(*new_copy, (std::vector<float>{10, 30, 20, 40}));
  // Gives owner_a a second entry, made from the new contents because generation 8 misses.
  auto other_generation = cache_transposed_weight({owner_a, 8}, buffer, 2, 2)->copy;
  EXPECT_EQ(*other_generation, (std::vector<float>{10, 30, 20, 40}));

  // Releasing one owner keeps the other owner's entries, and the released
  // copies stay valid for whoever still holds them.
  const size_t before = transposed_weight_cache_size();
  release_weight_transposes(owner_a);
  // The two that go are owner_a's generations 7 and 8.
  EXPECT_EQ(transposed_weight_cache_size(), before - 2);
  EXPECT_EQ(*old_copy, (std::vector<float>{1, 3, 2, 4}));
  auto again_b = cache_transposed_weight({owner_b, 7}, buffer, 2, 2);
  EXPECT_FALSE(again_b->inserted);
  EXPECT_EQ(again_b->copy, new_copy);
  auto again_a = cache_transposed_weight({owner_a, 7}, buffer, 2, 2);
  EXPECT_TRUE(again_a->inserted) << "a released entry is made anew";
  release_weight_transposes(owner_a);
  release_weight_transposes(owner_b);
}

TEST(TransposedWeightCache, WarmUpThresholdsAndHalfCache) {
  const uint64_t owner = ep::next_weight_owner_id();
  const size_t before = transposed_weight_cache_size();
  std::vector<float> at(2000 * 2000), above(2000 * 2001);
  precompute_weight_transpose({owner, 1}, at, 2000, 2000);
  EXPECT_EQ(transposed_weight_cache_size(), before) << "4,000,000 elements is not above the threshold";
  // 2000 * 2001 is 4,002,000, just over the limit.
  precompute_weight_transpose({owner, 2}, above, 2000, 2001);
  EXPECT_EQ(transposed_weight_cache_size(), before + 1);

  const size_t half_before = half_transposed_weight_cache_size();
  std::vector<uint16_t> h = {1, 2, 3, 4, 5, 6};  // [2, 3]
  register_weight_transpose({owner, 3}, h, 2, 3);
  EXPECT_EQ(half_transposed_weight_cache_size(), half_before + 1);
  // The warm-up files its entry under tag 0, so asking with tag 0 must hit it.
  auto copy = cache_transposed_half_weight({owner, 3}, h, 2, 3, 0);
  EXPECT_EQ(*copy->copy, (std::vector<uint16_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_FALSE(copy->inserted);
  register_weight_transpose({owner, 4}, {}, 0, 3);
  EXPECT_EQ(half_transposed_weight_cache_size(), half_before + 1) << "an empty weight is not registered";

  // One release has to clear the owner's entries from the f32 and the half cache alike.
  release_weight_transposes(owner);
  EXPECT_EQ(transposed_weight_cache_size(), before);
  EXPECT_EQ(half_transposed_weight_cache_size(), half_before);
}

TEST(TransposedWeightCache, ClearEmptiesBothCaches) {
  const uint64_t owner = ep::next_weight_owner_id();
  std::vector<float> w = iota_f(6);
  std::vector<uint16_t> h(6);
  // Held across the clear to show that emptying the map does not free a copy still in use.
  auto held = cache_transposed_weight({owner, 1}, w, 2, 3)->copy;
  register_weight_transpose({owner, 2}, h, 3, 2);
  clear_transposed_weight_caches();
  // An absolute zero can be expected here because the clear drops the entries of every owner, not
  // just this test's.
  EXPECT_EQ(transposed_weight_cache_size(), 0u);
  EXPECT_EQ(half_transposed_weight_cache_size(), 0u);
  EXPECT_EQ(*held, (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(TransposedWeightCache, TransposeRowMajorChecksTheLength) {
  // 420,000 elements exceed the 262,144 at which transpose_blocked starts to split columns over
  // tasks.
  std::vector<float> big = iota_f(700 * 600, 0.0f);  // large enough to split over the pool
  auto t = transpose_row_major(big, 700, 600);
  // The indices take in the first and last row and column, where a wrongly cut chunk or tile would
  // show.
  for (size_t i : {0, 1, 699}) {
    for (size_t j : {0, 5, 599}) ASSERT_EQ(t[j * 700 + i], big[i * 600 + j]);
  }
  try {
    transpose_row_major(std::vector<float>(5), 2, 3);
    // Reached only if the call did not throw.
    FAIL();
  } catch (const support::InternalError& e) {
    EXPECT_STREQ(e.what(), "transpose_row_major: source length 5 does not match [2, 3]");
  }
}

TEST(KernelWeightCells, FillOnceForTheirOwnBufferOnly) {
  std::vector<float> w = iota_f(6);  // [2, 3]
  {
    // With no input marked constant, the state must refuse to keep a transpose or a packed copy,
    // since the weight may change between runs.
    MatMulWeightState not_constant;
    EXPECT_FALSE(kernel_transposed_weight_f32(not_constant, w, 2, 3).has_value());
    EXPECT_EQ(kernel_packed_weight(not_constant, w, false, 2, 3), nullptr);
    std::vector<uint16_t> h(6);
    EXPECT_FALSE(kernel_transposed_half_weight(not_constant, h, 2, 3).has_value());
  }
  const uint64_t owner = ep::next_weight_owner_id();
  const size_t before = transposed_weight_cache_size();
  MatMulWeightState shared;
  // Input 1 is the weight, so only the second flag is set.
  const bool flags[] = {false, true};
  shared.set_constant_inputs(flags);
  shared.set_weight_identity(1, {owner, 1});
  auto t = kernel_transposed_weight_f32(shared, w, 2, 3);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::vector<float>(t->begin(), t->end()), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(transposed_weight_cache_size(), before + 1) << "entered under the weight's identity";
  EXPECT_EQ(kernel_transposed_weight_f32(shared, w, 2, 3)->data(), t->data()) << "steady state reuses the cell";
  // Same values at another address: the cell answers for the buffer it was filled from, not for
  // equal contents.
  std::vector<float> other = w;
  EXPECT_FALSE(kernel_transposed_weight_f32(shared, other, 2, 3).has_value()) << "another buffer";
  // 3 * 2 is also 6, so the length check passes and only the shape can reject this call.
  EXPECT_FALSE(kernel_transposed_weight_f32(shared, w, 3, 2).has_value()) << "another shape";
  EXPECT_FALSE(kernel_transposed_weight_f32(shared, w, 2, 4).has_value()) << "length mismatch";

  // A second kernel for the same weight shares the copy; after the owner is
  // released, the kernels keep computing with their cells.
  MatMulWeightState twin;
  twin.set_constant_inputs(flags);
  twin.set_weight_identity(1, {owner, 1});
  // The twin's own cell is still empty, so an equal address shows that it found the copy in the
  // shared cache by identity.
  EXPECT_EQ(kernel_transposed_weight_f32(twin, w, 2, 3)->data(), t->data());
  release_weight_transposes(owner);
  // The cache entry is gone by now, so the same address shows that the cell holds the copy by
  // itself.
  EXPECT_EQ(kernel_transposed_weight_f32(shared, w, 2, 3)->data(), t->data());

  // Constant but without an identity: there is no key to share under, yet the kernel still gets
  // its transpose.
  MatMulWeightState private_state;
  private_state.set_constant_inputs(flags);
  const size_t mid = transposed_weight_cache_size();
  auto p = kernel_transposed_weight_f32(private_state, w, 2, 3);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(transposed_weight_cache_size(), mid) << "without an identity the copy stays private";

  // The list is shorter than the input count, so input 1 must fall back to not constant instead of
  // keeping its earlier flag.
  const bool only_a[] = {true};
  private_state.set_constant_inputs(only_a);
  EXPECT_FALSE(private_state.is_constant(1)) << "a one-flag list clears input 1";
}

}  // namespace
}  // namespace ostrel::cpu
