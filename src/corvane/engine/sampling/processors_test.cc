/*
 * Pins down option validation, the contents and order of the processor list, and the arithmetic of
 * the simple processors. Most tests are tables: each row changes default options or supplies a
 * logits row and history, and states the exact result. Processor names stand in for the processors
 * when lists are compared. Row results are compared exactly, so the inputs are chosen to give
 * exact float values.
 */
#include "corvane/engine/sampling/processors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace corvane::sampling {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// Reduces a list to its names, so one comparison checks which processors were built and in what
// order.
std::vector<std::string> names(const ProcessorList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.emplace_back(p->name());
  return out;
}

// Several cases break more than one rule on purpose and expect only the earlier message, which
// fixes the order of the checks as well as their wording.
TEST(GenerationOptions, ValidationMessagesInRuleOrder) {
  struct Case {
    std::function<void(GenerateOptions&)> change;
    const char* message;
  };
  // Each change starts from default options, so the defaults must pass every rule placed before
  // the one under test. The first DRY case breaks all three DRY rules, and the next two each
  // repair one more, moving the message along.
  const Case cases[] = {
      {[](auto& o) { o.max_new_tokens = 0; o.temperature = -1.0f; }, "max_new_tokens must be greater than zero"},
      {[](auto& o) { o.temperature = -0.1f; o.top_p = kNaN; }, "temperature must be finite and non-negative"},
      {[](auto& o) { o.temperature = kNaN; }, "temperature must be finite and non-negative"},
      {[](auto& o) { o.temperature = kInf; }, "temperature must be finite and non-negative"},
      {[](auto& o) { o.top_p = -0.5f; }, "top_p must be finite and non-negative"},
      {[](auto& o) { o.top_p = kNaN; }, "top_p must be finite and non-negative"},
      {[](auto& o) { o.min_p = 1.5f; }, "min_p must be finite and between 0 and 1"},
      {[](auto& o) { o.top_a = -0.1f; }, "top_a must be finite and between 0 and 1"},
      {[](auto& o) { o.typical_p = kNaN; }, "typical_p must be finite and between 0 and 1"},
      {[](auto& o) { o.repetition_penalty = 0.0f; }, "repetition_penalty must be finite and greater than zero"},
      {[](auto& o) { o.frequency_penalty = -kInf; }, "frequency_penalty must be finite"},
      {[](auto& o) { o.presence_penalty = kNaN; }, "presence_penalty must be finite"},
      {[](auto& o) { o.dry = DryOptions{{}, 0, -1.0f, 0.5f}; }, "dry multiplier must be finite and non-negative"},
      {[](auto& o) { o.dry = DryOptions{{}, 0, 0.8f, 0.99f}; }, "dry base must be finite and at least 1"},
      {[](auto& o) { o.dry = DryOptions{{}, 0, 0.8f, 1.75f}; }, "dry allowed_length must be greater than zero"},
      {[](auto& o) { o.mirostat = MirostatOptions{MirostatMode::V1, 0.0f, 0.0f}; },
       "mirostat tau must be finite and greater than zero"},
      {[](auto& o) { o.mirostat = MirostatOptions{MirostatMode::V2, 5.0f, kInf}; },
       "mirostat eta must be finite and greater than zero"},
      {[](auto& o) { o.xtc = XtcOptions{1.01f, 0.1f}; }, "xtc probability must be finite and between 0 and 1"},
      {[](auto& o) { o.xtc = XtcOptions{0.5f, kNaN}; }, "xtc threshold must be finite and between 0 and 1"},
      {[](auto& o) { o.max_context = 0; }, "max_context must be greater than zero when provided"},
      {[](auto& o) { o.num_speculative_tokens = 0; }, "num_speculative_tokens must be greater than zero when provided"},
      {[](auto& o) { o.speculative = PromptLookupSpeculation{0, 0}; }, "prompt-lookup ngram must be greater than zero"},
      {[](auto& o) { o.speculative = PromptLookupSpeculation{3, 0}; },
       "prompt-lookup max_tokens must be greater than zero"},
      {[](auto& o) { o.speculative = MtpConfig{}; }, "MTP head_model must not be empty"},
      {[](auto& o) { o.speculative = MtpConfig{"h", "", "e", "l", 1, 1, 1}; },
       "MTP target_hidden_output must not be empty"},
      {[](auto& o) { o.speculative = MtpConfig{"h", "t", "e", "", 1, 1, 1}; },
       "MTP embedding_weights and lm_head_weights must not be empty"},
      {[](auto& o) { o.speculative = MtpConfig{"h", "t", "e", "l", 1, 0, 1}; },
       "MTP vocab_size and hidden_size must be greater than zero"},
      {[](auto& o) { o.speculative = MtpConfig{"h", "t", "e", "l", 1, 1, 0}; },
       "MTP num_speculative_tokens must be greater than zero"},
      {[](auto& o) { o.speculative = Eagle3Speculation{{"a", "", "c"}, 1, 1, 1}; },
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {[](auto& o) { o.speculative = Eagle3Speculation{{"a", "b"}, 1, 1, 1}; },
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {[](auto& o) { o.speculative = Eagle3Speculation{{"a", "b", "c"}, 0, 1, 1}; },
       "EAGLE-3 vocab_size and hidden_size must be greater than zero"},
      {[](auto& o) { o.speculative = Eagle3Speculation{{"a", "b", "c"}, 1, 1, 0}; },
       "EAGLE-3 num_speculative_tokens must be greater than zero"},
  };
  for (const auto& c : cases) {
    // A new object for each case keeps one change from affecting the next.
    GenerateOptions o;
    c.change(o);
    const auto result = validate_generation_options(o);
    // Must stop the test on failure, because error() may only be read when the result holds an
    // error.
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Boundary values that pass.
  GenerateOptions ok;
  // Negative zero compares equal to zero, so it counts as non-negative.
  ok.temperature = -0.0f;
  // Unlike min_p and top_a, top_p has no upper limit in the validator.
  ok.top_p = 1.5f;
  ok.min_p = 1.0f;
  ok.frequency_penalty = -2.0f;
  // The lowest accepted DRY values: length 1, multiplier 0 and base 1.
  ok.dry = DryOptions{{}, 1, 0.0f, 1.0f};
  ok.xtc = XtcOptions{0.0f, 1.0f};
  // Zero has no rule against it; the builder reads it as no top-k limit.
  ok.top_k = 0;
  EXPECT_TRUE(validate_generation_options(ok));
}

// Checks both which options add a processor and where it lands. Values that have no effect must
// add nothing at all, not an entry that does nothing.
TEST(ProcessorList, OrderAndGates) {
  struct Case {
    const char* what;
    std::function<void(GenerateOptions&)> change;
    bool force;
    std::vector<std::string> want;
  };
  // The force field is passed on as force_sampling_stage; only the external-sampler case sets it.
  const Case cases[] = {
      {"defaults build nothing", [](auto&) {}, false, {}},
      {"greedy keeps penalties and stops, drops the sampling stage",
       [](auto& o) {
         o.greedy = true;
         // Temperature and top_k hold values that would normally add processors, so their absence
         // from the result comes from greedy alone.
         o.temperature = 0.7f;
         o.top_k = 40;
         o.repetition_penalty = 1.1f;
         // Presence is set before frequency here, yet frequency comes first in the expected list:
         // the builder's order counts, not the order of assignment.
         o.presence_penalty = 0.5f;
         o.frequency_penalty = 0.5f;
         o.dry = DryOptions{{}, 2, 0.8f, 1.75f};
         o.stop = {StopSequence::from_text("END")};
       },
       false,
       {"repetition_penalty", "frequency_penalty", "presence_penalty", "dry", "stop_sequence"}},
      {"an external sampler forces the sampling stage",
       [](auto& o) {
         // Without force, greedy would end the list before the temperature entry.
         o.greedy = true;
         o.temperature = 0.7f;
       },
       true,
       {"temperature"}},
      {"every sampling-stage processor, in order",
       [](auto& o) {
         o.temperature = 0.7f;
         // top_k and top_p are both active, so they appear as the single entry top_k_top_p.
         o.top_k = 40;
         o.top_p = 0.9f;
         o.min_p = 0.05f;
         o.top_a = 0.1f;
         o.typical_p = 0.95f;
         o.mirostat = MirostatOptions{MirostatMode::V1, 5.0f, 0.1f};
         o.xtc = XtcOptions{0.5f, 0.1f};
         o.seed = 1;
       },
       false,
       {"temperature", "top_k_top_p", "min_p", "top_a", "typical_p", "mirostat_v1", "xtc"}},
      {"top_k with top_p 1 is plain top_k; temperature 1 builds nothing",
       [](auto& o) { o.top_k = 40; },
       false,
       {"top_k"}},
      {"top_p above 1 builds nothing; typical_p 1 builds nothing",
       [](auto& o) {
         o.top_p = 1.5f;
         o.typical_p = 1.0f;
       },
       false,
       {}},
      {"top_p alone", [](auto& o) { o.top_p = 0.5f; }, false, {"top_p"}},
      {"zero-multiplier dry and zero-probability xtc are skipped",
       [](auto& o) {
         // The skipped DRY and XTC options sit around an active mirostat, which shows that
         // skipping one option does not end the building.
         o.dry = DryOptions{{}, 2, 0.0f, 1.75f};
         o.xtc = XtcOptions{0.0f, 0.1f};
         o.mirostat = MirostatOptions{MirostatMode::V2, 5.0f, 0.1f};
       },
       false,
       {"mirostat_v2"}},
  };
  for (const auto& c : cases) {
    GenerateOptions o;
    c.change(o);
    // A null token table is fine here because no case sets a constraint.
    auto list = build_logits_processors(o, nullptr, c.force);
    ASSERT_TRUE(list) << c.what;
    EXPECT_EQ(names(*list), c.want) << c.what;
  }
}

// Goes through the constraint paths in turn: refused without a token table, built for JSON, then
// refused for a regex without a grammar builder.
TEST(ProcessorList, ConstraintNeedsTokenizerAndGrammarEngine) {
  GenerateOptions o;
  o.constraint = ConstraintSpec{ConstraintSpec::Kind::Json, ""};
  // The missing table is reported before the constraint kind is examined.
  auto refused = build_logits_processors(o, nullptr, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "constrained decoding requires a tokenizer");

  auto table = std::make_shared<const DecodedTokenTable>(std::vector<std::optional<std::string>>{"{", "}"});
  // Greedy must not remove the constraint, since it is added before the early return. It also
  // comes after the stop sequence.
  o.greedy = true;
  o.stop = {StopSequence::from_text("x")};
  auto built = build_logits_processors(o, table, false);
  ASSERT_TRUE(built);
  EXPECT_EQ(names(*built), (std::vector<std::string>{"stop_sequence", "json_constraint"}));

  o.constraint = ConstraintSpec{ConstraintSpec::Kind::Regex, "a+"};
  // The grammar argument is left at its null default, as in the JSON build above. JSON succeeded
  // that way, while the regex kind needs the builder.
  auto no_engine = build_logits_processors(o, table, false);
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(no_engine.error().message(),
            "regular expression constrained decoding is not available: this build has no grammar engine");
}

// One input row with its history and the exact row expected after apply. A NaN in want accepts any
// NaN at that index.
struct RowCase {
  const char* what;
  std::vector<float> row;
  SamplingContext context;
  std::vector<float> want;
};

void expect_rows(const LogitsProcessor& p, const std::vector<RowCase>& cases) {
  for (const auto& c : cases) {
    // apply writes in place, so it works on a copy and the table entry stays as written.
    std::vector<float> row = c.row;
    p.apply(row, c.context);
    // The sizes must agree before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(row.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < row.size(); ++i) {
      // NaN never equals itself, so it needs its own test instead of EXPECT_EQ.
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(row[i])) << c.what << " at " << i;
      } else {
        EXPECT_EQ(row[i], c.want[i]) << c.what << " at " << i;
      }
    }
  }
}

