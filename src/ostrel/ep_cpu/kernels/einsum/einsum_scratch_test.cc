// The Einsum scratch pool: per-thread parking in one pool, the budget, the
// checkout refusals, and what a thread's exit and a pool's end give back.
#include "ostrel/ep_cpu/kernels/einsum/einsum_scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace ostrel::cpu {
namespace {

const std::type_index kF32 = typeid(float);
const std::type_index kI8 = typeid(int8_t);

// A set of one buffer of `bytes` bytes (a multiple of 64).
EinsumScratchSet set_of(size_t bytes) {
  EinsumScratchSet set(1);
  set[0].data.reset(static_cast<std::byte*>(std::aligned_alloc(64, bytes)));
  set[0].bytes = bytes;
  return set;
}

// Runs `body` on a thread of its own, so that its slot starts fresh.
template <typename F>
void on_new_thread(F body) {
  std::thread t(body);
  t.join();
}

TEST(EinsumScratchPool, ParksOneSetPerThreadAndHandsItBack) {
  on_new_thread([] {
    const uint64_t before = einsum_parked_bytes();
    auto pool = std::make_shared<EinsumScratchPool>();
    auto first = pool->checkout(kF32);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    EinsumScratchSet set = set_of(4096);
    const std::byte* storage = set[0].data.get();
    pool->park(kF32, std::move(set));
    EXPECT_EQ(pool->entry_count(), 1u);
    EXPECT_EQ(einsum_parked_bytes(), before + 4096);
    auto again = pool->checkout(kF32);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].data.get(), storage);
    EXPECT_EQ(einsum_parked_bytes(), before);  // checked out: not charged
    pool->park(kF32, std::move(*again));
    // Another element type drops the parked set.
    auto other = pool->checkout(kI8);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
    EXPECT_EQ(pool->entry_count(), 0u);
    EXPECT_EQ(einsum_parked_bytes(), before);
  });
}

TEST(EinsumScratchPool, SizesAndBudget) {
  on_new_thread([] {
    const uint64_t before = einsum_parked_bytes();
    auto pool = std::make_shared<EinsumScratchPool>();
    pool->park(kF32, set_of(kEinsumParkedBufferLimit));
    EXPECT_EQ(pool->entry_count(), 1u);
    ASSERT_TRUE(pool->checkout(kF32));
    // One byte-block over the per-set limit is freed, and the lease goes.
    pool->park(kF32, set_of(kEinsumParkedBufferLimit + 64));
    EXPECT_EQ(pool->entry_count(), 0u);
    // An empty set parks nothing.
    pool->park(kF32, {});
    EXPECT_EQ(pool->entry_count(), 0u);
    EXPECT_EQ(einsum_parked_bytes(), before);
  });
}

TEST(EinsumScratchPool, TwoProvidersPoolsDoNotShareAThreadsSet) {
  on_new_thread([] {
    auto a = std::make_shared<EinsumScratchPool>(), b = std::make_shared<EinsumScratchPool>();
    a->park(kF32, set_of(256));
    auto from_b = b->checkout(kF32);
    ASSERT_TRUE(from_b);
    EXPECT_TRUE(from_b->empty());
    EXPECT_EQ(a->entry_count(), 0u);  // the switch dropped the set
    b->park(kF32, set_of(256));
    EXPECT_EQ(b->entry_count(), 1u);
  });
}

TEST(EinsumScratchPool, ThreadExitAndPoolEndGiveTheBytesBack) {
  const uint64_t before = einsum_parked_bytes();
  auto pool = std::make_shared<EinsumScratchPool>();
  on_new_thread([&] { pool->park(kF32, set_of(1024)); });
  EXPECT_EQ(pool->entry_count(), 0u);
  EXPECT_EQ(einsum_parked_bytes(), before);

  on_new_thread([] {
    const uint64_t start = einsum_parked_bytes();
    auto p = std::make_shared<EinsumScratchPool>();
    p->park(kF32, set_of(1024));
    EXPECT_EQ(einsum_parked_bytes(), start + 1024);
    p.reset();
    EXPECT_EQ(einsum_parked_bytes(), start);
    // The stale lease is discarded by the next checkout of another pool.
    auto q = std::make_shared<EinsumScratchPool>();
    auto out = q->checkout(kF32);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  });
}

// Checks out at thread exit, after the pool's own thread hook has gone.
struct LateCheckout {
  std::shared_ptr<EinsumScratchPool> pool;
  std::string* error = nullptr;
  ~LateCheckout() {
    auto r = pool->checkout(kF32);
    *error = r ? std::string("ok") : r.error().message();
    pool->park(kF32, set_of(64));  // freed, reported nowhere
  }
};

TEST(EinsumScratchPool, CheckoutDuringThreadTeardownIsRefused) {
  auto pool = std::make_shared<EinsumScratchPool>();
  std::string error;
  on_new_thread([&] {
    // Constructed before the hook, so destroyed after it.
    thread_local LateCheckout late;
    late.pool = pool;
    late.error = &error;
    ASSERT_TRUE(pool->checkout(kF32));
  });
  EXPECT_EQ(error,
            "kernel execution failed: Einsum: the per-thread scratch pool is unavailable during thread teardown");
  EXPECT_EQ(pool->entry_count(), 0u);
}

}  // namespace
}  // namespace ostrel::cpu
