#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "corvane/text/grammar.h"
#include "corvane/text/loaded_tokenizer.h"
#include "corvane/text/text_test_fixtures.h"

namespace corvane::text {
namespace {

using testing_support::fixture;

// A grammar with a finite language, listed in full, so that the allowed
// set of every step can be computed by brute force over the vocabulary.
struct FiniteGrammar {
  const char* name;
  GrammarKind kind;
  std::string text;
  std::set<std::string> language;
};

std::vector<FiniteGrammar> finite_grammars() {
  std::vector<FiniteGrammar> out;
  {
    FiniteGrammar g{"regex", GrammarKind::Regex, "(cat|car|dog)s?|[0-9]{2}", {}};
    for (const char* w : {"cat", "car", "dog"}) {
      g.language.insert(w);
      g.language.insert(std::string(w) + "s");
    }
    for (int i = 0; i < 100; ++i) g.language.insert(fmt::format("{:02}", i));
    out.push_back(std::move(g));
  }
  {
    FiniteGrammar g{"lark", GrammarKind::Lark,
                    "start: greeting \" \" name\n"
                    "greeting: \"hi\" | \"hello\"\n"
                    "name: /[ab]{1,2}/\n",
                    {}};
    for (const char* greet : {"hi", "hello"}) {
      for (const char* name : {"a", "b", "aa", "ab", "ba", "bb"}) g.language.insert(fmt::format("{} {}", greet, name));
    }
    out.push_back(std::move(g));
  }
  {
    // References resolve through $defs; compact separators keep the language finite.
    FiniteGrammar g{"json_schema", GrammarKind::JsonSchema,
                    R"({"$defs": {"flag": {"type": "boolean"}}, "type": "object",
                        "properties": {"ok": {"$ref": "#/$defs/flag"}, "n": {"enum": [1, 22]}},
                        "required": ["ok", "n"], "additionalProperties": false,
                        "x-guidance": {"whitespace_flexible": false}})",
                    {}};
    for (const char* ok : {"true", "false"}) {
      for (const char* n : {"1", "22"}) g.language.insert(fmt::format(R"({{"ok":{},"n":{}}})", ok, n));
    }
    out.push_back(std::move(g));
  }
  return out;
}

bool viable(const std::set<std::string>& language, const std::string& prefix) {
  auto it = language.lower_bound(prefix);
  return it != language.end() && it->starts_with(prefix);
}

// The set a correct mask holds after `prefix`: every ordinary token whose
// bytes keep the output a prefix of the language, and end-of-sequence
// exactly when the output is complete.
std::vector<std::uint32_t> brute_force_allowed(const GrammarEnv& env, const std::vector<std::string>& token_bytes,
                                               const std::set<std::string>& language, const std::string& prefix) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t id = 0; id < token_bytes.size(); ++id) {
    const std::string& b = token_bytes[id];
    if (id == env.eos_token_id()) {
      if (language.contains(prefix)) out.push_back(id);
    } else if (!b.empty() && static_cast<unsigned char>(b[0]) != kSpecialTokenMark && viable(language, prefix + b)) {
      out.push_back(id);
    }
  }
  return out;
}

// The text every completion of `prefix` continues with (empty when the
// completions differ at once, or when `prefix` is itself complete).
std::string forced_continuation(const std::set<std::string>& language, const std::string& prefix) {
  if (language.contains(prefix)) return {};
  std::optional<std::string> common;
  for (auto it = language.lower_bound(prefix); it != language.end() && it->starts_with(prefix); ++it) {
    const std::string rest = it->substr(prefix.size());
    if (!common) {
      common = rest;
    } else {
      std::size_t n = 0;
      while (n < common->size() && n < rest.size() && (*common)[n] == rest[n]) ++n;
      common->resize(n);
    }
  }
  return common.value_or("");
}

std::vector<std::uint32_t> mask_ids(const TokenMask& mask) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t id = 0; id < mask.size; ++id) {
    if (mask.allows(id)) out.push_back(id);
  }
  return out;
}

class GrammarWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_TEXT_REQUIRE_FIXTURES();
    auto loaded = load_tokenizer_file(fixture("byte_level_bpe") / "tokenizer.json");
    ASSERT_TRUE(loaded) << loaded.error().message();
    tokenizer_.emplace(std::move(loaded->tokenizer));
  }
  std::optional<Tokenizer> tokenizer_;
};

// Walks each grammar several times (each walk picks among the allowed
// tokens by its own rule), checking the mask of every step against the
// brute-force set, and that every finished output is in the language.
TEST_F(GrammarWalk, MasksEqualBruteForceAndOutputsAreAccepted) {
  // A vocabulary size above the tokenizer's: the extra ids never match.
  const std::size_t vocab = 512;
  auto env = GrammarEnv::from_tokenizer(*tokenizer_, 0u, vocab);
  ASSERT_TRUE(env) << env.error().message();
  ASSERT_EQ(env->vocab_size(), vocab);
  ASSERT_EQ(env->eos_token_id(), 0u);
  std::vector<std::string> bytes(vocab);
  for (std::uint32_t id = 0; id < vocab; ++id) bytes[id] = env->token_bytes(id).value_or("");
  ASSERT_EQ(bytes[0], "\xFF<|endoftext|>");
  ASSERT_EQ(bytes[*tokenizer_->token_to_id("Hello")], "Hello");

  int exact_steps = 0;
  int forced_steps = 0;
  for (const FiniteGrammar& g : finite_grammars()) {
    for (std::uint32_t walk = 0; walk < 8; ++walk) {
      SCOPED_TRACE(fmt::format("{} walk {}", g.name, walk));
      auto matcher = GrammarMatcher::build(g.kind, g.text, *env);
      ASSERT_TRUE(matcher) << matcher.error().message();
      std::string out;
      bool finished = false;
      for (int step = 0; step < 64 && !finished; ++step) {
        auto next = matcher->next_step();
        ASSERT_TRUE(next) << next.error().message() << " after " << out;
        const auto want = brute_force_allowed(*env, bytes, g.language, out);
        if (next->kind == GrammarStep::Kind::Complete) {
          EXPECT_EQ(want, std::vector<std::uint32_t>{0}) << "complete at " << out;
          finished = true;
          break;
        }
        ASSERT_EQ(next->kind, GrammarStep::Kind::Mask);
        const auto got = mask_ids(next->mask);
        if (got != want) {
          // Where the grammar forces text, the engine narrows the mask to
          // one token that spells the start of that text (the tokenizer's
          // canonical spelling), never to a token outside the language.
          const std::string forced = forced_continuation(g.language, out);
          ASSERT_FALSE(forced.empty()) << "after '" << out << "'";
          ASSERT_EQ(got.size(), 1u) << "after '" << out << "'";
          EXPECT_TRUE(std::binary_search(want.begin(), want.end(), got[0]));
          EXPECT_TRUE(forced.starts_with(bytes[got[0]])) << "after '" << out << "' forced " << forced;
          ++forced_steps;
        } else {
          ++exact_steps;
        }
        // Walk 0 takes the longest token (a greedy pick), the others a
        // pseudo-random one; end-of-sequence is taken when it is the only
        // choice or on odd walks as soon as it is allowed.
        std::uint32_t pick = got.front();
        const bool eos_allowed = got.front() == 0;
        if (eos_allowed && (got.size() == 1 || walk % 2 == 1)) {
          finished = true;
          break;
        }
        std::vector<std::uint32_t> choices(got.begin() + (eos_allowed ? 1 : 0), got.end());
        if (walk == 0) {
          pick = *std::max_element(choices.begin(), choices.end(), [&](auto a, auto b) {
            return bytes[a].size() < bytes[b].size();
          });
        } else {
          pick = choices[(walk * 2654435761u + static_cast<std::uint32_t>(step) * 40503u) % choices.size()];
        }
        auto committed = matcher->commit(pick);
        ASSERT_TRUE(committed) << committed.error().message();
        out += bytes[pick];
      }
      ASSERT_TRUE(finished) << out;
      EXPECT_TRUE(g.language.contains(out)) << out;
    }
  }
  EXPECT_GT(exact_steps, 20);
  EXPECT_GT(forced_steps, 0);
}

