/*
 * Checks the byte counters of a ledger and the leases drawn from it against exact numbers and
 * exact error texts. Bytes are taken in two ways: try_reserve only moves the counter, so its bytes
 * stay until a release by hand, while reserve, reserve_overcommit and TierAccount hand out a
 * PoolLease that gives them back when it goes out of scope. Many checks therefore depend on where
 * a scope ends or a lease is moved. Each test builds its own ledgers, so no counter carries over.
 */
#include "ostrel/memory/lease_ledger.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <thread>
#include <vector>

namespace ostrel::memory {
namespace {

constexpr MemoryTier kDev = MemoryTier::Device;
constexpr MemoryTier kHost = MemoryTier::Host;

struct LedgerCounters {
  TierBytes used, allowance, growth;
  bool operator==(const LedgerCounters&) const = default;
};

// The counters are loaded one by one, so the copy is consistent only while no other thread uses
// the ledger.
LedgerCounters ledger_counters(const LeaseLedger& l) {
  LedgerCounters c;
  for (size_t t = 0; t < kMemoryTierCount; ++t) {
    auto tier = static_cast<MemoryTier>(t);
    c.used[t] = l.used_bytes(tier);
    c.allowance[t] = l.mapped_allowance_reserved(tier);
    c.growth[t] = l.mapped_growth_reserved(tier);
  }
  return c;
}

TEST(LeaseLedger, IdentitiesAreDistinctAndRendered) {
  auto a = LeaseLedger::create(3, kHost, {1, 2, 3});
  auto b = LeaseLedger::create(3, kHost, {1, 2, 3});
  auto c = LeaseLedger::create({1, 2, 3});
  EXPECT_NE(a->authority_id(), b->authority_id());
  // The two calls take consecutive serials, so this holds only while no other thread creates a
  // ledger in between.
  EXPECT_EQ(b->authority_id().serial, a->authority_id().serial + 1);
  EXPECT_EQ(a->authority_id().device, (DeviceKey{kHost, 3}));
  EXPECT_EQ(c->authority_id().device, (DeviceKey{kDev, 0}));
  ASSERT_TRUE(a->try_reserve(MemoryTier::Disk, 2, MemoryKind::weights()));
  EXPECT_EQ(a->debug(), fmt::format("LeaseLedger {{ authority_id: MemoryAuthorityId {{ device: DeviceKey {{ tier: "
                                    "Host, index: 3 }}, serial: {} }}, limits: [1, 2, 3], used: [0, 0, 2], "
                                    "mapped_allowance_reserved: [0, 0, 0], mapped_growth_reserved: [0, 0, 0], "
                                    "claim_gates: [Mutex {{ .. }}, Mutex {{ .. }}, Mutex {{ .. }}] }}",
                                    a->authority_id().serial));
}

// Every refusal of the ledger, its exact text, and no counter moved by it.
TEST(LeaseLedger, RefusalsLeaveEveryCounterUnchanged) {
  // Brings every tier close to refusal. Device has room for 1000 - (600 + 100) = 300 bytes; the
  // 900 bytes of allowance do not reduce it and leave 100 of their own.
  auto l = LeaseLedger::create({1000, 100, UINT64_MAX});
  ASSERT_TRUE(l->try_reserve(kDev, 600, MemoryKind::kv_cache()));
  ASSERT_TRUE(l->add_mapped_growth(kDev, 100));
  ASSERT_TRUE(l->reserve_mapped_allowance(kDev, 900, MemoryKind::weights()));
  // Five bytes short of the counter's maximum: 6 more would wrap the sum to 0, so that refusal
  // comes from the overflow and not from the limit.
  ASSERT_TRUE(l->try_reserve(MemoryTier::Disk, UINT64_MAX - 5, MemoryKind::weights()));
  ASSERT_TRUE(l->reserve_mapped_allowance(MemoryTier::Disk, UINT64_MAX, MemoryKind::weights()));
  // Growth is accepted far past the Host limit of 100, because only its overflow is checked. It
  // exceeds the whole limit, so even a 0-byte lease is refused below.
  ASSERT_TRUE(l->add_mapped_growth(kHost, UINT64_MAX));

  struct Case {
    const char* what;
    std::function<tl::expected<void, MemoryRequestError>()> call;
    const char* message;
  };
  // The cases share one ledger and can stand in any order, since each refusal must leave the state
  // set up above as it was.
  const std::vector<Case> cases = {
      {"one byte beyond the limit with growth in flight",
       [&] { return l->try_reserve(kDev, 301, MemoryKind::workspace(true)); },
       "cannot reserve 301 bytes of device memory for Workspace { step_scoped: true }: 600 of 1000 bytes are "
       "already leased, leaving 300; free memory by closing sessions, lower the demand, or raise the device limit"},
      {"a lease through the typed form",
       [&]() -> tl::expected<void, MemoryRequestError> {
         auto r = l->reserve(kDev, 1000, MemoryKind::activation(), 1);
         if (!r) return tl::unexpected(r.error());
         return {};
       },
       "cannot reserve 1000 bytes of device memory for Activation: 600 of 1000 bytes are already leased, leaving "
       "300; free memory by closing sessions, lower the demand, or raise the device limit"},
      {"growth in flight saturates the room to zero", [&] { return l->try_reserve(kHost, 0, MemoryKind::kv_cache()); },
       "cannot reserve 0 bytes of host memory for KvCache: 0 of 100 bytes are already leased, leaving 0; free memory "
       "by closing sessions, lower the demand, or raise the host limit"},
      {"counter overflow", [&] { return l->try_reserve(MemoryTier::Disk, 6, MemoryKind::weights()); },
       "cannot reserve 6 bytes of disk memory: the request overflows the tier's byte counter"},
      {"overcommit counter overflow",
       [&]() -> tl::expected<void, MemoryRequestError> {
         auto r = l->reserve_overcommit(MemoryTier::Disk, 6, MemoryKind::weights(), 1);
         if (!r) return tl::unexpected(r.error());
         return {};
       },
       "cannot reserve 6 bytes of disk memory: the request overflows the tier's byte counter"},
      {"mapped allowance beyond the limit",
       [&] { return l->reserve_mapped_allowance(kDev, 101, MemoryKind::weights()); },
       "cannot reserve 101 bytes of device memory for Weights: 900 of 1000 bytes are already leased, leaving 100; "
       "free memory by closing sessions, lower the demand, or raise the device limit"},
      {"mapped allowance overflow",
       [&] { return l->reserve_mapped_allowance(MemoryTier::Disk, 1, MemoryKind::weights()); },
       "cannot reserve 1 bytes of disk memory: the mapped-allowance reservation overflows its byte counter"},
      {"growth overflow", [&] { return l->add_mapped_growth(kHost, 1); },
       "cannot reserve 1 bytes of host memory: mapped-growth reservation overflows its byte counter"},
  };
  for (const auto& c : cases) {
    const LedgerCounters before = ledger_counters(*l);
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(ledger_counters(*l), before) << c.what;
  }
  // The exhausted error carries the room that was left.
  auto r = l->try_reserve(kDev, 301, MemoryKind::kv_cache());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MemoryRequestError(MemoryRequestError::TierExhausted{"device", 301, 600, 1000, 300,
                                                                            MemoryKind::kv_cache()}));
}

TEST(LeaseLedger, LimitGrowthAndOvercommit) {
  auto l = LeaseLedger::create({1000, 0, 0});
  // Exactly reaching the limit is allowed.
  ASSERT_TRUE(l->try_reserve(kDev, 400, MemoryKind::kv_cache()));
  EXPECT_EQ(l->available_bytes(kDev), 600u);

  // Growth in flight shrinks the room for ordinary leases.
  ASSERT_TRUE(l->add_mapped_growth(kDev, 250));
  // 1000 - (400 + 250) = 350, so the next request of 351 is one byte too many.
  EXPECT_EQ(l->available_bytes(kDev), 350u);
  EXPECT_FALSE(l->try_reserve(kDev, 351, MemoryKind::kv_cache()));
  l->remove_mapped_growth(kDev, 1000);  // saturates
  EXPECT_EQ(l->mapped_growth_reserved(kDev), 0u);
  ASSERT_TRUE(l->try_reserve(kDev, 600, MemoryKind::kv_cache()));
  EXPECT_EQ(l->available_bytes(kDev), 0u);

  // Allowance is counted against the limit apart from leases.
  ASSERT_TRUE(l->reserve_mapped_allowance(kDev, 1000, MemoryKind::weights()));
  l->give_back_mapped_allowance(kDev, 5000);
  EXPECT_EQ(l->mapped_allowance_reserved(kDev), 0u);

  {
    // The tier is full, yet the 70 bytes are granted: used becomes 1070, the excess over the limit
    // is 70, and the room stays at 0 instead of wrapping below it.
    auto over = l->reserve_overcommit(kDev, 70, MemoryKind::workspace(false), 9);
    ASSERT_TRUE(over);
    EXPECT_EQ(l->used_bytes(kDev), 1070u);
    EXPECT_EQ(l->overcommit_bytes(kDev), 70u);
    EXPECT_EQ(l->available_bytes(kDev), 0u);
  }
  // The end of the scope dropped the overcommit lease and its 70 bytes. The other 1000 came from
  // try_reserve, which has no lease behind it, so they stay until the release by hand.
  EXPECT_EQ(l->used_bytes(kDev), 1000u);
  l->release(kDev, 5000);
  EXPECT_EQ(l->used_bytes(kDev), 0u);
  EXPECT_EQ(l->overcommit_bytes(kDev), 0u);
}

TEST(PoolLease, DropReleaseAndMove) {
  auto l = LeaseLedger::create({0, 100, 0});
  TierAccount acct(l, 7, MemoryKind::kv_cache(), kHost);
  {
    auto a = acct.try_lease(60);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->owner(), 7u);
    EXPECT_EQ(a->tier(), kHost);
    EXPECT_EQ(a->role(), MemoryKind::kv_cache());
    EXPECT_EQ(l->used_bytes(kHost), 60u);
    auto refused = acct.try_lease(41);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().as<MemoryRequestError::TierExhausted>(), nullptr);

