// Documents built in memory: their own kinds, messages and float renderings,
// and the same records as the text of the same document.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_test_util.h"
#include "corvane/metadata/document/json_value_test_util.h"
#include "corvane/metadata/document/value_source.h"

namespace corvane::metadata {
namespace {

using namespace types;
using namespace schema;
using json_test::parse_value;

Value default_true() { return Value::boolean(true); }

constexpr VariantDesc kModeVariants[] = {{"fast", "Fast"}, {"exact", "Exact"}};
constexpr EnumDesc kModeEnum{"Mode", EnumKind::Unit, kModeVariants};
constexpr TypeDesc kMode = TypeDesc::of(kModeEnum);
constexpr TypeDesc kU32List = TypeDesc::list_of(kU32);
constexpr TypeDesc kU32Map = TypeDesc::map_of(kU32);

// One key per field kind; the integer and float keys take null as absent.
enum Key { kU16Key, kU32Key, kU64Key, kUsizeKey, kI32Key, kI64Key, kF32Key, kF64Key, kTextKey, kFlagKey, kListKey,
           kOptListKey, kSetKey, kMapKey, kModeKey, kOptModeKey };
constexpr FieldDesc kKindsFields[] = {
    {"u16", &kU16, Presence::Optional},        {"u32", &kU32, Presence::Optional},
    {"u64", &kU64, Presence::Optional},        {"usize", &kUsize, Presence::Optional},
    {"i32", &kI32, Presence::Optional},        {"i64", &kI64, Presence::Optional},
    {"f32", &kF32, Presence::Optional},        {"f64", &kF64, Presence::Optional},
    {"text", &kString, Presence::Defaulted},   {"flag", &kBool, Presence::Defaulted, &default_true},
    {"list", &kU32List, Presence::Defaulted},  {"opt_list", &kU32List, Presence::Optional},
    {"set", &kStringSet, Presence::Defaulted}, {"map", &kU32Map, Presence::Defaulted},
    {"mode", &kMode, Presence::Defaulted},     {"opt_mode", &kMode, Presence::Optional},
};
constexpr RecordDesc kKindsRecord{"Kinds", kKindsFields};
constexpr TypeDesc kKinds = TypeDesc::of(kKindsRecord);

constexpr FieldDesc kLooseFields[] = {{"n", &kU32, Presence::Optional}};
constexpr RecordDesc kLooseRecord{"Loose", kLooseFields, true};
constexpr TypeDesc kLoose = TypeDesc::of(kLooseRecord);

std::string refusal(const char* json, const TypeDesc& t) {
  auto r = read_json_value(parse_value(json), t);
  return r ? std::string("<read>") : r.error();
}

Value accepted(const char* json, const TypeDesc& t) {
  auto r = read_json_value(parse_value(json), t);
  EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error());
  return r ? *r : Value();
}

struct Case {
  const char* json;
  const TypeDesc* type;
  const char* message;
};

void expect_messages(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(refusal(c.json, *c.type), c.message);
  }
}

TEST(ValuePath, FieldKindMessages) {
  expect_messages({
      // Integers: floats are the wrong kind even when whole; out of range is a value error.
      {R"({"usize":2.0})", &kKinds, "invalid type: floating point `2.0`, expected usize"},
      {R"({"usize":-1})", &kKinds, "invalid value: integer `-1`, expected usize"},
      {R"({"u32":4294967296})", &kKinds, "invalid value: integer `4294967296`, expected u32"},
      {R"({"u16":65536})", &kKinds, "invalid value: integer `65536`, expected u16"},
      {R"({"u64":"1"})", &kKinds, "invalid type: string \"1\", expected u64"},
      {R"({"i32":2147483648})", &kKinds, "invalid value: integer `2147483648`, expected i32"},
      {R"({"i32":-2147483649})", &kKinds, "invalid value: integer `-2147483649`, expected i32"},
      {R"({"i64":9223372036854775808})", &kKinds, "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i64":1.0})", &kKinds, "invalid type: floating point `1.0`, expected i64"},
      {R"({"f32":true})", &kKinds, "invalid type: boolean `true`, expected f32"},
      {R"({"f64":"1.5"})", &kKinds, "invalid type: string \"1.5\", expected f64"},
      // Text and boolean take nothing else; null is refused where the key only has a default.
      {R"({"text":null})", &kKinds, "invalid type: null, expected a string"},
      {R"({"text":"ok","flag":1})", &kKinds, "invalid type: integer `1`, expected a boolean"},
      {R"({"flag":"true"})", &kKinds, "invalid type: string \"true\", expected a boolean"},
      {R"({"flag":null})", &kKinds, "invalid type: null, expected a boolean"},
      {R"({"list":null})", &kKinds, "invalid type: null, expected a sequence"},
      {R"({"list":{}})", &kKinds, "invalid type: map, expected a sequence"},
      {R"({"list":[1,"x",-1]})", &kKinds, "invalid type: string \"x\", expected u32"},
      {R"({"set":"a"})", &kKinds, "invalid type: string \"a\", expected a sequence"},
      {R"({"set":["a",1]})", &kKinds, "invalid type: integer `1`, expected a string"},
      {R"({"map":[]})", &kKinds, "invalid type: sequence, expected a map"},
      {R"({"map":{"a":1,"b":-2}})", &kKinds, "invalid value: integer `-2`, expected u32"},
      // Escapes in a string's description.
      {R"({"u32":"a\"b\\c\n"})", &kKinds, "invalid type: string \"a\\\"b\\\\c\\n\", expected u32"},
  });
}

