// Typed errors of the engine core: the checks of the scheduler's batch
// policy (its refusal is the governor's), workflow batching and request
// ownership, and two refusals of generation paths.
// Each renders one exact message with `message()`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/engine/governor/scheduler_error.h"

namespace corvane::engine {

using governor::BatchPolicyError;

// A component's batch capacity as the scheduler checks it.
enum class SymbolAggregation : uint8_t { Sum, Max };
struct BatchBudget {
  std::vector<std::string> symbols;
  uint64_t max_total = 0;
};
struct BatchPolicy {
  std::optional<uint64_t> max_contributions;
  std::vector<BatchBudget> budgets;
  std::map<std::string, SymbolAggregation> aggregation;
  std::set<std::string> further_symbols;  // keys of the further symbol map
};

tl::expected<void, BatchPolicyError> validate_batch_policy(const BatchPolicy& policy);
tl::expected<void, BatchPolicyError> check_materialized_batch(const BatchPolicy& policy,
                                                              const std::map<std::string, uint64_t>& extents);

struct BatchOwnershipError {
  enum class Kind : uint8_t {
    PackedAxis,
    OwnershipDepth,
    MissingCompanion,
    InvalidCompanion,
    InvalidOffset,
    TerminalExtent,
    OwnerExtent,
    OwnerOutsideLevel,
    OwnerOrder,
    RequestExtent,
    RequestCountMismatch,
    MissingBatchInput,
    UndeclaredCapacity,
    ContributionNotRequestLocal,
    MissingCapacityDimension,
    AmbiguousDimension,
    Admission,
    RequestIndex,
    LengthExtent,
    ArithmeticOverflow,
    EmptyComposition,
    CompositionDepth,
    CompositionNotLocal,
    PayloadExtent,
  };
  Kind kind = Kind::EmptyComposition;
  std::string component;
  std::string value;
  uint64_t level = 0;
  // Case fields; which ones a case uses follows its message.
  uint64_t axis = 0, depth = 0, max_depth = 0, index = 0, actual = 0, expected = 0, unit = 0,
           parent_count = 0, first_count = 0, count = 0, request_count = 0, sequence_id = 0, request = 0;
  int64_t offset = 0;
  int64_t owner = 0;  // may name a negative parent
  std::string kind_text;  // companion role
  std::string companion;
  std::string reason;
  std::string first_value;
  std::string port;
  std::string symbol;
  std::string operation;
  std::optional<BatchPolicyError> source;  // Admission only

  std::string message() const;
};

struct GenerationControlUnsupported {
  std::string operation;
  std::string runtime;
  std::string message() const;
};

struct PerTokenCursorIneligible {
  std::string reason;
  std::string message() const;
};

}  // namespace corvane::engine
