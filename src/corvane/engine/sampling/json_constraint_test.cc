/*
 * These tests pin down the incremental JSON scanner and what is built on it: the candidate mask,
 * the constraint processor, stop matching, the end-of-turn check and the decoded-token table.
 * Scanning a whole string from its start serves as the reference, and both resumed scans and masks
 * are compared with it. The scanner itself is held to hand-written prefixes and values. The later
 * tests run processors obtained from `build_logits_processors`, so they also cover how options
 * select a constraint.
 */
#include "corvane/engine/sampling/json_constraint.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "corvane/engine/sampling/processors.h"

namespace corvane::sampling {
namespace {

// Value of a masked row entry. Tests compare with it by equality, which works because negative
// infinity equals itself.
constexpr float X = -std::numeric_limits<float>::infinity();

TEST(JsonScan, PrefixesThatScanAndThatFail) {
  // A prefix passes as long as some continuation could still finish it, so "1." and "1e+" belong
  // here although neither is a complete value. The entries with \xC2\xA0 and \xE3\x80\x80 require
  // the scanner to take U+00A0 and U+3000 as whitespace around a value.
  const char* scan[] = {"{",        "{\"k\":",  "[1,",   "-",     "1.",   "1e",    "1e+", "\"\\u12", "tr",
                        "  {\"a\"", "[[]",      "\"é",   "{ \"a\" : [ true , null ] ,", "\xC2\xA0{}", "1 ",
                        "[1]\xE3\x80\x80"};
  for (const char* text : scan) EXPECT_TRUE(scan_json_prefix(text)) << text;
  // Each text is already beyond rescue by further input. For example, "01" fails at its second
  // digit, and "1 2" fails because the space ended the only top-level value.
  const char* fail[] = {"}",    "{1",       "[1,]",   "01",         "1.e",   "\"\\x",     "\"a\nb\"", "nul1",
                        "1 2",  "{}{}",     "[}",     "{\"a\" 1",   "{,",    "[1 2]",     "-a",       "\"\\u12g",
                        "{\"a\":1,}", "\"\x01", "1e+-", "]"};
  for (const char* text : fail) EXPECT_FALSE(scan_json_prefix(text)) << text;
}

TEST(JsonScan, CompleteValues) {
  // Complete does not mean closed to more text: "12" counts as complete although another digit
  // could extend it. "1." scans as a prefix but is not complete.
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},          {"[ ]", true},       {"\"s\"", true},    {"true", true},
      {"-0", true},          {"12", true},        {"1.5e3", true},    {"{\"a\": [1, 2]}  ", true},
      {" null\n", true},     {"1.", false},       {"1e", false},      {"-", false},
      {"{\"a\": 1", false},  {"\"open", false},   {"tru", false},     {"", false},
      {"[1] x", false},      {"\"\xC3", false},
  };
  for (auto [text, complete] : cases) EXPECT_EQ(is_complete_json_value(text), complete) << text;
}

TEST(JsonScan, ContinuingAScanEqualsScanningTheWhole) {
  // Split points inside numbers, literals, escapes and multi-byte characters.
  const std::string texts[] = {"{\"k\\u00e9y\": [12.5e-3, true, \"\xE2\x82\xAC\"]}\xE3\x80\x80",
                               "[1,]", "12 3", "\"a\xC3\xA9\"  x"};
  for (const auto& text : texts) {
    const auto whole = scan_json_prefix(text);
    // The bound is inclusive so that an empty first part and an empty second part are both tried.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      // The head alone may already be invalid, as with "[1,]" cut at 4; the `&&` then keeps the
      // empty optional from being dereferenced. At cut 3 the head "[1," scans and the continuation
      // must reject "]".
      auto state = scan_json_prefix(text.substr(0, cut));
      bool ok = state && continue_json_scan(*state, text.substr(cut));
      ASSERT_EQ(ok, whole.has_value()) << text << " cut at " << cut;
      if (ok) {
        EXPECT_EQ(is_complete_json_state(*state), is_complete_json_state(*whole));
      }
    }
  }
}

