/*
 * Checks a batch policy, first on its own and then against the extents of an assembled batch, and
 * renders the engine's typed errors as text. The materialized check runs the policy check first,
 * and both stop at the first violation, so the order of the checks decides which error a caller
 * sees. The error structs are plain data: whoever raises one sets its kind and the fields that
 * kind prints, and `message()` only formats them. The message texts are compared word for word by
 * tests, so a change of wording has to be made in both places.
 */
#include "corvane/engine/workflow/engine_errors.h"

#include <fmt/format.h>

namespace corvane::engine {

namespace {
// Merges the further symbols with those of every budget. The set drops duplicates and iterates in
// sorted order, so when several symbols are missing the alphabetically first is reported,
// whichever budget named it.
std::set<std::string> named_symbols(const BatchPolicy& policy) {
  std::set<std::string> out = policy.further_symbols;
  for (const auto& b : policy.budgets) out.insert(b.symbols.begin(), b.symbols.end());
  return out;
}
}  // namespace

// An absent contribution limit passes and only an explicit zero is refused. That test comes before
// the symbols, so a policy with both faults reports the limit.
tl::expected<void, BatchPolicyError> validate_batch_policy(const BatchPolicy& policy) {
  if (policy.max_contributions && *policy.max_contributions == 0) return tl::unexpected(BatchPolicyError::zero_contribution_limit());
  // Only the presence of an aggregation is checked. Whether it is Sum or Max plays no part in this
  // file, so the extents given to the materialized check must already be aggregated.
  for (const auto& s : named_symbols(policy))
    if (!policy.aggregation.contains(s))
      return tl::unexpected(BatchPolicyError::missing_aggregation(s));
  return {};
}

// Further symbols need an extent too, although only the symbols of a budget enter a product.
tl::expected<void, BatchPolicyError> check_materialized_batch(const BatchPolicy& policy,
                                                              const std::map<std::string, uint64_t>& extents) {
  if (auto v = validate_batch_policy(policy); !v) return v;
  for (const auto& s : named_symbols(policy))
    if (!extents.contains(s))
      return tl::unexpected(BatchPolicyError::missing_materialized_dimension(s));
  for (const auto& b : policy.budgets) {
    // Starting at one makes a budget without symbols count as one unit, so it passes a limit of 1
    // and fails a limit of 0.
    uint64_t product = 1;
    // The loop above has shown that every budget symbol has an extent, so `at` cannot throw. The
    // builtin returns true on overflow; a plain product of 2^63 and 2 would wrap to 0 and pass any
    // limit. A symbol listed twice is multiplied twice.
    for (const auto& s : b.symbols)
      if (__builtin_mul_overflow(product, extents.at(s), &product))
        return tl::unexpected(BatchPolicyError::footprint_overflow(b.symbols));
    // The limit is inclusive: with a limit of 100, a product of 100 passes and 101 is refused.
    if (product > b.max_total)
      return tl::unexpected(BatchPolicyError::materialized_budget_exceeded(b.symbols, product, b.max_total));
  }
  return {};
}

// Each case reads just the fields its text needs. A field the raiser left unset prints its
// default, zero or an empty string, so a forgotten assignment shows up as a misleading message and
// not as a failure.
std::string BatchOwnershipError::message() const {
  switch (kind) {
    case Kind::PackedAxis:
      return fmt::format(
          "{} value '{}' declares packed axis {}; this runtime only accepts axis zero so every request span is one "
          "contiguous no-copy window",
          component, value, axis);
    // The printed range includes its upper end, so a depth equal to `max_depth` is supported.
    case Kind::OwnershipDepth:
      return fmt::format("{} value '{}' has ownership depth {}; supported depth is 1..={}", component, value, depth,
                         max_depth);
    case Kind::MissingCompanion:
      return fmt::format("{} value '{}' ownership level {} references missing {} companion '{}'", component, value, level,
                         kind_text, companion);
    case Kind::InvalidCompanion:
      return fmt::format("{} value '{}' ownership level {} {} companion '{}' must be a host-resident rank-1 Int64 tensor: {}",
                         component, value, level, kind_text, companion, reason);
    // `index` is the position in the offset list and `offset` the value found there, which is
    // signed so that a negative one can be shown.
    case Kind::InvalidOffset:
      return fmt::format(
          "{} value '{}' ownership level {} offset {} is {}; offsets must be non-negative, start at zero, and be "
          "monotonically non-decreasing",
          component, value, level, index, offset);
    case Kind::TerminalExtent:
      return fmt::format("{} value '{}' ownership level {} terminal offset is {}, expected {} from the level's unit extent",
                         component, value, level, actual, expected);
    case Kind::OwnerExtent:
      return fmt::format("{} value '{}' ownership level {} owner extent is {}, expected {}", component, value, level,
                         actual, expected);
    case Kind::OwnerOutsideLevel:
      return fmt::format("{} value '{}' ownership level {} unit {} names owner {}, but this level has {} parents",
                         component, value, level, unit, owner, parent_count);
    // With offsets 0, 2, 3 the spans give units 0 and 1 to owner 0 and unit 2 to owner 1. The
    // owner list 0, 1, 1 would thus be reported at unit 1, with `actual` 1 and `expected` 0.
    case Kind::OwnerOrder:
      return fmt::format(
          "{} value '{}' ownership level {} unit {} names owner {}, but the offset spans require owner {}; owners must "
          "preserve contiguous item order",
          component, value, level, unit, actual, expected);
    case Kind::RequestExtent:
      return fmt::format("{} value '{}' ownership chain ends in {} request spans, expected {}", component, value, actual,
                         expected);
    // `first_value` and `first_count` hold the input that set the count, `value` and `count` the
    // one that disagrees with it.
    case Kind::RequestCountMismatch:
      return fmt::format(
          "component '{}' inputs disagree on logical request count: '{}' carries {}, while '{}' carries {}; refusing a "
          "batch that could leak one request's values into another",
          component, first_value, first_count, value, count);
    case Kind::MissingBatchInput:
      return fmt::format(
          "component '{}' cannot validate batching before dispatch because required batched input port '{}' is "
          "unavailable; expose the port to the generic runtime or execute this component without a batching contract",
          component, port);
    case Kind::UndeclaredCapacity:
      return fmt::format(
          "component '{}' carries {} requests but declares no batch_capacity; absence permits exactly one request per "
          "invocation",
          component, request_count);
    case Kind::ContributionNotRequestLocal:
      return fmt::format(
          "component '{}' batch contribution for sequence {} carries {} logical requests; the grouping API requires one "
          "request per contribution",
          component, sequence_id, request_count);
    case Kind::MissingCapacityDimension:
      return fmt::format(
          "component '{}' capacity references shape symbol '{}', but no typed input dimension resolves it for runtime "
          "admission",
          component, symbol);
    case Kind::AmbiguousDimension:
      return fmt::format(
          "component '{}' shape symbol '{}' has incompatible materialization modes across typed inputs; do not use one "
          "symbol for both a packed/request count and a padded or invariant extent",
          component, symbol);
    // Without a `source` the text simply ends after the colon.
    case Kind::Admission:
      return fmt::format("component '{}' batch admission failed before backend enqueue: {}", component,
                         source ? source->message() : std::string());
    // From here on the texts name neither component nor value, so `component` and `value` may stay
    // empty for these kinds.
    case Kind::RequestIndex:
      return fmt::format("packed request index {} is outside the ownership chain's {} requests", request, request_count);
    case Kind::LengthExtent:
      return fmt::format("ownership level {} length extent is {}, expected {} units before slicing", level, actual,
                         expected);
    case Kind::ArithmeticOverflow:
      return fmt::format("ownership arithmetic overflowed while {}", operation);
    case Kind::EmptyComposition:
      return "cannot compose zero ownership chains without a declared ownership depth";
    // `expected` is the depth of the first chain, not a declared limit, and `actual` is the depth
    // that differs from it.
    case Kind::CompositionDepth:
      return fmt::format("cannot compose ownership chains with different depths: first depth {}, found depth {}",
                         expected, actual);
    case Kind::CompositionNotLocal:
      return fmt::format("cannot compose ownership chain {}: it describes {} requests, expected one request-local chain",
                         index, request_count);
    case Kind::PayloadExtent:
      return fmt::format("packed payload axis-zero extent is {}, but its ownership chain describes {} physical items",
                         actual, expected);
  }
  // Every enumerator returns above, so this is reached only when `kind` holds a value outside the
  // enum.
  return {};
}

std::string GenerationControlUnsupported::message() const {
  return fmt::format(
      "{} cannot accept request-scoped generation control for {}; use a cancellation-capable generation path rather "
      "than silently dropping the signal",
      operation, runtime);
}

std::string PerTokenCursorIneligible::message() const {
  return fmt::format("the prioritized per-token cursor is ineligible: {}; execute the package through the generic workflow path",
                     reason);
}

}  // namespace corvane::engine