TEST_F(GrammarWalk, CommitOutsideTheMaskFails) {
  auto env = GrammarEnv::from_tokenizer(*tokenizer_, std::nullopt, std::nullopt);
  ASSERT_TRUE(env) << env.error().message();
  auto matcher = GrammarMatcher::build(GrammarKind::Regex, "[0-9]+", *env);
  ASSERT_TRUE(matcher);
  ASSERT_TRUE(matcher->next_step());
  const auto letter = tokenizer_->token_to_id("x");
  ASSERT_TRUE(letter);
  auto bad = matcher->commit(*letter);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TextError::Kind::Grammar);
  EXPECT_EQ(matcher->committed(), 0u);
}

// The decoded-token environment: one text per id (absent ids empty), the
// end-of-sequence id marked special, greedy tokenisation.
TEST(GrammarEnv, FromDecodedTokens) {
  const std::vector<std::optional<std::string>> table = {"a", "b", "ab", std::nullopt, "</s>", "{", "}"};
  auto env = GrammarEnv::from_decoded_tokens(table, 4u);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->vocab_size(), table.size());
  EXPECT_EQ(env->eos_token_id(), 4u);
  EXPECT_EQ(env->token_bytes(4), "\xFF<eos>");
  EXPECT_EQ(env->token_bytes(3), "");
  EXPECT_EQ(env->token_bytes(7), std::nullopt);

  auto m = GrammarMatcher::build(GrammarKind::Regex, "(ab)+", *env);
  ASSERT_TRUE(m) << m.error().message();
  auto first = m->next_step();
  ASSERT_TRUE(first);
  EXPECT_EQ(mask_ids(first->mask), (std::vector<std::uint32_t>{0, 2}));
  ASSERT_TRUE(m->commit(2));
  auto second = m->next_step();
  ASSERT_TRUE(second);
  EXPECT_EQ(mask_ids(second->mask), (std::vector<std::uint32_t>{0, 2, 4}));
}

// A grammar that admits no token is an error, never an empty mask; bad
// grammar texts fail the build with the engine's message.
TEST(GrammarMatcher, Errors) {
  const std::vector<std::optional<std::string>> table = {"a", "b", "</s>"};
  auto env = GrammarEnv::from_decoded_tokens(table, 2u);
  ASSERT_TRUE(env);

  // No token of this vocabulary can spell "c": the first step is an error.
  auto m = GrammarMatcher::build(GrammarKind::Regex, "c+", *env);
  ASSERT_TRUE(m) << m.error().message();
  auto step = m->next_step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(),
            "Grammar error: the grammar admits no token after 0 committed tokens; the output cannot continue inside "
            "the grammar (check that the vocabulary can spell what the grammar requires)");

  // A dead end after a commit: "a" then only "c" may follow.
  auto later = GrammarMatcher::build(GrammarKind::Regex, "ac", *env);
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->next_step());
  ASSERT_TRUE(later->commit(0));
  auto dead = later->next_step();
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().message().starts_with("Grammar error: the grammar admits no token after 1 committed"))
      << dead.error().message();

  struct Case {
    GrammarKind kind;
    std::string text;
  };
  const Case bad[] = {
      {GrammarKind::JsonSchema, "{not json"},
      {GrammarKind::JsonSchema, R"({"$ref": "#/$defs/missing"})"},
      // References never leave the document: nothing is fetched.
      {GrammarKind::JsonSchema, R"({"$ref": "https://example.com/schema.json"})"},
      {GrammarKind::JsonSchema, R"({"$ref": "file:///etc/passwd"})"},
      {GrammarKind::Regex, "(unclosed"},
      {GrammarKind::Lark, "start: undefined_rule\n"},
      {GrammarKind::Regex, std::string(kMaxGrammarBytes + 1, 'a')},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto built = GrammarMatcher::build(c.kind, c.text, *env);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), TextError::Kind::Grammar);
    EXPECT_TRUE(built.error().message().starts_with("Grammar error: ")) << built.error().message();
  }
}

}  // namespace
}  // namespace corvane::text
