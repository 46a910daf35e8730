/*
 * Checks that a full ledger keeps its records and counts the overflow, and that racing threads
 * agree on one switch state.
 */
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::cpu {
namespace {

TEST(DispatchLedger, KeepsTheFirstRecordsAndCountsTheRest) {
  DispatchLedger ledger;
  // Three records past the capacity: 65536 are kept, the last with i = 65535, and the other 3 only
  // raise the dropped count.
  for (size_t i = 0; i < DispatchLedger::kCapacity + 3; ++i)
    ledger.record(DispatchRecord{"f32", 1, {i, 2, 3}, {0, 3, 0}});
  auto records = ledger.records();
  ASSERT_EQ(records.size(), DispatchLedger::kCapacity);
  EXPECT_EQ(records.back().extents[0], DispatchLedger::kCapacity - 1);
  EXPECT_EQ(ledger.dropped(), 3u);
}

TEST(DispatchLedger, FirstSettlerDecidesForEveryThread) {
  // Each round needs a fresh byte at 0, because a settled one leaves nothing to race for.
  for (int round = 0; round < 50; ++round) {
    std::atomic<uint8_t> state{0};
    bool a = false, b = false;
    std::thread t1([&] { a = settle_dispatch_ledger_switch(state, true); });
    std::thread t2([&] { b = settle_dispatch_ledger_switch(state, false); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, state.load() == 2);
    // Later wishes change nothing.
    EXPECT_EQ(settle_dispatch_ledger_switch(state, !a), a);
  }
}

}  // namespace
}  // namespace ostrel::cpu
