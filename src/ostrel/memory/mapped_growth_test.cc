// Mapped growth: allowances, the order of sources (own, ledger, victims by
// priority), commit and rollback restoring every counter, the FIFO gate.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ostrel/memory/mapped_growth.h"

namespace ostrel::memory {
namespace {

constexpr MemoryTier kDevice = MemoryTier::Device;

// A reclaimable holder that only keeps numbers. Its mapped_ is separate from the mapped() figure
// of its allowance, and tests set the two independently.
class Holder final : public MappedReclaim {
 public:
  Holder(std::shared_ptr<MappedAllowance> a, uint32_t priority, uint64_t mapped, uint64_t can_release)
      : allowance_(std::move(a)), priority_(priority), mapped_(mapped), can_release_(can_release) {}
  std::shared_ptr<MappedAllowance> holder() const override { return allowance_; }
  uint32_t priority() const override { return priority_; }
  uint64_t mapped_bytes() const override { return mapped_; }
  tl::expected<uint64_t, MemoryRequestError> reclaim(uint64_t target) override {
    ++reclaims;
    // can_release_ limits each call and is not used up. Setting it below mapped_ makes the holder
    // answer with less than it was asked for.
    const uint64_t n = std::min({target, can_release_, mapped_});
    mapped_ -= n;
    return n;
  }
  int reclaims = 0;

 private:
  std::shared_ptr<MappedAllowance> allowance_;
  uint32_t priority_;
  uint64_t mapped_;
  uint64_t can_release_;
};

// One ledger with 1000 bytes on each tier and a governor over it; gov is built from ledger, so
// ledger has to come first.
struct Fixture {
  std::shared_ptr<LeaseLedger> ledger = LeaseLedger::create(TierBytes{1000, 1000, 1000});
  LedgerGovernor gov{ledger};

  // Callers must ask for no more than the ledger has free, since the result is dereferenced even
  // after a failed expectation. Tests of refusals call the governor directly.
  std::shared_ptr<MappedAllowance> allowance(uint64_t bytes, uint64_t owner,
                                             MemoryKind role = MemoryKind::weights()) {
    auto a = gov.reserve_mapped_allowance(kDevice, bytes, role, owner);
    EXPECT_TRUE(a) << a.error().message();
    return *a;
  }
};

struct Snapshot {
  uint64_t ledger_allowance, ledger_growth;
  std::vector<uint64_t> allowances, growth, mapped;
  bool operator==(const Snapshot&) const = default;
};

// Captures the ledger's two totals and the three counters of each listed allowance, so one
// comparison shows whether a failed request changed any of them. A Holder's own mapped_ is not
// part of it.
Snapshot snapshot(const Fixture& f, std::initializer_list<std::shared_ptr<MappedAllowance>> holders) {
  Snapshot s{f.ledger->mapped_allowance_reserved(kDevice), f.ledger->mapped_growth_reserved(kDevice), {}, {}, {}};
  for (const auto& h : holders) {
    s.allowances.push_back(h->allowance());
    s.growth.push_back(h->growth_reserved());
    s.mapped.push_back(h->mapped());
  }
  return s;
}

TEST(MappedGrowth, AllowancesAreLimitedAndGivenBackOnDrop) {
  Fixture f;
  auto a = f.allowance(600, 1);
  auto refused = f.gov.reserve_mapped_allowance(kDevice, 500, MemoryKind::kv_cache(), 2);
  ASSERT_FALSE(refused);
  // The error carries the requested 500, the 600 in use, the limit of 1000 and the 400 still free.
  EXPECT_EQ(refused.error(), MemoryRequestError(MemoryRequestError::TierExhausted{
                                 "device", 500, 600, 1000, 400, MemoryKind::kv_cache()}));
  // This is the last strong reference, because the governor lists allowances weakly.
  a.reset();
  EXPECT_EQ(f.ledger->mapped_allowance_reserved(kDevice), 0u);
}

TEST(MappedGrowth, OwnAllowanceFirstThenLedgerThenVictimsByPriority) {
  Fixture f;
  auto r = f.allowance(100, 1);
  // Within its own free allowance: nothing borrowed or moved.
  {
    auto res = f.gov.request_mapped_growth(r, 60);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->borrowed(), 0u);
    EXPECT_EQ(res->transferred(), 0u);
    EXPECT_EQ(f.ledger->mapped_growth_reserved(kDevice), 60u);
    // The 20 unused bytes were the requester's own, so they are just released and its allowance
    // stays at 100.
    ASSERT_TRUE(std::move(*res).commit(40));
  }
  EXPECT_EQ(r->mapped(), 40u);
  EXPECT_EQ(r->growth_reserved(), 0u);
  EXPECT_EQ(f.ledger->mapped_growth_reserved(kDevice), 0u);

