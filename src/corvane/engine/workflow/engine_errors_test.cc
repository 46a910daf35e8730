/*
 * Pins the order of the batch policy checks and the exact wording of the engine's errors and
 * failure texts. The policy test changes one policy step by step, so each assertion relies on the
 * edits before it. The message tests fill in the fields a kind prints and compare whole strings,
 * so any change of wording shows up here.
 */
#include "corvane/engine/workflow/engine_errors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/decode/failure_texts.h"

namespace corvane::engine {
namespace {

using PK = BatchPolicyError::Kind;

// Each step clears the fault the previous one reported, which lets the next check be reached.
TEST(BatchPolicy, ChecksInOrder) {
  BatchPolicy zero;
  zero.max_contributions = 0;
  // This policy has two faults, a zero limit and a budget symbol without aggregation. Getting the
  // limit's message proves that the limit is tested first.
  zero.budgets = {{{"unclassified"}, 1}};
  auto z = validate_batch_policy(zero);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(),
            "batch policy max_contributions must be at least one when present; omit it for no scheduler row limit");

  BatchPolicy p;
  p.budgets = {{{"tokens", "rows"}, 100}};
  // Both budget symbols are classified below, so `images` is the only one left without an
  // aggregation. It shows that further symbols are checked even when no budget uses them.
  p.further_symbols = {"images"};
  p.aggregation = {{"rows", SymbolAggregation::Sum}, {"tokens", SymbolAggregation::Max}};
  auto missing = validate_batch_policy(p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PK::MissingAggregation);
  EXPECT_EQ(missing.error().symbol, "images");

  // With `images` classified the policy itself is valid, and the next call fails on the missing
  // extent instead.
  p.aggregation["images"] = SymbolAggregation::Sum;
  auto unresolved = check_materialized_batch(p, {{"rows", 2}, {"tokens", 10}});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(),
            "materialized batch does not resolve required shape symbol 'images'; validate the assembled invocation "
            "against its typed component inputs before backend enqueue");

  // 50 times 2 is exactly the limit of 100, which passes. The 9 images do not count because no
  // budget names them.
  EXPECT_TRUE(check_materialized_batch(p, {{"rows", 2}, {"tokens", 50}, {"images", 9}}));
  // One more row gives 50 times 3, or 150. The message lists the symbols in the order the budget
  // declares them, not in sorted order.
  auto over = check_materialized_batch(p, {{"rows", 3}, {"tokens", 50}, {"images", 1}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "assembled batch materializes 150 units for dimensions [\"tokens\", \"rows\"], exceeding the component "
            "limit 100; split or reject the group before backend enqueue");
  // The product becomes 2 after `tokens` and overflows on `rows`, so the overflow is reported and
  // the comparison with 100 is never reached.
  auto overflow = check_materialized_batch(p, {{"rows", UINT64_MAX}, {"tokens", 2}, {"images", 1}});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(),
            "batch materialized footprint for dimensions [\"tokens\", \"rows\"] overflows usize; reduce the group "
            "before allocation");

  // A budget without symbols materializes one unit.
  BatchPolicy empty_budget;
  // A limit of zero is what makes the single unit visible, since a limit of one would let it pass.
  // No symbol is named, so the empty extents map is complete.
  empty_budget.budgets = {{{}, 0}};
  auto one = check_materialized_batch(empty_budget, {});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().materialized, 1u);
}

