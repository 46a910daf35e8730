/*
 * Builds error values for refused admissions and renders each as a sentence with advice or as a
 * compact dump of named fields. The static factories set a kind plus the fields that go with it
 * and leave the rest at their defaults. message() and debug() later branch on that kind to choose
 * a format string and the fields it reads, so a factory and both renderers have to agree on what a
 * kind carries. The numbers are printed as the caller supplied them; nothing here recomputes or
 * checks them.
 */
#include "corvane/engine/governor/scheduler_error.h"

#include <fmt/format.h>

#include "support/debug_fmt.h"

namespace corvane::engine::governor {

// The two counts go into the same struct the byte-budget case uses. Its other members stay zero,
// so two batch-full errors with equal counts compare equal.
SchedulerAdmissionError SchedulerAdmissionError::batch_full(size_t running, size_t max_batch_size) {
  SchedulerAdmissionError e;
  e.kind = Kind::BatchFull;
  e.fields.running = running;
  e.fields.max_batch_size = max_batch_size;
  return e;
}

// Copies the whole struct without checking that its totals agree, so the caller must have worked
// out requested, minimum_required, available and shortfall beforehand.
SchedulerAdmissionError SchedulerAdmissionError::byte_budget(const ByteBudgetFields& fields) {
  SchedulerAdmissionError e;
  e.kind = Kind::ByteBudget;
  e.fields = fields;
  return e;
}

std::string SchedulerAdmissionError::message() const {
  const auto& f = fields;
  if (kind == Kind::BatchFull)
    return fmt::format(
        "scheduler admission failed: running batch is full (running {} sequences, max_batch_size {}); wait for a "
        "running request to finish or raise SchedulerConfig::max_batch_size",
        f.running, f.max_batch_size);
  // Placeholders are filled by position, and the arguments do not follow the struct's order:
  // prompt_tokens is passed twice, once for the full ceiling and once for the one-token minimum,
  // and available comes before used and limit. Most of these are uint64_t, so two swapped
  // arguments would still compile and print a wrong figure.
  return fmt::format(
      "scheduler admission failed: KV byte budget cannot reserve even one generated token for request {} on sequence "
      "{}: requested {} B for the full ceiling ({} prompt + {} max_new_tokens at {} B/token), minimum required {} B "
      "({} prompt + 1 generated token), but only {} B free (used {} B of {} B limit, shortfall {} B; running {}/{} "
      "sequences); raise --vram-limit, reduce concurrent requests, shorten the prompt, or lower --max-new-tokens",
      f.request_id, f.seq_id, f.requested, f.prompt_tokens, f.max_tokens, f.bytes_per_token, f.minimum_required,
      f.prompt_tokens, f.available, f.used, f.limit, f.shortfall, f.running, f.max_batch_size);
}

// Prints the fields in declaration order, unlike message(). In a fmt format string a doubled brace
// yields one literal brace, so batch_full(1, 1) gives "BatchFull { running: 1, max_batch_size: 1
// }".
std::string SchedulerAdmissionError::debug() const {
  const auto& f = fields;
  if (kind == Kind::BatchFull)
    return fmt::format("BatchFull {{ running: {}, max_batch_size: {} }}", f.running, f.max_batch_size);
  return fmt::format(
      "ByteBudget {{ request_id: {}, seq_id: {}, prompt_tokens: {}, max_tokens: {}, bytes_per_token: {}, requested: "
      "{}, minimum_required: {}, used: {}, limit: {}, available: {}, shortfall: {}, running: {}, max_batch_size: {} }}",
      f.request_id, f.seq_id, f.prompt_tokens, f.max_tokens, f.bytes_per_token, f.requested, f.minimum_required,
      f.used, f.limit, f.available, f.shortfall, f.running, f.max_batch_size);
}

namespace {

// Common start of the BatchPolicyError factories: sets the kind and leaves the payload at its
// defaults, so each factory fills in only what its kind reports.
BatchPolicyError policy(BatchPolicyError::Kind kind) {
  BatchPolicyError e;
  e.kind = kind;
  return e;
}

}  // namespace

// The string is taken by value and moved into the error, which then owns its text and does not
// depend on the caller's symbol staying alive.
BatchPolicyError BatchPolicyError::missing_aggregation(std::string symbol) {
  auto e = policy(Kind::MissingAggregation);
  e.symbol = std::move(symbol);
  return e;
}
BatchPolicyError BatchPolicyError::missing_dimension(uint64_t sequence_id, std::string symbol) {
  auto e = policy(Kind::MissingDimension);
  e.sequence_id = sequence_id;
  e.symbol = std::move(symbol);
  return e;
}
BatchPolicyError BatchPolicyError::missing_materialized_dimension(std::string symbol) {
  auto e = policy(Kind::MissingMaterializedDimension);
  e.symbol = std::move(symbol);
  return e;
}
BatchPolicyError BatchPolicyError::dimension_overflow(std::string symbol) {
  auto e = policy(Kind::DimensionOverflow);
  e.symbol = std::move(symbol);
  return e;
}
// Carries the dimension names but no total, because the footprint did not fit in the integer type
// and there is no valid number to report.
BatchPolicyError BatchPolicyError::footprint_overflow(std::vector<std::string> dimensions) {
  auto e = policy(Kind::FootprintOverflow);
  e.dimensions = std::move(dimensions);
  return e;
}
// Blames one sequence for exceeding the limit by itself. The variant for an assembled batch has no
// single culprit, so it leaves sequence_id at 0; tell the two apart by kind, not by that id.
BatchPolicyError BatchPolicyError::budget_exceeded(uint64_t sequence_id, std::vector<std::string> dimensions,
                                                   size_t materialized, size_t max_total) {
  auto e = policy(Kind::BudgetExceeded);
  e.sequence_id = sequence_id;
  e.dimensions = std::move(dimensions);
  e.materialized = materialized;
  e.max_total = max_total;
  return e;
}
BatchPolicyError BatchPolicyError::materialized_budget_exceeded(std::vector<std::string> dimensions,
                                                                size_t materialized, size_t max_total) {
  auto e = policy(Kind::MaterializedBudgetExceeded);
  e.dimensions = std::move(dimensions);
  e.materialized = materialized;
  e.max_total = max_total;
  return e;
}
// Needs no payload: the kind alone selects a fixed text.
BatchPolicyError BatchPolicyError::zero_contribution_limit() { return policy(Kind::ZeroContributionLimit); }

std::string BatchPolicyError::message() const {
  // Rendered before the switch so that several cases can share it. Kinds without dimensions simply
  // format an empty list and ignore the result.
  const std::string dims = support::debug_str_list(dimensions);
  switch (kind) {
    case Kind::MissingAggregation:
      return fmt::format(
          "batch admission policy references shape symbol '{}' but declares no aggregation; classify it as a summed "
          "packed/request count or a maximum padded/invariant extent",
          symbol);
    case Kind::MissingDimension:
      return fmt::format(
          "batch contribution for sequence {} does not resolve required shape symbol '{}'; bind every capacity "
          "symbol from the component's typed input contracts",
          sequence_id, symbol);
    case Kind::MissingMaterializedDimension:
      return fmt::format(
          "materialized batch does not resolve required shape symbol '{}'; validate the assembled invocation against "
          "its typed component inputs before backend enqueue",
          symbol);
    case Kind::DimensionOverflow:
      return fmt::format(
          "batch materialization overflowed while adding shape symbol '{}'; reject the group rather than wrapping "
          "its packed/request extent",
          symbol);
    case Kind::FootprintOverflow:
      return fmt::format(
          "batch materialized footprint for dimensions {} overflows usize; reduce the group before allocation", dims);
    // The sentence names the amount before the dimensions, while debug() prints the dimensions
    // first, so the two argument lists are not interchangeable. For sequence 4 with 900 units
    // against a limit of 512, the order here is 4, 900, the list, 512.
    case Kind::BudgetExceeded:
      return fmt::format(
          "batch contribution for sequence {} materializes {} units for dimensions {}, exceeding the component limit "
          "{}; reduce this request's item/padding extent or use an artifact with a larger declared capacity",
          sequence_id, materialized, dims, max_total);
    case Kind::MaterializedBudgetExceeded:
      return fmt::format(
          "assembled batch materializes {} units for dimensions {}, exceeding the component limit {}; split or "
          "reject the group before backend enqueue",
          materialized, dims, max_total);
    case Kind::ZeroContributionLimit:
      return "batch policy max_contributions must be at least one when present; omit it for no scheduler row limit";
  }
  // Reached only if kind holds a value outside the listed enumerators. Leaving out a default case
  // lets compilers that check switches over enums warn when a new kind is not handled.
  return {};
}

std::string BatchPolicyError::debug() const {
  using support::debug_str;
  // Quoted, bracketed list such as ["batch", "tokens"]; single symbols go through debug_str
  // instead, which adds the quotes that message() writes by hand as single ones.
  const std::string dims = support::debug_str_list(dimensions);
  switch (kind) {
    case Kind::MissingAggregation:
      return fmt::format("MissingAggregation {{ symbol: {} }}", debug_str(symbol));
    case Kind::MissingDimension:
      return fmt::format("MissingDimension {{ sequence_id: {}, symbol: {} }}", sequence_id, debug_str(symbol));
    case Kind::MissingMaterializedDimension:
      return fmt::format("MissingMaterializedDimension {{ symbol: {} }}", debug_str(symbol));
    case Kind::DimensionOverflow:
      return fmt::format("DimensionOverflow {{ symbol: {} }}", debug_str(symbol));
    case Kind::FootprintOverflow:
      return fmt::format("FootprintOverflow {{ dimensions: {} }}", dims);
    case Kind::BudgetExceeded:
      return fmt::format("BudgetExceeded {{ sequence_id: {}, dimensions: {}, materialized: {}, max_total: {} }}",
                         sequence_id, dims, materialized, max_total);
    case Kind::MaterializedBudgetExceeded:
      return fmt::format("MaterializedBudgetExceeded {{ dimensions: {}, materialized: {}, max_total: {} }}", dims,
                         materialized, max_total);
    case Kind::ZeroContributionLimit:
      return "ZeroContributionLimit";
  }
  return {};
}

}  // namespace corvane::engine::governor
