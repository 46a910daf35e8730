#include <gtest/gtest.h>

#include "corvane/text/text_test_fixtures.h"
#include "corvane/text/tokenizer_config.h"

namespace corvane::text {
namespace {

using testing_support::TempDir;
using testing_support::write_text;

const FimMarkers kFirst{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", false};
const FimMarkers kSecond{"<PRE>", "<MID>", "<SUF>", false};

TEST(FimMarkers, DetectsFamiliesFromStringValues) {
  struct Case {
    const char* doc;
    std::optional<FimMarkers> want;
  };
  const Case cases[] = {
      // Added-token entries carry the markers as content values, in any order.
      {R"({"added_tokens_decoder": {"5": {"content": "<|fim_middle|>"}, "3": {"content": "<|fim_prefix|>"},
          "4": {"content": "<|fim_suffix|>"}}})",
       kFirst},
      {R"(["<|fim_suffix|>", ["<|fim_middle|>", {"x": "<|fim_prefix|>"}]])", kFirst},
      // Member names do not count.
      {R"({"<|fim_prefix|>": 1, "<|fim_suffix|>": 2, "<|fim_middle|>": 3})", std::nullopt},
      // A partial first family falls through to a complete second one.
      {R"({"a": ["<|fim_prefix|>", "<|fim_suffix|>", "<PRE>", "<SUF>", "<MID>"]})", kSecond},
      {R"({"a": ["<PRE>", "<SUF>"]})", std::nullopt},
      // Both complete: the first family wins.
      {R"(["<PRE>", "<SUF>", "<MID>", "<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"])", kFirst},
      {R"({"a": "<|fim_prefix|> <|fim_suffix|> <|fim_middle|>"})", std::nullopt},
      {R"(42)", std::nullopt},
  };
  // Nesting deep enough to overflow a recursive search's stack.
  const std::size_t depth = 400000;
  const std::string deep = std::string(depth, '[') + R"("<PRE>", "<SUF>", "<MID>")" + std::string(depth, ']');
  EXPECT_EQ(fim_prompt_tokens(nlohmann::ordered_json::parse(deep)), kSecond);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(fim_prompt_tokens(nlohmann::ordered_json::parse(c.doc)), c.want);
  }
}

TEST(FimMarkers, ReadsModelDirectory) {
  TempDir dir("fim");
  auto none = read_tokenizer_config(dir.path);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // A directory in the file's place is not a regular file: no markers.
  std::filesystem::create_directory(dir.path / "tokenizer_config.json");
  auto dir_in_place = read_tokenizer_config(dir.path);
  ASSERT_TRUE(dir_in_place);
  EXPECT_EQ(*dir_in_place, std::nullopt);
  std::filesystem::remove(dir.path / "tokenizer_config.json");

  write_text(dir.path / "tokenizer_config.json", R"({"additional_special_tokens": ["<PRE>", "<SUF>", "<MID>"]})");
  auto found = read_tokenizer_config(dir.path);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, kSecond);

  write_text(dir.path / "tokenizer_config.json", "{\"a\": ");
  auto bad = read_tokenizer_config(dir.path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TextError::Kind::Context);
  EXPECT_EQ(bad.error().message(), fmt::format("invalid JSON in {}", (dir.path / "tokenizer_config.json").string()));
  EXPECT_FALSE(bad.error().cause().empty());
}

}  // namespace
}  // namespace corvane::text
