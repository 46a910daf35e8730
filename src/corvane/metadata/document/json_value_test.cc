// The in-memory JSON value: object insertion, and its compact text.
#include "corvane/metadata/document/json_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace corvane::metadata {
namespace {

TEST(JsonValue, ObjectsKeepFirstInsertionOrder) {
  JsonValue o = JsonValue::object();
  EXPECT_FALSE(o.insert("b", 1));
  EXPECT_FALSE(o.insert("a", 2));
  auto old = o.insert("b", 3);  // replaced in place, old value handed back
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, JsonValue(1));
  EXPECT_EQ(to_json_text(o), R"({"b":3,"a":2})");
  EXPECT_EQ(o.find("a")->as_uint(), 2u);
  EXPECT_EQ(o.find("c"), nullptr);
  // A list of key/value pairs is an object (a repeated key keeps its first
  // place); any other list is an array.
  EXPECT_EQ(to_json_text(JsonValue{{"k", 1}, {"j", "x"}, {"k", 2}}), R"({"k":2,"j":"x"})");
  EXPECT_EQ(to_json_text(JsonValue{"k", 1}), R"(["k",1])");
  EXPECT_EQ(to_json_text(JsonValue::array({JsonValue{"a", 1}})), R"([["a",1]])");
}

TEST(JsonValue, NumbersKeepTheirKind) {
  EXPECT_EQ(JsonValue(3).kind(), JsonValue::Kind::UInt);
  EXPECT_EQ(JsonValue(-3).kind(), JsonValue::Kind::SInt);
  EXPECT_EQ(JsonValue(std::int64_t{0}).kind(), JsonValue::Kind::UInt);
  EXPECT_EQ(JsonValue(3.0).kind(), JsonValue::Kind::Float);
  EXPECT_NE(JsonValue(3), JsonValue(3.0));
  EXPECT_NE(JsonValue::object(), JsonValue::array());
  EXPECT_EQ((JsonValue{{"a", 1}, {"b", 2}}), (JsonValue{{"a", 1}, {"b", 2}}));
  EXPECT_NE((JsonValue{{"a", 1}, {"b", 2}}), (JsonValue{{"b", 2}, {"a", 1}}));
}

TEST(JsonValue, CompactText) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<JsonValue, std::string>> cases = {
      {JsonValue(), "null"},
      {JsonValue(true), "true"},
      {JsonValue(false), "false"},
      {JsonValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {JsonValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      // Floats: shortest digits that read back, always a point or an exponent.
      {JsonValue(2.0), "2.0"},
      {JsonValue(-0.0), "-0.0"},
      {JsonValue(0.5), "0.5"},
      {JsonValue(0.1f), "0.10000000149011612"},
      {JsonValue(1e16), "1e16"},
      {JsonValue(1.5e-7), "1.5e-7"},
      {JsonValue(123456.789), "123456.789"},
      {JsonValue(inf), "null"},
      {JsonValue(-inf), "null"},
      {JsonValue(std::numeric_limits<double>::quiet_NaN()), "null"},
      // Strings: the standard escapes, other control characters as \u00XX,
      // everything else (DEL and UTF-8 included) as is.
      {JsonValue("a\"b\\c/d"), R"("a\"b\\c/d")"},
      {JsonValue("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {JsonValue(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\""},
      {JsonValue("\xc3\xa9\xe2\x82\xac"), "\"\xc3\xa9\xe2\x82\xac\""},
      {JsonValue::array(), "[]"},
      {JsonValue::object(), "{}"},
      {JsonValue{{"k\n", JsonValue::array({1, -2, 0.25, "s", nullptr, JsonValue::object()})}},
       R"({"k\n":[1,-2,0.25,"s",null,{}]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(to_json_text(value), text);
}

}  // namespace
}  // namespace corvane::metadata
