// Helpers of the schema tests: read a text that must read, compare two read
// values in full, and check a table of refusals in either text form.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "testing/fixtures.h"

namespace corvane::metadata::schema_test {

inline Value read_ok(std::string_view text, const TypeDesc& t, bool yaml) {
  auto r = yaml ? read_yaml_text(text, t) : read_json_text(text, t);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : Value();
}

// Deep equality; NaN equals NaN so that a document compares with itself.
inline bool same(const Value& a, const Value& b) { return values_identical(a, b); }

// Reads the JSON and YAML forms of one document, checks that both read to the
// same value, and returns it.
inline Value read_both(std::string_view json, std::string_view yaml, const TypeDesc& t) {
  Value j = read_ok(json, t, false);
  Value y = read_ok(yaml, t, true);
  EXPECT_TRUE(same(j, y)) << "the JSON and YAML forms read differently";
  return j;
}

struct Refusal {
  bool yaml;
  std::string text;
  std::string expected;
};

inline void expect_refusals(const std::vector<Refusal>& cases, const TypeDesc& t) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.yaml ? read_yaml_text(c.text, t) : read_json_text(c.text, t);
    ASSERT_FALSE(r.has_value()) << "read, expected: " << c.expected;
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

// Slot helpers.
inline const Value& at(const Value& v, std::size_t k) { return v.field(k); }
inline const Value& payload(const Value& variant) { return variant.items.at(0); }
inline std::vector<std::string> strings(const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.items) out.push_back(v.s);
  return out;
}

// A document under tests/fixtures/metadata.
inline std::string fixture(const char* name) {
  std::ifstream in(velk::testing::source_dir() / "tests/fixtures/metadata" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// A map entry that must be there.
inline const Value& entry(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  EXPECT_NE(v, nullptr) << key;
  static const Value none;
  return v ? *v : none;
}

}  // namespace corvane::metadata::schema_test