  // Victims: two other holders (priority 5 and 1) and one of the requester's
  // own owner, which is never asked.
  auto slow = f.allowance(300, 2);
  // Registered after the other victim but with the lower priority value, so it has to be asked
  // first.
  auto fast = f.allowance(300, 3);
  auto mine = f.allowance(250, 1);
  auto hs = std::make_shared<Holder>(slow, 5, 0, 0);
  auto hf = std::make_shared<Holder>(fast, 1, 280, 280);
  auto hm = std::make_shared<Holder>(mine, 0, 0, 0);
  // The returned registration is dropped at once; the holder stays registered because hs keeps the
  // object alive.
  ASSERT_TRUE(f.gov.register_reclaimable(hs));
  ASSERT_TRUE(f.gov.register_reclaimable(hf));
  ASSERT_TRUE(f.gov.register_reclaimable(hm));
  // Ledger: 1000 - 950 = 50 free. Request 60 own-free + 50 ledger + 200 victims.
  auto res = f.gov.request_mapped_growth(r, 310);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->borrowed(), 50u);
  EXPECT_EQ(res->transferred(), 200u);
  // The first victim covers all 200 bytes out of its 300, so the one with priority 5 is not
  // touched.
  ASSERT_EQ(res->victims().size(), 1u);
  EXPECT_EQ(res->victims()[0].first, fast);
  EXPECT_EQ(fast->allowance(), 100u);
  EXPECT_EQ(hf->reclaims, 1);          // mapped 280 over the new 100: reclaimed 180
  EXPECT_EQ(hf->mapped_bytes(), 100u);
  EXPECT_EQ(mine->allowance(), 250u);  // same owner: untouched
  // Commit 250: the 60 unused go back to the victim first.
  ASSERT_TRUE(std::move(*res).commit(250));
  // 200 were taken and 60 came back, which leaves 300 - 140. The 50 borrowed from the ledger stay
  // with the requester, as victims are repaid first.
  EXPECT_EQ(fast->allowance(), 160u);
  EXPECT_EQ(r->mapped(), 290u);
  EXPECT_EQ(r->allowance(), 100u + 50u + 140u);
  auto m = f.gov.metrics();
  // Only moves that survive the commit count, 200 - 60; the 50 borrowed bytes are not included.
  EXPECT_EQ(m.bytes_transferred, 140u);
  // The three registered Holder objects, though four allowances exist.
  EXPECT_EQ(m.live_holders, 3u);
  // Comes from the allowances' own counters, 40 + 250 for the requester. The 100 bytes hf still
  // maps are its private number and do not appear.
  EXPECT_EQ(m.mapped_bytes, 290u);
  EXPECT_EQ(m.weight_mapped, 290u);
  EXPECT_EQ(m.attempts, 2u);
  EXPECT_EQ(m.failures, 0u);
}