TEST(ValuePath, FloatDescriptions) {
  // Plain between exponents -5 and 15, otherwise an exponent that carries its sign.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1.0", "1.0"},       {"100.0", "100.0"},         {"0.25", "0.25"},
      {"0.00001", "0.00001"}, {"1e15", "1000000000000000.0"}, {"1e16", "1e+16"},
      {"2.5e20", "2.5e+20"}, {"1.5e-7", "1.5e-7"},      {"0.000001", "1e-6"},
      {"-0.5", "-0.5"},     {"-1.25e300", "-1.25e+300"}, {"0.1", "0.1"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(refusal((std::string(R"({"u32":)") + json + "}").c_str(), kKinds),
              std::string("invalid type: floating point `") + text + "`, expected u32");
  }
}

TEST(ValuePath, FieldKindValues) {
  Value v = accepted(R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f32":1e300,"f64":1,
                         "set":["b","a","b"],"map":{"z":1,"a":2},"opt_list":[],"mode":{"exact":null}})",
                     kKinds);
  EXPECT_EQ(v.field(kU64Key).u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v.field(kI64Key).i, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::isinf(v.field(kF32Key).f) && v.field(kF32Key).f > 0);  // beyond f32: infinity, no error
  EXPECT_EQ(v.field(kF64Key).kind, ValueKind::Float);                      // an integer is a float's value
  EXPECT_EQ(v.field(kF64Key).f, 1.0);
  EXPECT_EQ(schema_test::strings(v.field(kSetKey)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.field(kMapKey).keys, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(v.field(kOptListKey).kind, ValueKind::List);  // empty, not absent
  EXPECT_EQ(v.field(kModeKey).variant, 1u);
  EXPECT_TRUE(v.field(kFlagKey).b);  // the default
  EXPECT_TRUE(v.field(kOptModeKey).absent());

  Value n = accepted(R"({"u16":null,"opt_list":null,"opt_mode":null,"f32":-1e300})", kKinds);
  EXPECT_TRUE(n.field(kU16Key).absent());
  EXPECT_TRUE(n.field(kOptListKey).absent());
  EXPECT_TRUE(n.field(kOptModeKey).absent());
  EXPECT_TRUE(std::isinf(n.field(kF32Key).f) && n.field(kF32Key).f < 0);

  // A lenient record skips an unknown key whatever its value holds.
  Value l = accepted(R"({"x":{"kind":[null,-1.5,{"y":[]}]},"n":3})", kLoose);
  EXPECT_EQ(l.field(0).u, 3u);
}

TEST(ValuePath, UnitEnumerations) {
  expect_messages({
      {R"({"mode":{"fast":null,"exact":null}})", &kKinds, "invalid value: map, expected map with a single key"},
      {R"({"mode":{}})", &kKinds, "invalid value: map, expected map with a single key"},
      {R"({"mode":{"fast":1}})", &kKinds, "invalid type: integer `1`, expected unit"},
      {R"({"mode":{"fast":{}}})", &kKinds, "invalid type: map, expected unit"},
      {R"({"mode":{"Fast":null}})", &kKinds, "unknown variant `Fast`, expected `fast` or `exact`"},
      {R"({"mode":"slow"})", &kKinds, "unknown variant `slow`, expected `fast` or `exact`"},
      {R"({"mode":3})", &kKinds, "invalid type: integer `3`, expected string or map"},
      {R"({"mode":null})", &kKinds, "invalid type: null, expected string or map"},
      {R"({"mode":["fast"]})", &kKinds, "invalid type: sequence, expected string or map"},
      {R"({"opt_mode":2.5})", &kKinds, "invalid type: floating point `2.5`, expected string or map"},
  });
}

TEST(ValuePath, RecordMessages) {
  expect_messages({
      {R"("profile")", &kTaskProfile, "invalid type: string \"profile\", expected struct TaskProfile"},
      {R"(7)", &kTaskProfile, "invalid type: integer `7`, expected struct TaskProfile"},
      {R"([1])", &kTensorShard, "invalid length 1, expected struct TensorShardFacts with 3 elements"},
      {R"([])", &kPipeline, "invalid length 0, expected struct PipelineSpec with 1 element"},
      {R"([0,2,["r"],5])", &kTensorShard, "invalid length 4, expected fewer elements in array"},
      // A long array is reported only after its first elements read.
      {R"([0,-2,["r"],5])", &kTensorShard, "invalid value: integer `-2`, expected u64"},
      {R"({"foo":1})", &kExpertShard,
       "unknown field `foo`, expected one of `expert_count`, `contiguous_groups_only`, `replicated`"},
      {R"({"foo":1})", &kInitializerRef, "unknown field `foo`, expected `component` or `initializer`"},
      // The unknown key is refused before its value is looked at, and before a missing key.
      {R"({"expert_count":-1,"foo":1})", &kExpertShard, "invalid value: integer `-1`, expected u64"},
      {R"({"foo":-1})", &kExpertShard,
       "unknown field `foo`, expected one of `expert_count`, `contiguous_groups_only`, `replicated`"},
      {R"({})", &kExpertShard, "missing field `expert_count`"},
      {R"({"contiguous_groups_only":true})", &kExpertShard, "missing field `expert_count`"},
      // Keys match exactly.
      {R"({"Expert_count":1})", &kExpertShard,
       "unknown field `Expert_count`, expected one of `expert_count`, `contiguous_groups_only`, `replicated`"},
      // Nested failures arrive with the innermost text and no path.
      {R"({"tensor_parallel":{"w":{"shard_axis":0}}})", &kSharding, "missing field `max_shards`"},
      {R"({"tensor_parallel":{"w":[0]}})", &kSharding,
       "invalid length 1, expected struct TensorShardFacts with 3 elements"},
  });
  // A trailing position with a default may be left out; one without may not.
  Value s = accepted(R"([1,4])", kTensorShard);
  EXPECT_EQ(s.field(kMaxShards).u, 4u);
  EXPECT_TRUE(s.field(kTensorReplicated).items.empty());
}

TEST(ValuePath, TaggedAndUntaggedEnumerations) {
  expect_messages({
      {R"(1)", &kTopology, "invalid type: integer `1`, expected internally tagged enum CandidateTreeTopology"},
      {R"({"depth":1})", &kTopology, "missing field `kind`"},
      {R"(true)", &kKvCacheLayout, "data did not match any variant of untagged enum KvCacheLayout"},
      // Inside a tagged value the same rules hold as outside it.
      {R"({"kind":"emit","output":"o","mode":{"append":[]}})", &kWorkflowStep,
       "invalid type: sequence, expected unit"},
      {R"({"kind":"emit","output":"o","mode":{"append":null,"event":null}})", &kWorkflowStep,
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"loop","continue_when":"c","max_iterations":"m","steps":[],"carried":[["a","b","c","d"]]})",
       &kWorkflowStep, "invalid length 4, expected 3 elements in sequence"},
  });
  // A variant's fields may stand by position after the tag.
  Value emit = accepted(R"(["emit","v",null,null,"o",null,"append"])", kWorkflowStep);
  EXPECT_EQ(emit.items.at(0).field(kEmitOutput).s, "o");
}

