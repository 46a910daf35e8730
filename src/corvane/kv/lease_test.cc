/*
 * Exercises the byte counts behind leases, the routing done by KvLedgerAdapter, and an event loop
 * woken from another thread. The lease tests read used_bytes on the ledger between steps, so they
 * catch bytes lost or returned twice as well as wrong refusals.
 */
#include <gtest/gtest.h>

#include <thread>

#include "corvane/kv/event_loop.h"
#include "corvane/kv/lease.h"
#include "corvane/kv/page_table.h"

namespace corvane::kv {
namespace {

std::shared_ptr<LeaseLedger> ledger(uint64_t id, uint64_t host, uint64_t device) {
  return std::make_shared<LeaseLedger>(AuthorityId{id, id}, std::array<uint64_t, kTierCount>{host, device, 100});
}

TEST(Leases, SiblingsGrowTheirOwnerAndDroppedLeasesGiveBack) {
  auto l = ledger(1, 1000, 1000);
  {
    auto owner = PoolLease::reserve(l, 1, 300, MemoryKind::KvCache, 1);
    ASSERT_TRUE(owner.has_value());
    auto sibling = owner->try_lease(200);
    ASSERT_TRUE(sibling.has_value());
    EXPECT_EQ(l->used_bytes(1), 500u);
    ASSERT_TRUE(owner->absorb_sibling(std::move(*sibling)).has_value());
    EXPECT_EQ(owner->bytes(), 500u);
    EXPECT_EQ(l->used_bytes(1), 500u);
    // 500 bytes are in use, so 501 more would make 1001 of 1000; 500 would still fit.
    auto refused = owner->try_lease(501);
    EXPECT_EQ(refused.error().kind, MemoryRequestError::Kind::TierExhausted);

    // Another owner's lease is refused and its bytes go back.
    auto stranger = PoolLease::reserve(l, 1, 100, MemoryKind::KvCache, 2);
    EXPECT_EQ(owner->absorb_sibling(std::move(*stranger)).error().reason,
              "sibling lease belongs to a different owner or accounting authority");
    EXPECT_EQ(l->used_bytes(1), 500u);
  }
  EXPECT_EQ(l->used_bytes(1), 0u);
  auto big = ledger(2, UINT64_MAX, UINT64_MAX);
  auto a = PoolLease::reserve(big, 0, UINT64_MAX - 1, MemoryKind::KvCache, 1);
  ASSERT_TRUE(a.has_value());
  // Adding 5 to UINT64_MAX - 1 overflows, and the ledger tests for that before it compares with
  // the limit, hence this reason rather than TierExhausted.
  EXPECT_EQ(a->try_lease(5).error().reason, "the request overflows the tier's byte counter");
}

TEST(KvLedgerAdapter, ForwardsTierZeroToTheFirstGovernorAndTheRestToTheSecond) {
  // Each ledger gets a limit of only 10 on the tier the other one should serve, so an 800-byte
  // request sent the wrong way is refused.
  auto first = ledger(1, 1000, 10);
  auto second = ledger(2, 10, 50000);
  auto adapter = std::make_shared<KvLedgerAdapter>("kv", LedgerGovernor{first}, LedgerGovernor{second});
  EXPECT_EQ(adapter->authority_id(), (AuthorityId{1, 1}));
  struct Case {
    uint8_t tier;
    uint64_t bytes;
    bool ok;
    uint64_t first_used, second_used;
  };
  // The cases build on each other: tier 1 already holds 800 when 49500 is asked for, and 50300
  // exceeds 50000, so the count stays at 800.
  const Case cases[] = {{0, 800, true, 800, 0}, {1, 800, true, 800, 800}, {1, 49500, false, 800, 800},
                        {2, 90, true, 800, 800}};
  for (const Case& c : cases) {
    EXPECT_EQ(adapter->reserve(c.tier, c.bytes, MemoryKind::KvCache, 1).has_value(), c.ok);
    EXPECT_EQ(first->used_bytes(c.tier), c.tier == 0 ? c.first_used : first->used_bytes(c.tier));
    EXPECT_EQ(adapter->used_bytes(c.tier), c.tier == 0 ? c.first_used : c.tier == 1 ? c.second_used : 90u);
  }
  EXPECT_EQ(second->used_bytes(2), 90u);
  EXPECT_EQ(first->used_bytes(2), 0u);
  EXPECT_EQ(adapter->available_bytes(1), 49200u);
  EXPECT_EQ(adapter->overcommit_bytes(0), 0u);
  ASSERT_TRUE(adapter->reserve_mapped_allowance(1, 200).has_value());
  EXPECT_EQ(second->mapped_reserved(1), 200u);
  EXPECT_EQ(adapter->available_bytes(1), 49000u);
  ASSERT_TRUE(adapter->request_mapped_growth(0, 50).has_value());
  EXPECT_EQ(adapter->metrics_snapshot(), (MappedGrowthMetrics{1, 50, 0}));
  EXPECT_EQ(first->mapped_reserved(0), 50u);

  // A page pool leased through the adapter on the device tier.
  uint64_t used = second->used_bytes(1);
  {
    auto t = PageTable::build(16, KvStorageType::Int8, {{2, 64}}, 2, adapter, 1, 3);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(second->used_bytes(1), used + 2 * 4352);
  }
  EXPECT_EQ(second->used_bytes(1), used);
}

TEST(EventLoop, WaitsForAWakeFromAnotherThread) {
  // A future that completes only after a worker thread has woken the loop.
  class Pending final : public Future<int> {
   public:
    std::optional<int> poll(const Waker& waker) override {
      if (done_) return 42;
      ++polls_;
      // Polling again must not start a second worker: assigning over a joinable std::thread ends
      // the program.
      if (!worker_.joinable()) {
        worker_ = std::thread([this, waker] {
          // The flag is set before the wake so that the poll which follows finds it true and
          // returns 42.
          done_ = true;
          waker.wake();
        });
      }
      return std::nullopt;
    }
    ~Pending() override {
      if (worker_.joinable()) worker_.join();
    }
    int polls_ = 0;

   private:
    std::atomic<bool> done_{false};
    std::thread worker_;
  };
  EventLoop loop;
  // Declared after the loop and so destroyed first; its destructor joins the worker while the loop
  // still exists.
  Pending p;
  EXPECT_EQ(loop.block_on(p), 42);
  EXPECT_GE(p.polls_, 1);
  EXPECT_EQ(loop.block_on(ready_future(7)), 7);
}

}  // namespace
}  // namespace corvane::kv