// The text defaults to empty because the penalties read only token ids.
SamplingContext history(std::vector<uint32_t> prompt, std::vector<uint32_t> generated, std::string text = "") {
  return SamplingContext{std::move(prompt), std::move(generated), std::move(text)};
}

TEST(SimpleProcessors, Temperature) {
  // The largest entry scales to 2, which is finite, so this takes the plain division. Dividing
  // -inf leaves it at -inf.
  expect_rows(TemperatureProcessor(0.5f), {{"divides", {1.0f, -2.0f, -kInf, 0.0f}, {}, {2.0f, -4.0f, -kInf, 0.0f}}});
  expect_rows(TemperatureProcessor(1.0f), {{"1 changes nothing", {1.5f}, {}, {1.5f}}});
  // Dividing by infinity would flatten all finite logits to zero; the processor returns early
  // instead.
  expect_rows(TemperatureProcessor(kInf), {{"infinite changes nothing", {1.5f}, {}, {1.5f}}});
  // 2^-140 / 2^-149 is 2^9, or 512. The test would fail if subnormal values were treated as zero.
  expect_rows(TemperatureProcessor(0x1p-149f), {{"subnormal applies", {0x1p-140f}, {}, {512.0f}}});
  // Scaled logits that would overflow are taken from the maximum, which
  // stays the one largest entry instead of tying with others at +inf.
  expect_rows(TemperatureProcessor(1e-45f),
              {{"overflow keeps the argmax", {1.0f, 3.0f, 2.5f, -kInf}, {}, {-kInf, 0.0f, -kInf, -kInf}},
               {"negative maximum", {-3.0f, -1.0f}, {}, {-kInf, 0.0f}}});
}

