/*
 * Drives the cache through access_with_budget with explicit budgets, so the environment plays no
 * part, and counts how often an expert is dequantised. The sizes passed in are nominal: an expert
 * stated as 100 bytes holds a single float. The last case exercises the prefetch worker on its
 * own: the order of its answers, its behaviour when dropped in the middle of a job, and what it
 * returns after a failure or a stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ostrel/ep_cpu/kernels/moe/qmoe_host_cache.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_prefetch.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

// Keys differ only in the expert number, so the map's order, and with it the order of resident(),
// is by expert.
QmoeHostCacheKey key(uint64_t expert) {
  QmoeHostCacheKey k;
  k.shapes = {{4, 8}, {8, 2}};
  k.regions = {{1, 0, 16}, {1, 16, 8}};
  k.node_id = 7;
  k.expert = expert;
  k.bits = 4;
  k.block_size = 32;
  return k;
}

// The callables capture `this`, so a Counter has to outlive them. The tag becomes the only value
// of fc1.
struct Counter {
  int calls = 0;
  QmoeHostCache::Dequantize make(uint64_t tag) {
    return [this, tag]() -> ep::EpResult<std::shared_ptr<DequantizedExpert>> {
      ++calls;
      auto d = std::make_shared<DequantizedExpert>();
      d->fc1 = {static_cast<float>(tag)};
      return d;
    };
  }
};

std::vector<uint64_t> resident(const QmoeHostCache& c) {
  std::vector<uint64_t> out;
  for (const auto& k : c.resident_keys()) out.push_back(k.expert);
  return out;
}

TEST(QmoeHostCache, AdmitsOnSecondMissAndEvictsLeastHitWithinBudget) {
  QmoeHostCache c;
  Counter n;
  const uint64_t budget = 200;
  // The returned handle is dropped at the end of each statement, so no entry stays leased between
  // accesses.
  auto get = [&](uint64_t e) { return *c.access_with_budget(key(e), 100, budget, n.make(e)); };
  get(0);  // first miss: transient
  EXPECT_TRUE(resident(c).empty());
  get(0);  // second miss within 64 ticks: admitted
  get(1);
  get(1);
  EXPECT_EQ(resident(c), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(c.owned_bytes(), 200u);
  get(0);  // hit: expert 0 now has more hits than expert 1
  EXPECT_EQ(c.hits(), 1u);
  get(2);
  get(2);  // count 2 cannot displace entries holding 2 hits: transient
  EXPECT_EQ(resident(c), (std::vector<uint64_t>{0, 1}));
  get(2);  // count 3 evicts the least-hit entry, expert 1
  EXPECT_EQ(resident(c), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(c.evictions(), 1u);
  EXPECT_LE(c.owned_bytes(), budget);
  // Two for expert 0, two for expert 1 and three for expert 2; the one hit dequantised nothing.
  EXPECT_EQ(n.calls, 7);
  // A second miss 65 or more ticks after the first is transient again.
  get(5);
  // Expert 5 first misses at tick 9 and these hits take ticks 10 to 74. Its next miss, at 75, is
  // 66 ticks later, so its count of 1 halves to 0 and comes back to 1.
  for (int i = 0; i < 65; ++i) get(0);
  get(5);
  EXPECT_EQ(resident(c), (std::vector<uint64_t>{0, 2}));
}

TEST(QmoeHostCache, BudgetZeroOversizeAndLeasesNeverExceedBudget) {
  QmoeHostCache c;
  Counter n;
  // Three misses would be enough for admission, but a budget of 0, and below it 300 bytes against
  // 200, bypass the history.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.access_with_budget(key(0), 100, 0, n.make(0)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.access_with_budget(key(1), 300, 200, n.make(1)));
  EXPECT_TRUE(resident(c).empty());
  EXPECT_EQ(n.calls, 6);
  // A leased entry is never evicted: the newcomer stays transient.
  c.access_with_budget(key(2), 100, 100, n.make(2));
  auto lease = *c.access_with_budget(key(2), 100, 100, n.make(2));
  c.access_with_budget(key(3), 100, 100, n.make(3));
  // The count reaches 2 and 100 bytes would have to go, but the only entry is leased, so there is
  // no candidate.
  auto t = c.access_with_budget(key(3), 100, 100, n.make(3));
  ASSERT_TRUE(t);
  EXPECT_EQ(resident(c), (std::vector<uint64_t>{2}));
  EXPECT_EQ(c.owned_bytes(), 100u);
  // Lowering the budget below the leased bytes fails and evicts nothing.
  auto low = c.access_with_budget(key(9), 10, 50, n.make(9));
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error(), ep::EpError::kernel_failed(
            "QMoE: cannot lower owned host-cache budget to 50 bytes while 100 bytes are leased"));
  EXPECT_EQ(resident(c), (std::vector<uint64_t>{2}));
  lease.reset();
  // With the lease gone, trimming to 50 evicts the 100-byte entry. The refused access above never
  // reached the history, so this is expert 9's first miss and stays transient.
  ASSERT_TRUE(c.access_with_budget(key(9), 10, 50, n.make(9)));
  EXPECT_TRUE(resident(c).empty());
  EXPECT_EQ(c.owned_bytes(), 0u);
}

TEST(QmoeHostCache, FailedDequantisationRollsBackTheReservation) {
  QmoeHostCache c;
  Counter n;
  auto failing = []() -> ep::EpResult<std::shared_ptr<DequantizedExpert>> {
    return ep::kernel_failed("QMoE: boom");
  };
  c.access_with_budget(key(0), 100, 100, n.make(0));
  // The second miss reserves 100 bytes before the callable fails.
  auto r = c.access_with_budget(key(0), 100, 100, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ep::EpError::kernel_failed("QMoE: boom"));
  EXPECT_EQ(c.owned_bytes(), 0u);
  EXPECT_TRUE(resident(c).empty());
  // The key can still be admitted afterwards.
  ASSERT_TRUE(c.access_with_budget(key(0), 100, 100, n.make(0)));
  // The failed attempt kept its history record, so this miss has count 3 and is admitted.
  EXPECT_EQ(c.owned_bytes(), 100u);
}

TEST(QmoeHostCache, BudgetText) {
  EXPECT_EQ(*qmoe_host_budget_from(nullptr), 0u);
  EXPECT_EQ(*qmoe_host_budget_from("+4096"), 4096u);
  EXPECT_EQ(*qmoe_host_budget_from("9223372036854775807"), 9223372036854775807u);
  // The last text is 2^64, one more than a u64 holds, so it fails in parsing and not at the signed
  // limit.
  for (const char* bad : {"4096 ", "4k", "-1", "+", "", "18446744073709551616"})
    EXPECT_EQ(qmoe_host_budget_from(bad).error(),
              ep::EpError::kernel_failed("QMoE: host-cache byte budget is not valid for the memory governor"))
        << bad;
  // 2^63 parses as a u64 and is stopped by the second check, hence the other message.
  EXPECT_EQ(qmoe_host_budget_from("9223372036854775808").error(), ep::EpError::kernel_failed(
            "QMoE: host-cache byte budget exceeds isize::MAX"));
}

TEST(QmoePrefetch, AnswersInOrderAndJoinsMidJobOnDrop) {
  {
    PrefetchWorker w([](uint64_t i) -> PrefetchWorker::Result {
      auto d = std::make_shared<DequantizedExpert>();
      d->fc1 = {static_cast<float>(i)};
      return QmoeHostCache::Handle(d);
    });
    ASSERT_TRUE(w.request(0));
    ASSERT_TRUE(w.request(1));
    EXPECT_EQ((**w.receive(0))->fc1[0], 0.0f);
    EXPECT_EQ((**w.receive(1))->fc1[0], 1.0f);
  }
  // Atomic because the job writes them on the worker's thread, and declared outside the block so
  // that they outlive the worker.
  std::atomic<bool> started{false}, finished{false};
  {
    PrefetchWorker w([&](uint64_t) -> PrefetchWorker::Result {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      return ep::kernel_failed("x");
    });
    ASSERT_TRUE(w.request(0));
    ASSERT_TRUE(w.request(1));
    while (!started) std::this_thread::yield();
  }
  // The drop waited for the job in progress and never ran the queued one.
  EXPECT_TRUE(finished);
  // A job that unwinds ends the worker; the failure unwinds from stop.
  PrefetchWorker broken([](uint64_t) -> PrefetchWorker::Result { throw support::InternalError("boom"); });
  ASSERT_TRUE(broken.request(0));
  // After the job has thrown, receive comes back empty and does not wait for an answer that will
  // not come.
  EXPECT_FALSE(broken.receive(0).has_value());
  EXPECT_THROW(broken.stop(), support::InternalError);
  PrefetchWorker stopped([](uint64_t) -> PrefetchWorker::Result { return ep::kernel_failed("x"); });
  stopped.stop();
  EXPECT_FALSE(stopped.request(0));
  EXPECT_FALSE(stopped.receive(0).has_value());
}

}  // namespace
}  // namespace ostrel::cpu