TEST(BatchOwnershipError, Messages) {
  using K = BatchOwnershipError::Kind;
  // Sets the two names that many texts share; each case then adds its own fields, and the rest
  // keep their defaults.
  auto make = [](K k) {
    BatchOwnershipError e;
    e.kind = k;
    e.component = "vision";
    e.value = "pixels";
    return e;
  };
  auto packed = make(K::PackedAxis);
  packed.axis = 1;
  auto offset = make(K::InvalidOffset);
  offset.level = 0;
  offset.index = 2;
  offset.offset = -4;
  auto mismatch = make(K::RequestCountMismatch);
  mismatch.first_value = "a";
  mismatch.first_count = 2;
  // Replaces the value name set by `make`, because this text prints two input names.
  mismatch.value = "b";
  mismatch.count = 3;
  auto capacity = make(K::UndeclaredCapacity);
  capacity.request_count = 2;
  auto depth = make(K::CompositionDepth);
  depth.expected = 1;
  depth.actual = 2;
  auto admission = make(K::Admission);
  // A default-constructed policy error renders the zero contribution limit text, which the
  // expected string below repeats after the admission prefix.
  admission.source = BatchPolicyError{};
  const std::vector<std::pair<BatchOwnershipError, std::string>> cases = {
      {packed,
       "vision value 'pixels' declares packed axis 1; this runtime only accepts axis zero so every request span is "
       "one contiguous no-copy window"},
      {offset,
       "vision value 'pixels' ownership level 0 offset 2 is -4; offsets must be non-negative, start at zero, and be "
       "monotonically non-decreasing"},
      {mismatch,
       "component 'vision' inputs disagree on logical request count: 'a' carries 2, while 'b' carries 3; refusing a "
       "batch that could leak one request's values into another"},
      {capacity,
       "component 'vision' carries 2 requests but declares no batch_capacity; absence permits exactly one request "
       "per invocation"},
      {make(K::EmptyComposition), "cannot compose zero ownership chains without a declared ownership depth"},
      {depth, "cannot compose ownership chains with different depths: first depth 1, found depth 2"},
      {admission,
       "component 'vision' batch admission failed before backend enqueue: batch policy max_contributions must be at "
       "least one when present; omit it for no scheduler row limit"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows every wrong text.
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(EngineRefusals, Messages) {
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the comma between the initializers.
  EXPECT_EQ((GenerationControlUnsupported{"Engine::generate_with_pipeline_callbacks",
                                          "a workflow without a specialized speculative driver"}
                 .message()),
            "Engine::generate_with_pipeline_callbacks cannot accept request-scoped generation control for a workflow "
            "without a specialized speculative driver; use a cancellation-capable generation path rather than "
            "silently dropping the signal");
  // A single initializer has no comma inside the braces, so no extra parentheses are needed.
  EXPECT_EQ(PerTokenCursorIneligible{"no decoder"}.message(),
            "the prioritized per-token cursor is ineligible: no decoder; execute the package through the generic "
            "workflow path");
}

}  // namespace
}  // namespace corvane::engine

namespace corvane::engine {
namespace {

TEST(FailureTexts, SourcesContractsAndContextOverflow) {
  // An empty source still leaves the colon and the space after it.
  EXPECT_EQ(failure_text::over_source("Failed to read logits tensor", ""), "Failed to read logits tensor: ");
  EXPECT_EQ(fmt::format(fmt::runtime(failure_text::kFailedCloneORTValue), "Int32", "boom"),
            "Failed to clone Int32 ORT value: boom");
  // The two contracts take different branches: one is implemented by the runtime but has no
  // executor for this request, the other is unknown to it.
  EXPECT_EQ(failure_text::missing_executor("dec", "corvane.token-policy"),
            "workflow component 'dec' declares contract 'corvane.token-policy', which this runtime implements but no "
            "executor was available for this request");
  EXPECT_EQ(failure_text::missing_executor("dec", "acme.decode"),
            "workflow component 'dec' declares contract 'acme.decode', which no runtime executor implements");
  // `rfind` with position 0 can only match at the start, so this tests for a prefix and leaves the
  // rest of the message open. The upper-case input must be recognised as a context overflow.
  EXPECT_EQ(failure_text::session_run_failure("GATHER: INDICES ELEMENT OUT OF DATA BOUNDS, idx=9").rfind(
                "model context length exceeded during ORT decode; configure inference metadata "
                "`model.max_sequence_length` or GenerateOptions::max_context",
                0),
            0u);
  // An index out of range alone is not taken for a context overflow and gets the general text.
  EXPECT_EQ(failure_text::session_run_failure("idx=3 is out of range"), "ORT session run failed: idx=3 is out of range");
}

}  // namespace
}  // namespace corvane::engine