    EXPECT_EQ(a->release_bytes(10), 10u);
    // Only 50 of the 60 are left after the first call, so 500 is cut to 50. The emptied lease has
    // nothing more to give back at the end of the scope.
    EXPECT_EQ(a->release_bytes(500), 50u);
    EXPECT_EQ(a->bytes(), 0u);
    EXPECT_EQ(l->used_bytes(kHost), 0u);

    auto b = acct.try_lease(30);
    ASSERT_TRUE(b);
    // The move leaves b with 0 bytes, so the 30 are counted once and its destructor gives back
    // nothing.
    PoolLease moved = std::move(*b);
    auto c = acct.try_lease(20);
    ASSERT_TRUE(c);
    moved = std::move(*c);  // gives back the 30 it held
    EXPECT_EQ(l->used_bytes(kHost), 20u);
  }
  EXPECT_EQ(l->used_bytes(kHost), 0u);
  // A lease keeps its ledger alive after every other handle is gone.
  auto lease = LeaseLedger::create({0, 8, 0})->reserve(kHost, 8, MemoryKind::weights(), 1);
  ASSERT_TRUE(lease);
  // The ledger was created in a temporary, so the lease holds the last handle. The refusal at 8 of
  // 8 bytes shows that the same counter is still there.
  auto again = lease->accounting()->reserve(kHost, 1, MemoryKind::weights());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().as<MemoryRequestError::TierExhausted>()->used, 8u);
}