// Fills the dense part only, so a token's id is its position in `texts`; `std::nullopt` marks an
// id without text.
std::shared_ptr<const DecodedTokenTable> table_of(std::vector<std::optional<std::string>> texts) {
  return std::make_shared<const DecodedTokenTable>(std::move(texts));
}

TEST(JsonConstraint, CandidatesAndMask) {
  const auto table = table_of({"{", "}", std::nullopt, " ", "a", ""});
  // The repeated id checks that a duplicate end-of-sequence entry does no harm.
  const std::vector<uint32_t> eos{5, 5};
  const auto c = collect_token_candidates(*table, eos, 0, 8);
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[2].text, "");
  EXPECT_EQ(c[6].text, "");  // beyond the table
  EXPECT_TRUE(c[5].is_eos);
  EXPECT_FALSE(c[4].is_eos);
  EXPECT_TRUE(collect_token_candidates(*table, eos, 3, 3).empty());

  using Mask = std::vector<uint8_t>;
  // Id 5 is the EOS candidate and is refused here only because `text_complete` is false. In the
  // next case the flag is true and id 5 is allowed, although its own text is empty.
  EXPECT_EQ(json_candidate_mask(c, "", false), (Mask{1, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(json_candidate_mask(c, "{}", true), (Mask{0, 0, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(json_candidate_mask(c, "{", false), (Mask{0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(json_candidate_mask({}, "", false).empty());
}

TEST(JsonConstraint, MaskEqualsScanningEveryConcatenation) {
  // Token texts from fragments that stress the shortcuts: quotes, escapes,
  // control characters, multi-byte and cut UTF-8, numbers and literals.
  const std::vector<std::string> fragments{"{", "}", "[", "]", ",", ":", "\"", " ", "\\", "u", "0", "1", ".", "e",
                                           "-", "t", "rue", "n", "ull", "a", "\n", "\x01", "\xC3", "\xA9",
                                           "\xE2\x82\xAC", "\xE3\x80\x80", "\"k\":", "x y", "\x7F"};
  // A fixed seed and wrapping unsigned arithmetic give the same sequence on every run, so a
  // failure can be reproduced.
  uint32_t state = 7;
  const auto next = [&]() { return state = state * 1664525u + 1013904223u; };
  const auto random_text = [&](size_t max_parts) {
    std::string t;
    for (size_t n = next() % max_parts; n > 0; --n) t += fragments[next() % fragments.size()];
    return t;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(random_text(4));
  std::vector<TokenCandidate> candidates;
  // Candidates view the strings in `texts`, so that vector must be complete first: growing it
  // later could move the strings and leave the views dangling.
  for (uint32_t i = 0; i < texts.size(); ++i) candidates.push_back({texts[i], i, i % 97 == 0});
  // Generated texts: valid JSON prefixes grown from accepted tokens, so every
  // scanner state is reached, and some invalid ones.
  std::vector<std::string> generated{"", "{\"a\": \"", "[\"\\", "\"\\u0", "{\"a\":1", "}", "\"\xC3"};
  std::string grown;
  for (int step = 0; step < 300; ++step) {
    const std::string& t = texts[next() % texts.size()];
    // Appending only accepted tokens keeps `grown` a valid prefix throughout, so later steps go on
    // from deeper scanner states.
    if (scan_json_prefix(grown + t)) grown += t;
    if (step % 10 == 0) generated.push_back(grown);
  }
  for (const auto& g : generated) {
    const bool complete = is_complete_json_value(g);
    const auto mask = json_candidate_mask(candidates, g, complete);
    for (size_t i = 0; i < candidates.size(); ++i) {
      const bool want = candidates[i].is_eos ? complete
                                             : !texts[i].empty() && scan_json_prefix(g + texts[i]).has_value();
      ASSERT_EQ(mask[i] != 0, want) << "generated '" << g << "' token '" << texts[i] << "'";
    }
  }
}

TEST(JsonConstraint, ProcessorMasksRowAndRefusesEosUntilComplete) {
  const auto table = table_of({"{", "}", "\"a\"", ":", "1", "", " "});
  GenerateOptions options;
  options.greedy = true;
  options.eos_token_ids = {5};
  // Both EOS options must take effect together: the last expectation below keeps ids 5 and 8.
  options.eos_token_id = 8;  // beyond the table: a candidate with empty text
  options.constraint = ConstraintSpec{};
  auto list = build_logits_processors(options, table, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const LogitsProcessor& p = *list->front();
  EXPECT_EQ(p.name(), "json_constraint");
  EXPECT_FALSE(p.is_stop_only());

  const auto apply = [&](const std::string& text) {
    // The row has ten entries but the table only seven, so ids 7 and 9 have no text and must stay
    // masked. Ten entries also let each kept id print as one digit.
    std::vector<float> row(10, 1.0f);
    p.apply(row, SamplingContext{{}, {}, text});
    std::string kept;
    for (size_t i = 0; i < row.size(); ++i) kept += row[i] == X ? '.' : static_cast<char>('0' + i);
    return kept;
  };
  EXPECT_EQ(apply(""), "0.2.4.6...");
  EXPECT_EQ(apply("{"), ".12...6...");
  EXPECT_EQ(apply("{\"a\""), "...3..6...");
  // After the 1, "}" closes the object, another "1" extends the number to 11 and a space ends it.
  // Both EOS ids stay masked because the object is still open.
  EXPECT_EQ(apply("{\"a\":1"), ".1..4.6...");
  EXPECT_EQ(apply("{\"a\":1}"), ".....56.8.");
}

TEST(JsonConstraint, MaskingEveryTokenIsAnError) {
  const auto table = table_of({"x", "y"});
  GenerateOptions options;
  options.greedy = true;
  options.constraint = ConstraintSpec{};
  auto list = build_logits_processors(options, table, false);
  ASSERT_TRUE(list);
  // Neither "x" nor "y" can begin a JSON value, so the whole row is masked and sampling must
  // return an error naming the constraint instead of picking a token.
  std::vector<float> row{1.0f, 2.0f};
  SamplerRng rng = SamplerRng::from_seed(0);
  const auto token = sample_token(row, {}, options, *list, rng);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "json_constraint allows no next token: every entry of the logits row is excluded");
}

TEST(JsonConstraint, StopMatchesWaitForACompleteValue) {
  GenerateOptions options;
  options.greedy = true;
  options.stop = {StopSequence::from_text("}")};
  auto plain = build_logits_processors(options, nullptr, false);
  ASSERT_TRUE(plain);
  // The latest token added `}"}\n`: its first brace lies inside a string.
  const SamplingContext ctx{{}, {}, "{\"a\": \"}\"}\n"};
  // Byte 7 is the brace inside the string, so its match ends at 8; the closing brace at byte 9
  // ends at 10. With the constraint, the text up to 8 is an open string, so that match is skipped
  // and the one ending at 10 wins.
  const size_t fresh_from = 7;
  EXPECT_EQ(stop_match_for_request(*plain, options, ctx, fresh_from), (StopMatch{0, 8}));
  options.constraint = ConstraintSpec{};
  auto constrained = build_logits_processors(options, table_of({"{"}), false);
  ASSERT_TRUE(constrained);
  EXPECT_EQ(stop_match_for_request(*constrained, options, ctx, fresh_from), (StopMatch{0, 10}));
  // The brace at byte 7 closes only the inner object. No match ends on a complete value, so the
  // turn goes on.
  const SamplingContext open{{}, {}, "{\"a\": {}"};
  EXPECT_EQ(stop_match_for_request(*constrained, options, open, 7), std::nullopt);
}

TEST(JsonConstraint, CompletenessCheck) {
  GenerateOptions json;
  json.constraint = ConstraintSpec{};
  GenerateOptions regex;
  regex.constraint = ConstraintSpec{ConstraintSpec::Kind::Regex, "a"};
  using K = FinishReason::Kind;
  const std::string message =
      "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or max_context";
  struct Case {
    const GenerateOptions* options;
    K kind;
    const char* text;
    bool passes;
  };
  // Only running out of tokens or context is refused. An unfinished "{" passes after an EOS or a
  // stop sequence, and a regex constraint is not judged as JSON at all.
  const Case cases[] = {
      {&json, K::MaxTokens, "{\"a\":", false}, {&json, K::Length, "[1", false},
      {&json, K::MaxTokens, "{}", true},       {&json, K::EosToken, "{", true},
      {&json, K::StopSequence, "{", true},     {&regex, K::MaxTokens, "{", true},
  };
  for (const auto& c : cases) {
    const auto result = check_json_constraint_complete(*c.options, c.text, FinishReason{c.kind, 0, ""});
    EXPECT_EQ(result.has_value(), c.passes) << c.text;
    if (!result) {
      EXPECT_EQ(result.error().message(), message);
    }
  }
}

class FakeTokenizer : public TokenizerVocabulary {
 public:
  explicit FakeTokenizer(std::map<uint32_t, std::string> vocab) : vocab_(std::move(vocab)) {}
  std::vector<uint32_t> vocabulary_ids() const override {
    std::vector<uint32_t> ids;
    for (const auto& [id, text] : vocab_) ids.push_back(id);
    return ids;
  }
  std::optional<std::string> decode_single(uint32_t id) const override {
    ++decodes;
    auto it = vocab_.find(id);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  // Mutable because `decode_single` is const; it counts failed lookups too.
  mutable size_t decodes = 0;

 private:
  std::map<uint32_t, std::string> vocab_;
};

TEST(DecodedTokenTable, SizedByTheVocabulary) {
  // Four ids make N equal 4, so ids 0 to 3 are dense and 4'000'000'000 is sparse. Id 2 lies in the
  // dense range without being in the vocabulary, hence the failed decode, while id 1 has text that
  // is present but empty.
  FakeTokenizer tok({{0, "a"}, {1, ""}, {3, "c"}, {4'000'000'000u, "far"}});
  const auto table = build_decoded_token_table(tok);
  EXPECT_EQ(table->text(0), "a");
  EXPECT_EQ(table->text(1), "");
  EXPECT_EQ(table->text(2), std::nullopt);  // decode failed
  EXPECT_EQ(table->text(3), "c");
  EXPECT_EQ(table->text(4'000'000'000u), "far");
  EXPECT_EQ(table->text(3'999'999'999u), std::nullopt);
  EXPECT_EQ(table->size(), 4'000'000'001u);
  EXPECT_LE(tok.decodes, 5u);  // one decode per id, not one per id up to the largest

  // Even an empty vocabulary yields a table with one slot.
  FakeTokenizer empty({});
  const auto one = build_decoded_token_table(empty);
  EXPECT_EQ(one->size(), 1u);
}

}  // namespace
}  // namespace corvane::sampling

namespace corvane::sampling {
namespace {

// A hundred levels exceed the 24 held inline, so pushes spill into the overflow vector and pops
// must come back across that boundary with each container's kind intact.
TEST(JsonScan, DeepNestingBeyondTheInlineLevels) {
  const std::string open(100, '['), close(100, ']');
  EXPECT_TRUE(is_complete_json_value(open + close));
  EXPECT_FALSE(is_complete_json_value(open + close.substr(1)));
  // After 99 closings one array is still open, and "}" cannot close an array.
  EXPECT_FALSE(scan_json_prefix(open + std::string(99, ']') + "}"));
  // 100 arrays, one object and 40 more arrays make 141 levels. The resumed scan must then find the
  // object between the arrays when it unwinds.
  auto state = scan_json_prefix(open + "{\"k\":" + std::string(40, '['));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->stack.size(), 141u);
  EXPECT_TRUE(continue_json_scan(*state, std::string(40, ']') + "}" + close));
  EXPECT_TRUE(is_complete_json_state(*state));
}

}  // namespace
}  // namespace corvane::sampling