// The same document read from its text and from a value gives the same record.
// The speculative fixture: one contract and every proposal kind.
constexpr TypeDesc kProposalKinds = TypeDesc::list_of(kProposalExecution);
constexpr FieldDesc kSpeculativeFixtureFields[] = {{"contract", &kSpeculative}, {"kinds", &kProposalKinds}};
constexpr RecordDesc kSpeculativeFixtureRecord{"Fixture", kSpeculativeFixtureFields};
constexpr TypeDesc kSpeculativeFixture = TypeDesc::of(kSpeculativeFixtureRecord);

TEST(ValuePath, SameRecordsAsText) {
  struct Doc {
    const char* file;
    const TypeDesc* type;
  };
  for (const Doc& d : {Doc{"adapters.json", &kAdapterService}, Doc{"preprocessing.json", &kPreprocessing},
                       Doc{"workflow.json", &kWorkflow},
                       Doc{"speculative.json", &kSpeculativeFixture}}) {
    SCOPED_TRACE(d.file);
    std::string text = schema_test::fixture(d.file);
    auto t = read_json_text(text, *d.type);
    auto v = read_json_value(parse_value(text), *d.type);
    ASSERT_TRUE(t && v) << (t ? v.error() : t.error().text());
    EXPECT_TRUE(schema_test::same(*t, *v));
  }
  std::string text = schema_test::fixture("full_document.json");
  auto t = read_inference_metadata(text, false);
  auto v = read_inference_metadata_value(parse_value(text));
  ASSERT_TRUE(t && v) << (t ? v.error() : t.error().text());
  EXPECT_TRUE(schema_test::same(*t, *v));
}

}  // namespace
}  // namespace corvane::metadata