TEST(PoolLease, AbsorbSibling) {
  auto l = LeaseLedger::create({UINT64_MAX, 0, 0});
  auto other = LeaseLedger::create({100, 0, 0});
  auto lease = [&](const std::shared_ptr<LeaseLedger>& led, uint64_t n, MemoryKind k, uint64_t owner) {
    auto r = led->reserve(kDev, n, k, owner);
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  auto owner = lease(l, 10, MemoryKind::workspace(true), 1);
  // The 5 bytes change hands without being released: the owner goes from 10 to 15 and used stays
  // at 15. The emptied sibling must not give them back again.
  ASSERT_TRUE(owner.absorb_sibling(lease(l, 5, MemoryKind::workspace(true), 1)));
  EXPECT_EQ(owner.bytes(), 15u);
  EXPECT_EQ(l->used_bytes(kDev), 15u);

  const char* mismatch =
      "cannot reserve 4 bytes of device memory: sibling lease belongs to a different owner or accounting authority";
  struct Case {
    const char* what;
    std::shared_ptr<LeaseLedger> ledger;
    MemoryKind kind;
    uint64_t owner;
  };
  // Each case differs from the owner in exactly one property, so each comparison is tested on its
  // own.
  for (const Case& c : {Case{"other owner", l, MemoryKind::workspace(true), 2},
                        Case{"other step scope", l, MemoryKind::workspace(false), 1},
                        Case{"other kind", l, MemoryKind::kv_cache(), 1},
                        Case{"other ledger", other, MemoryKind::workspace(true), 1}}) {
    auto r = owner.absorb_sibling(lease(c.ledger, 4, c.kind, c.owner));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), mismatch) << c.what;
    // The sibling's bytes went back to its own ledger, the owner kept its own.
    EXPECT_EQ(l->used_bytes(kDev), 15u) << c.what;
    EXPECT_EQ(other->used_bytes(kDev), 0u) << c.what;
    EXPECT_EQ(owner.bytes(), 15u) << c.what;
  }
  // A sibling on another tier of the same ledger is refused too.
  auto host = LeaseLedger::create({10, 10, 0});
  auto d = lease(host, 1, MemoryKind::weights(), 1);
  auto h = host->reserve(kHost, 3, MemoryKind::weights(), 1);
  ASSERT_TRUE(h);
  // Role, owner and ledger match, so the tier alone causes the refusal. The 3 bytes return to Host
  // as the consumed sibling is destroyed.
  EXPECT_FALSE(d.absorb_sibling(std::move(*h)));
  EXPECT_EQ(host->used_bytes(kHost), 0u);

  // Only a ledger emptied behind its leases' backs lets two leases sum past
  // 64 bits.
  l->release(kDev, UINT64_MAX);
  // The release set the counter to 0 while owner still holds its 15 bytes. This lease then fits,
  // and adding 15 to UINT64_MAX - 10 would pass the maximum by 5.
  auto big = l->reserve_overcommit(kDev, UINT64_MAX - 10, MemoryKind::workspace(true), 1);
  ASSERT_TRUE(big);
  auto r = big->absorb_sibling(std::move(owner));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot reserve 15 bytes of device memory: absorbing the sibling lease would overflow the owner lease");
  EXPECT_EQ(big->bytes(), UINT64_MAX - 10);
  // The refused sibling gave back its 15 bytes: UINT64_MAX - 10 - 15.
  EXPECT_EQ(l->used_bytes(kDev), UINT64_MAX - 25);
}

// Racing reservations never pass the limit, and racing releases are never
// lost.
TEST(LeaseLedger, ConcurrentReservationsRespectTheLimit) {
  auto l = LeaseLedger::create({0, 1000, 0});
  std::atomic<uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        // try_reserve returns no lease, so each grant is paired with a release by hand; a lost one
        // would leave used above 0 after the joins.
        if (l->try_reserve(kHost, 7, MemoryKind::activation())) {
          granted += 7;
          EXPECT_LE(l->used_bytes(kHost), 1000u);
          l->release(kHost, 7);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(l->used_bytes(kHost), 0u);
  // granted adds up over time and is never reduced, so it may go far beyond 1000; it shows only
  // that some reservation got through.
  EXPECT_GT(granted.load(), 0u);
}

}  // namespace
}  // namespace ostrel::memory
