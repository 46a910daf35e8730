#include "corvane/engine/sampling/grammar_constraint.h"

#include <gtest/gtest.h>

#include "corvane/text/tokenizer.h"

namespace corvane::sampling {
namespace {

// A word-level tokenizer, whose vocabulary carries no byte form: the grammar
// engine's tokenizer bridge cannot take it, so the decoded-token fallback
// serves.
text::Tokenizer word_tokenizer() {
  auto t = text::Tokenizer::from_json(
      R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [], "normalizer": null,
          "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": null, "decoder": null,
          "model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1, "c": 2, "end": 3}, "unk_token": "a"}})");
  if (!t) throw std::runtime_error(t.error().full_message());
  return std::move(*t);
}

std::vector<uint8_t> allowed_after(const TokenConstraint& c, std::vector<uint32_t> generated) {
  const std::vector<TokenCandidate> candidates = {{"a", 0, false}, {"b", 1, false}, {"c", 2, false}, {"end", 3, true}};
  SamplingContext context;
  context.generated_tokens = std::move(generated);
  return c.allowed(context, candidates);
}

TEST(GrammarConstraint, FollowsTheGrammarThroughTheDecodedTokenFallback) {
  const DecodedTokenTable table({"a", "b", "c", "end"});
  auto env = grammar_env_from_decoded_tokens(table, 3);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->token_bytes(3), "\xFF<eos>");
  EXPECT_EQ(env->token_bytes(1), "b");

  auto c = init_grammar_constraint(ConstraintSpec::Kind::Regex, "ab", word_tokenizer(), table, 3);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->name(), "regex_constraint");
  using Flags = std::vector<uint8_t>;
  EXPECT_EQ(allowed_after(**c, {}), (Flags{1, 0, 0, 0}));
  EXPECT_EQ(allowed_after(**c, {0}), (Flags{0, 1, 0, 0}));
  // Finished: only end-of-sequence may follow.
  EXPECT_EQ(allowed_after(**c, {0, 1}), (Flags{0, 0, 0, 1}));
  // A history rewound below what the engine has seen refuses everything.
  EXPECT_EQ(allowed_after(**c, {0}), (Flags{0, 0, 0, 0}));
}

TEST(GrammarConstraint, NamesAndRefusals) {
  const DecodedTokenTable table({"a", "b", "c", "end"});
  const text::Tokenizer tokenizer = word_tokenizer();
  auto lark = init_grammar_constraint(ConstraintSpec::Kind::Lark, "start: \"a\" \"c\"", tokenizer, table, 3);
  ASSERT_TRUE(lark) << lark.error().message();
  EXPECT_EQ((*lark)->name(), "lark_constraint");
  EXPECT_EQ(allowed_after(**lark, {0}), (std::vector<uint8_t>{0, 0, 1, 0}));
  auto schema = init_grammar_constraint(ConstraintSpec::Kind::JsonSchema, R"({"type": "integer"})", tokenizer, table, 3);
  ASSERT_TRUE(schema) << schema.error().message();
  EXPECT_EQ((*schema)->name(), "json_schema_constraint");

  // A schema that is not JSON fails both attempts; the message names the
  // first failure and carries the second.
  auto bad = init_grammar_constraint(ConstraintSpec::Kind::JsonSchema, "{ not json", tokenizer, table, 3);
  ASSERT_FALSE(bad);
  const std::string& m = bad.error().message();
  EXPECT_EQ(m.rfind("failed to initialize the grammar engine with the Hugging Face tokenizer (", 0), 0u) << m;
  EXPECT_NE(m.find("), and the decoded-token fallback failed too: "), std::string::npos) << m;
}

}  // namespace
}  // namespace corvane::sampling
