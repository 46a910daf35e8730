/*
 * Feeds short JSON and YAML texts to the readers under a test schema and compares the error text,
 * with "<ok>" for success.
 */
#include "corvane/metadata/reader.h"

#include <gtest/gtest.h>

#include "corvane/metadata/test_schema.h"

namespace corvane::metadata {
namespace {

using namespace test_schema;

std::string json_err(std::string_view text, const TypeDesc& t = kRoot) {
  auto r = read_json_text(text, t);
  return r ? std::string("<ok>") : r.error().text();
}
std::string yaml_err(std::string_view text, const TypeDesc& t = kRoot) {
  auto r = read_yaml_text(text, t);
  return r ? std::string("<ok>") : r.error().text();
}

TEST(Smoke, Basic) {
  EXPECT_EQ(json_err(R"({"name":"x"})"), "<ok>");
  // JSON reports the missing field at the closing brace, column 2, while YAML below reports the
  // mapping's start, column 1.
  EXPECT_EQ(json_err(R"({})"), "missing field `name` at line 1 column 2");
  EXPECT_EQ(yaml_err("name: x\n"), "<ok>");
  EXPECT_EQ(yaml_err("settings: {}\n"), "missing field `name` at line 1 column 1");
}

}  // namespace
}  // namespace corvane::metadata
