/*
 * Pins the exact text of both error types by comparing whole strings, so a change of wording,
 * punctuation or argument order in a renderer has to be repeated here. Errors are built through
 * the public factories from hand-picked figures, with no scheduler involved, and then rendered
 * through message() and debug().
 */
#include "corvane/engine/governor/scheduler_error.h"

#include <gtest/gtest.h>

namespace corvane::engine::governor {
namespace {

// Covers both kinds of admission refusal. The byte-budget figures are consistent with each other,
// so the expected sentence can be checked by arithmetic as well as by eye.
TEST(SchedulerAdmissionError, Messages) {
  EXPECT_EQ(SchedulerAdmissionError::batch_full(1, 1).message(),
            "scheduler admission failed: running batch is full (running 1 sequences, max_batch_size 1); wait for a "
            "running request to finish or raise SchedulerConfig::max_batch_size");
  EXPECT_EQ(SchedulerAdmissionError::batch_full(1, 1).debug(), "BatchFull { running: 1, max_batch_size: 1 }");
  SchedulerAdmissionError::ByteBudgetFields f;
  f.request_id = 7;
  f.seq_id = 3;
  f.prompt_tokens = 10;
  f.max_tokens = 5;
  f.bytes_per_token = 1000;
  // Full ceiling: (10 prompt + 5 new) tokens at 1000 B each.
  f.requested = 15000;
  // Smallest useful reservation: (10 prompt + 1 new) tokens at 1000 B each.
  f.minimum_required = 11000;
  f.used = 1;
  f.limit = 11000;
  // 11000 limit less 1 used leaves 10999, a single byte under the 11000 minimum, which is why
  // shortfall is 1 and the request is refused.
  f.available = 10999;
  f.shortfall = 1;
  // Differs from max_batch_size so that a swap of the two would show up in the "2/32" part.
  f.running = 2;
  f.max_batch_size = 32;
  const auto e = SchedulerAdmissionError::byte_budget(f);
  // The prompt length appears twice; `available` comes before used and limit.
  EXPECT_EQ(e.message(),
            "scheduler admission failed: KV byte budget cannot reserve even one generated token for request 7 on "
            "sequence 3: requested 15000 B for the full ceiling (10 prompt + 5 max_new_tokens at 1000 B/token), "
            "minimum required 11000 B (10 prompt + 1 generated token), but only 10999 B free (used 1 B of 11000 B "
            "limit, shortfall 1 B; running 2/32 sequences); raise --vram-limit, reduce concurrent requests, shorten "
            "the prompt, or lower --max-new-tokens");
  // Here used and limit precede available, the reverse of the sentence above.
  EXPECT_EQ(e.debug(),
            "ByteBudget { request_id: 7, seq_id: 3, prompt_tokens: 10, max_tokens: 5, bytes_per_token: 1000, "
            "requested: 15000, minimum_required: 11000, used: 1, limit: 11000, available: 10999, shortfall: 1, "
            "running: 2, max_batch_size: 32 }");
}

// Table-driven: each row pairs one factory call with the two strings it must produce. A kind added
// later needs its own row, since nothing in the loop notices one that is absent.
TEST(BatchPolicyError, Messages) {
  using E = BatchPolicyError;
  struct Case {
    E error;
    std::string message;
    std::string debug;
  };
  // Rows follow the order of the Kind enumerators, which makes a gap easy to spot. Sequence 4, 900
  // units and limit 512 are all different, so misplaced arguments change the expected text.
  const Case cases[] = {
      {E::missing_aggregation("tokens"),
       "batch admission policy references shape symbol 'tokens' but declares no aggregation; classify it as a summed "
       "packed/request count or a maximum padded/invariant extent",
       "MissingAggregation { symbol: \"tokens\" }"},
      {E::missing_dimension(4, "tokens"),
       "batch contribution for sequence 4 does not resolve required shape symbol 'tokens'; bind every capacity "
       "symbol from the component's typed input contracts",
       "MissingDimension { sequence_id: 4, symbol: \"tokens\" }"},
      {E::missing_materialized_dimension("tokens"),
       "materialized batch does not resolve required shape symbol 'tokens'; validate the assembled invocation "
       "against its typed component inputs before backend enqueue",
       "MissingMaterializedDimension { symbol: \"tokens\" }"},
      {E::dimension_overflow("tokens"),
       "batch materialization overflowed while adding shape symbol 'tokens'; reject the group rather than wrapping "
       "its packed/request extent",
       "DimensionOverflow { symbol: \"tokens\" }"},
      {E::footprint_overflow({"batch", "tokens"}),
       "batch materialized footprint for dimensions [\"batch\", \"tokens\"] overflows usize; reduce the group before "
       "allocation",
       "FootprintOverflow { dimensions: [\"batch\", \"tokens\"] }"},
      {E::budget_exceeded(4, {"tokens"}, 900, 512),
       "batch contribution for sequence 4 materializes 900 units for dimensions [\"tokens\"], exceeding the "
       "component limit 512; reduce this request's item/padding extent or use an artifact with a larger declared "
       "capacity",
       "BudgetExceeded { sequence_id: 4, dimensions: [\"tokens\"], materialized: 900, max_total: 512 }"},
      {E::materialized_budget_exceeded({"tokens"}, 900, 512),
       "assembled batch materializes 900 units for dimensions [\"tokens\"], exceeding the component limit 512; split "
       "or reject the group before backend enqueue",
       "MaterializedBudgetExceeded { dimensions: [\"tokens\"], materialized: 900, max_total: 512 }"},
      {E::zero_contribution_limit(),
       "batch policy max_contributions must be at least one when present; omit it for no scheduler row limit",
       "ZeroContributionLimit"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong row.
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace corvane::engine::governor