TEST(SimpleProcessors, RepetitionPenalty) {
  // Id 0 appears once in the prompt and five times in the generated tokens but is halved once,
  // from 4 to 2. Id 9 lies beyond the four entries and is skipped; index 3 is never used and keeps
  // its value.
  expect_rows(RepetitionPenaltyProcessor(std::nullopt, 2.0f),
              {{"positive halves, negative doubles, zero stays; once per id",
                {4.0f, 0.0f, -4.0f, 1.0f},
                history({0, 1}, {2, 0, 0, 0, 0, 9}),
                {2.0f, 0.0f, -8.0f, 1.0f}}});
  // Three tokens with a window of 2 leave out the oldest, id 0. The window therefore covers the
  // last prompt token and the one generated token.
  expect_rows(RepetitionPenaltyProcessor(2, 2.0f),
              {{"window counts from the end across prompt and generated",
                {4.0f, 4.0f, 4.0f, 4.0f},
                history({0, 1}, {2}),
                {4.0f, 2.0f, 2.0f, 4.0f}}});
  // A window of 100 is clamped to the two tokens present, so nothing is skipped.
  expect_rows(RepetitionPenaltyProcessor(100, 2.0f),
              {{"window beyond history uses all", {4.0f, 4.0f}, history({0}, {1}), {2.0f, 2.0f}}});
  // A window of 0 differs from no window: it skips both tokens, whereas nullopt would use them
  // all.
  expect_rows(RepetitionPenaltyProcessor(0, 2.0f), {{"window 0 uses none", {4.0f}, history({0}, {0}), {4.0f}}});
}