TEST(MappedGrowth, RefusalsRestoreEveryCounter) {
  Fixture f;
  auto r = f.allowance(100, 1);
  auto v = f.allowance(400, 2);
  // Maps its full 400 but releases at most 10 per call.
  auto stubborn = std::make_shared<Holder>(v, 0, 400, 10);
  ASSERT_TRUE(f.gov.register_reclaimable(stubborn));
  auto filler = f.allowance(500, 3);  // the ledger has no free allowance left
  const Snapshot before = snapshot(f, {r, v, filler});

  // The victim releases less than asked.
  auto res = f.gov.request_mapped_growth(r, 300);
  // The requester has 100 of its own and the ledger has none, so 200 must come from the victim.
  // Its allowance drops to 200 against 400 mapped; it is asked for 200 and gives 10.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), MemoryRequestError(MemoryRequestError::CapacityUnavailable{
                                       "device", 200, 10, MemoryKind::weights(),
                                       "mapped holder could not reach its tentative reclaim target", std::nullopt})
                                       .message());
  // The victim's allowance is back at 400, while the 10 bytes it released stay released: the
  // Holder now maps 390.
  EXPECT_EQ(snapshot(f, {r, v, filler}), before);

  // More than every source together.
  auto empty = f.gov.request_mapped_growth(r, 600);
  // The victim's whole 400 would not be enough, but the request already ends at the reclaim step:
  // 390 bytes asked, 10 given. Either kind of error is accepted here.
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().as<MemoryRequestError::CapacityUnavailable>() != nullptr ||
              empty.error().as<MemoryRequestError::TierExhausted>() != nullptr);

  // Committing more than the grant rolls the growth back.
  auto ok = f.gov.request_mapped_growth(r, 50);
  ASSERT_TRUE(ok);
  auto over = std::move(*ok).commit(51);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), MemoryRequestError(MemoryRequestError::InvalidRequest{
                              "device", 51, "allocator committed more mapped bytes than the live growth grant"}));
  EXPECT_EQ(snapshot(f, {r, v, filler}), before);

  // A requester of another authority, and a holder registered on the wrong one.
  Fixture other;
  auto stranger = other.allowance(10, 9);
  auto foreign = f.gov.request_mapped_growth(stranger, 5);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), MemoryRequestError(MemoryRequestError::InvalidRequest{
                                           "device", 5, "mapped growth requester belongs to a different memory authority"})
                                           .message());
  // The 10 in the expected error is the stranger's allowance, which registration reports as the
  // requested size.
  auto wrong = f.gov.register_reclaimable(std::make_shared<Holder>(stranger, 0, 0, 0));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), MemoryRequestError(MemoryRequestError::InvalidRequest{
                               "device", 10, "reclaimable mapped holder belongs to a different memory authority"}));

  const auto m = f.gov.metrics();
  // Four growth requests were made; the refused registration is not an attempt. The foreign
  // requester was turned away before the gate, so it adds a failure but no rollback, and the
  // failed commit adds one of each.
  EXPECT_EQ(m.attempts, 4u);
  EXPECT_EQ(m.failures, 4u);
  EXPECT_EQ(m.rollbacks, 3u);
  EXPECT_EQ(snapshot(f, {r, v, filler}), before);
}

TEST(MappedGrowth, HolderStepRefusals) {
  Fixture f;
  auto a = f.allowance(10, 1);
  struct Case {
    std::function<tl::expected<void, MemoryRequestError>()> step;
    std::string reason;
  };
  // Each step is refused by a different check against an allowance of 10 with nothing mapped. The
  // steps run later, in the loop, so they see the counters as the loop leaves them.
  const Case cases[] = {
      {[&] { return a->reserve_growth(UINT64_MAX); }, "mapped growth reservation overflows its byte counter"},
      {[&] { return a->grow_allowance(UINT64_MAX); }, "mapped allowance transfer overflows the requester limit"},
      {[&] { return a->shrink_allowance(11); }, "mapped allowance transfer exceeds the victim limit"},
      {[&] { return a->commit_growth(1); }, "mapped growth commit exceeds its live reservation"},
  };
  for (const Case& c : cases) {
    // Overflow of the growth counter needs a non-zero counter first.
    if (c.reason.starts_with("mapped growth reservation")) {
      ASSERT_TRUE(a->reserve_growth(1));
    }
    auto r = c.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().as<MemoryRequestError::InvalidRequest>()->reason, c.reason);
    // Drops the byte reserved for the first case. In the other cases nothing is reserved and the
    // release stays at 0.
    a->release_growth(1);
  }
  auto over = a->reserve_growth(11);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), MemoryRequestError(MemoryRequestError::TierExhausted{"device", 11, 0, 10, 10,
                                                                               MemoryKind::weights()}));
  EXPECT_EQ(a->allowance(), 10u);
  EXPECT_EQ(a->growth_reserved(), 0u);
}

