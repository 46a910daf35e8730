/*
 * Checks the capacity rule and the error texts with tables of inputs and exact expected results.
 * The capacity cases vary the environment setting along with the request and the maximum. The
 * error cases build values through the factories and compare whole strings, so any change of
 * wording or argument order fails here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/scoped_env.h"
#include "corvane/kv/kv_error.h"

namespace corvane::kv {
namespace {

using ScopedEnv = velk::testing::ScopedEnv;

TEST(KvCapacityBucket, RoundsToPowerOfTwoBetweenMinimumAndModelMaximum) {
  struct Case {
    std::optional<std::string> env;
    uint64_t requested, maximum, want;
  };
  // 5000 rounds to 8192 and is then capped at 4096. The setting +64 is accepted, but a minus sign,
  // a leading space, letters or a number too large for 64 bits falls back to 256. The last row
  // drives the doubling to its overflow guard.
  const Case cases[] = {
      {std::nullopt, 300, 4096, 512},  {std::nullopt, 10, 4096, 256},   {std::nullopt, 5000, 4096, 4096},
      {std::nullopt, 0, 4096, 256},    {std::nullopt, 300, 0, 0},       {"1000", 10, 4096, 1000},
      {"1000", 2000, 4096, 2048},      {"+64", 10, 4096, 64},           {"0", 10, 4096, 256},
      {"-64", 10, 4096, 256},          {" 64", 10, 4096, 256},          {"abc", 10, 4096, 256},
      {"", 10, 4096, 256},             {"99999999999999999999", 10, 4096, 256},
      {std::nullopt, UINT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each case runs under its own setting; the function reads
    // the variable anew on each call.
    ScopedEnv env("CORVANE_KV_MIN_BUCKET", c.env);
    EXPECT_EQ(kv_capacity_bucket(c.requested, c.maximum), c.want)
        << "env=" << c.env.value_or("<unset>") << " requested=" << c.requested;
  }
}

TEST(KvError, MessagesNameTheirFieldsInTheRightOrder) {
  struct Case {
    KvError error;
    std::string message;
  };
  // Favours errors whose arguments are easy to swap, and gives them differing values so that a
  // swap shows in the text.
  const Case cases[] = {
      {KvError::page_store_wrong_residency(Residency::gpu(0), Residency::cpu()),
       "KV page store factory returned residency Cpu when Gpu(0) was requested"},
      {KvError::rewind_below_sink(2, 16),
       "cannot materialize sequence at position 2 without rewinding: it is inside the 16 pinned attention-sink "
       "tokens, and rewinding there resets the window bookkeeping this read cannot reproduce. Fix by rewinding "
       "first and then materializing, or by choosing a position at or above 16"},
      {KvError::state_migration_failed(7, "fp8-e4m3fn", "host-page-store", Residency::gpu(0), Residency::disk(),
                                       "boom"),
       "cannot migrate state page 7 (fp8-e4m3fn) from Gpu(0) to Disk with backend 'host-page-store': boom; keep "
       "the current copy or configure a backend that supports this storage type and target"},
      {KvError::out_of_memory(1, 0), "Out of memory: need 1 pages, have 0"},
      {KvError::pool_not_leased(MemoryRequestError::InvalidRequest{"device", 8, "x"}),
       "cannot lease the KV page pool: cannot reserve 8 bytes of device memory: x"},
      {KvError::paged_invalid_block_size(12),
       "page_size 12 cannot be a PagedAttention block_size (need power of two >= 16)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // Here the requested residency comes first, while the message for the same error starts with the
  // returned one.
  EXPECT_EQ(KvError::page_store_wrong_residency(Residency::gpu(0), Residency::cpu()).debug(),
            "PageStoreWrongResidency { requested: Gpu(0), actual: Cpu }");
  EXPECT_EQ(KvError::sequence_not_found(3).debug(), "SequenceNotFound(3)");
}

}  // namespace
}  // namespace corvane::kv