TEST(SimpleProcessors, FrequencyAndPresencePenalties) {
  // The prompt holds only id 1, so an unchanged row[1] proves that prompt tokens are ignored. Id 7
  // is outside the three entries.
  const auto ctx = history({1, 1, 1}, {0, 2, 0, 0, 7});
  // Id 0 was generated three times and loses 1.5; id 2 was generated once and loses 0.5.
  expect_rows(FrequencyPenaltyProcessor(0.5f),
              {{"count times penalty, generated only", {3.0f, 3.0f, 3.0f}, ctx, {1.5f, 3.0f, 2.5f}}});
  // A negative penalty rewards repetition: id 0 gains 3 and id 2 gains 1.
  expect_rows(FrequencyPenaltyProcessor(-1.0f), {{"negative applies", {3.0f, 3.0f, 3.0f}, ctx, {6.0f, 3.0f, 4.0f}}});
  // Id 0 loses the same 0.5 as id 2, although it was generated three times.
  expect_rows(PresencePenaltyProcessor(0.5f), {{"once per id", {3.0f, 3.0f, 3.0f}, ctx, {2.5f, 3.0f, 2.5f}}});
}

TEST(SimpleProcessors, StopSequences) {
  // The empty text and the empty token list never match but still hold their places, so "END" is
  // reported as index 1 and {4, 5} as index 3.
  StopSequenceProcessor stops({StopSequence::from_text(""), StopSequence::from_text("END"),
                               StopSequence::from_tokens({}), StopSequence::from_tokens({4, 5})});
  EXPECT_TRUE(stops.is_stop_only());
  using Matches = std::vector<StopMatch>;
  // The latest token's text starts at `fresh_from`.
  EXPECT_EQ(stops.match_stops(history({}, {1}, "THE END"), 0), (Matches{{1, 7}}));
  // Only the tail {4, 5} has to match, so the 3 before it does not matter. A token match reports
  // the full text length, here 6, as its end.
  EXPECT_EQ(stops.match_stops(history({}, {3, 4, 5}, "THE EN"), 4), (Matches{{3, 6}}));
  EXPECT_EQ(stops.match_stops(history({4}, {5}, "ND"), 0), Matches{});  // prompt tokens do not count
  // With no history, the length check must reject {4, 5} before any iterator is moved back.
  EXPECT_EQ(stops.match_stops(history({}, {}, ""), 0), Matches{});
  std::vector<float> row{1.0f};
  // The row must come back unchanged, because stop sequences act only through match_stops.
  stops.apply(row, {});
  EXPECT_EQ(row[0], 1.0f);
}

