// Refusals of the admission scheduler and of its batch admission policy, as
// values that own their fields and render the scheduler's messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::engine::governor {

// Tagged value: kind says which refusal this is and therefore which members of fields mean
// something. Members are public and unchecked, so prefer the factories, which keep tag and data in
// step.
class SchedulerAdmissionError {
 public:
  enum class Kind : uint8_t { BatchFull, ByteBudget };

  // Snapshot of the figures behind a byte-budget refusal. Token members are counts, while
  // requested, minimum_required, used, limit, available and shortfall are bytes.
  struct ByteBudgetFields {
    uint64_t request_id = 0;
    uint64_t seq_id = 0;
    uint64_t prompt_tokens = 0;
    uint64_t max_tokens = 0;
    uint64_t bytes_per_token = 0;
    uint64_t requested = 0;
    uint64_t minimum_required = 0;
    uint64_t used = 0;
    uint64_t limit = 0;
    uint64_t available = 0;
    uint64_t shortfall = 0;
    size_t running = 0;
    size_t max_batch_size = 0;
    // Memberwise, so a member added later takes part in comparison without further edits, though
    // both renderers must still be extended by hand.
    bool operator==(const ByteBudgetFields&) const = default;
  };

  static SchedulerAdmissionError batch_full(size_t running, size_t max_batch_size);
  static SchedulerAdmissionError byte_budget(const ByteBudgetFields& fields);

  std::string message() const;
  std::string debug() const;
  bool operator==(const SchedulerAdmissionError&) const = default;

  Kind kind = Kind::BatchFull;
  ByteBudgetFields fields;  // BatchFull uses `running` and `max_batch_size` only
};

// Same tagged layout for the batch policy, but with the payload flat in the class. Which members
// are meaningful depends on kind.
class BatchPolicyError {
 public:
  // A new enumerator needs a factory and a case in both message() and debug(); without a case they
  // return an empty string.
  enum class Kind : uint8_t {
    MissingAggregation,
    MissingDimension,
    MissingMaterializedDimension,
    DimensionOverflow,
    FootprintOverflow,
    BudgetExceeded,
    MaterializedBudgetExceeded,
    ZeroContributionLimit,
  };

  static BatchPolicyError missing_aggregation(std::string symbol);
  static BatchPolicyError missing_dimension(uint64_t sequence_id, std::string symbol);
  static BatchPolicyError missing_materialized_dimension(std::string symbol);
  static BatchPolicyError dimension_overflow(std::string symbol);
  static BatchPolicyError footprint_overflow(std::vector<std::string> dimensions);
  static BatchPolicyError budget_exceeded(uint64_t sequence_id, std::vector<std::string> dimensions,
                                          size_t materialized, size_t max_total);
  static BatchPolicyError materialized_budget_exceeded(std::vector<std::string> dimensions, size_t materialized,
                                                       size_t max_total);
  static BatchPolicyError zero_contribution_limit();

  std::string message() const;
  std::string debug() const;
  // Compares the members unused by the current kind too, which works because the factories leave
  // those at their defaults.
  bool operator==(const BatchPolicyError&) const = default;

  // A default-constructed error already reads as ZeroContributionLimit, so there is no "no error"
  // state to test for.
  Kind kind = Kind::ZeroContributionLimit;
  uint64_t sequence_id = 0;
  std::string symbol;
  std::vector<std::string> dimensions;
  size_t materialized = 0;
  size_t max_total = 0;
};

}  // namespace corvane::engine::governor
