#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/text/loaded_tokenizer.h"
#include "corvane/text/text_test_fixtures.h"
#include "corvane/text/tokenizer.h"

namespace corvane::text {
namespace {

using testing_support::fixture;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
namespace fs = std::filesystem;
using Ids = std::vector<std::uint32_t>;

const char* const kKinds[] = {"byte_level_bpe", "metaspace_bpe", "wordpiece", "wordlevel", "unigram"};

class TokenizerKinds : public ::testing::TestWithParam<const char*> {};

// Encode (with and without special tokens), decode (skipping special tokens
// or not), token-to-id and the vocabulary size all equal the Python package
// on the same tokenizer.json over a table of texts.
TEST_P(TokenizerKinds, MatchesReferencePackage) {
  CORVANE_TEXT_REQUIRE_FIXTURES();
  const fs::path dir = fixture(GetParam());
  auto loaded = load_tokenizer_file(dir / "tokenizer.json");
  ASSERT_TRUE(loaded) << loaded.error().message();
  const Tokenizer& tok = loaded->tokenizer;
  const auto expected = nlohmann::json::parse(read_text(dir / "expected.json"));

  for (const auto& c : expected["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    auto ids = tok.encode(text, true);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, c["ids"].get<Ids>());
    auto plain = tok.encode(text, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c["ids_plain"].get<Ids>());
    auto decoded = loaded->decode_tokens(*ids);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c["decoded"].get<std::string>());
    auto decoded_all = tok.decode(*ids, false);
    ASSERT_TRUE(decoded_all);
    EXPECT_EQ(*decoded_all, c["decoded_all"].get<std::string>());
  }
  for (const auto& [text, id] : expected["token_to_id"].items()) {
    SCOPED_TRACE(text);
    if (id.is_null()) {
      EXPECT_EQ(tok.token_to_id(text), std::nullopt);
    } else {
      EXPECT_EQ(tok.token_to_id(text), id.get<std::uint32_t>());
    }
  }
  EXPECT_EQ(tok.vocab_count(), expected["vocab_size"].get<std::size_t>());
  EXPECT_EQ(tok.max_token_id() + 1, tok.vocab_count());

  // A clone answers alike and outlives the original.
  std::optional<Tokenizer> copy;
  {
    auto other = load_tokenizer_file(dir / "tokenizer.json");
    ASSERT_TRUE(other);
    auto cloned = other->tokenizer.clone();
    ASSERT_TRUE(cloned);
    copy.emplace(std::move(*cloned));
  }
  EXPECT_EQ(*copy->encode("Hello, world!", true), *tok.encode("Hello, world!", true));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TokenizerKinds, ::testing::ValuesIn(kKinds));

TEST(LoadedTokenizer, EncodeDropsDoubledBeginToken) {
  CORVANE_TEXT_REQUIRE_FIXTURES();
  // The Llama-style fixture prepends <s> (id 1); the WordPiece one wraps in
  // [CLS] ... [SEP].
  struct Case {
    const char* kind;
    std::string text;
    bool plain;  // the result is the encoding without special tokens
  };
  const Case cases[] = {
      {"metaspace_bpe", "<s>Hello world", true},
      {"metaspace_bpe", "<s>", true},
      {"metaspace_bpe", "<s><s>x", true},
      {"metaspace_bpe", "Hello world", false},
      {"metaspace_bpe", "", false},
      // First two ids equal but the plain encoding is two shorter: kept.
      {"wordpiece", "[CLS] the", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.kind, c.text));
    auto loaded = load_tokenizer_file(fixture(c.kind) / "tokenizer.json");
    ASSERT_TRUE(loaded) << loaded.error().message();
    const Ids with = *loaded->tokenizer.encode(c.text, true);
    const Ids plain = *loaded->tokenizer.encode(c.text, false);
    auto got = loaded->encode(c.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.plain ? plain : with);
    if (c.plain) {
      ASSERT_GE(with.size(), 2u);
      EXPECT_EQ(with[0], with[1]);
    }
  }
  auto loaded = load_tokenizer_file(fixture("metaspace_bpe") / "tokenizer.json");
  ASSERT_TRUE(loaded);
  auto empty = loaded->decode_tokens({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// End-of-sequence ids from generation_config.json and tokenizer_config.json
// beside the tokenizer, with the fallback texts when neither gives one. The
// byte-level fixture knows "<|endoftext|>" (0) and "<|fim_middle|>" (422).
TEST(LoadedTokenizer, EndOfSequenceIds) {
  CORVANE_TEXT_REQUIRE_FIXTURES();
  const std::string tokenizer_json = read_text(fixture("byte_level_bpe") / "tokenizer.json");
  struct Case {
    const char* generation_config;  // null: no file
    const char* tokenizer_config;
    Ids want;
  };
  const Case cases[] = {
      {nullptr, nullptr, {0}},
      {R"({"eos_token_id": 2})", nullptr, {2}},
      {R"({"eos_token_id": [2, [32000, 2]]})", nullptr, {2, 32000}},
      {R"({"eos_token_id": [-1, 2.5, 2.0, "7", true, null, 4294967296, {"a": 3}]})", nullptr, {0}},
      {R"({"eos_token_id": 4294967295})", nullptr, {4294967295u}},
      {R"([5])", nullptr, {0}},
      {nullptr, R"({"eos_token": "<|fim_middle|>"})", {422}},
      {nullptr, R"({"eos_token": {"content": "<|fim_middle|>", "special": true}})", {422}},
      {R"({"eos_token_id": 7})", R"({"eos_token": "<|fim_middle|>"})", {7, 422}},
      {R"({"eos_token_id": 422})", R"({"eos_token": "<|fim_middle|>"})", {422}},
      // An unknown eos_token adds nothing; the fallback applies only when no id was found.
      {nullptr, R"({"eos_token": "</nope>"})", {0}},
      {R"({"eos_token_id": 9})", R"({"eos_token": "</nope>"})", {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.generation_config ? c.generation_config : "-",
                             c.tokenizer_config ? c.tokenizer_config : "-"));
    TempDir dir("eos");
    write_text(dir.path / "tokenizer.json", tokenizer_json);
    if (c.generation_config) write_text(dir.path / "generation_config.json", c.generation_config);
    if (c.tokenizer_config) write_text(dir.path / "tokenizer_config.json", c.tokenizer_config);
    auto loaded = load_tokenizer_with_eos(dir.path / "tokenizer.json");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->eos_token_ids, c.want);
  }

  // Nesting deep enough to overflow a recursive walk's stack.
  TempDir deep("eos_deep");
  write_text(deep.path / "tokenizer.json", tokenizer_json);
  const std::size_t depth = 400000;
  write_text(deep.path / "generation_config.json",
             R"({"eos_token_id": )" + std::string(depth, '[') + "7" + std::string(depth, ']') + "}");
  auto nested = load_tokenizer_with_eos(deep.path / "tokenizer.json");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->eos_token_ids, Ids{7});

  TempDir dir("eos_bad");
  write_text(dir.path / "tokenizer.json", tokenizer_json);
  write_text(dir.path / "generation_config.json", "{not json");
  auto bad = load_tokenizer_file(dir.path / "tokenizer.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TextError::Kind::InvalidArgument);
  EXPECT_TRUE(bad.error().message().starts_with(
      fmt::format("Invalid argument: invalid JSON in {}: ", (dir.path / "generation_config.json").string())))
      << bad.error().message();
}

TEST(LoadedTokenizer, LoadFailures) {
  TempDir dir("load");
  auto missing = load_tokenizer_file(dir.path / "tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Tokenizer error: No such file or directory (os error 2)");

  write_text(dir.path / "tokenizer.json", "{\"model\": ");
  auto broken = load_tokenizer_file(dir.path / "tokenizer.json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), TextError::Kind::Tokenizer);
  EXPECT_TRUE(broken.error().message().starts_with("Tokenizer error: ")) << broken.error().message();

  // Refused by size before anything is read (a sparse file).
  const fs::path huge = dir.path / "huge" / "tokenizer.json";
  fs::create_directories(huge.parent_path());
  write_text(huge, "{}");
  fs::resize_file(huge, kMaxTokenizerJsonBytes + 1);
  auto big = load_tokenizer_file(huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            fmt::format("Tokenizer error: tokenizer.json is larger than the limit of {} bytes", kMaxTokenizerJsonBytes));
}

std::string word_level_json(const std::string& vocab) {
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer")"
         R"(:null,"pre_tokenizer":{"type":"Whitespace"},"post_processor":null,"decoder":null,)"
         R"("model":{"type":"WordLevel","vocab":{)" +
         vocab + R"(},"unk_token":"[UNK]"}})";
}

// Tables are sized by the largest id: a vocabulary whose largest id is far
// past its size is refused at load; ordinary gaps are accepted.
TEST(Tokenizer, RefusesAbsurdLargestId) {
  struct Case {
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {word_level_json(R"("[UNK]":0,"a":1,"b":2)"), true},
      {word_level_json(R"("[UNK]":0,"a":1,"b":1000)"), true},
      {word_level_json(R"("[UNK]":0,"a":1,"b":1029)"), true},
      {word_level_json(R"("[UNK]":0,"a":1,"b":1030)"), false},
      {word_level_json(R"("[UNK]":0,"a":1,"b":3000000000)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto tok = Tokenizer::from_json(c.json);
    if (c.ok) {
      ASSERT_TRUE(tok) << tok.error().message();
      EXPECT_EQ(tok->encode("a b", false)->at(0), 1u);
    } else {
      ASSERT_FALSE(tok);
      EXPECT_TRUE(tok.error().message().starts_with("Tokenizer error: largest token id "))
          << tok.error().message();
    }
  }
  // Decoding an id the vocabulary lacks is not a failure of the call.
  auto tok = Tokenizer::from_json(word_level_json(R"("[UNK]":0,"a":1)"));
  ASSERT_TRUE(tok);
  EXPECT_TRUE(tok->decode(Ids{1, 77}, true).has_value());
  // Text that is not UTF-8 is refused with a message.
  auto bad = tok->encode(std::string("a \xff b"), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TextError::Kind::Tokenizer);
}

}  // namespace
}  // namespace corvane::text