// A text stop counts when its end lies strictly past fresh_from, wherever it began.
TEST(SimpleProcessors, StopTextsMatchWhereverTheyEndInTheLatestTokensBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> stops;
    std::string text;
    size_t fresh_from;
    std::vector<StopMatch> want;
  };
  // Each expected pair is the index in the stop list and the offset just past the match. "the"
  // ends at 6, before fresh_from 7, and "try" ends at exactly 14, which is not past 14, so neither
  // is reported. In "xaa" both letters count, with ends 2 and 3.
  const std::vector<Case> cases = {
      {"inside the latest token", {"coun"}, "of the country", 7, {{0, 11}}},
      {"across several tokens", {"the count"}, "of the country", 11, {{0, 12}}},
      {"the whole latest token", {"country"}, "of the country", 7, {{0, 14}}},
      {"ended before the latest token", {"the"}, "of the country", 7, {}},
      {"the latest token added nothing", {"try"}, "of the country", 14, {}},
      {"earliest end first, then list order", {"ry", "un", "oun"}, "the country", 4, {{1, 8}, {2, 8}, {0, 11}}},
      {"every occurrence in the latest bytes", {"a"}, "xaa", 1, {{0, 2}, {0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StopSequence> list;
    for (const auto& s : c.stops) list.push_back(StopSequence::from_text(s));
    // The generated id 1 is arbitrary, since text stops never look at the tokens.
    EXPECT_EQ(StopSequenceProcessor(list).match_stops(history({}, {1}, c.text), c.fresh_from), c.want);
  }
}

}  // namespace
}  // namespace corvane::sampling