TEST(MappedGrowth, RequestsAreServedInArrivalOrder) {
  Fixture f;
  auto a = f.allowance(100, 1);
  auto first = f.gov.request_mapped_growth(a, 10);
  ASSERT_TRUE(first);
  // The holder thread asking again is refused at once, not left waiting.
  auto again = f.gov.request_mapped_growth(a, 1);
  // The refusal leaves the gate with the first reservation, which the waiters below rely on.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().as<MemoryRequestError::InvalidRequest>()->reason,
            "mapped growth requested by the thread that holds this authority's live growth reservation");

  std::mutex mu;
  std::vector<int> order;
  // The id is stored while the reservation still holds the gate, so the list shows the order in
  // which requests were served, not the order in which threads finished.
  auto waiter = [&](int id) {
    auto res = f.gov.request_mapped_growth(a, 5);
    ASSERT_TRUE(res);
    {
      std::lock_guard lock(mu);
      order.push_back(id);
    }
    ASSERT_TRUE(std::move(*res).commit(5));
  };
  // Waits until n requests are queued, not counting the one that holds the gate. Starting each
  // thread only after the previous one is queued fixes the arrival order.
  auto wait_for_queue = [&](size_t n) {
    while (f.gov.mapped_growth()->gate.waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread t1(waiter, 1);
  wait_for_queue(1);
  std::thread t2(waiter, 2);
  wait_for_queue(2);
  std::thread t3(waiter, 3);
  wait_for_queue(3);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());  // nobody passes the live reservation
  }
  // Opens the gate for the first waiter; each waiter's own commit then lets the next one through.
  ASSERT_TRUE(std::move(*first).commit(10));
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // 10 from the first reservation and 5 from each of the three waiters.
  EXPECT_EQ(a->mapped(), 25u);
  EXPECT_EQ(f.ledger->mapped_growth_reserved(kDevice), 0u);
}

}  // namespace
}  // namespace ostrel::memory

namespace ostrel::memory {
namespace {

// The device reclaim asks holders lowest priority first and stops at the
// target; allowances stay where they are. A bare ledger has no mapped
// memory to serve.
TEST(MappedGrowth, DeviceReclaimAsksByPriorityUpToTheTarget) {
  Fixture f;
  // Registered first but with the higher priority value, so it is asked second.
  auto late = std::make_shared<Holder>(f.allowance(100, 1), 5, 80, 80);
  auto early = std::make_shared<Holder>(f.allowance(100, 2), 1, 50, 30);
  ASSERT_TRUE(f.gov.register_reclaimable(late));
  ASSERT_TRUE(f.gov.register_reclaimable(early));
  auto got = f.gov.reclaim(60);
  ASSERT_TRUE(got);
  // The early holder is asked for its 50 mapped bytes and gives 30; the late one is asked for just
  // the remaining 30 and goes from 80 to 50.
  EXPECT_EQ(*got, 60u);
  EXPECT_EQ(early->mapped_bytes(), 20u);  // could give only 30
  EXPECT_EQ(late->mapped_bytes(), 50u);
  EXPECT_EQ(late->holder()->allowance(), 100u);
  // A target of 0 is met before the first holder is asked, so the call count below stays at 1.
  EXPECT_EQ(*f.gov.reclaim(0), 0u);
  EXPECT_EQ(late->reclaims, 1);

  // The same ledger seen through its accounting interface, without the governor: it refuses mapped
  // allowances and its reclaim gives back 0 bytes, even though the holders still have memory
  // mapped.
  const std::shared_ptr<LeaseAccounting> bare = f.ledger;
  EXPECT_EQ(bare->reserve_mapped_allowance(kDevice, 1, MemoryKind::kv_cache(), 1).error().message(),
            MemoryRequestError(MemoryRequestError::InvalidRequest{
                                   "device", 1,
                                   "this ledger has no mapped-growth authority; request mapped memory through its "
                                   "governor"})
                .message());
  EXPECT_EQ(*bare->reclaim(10), 0u);
}

}  // namespace
}  // namespace ostrel::memory
