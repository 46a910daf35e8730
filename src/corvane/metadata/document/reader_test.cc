/*
 * Pins down the typed reader's results and its exact error texts by reading small JSON and YAML
 * documents against descriptors, mainly those of test_schema. Tables of document and expected
 * error run through check_json and check_yaml, which turn a result into text with outcome(). Reads
 * whose content matters go through json_ok or yaml_ok and are then inspected slot by slot. The two
 * texts get separate tables because they differ in accepted forms, wording and positions. Slots
 * follow declaration order, so reordering a record in the schema shifts the numbers used here and
 * the key lists in the messages. The tests share no mutable state and need no order among
 * themselves.
 */
#include "corvane/metadata/document/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvane/metadata/document/json_value_test_util.h"
#include "corvane/metadata/document/test_schema.h"
#include "corvane/metadata/document/value_source.h"

namespace corvane::metadata {
namespace {

using namespace test_schema;

// One table row. The error text is compared whole, so a row fixes the path, the message and the
// position together.
struct Case {
  std::string text;
  std::string expected;  // the shown error text, or "" when the read succeeds
};

// Folds a result into one string so that success and failure fit the same table column. error() is
// reached only when the result holds no value, which its precondition demands.
std::string outcome(const tl::expected<Value, ReadError>& r) { return r ? std::string() : r.error().text(); }

// Reads each row as type `t` and compares the outcome. EXPECT_EQ lets the loop go on after a
// mismatch, and the trace names the document that caused it, since the rows share one source line.
void check_json(const std::vector<Case>& cases, const TypeDesc& t = kRoot) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(read_json_text(c.text, t)), c.expected);
  }
}
// The YAML twin of check_json. A row moved from one table to the other usually needs a new
// expected text, because the two readers place and word failures differently.
void check_yaml(const std::vector<Case>& cases, const TypeDesc& t = kRoot) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(read_yaml_text(c.text, t)), c.expected);
  }
}

// For documents that must read without error. ASSERT_* cannot be used in a function that returns a
// value, so a failed read is recorded here and the caller goes on with a default Value.
Value json_ok(std::string_view text, const TypeDesc& t = kRoot) {
  auto r = read_json_text(text, t);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : Value();
}
// Same contract as json_ok: a failure is recorded together with its error text, and the caller
// still gets a Value to go on with.
Value yaml_ok(std::string_view text, const TypeDesc& t = kRoot) {
  auto r = read_yaml_text(text, t);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : Value();
}

// Root keys by position.
enum RootKey { kName, kSettingsKey, kBindings, kLayoutKey, kLayouts, kSizeKey, kModeKey, kLabels, kValues, kTags, kLimitsKey, kWrapKey };

// Runs one set of assertions over the same content in both texts, so a presence rule that held for
// one source alone would fail under the trace naming the other.
TEST(RecordMapForm, PresenceRulesInBothTexts) {
  for (bool yaml : {false, true}) {
    SCOPED_TRACE(yaml ? "yaml" : "json");
    // The JSON text puts bindings before name while the YAML text does the reverse. Both must fill
    // the same slots, which shows that slot order comes from the descriptor and not from the
    // document.
    Value v = yaml ? yaml_ok("name: n\nbindings:\n  - {source: s, name: a, count: 3}\n  - {source: t, name: b, note: ~}\n")
                   : json_ok(R"({"bindings":[{"source":"s","name":"a","count":3},{"source":"t","name":"b","note":null}],"name":"n"})");
    EXPECT_EQ(v.field(kName).s, "n");
    EXPECT_TRUE(v.field(kSettingsKey).absent());
    const Value& b = v.field(kBindings);
    ASSERT_EQ(b.items.size(), 2u);
    // The slots of a binding are source 0, name 1, count 2, scale 3 and note 4. The first item
    // leaves out scale and note, the second leaves out count and scale and gives note as null.
    EXPECT_EQ(b.items[0].field(2).u, 3u);             // optional, given
    EXPECT_EQ(b.items[0].field(3).f, 1.0);            // defaulted
    EXPECT_TRUE(b.items[1].field(2).absent());        // optional, left out
    EXPECT_TRUE(b.items[1].field(4).absent());        // optional, null
    EXPECT_TRUE(v.field(kLabels).keys.empty());       // defaulted map
    // values is missing from both documents, yet its slot holds a list and not an absent value, so
    // callers can iterate over it without a presence check.
    EXPECT_EQ(v.field(kValues).kind, ValueKind::List);
  }
}

// Covers record keys that are missing, repeated, unknown or null. Null does not undo a key:
// `"wrap":null` followed by `"wrap":1` is still a duplicate, because the first one counts as seen.
TEST(RecordMapForm, AbsentDuplicateUnknownAndNull) {
  // In these rows the JSON column is that of the last character read when the failure is noticed.
  // In `{"name":"n","name":"n"}` the second key fills columns 13 to 18, so the duplicate is
  // reported at 18, before its value is read.
  check_json({
      {R"({})", "missing field `name` at line 1 column 2"},
      // The first missing key in declaration order, not document order.
      {R"({"name":"n","wrap":{"inner":{}}})", "wrap.inner: missing field `source` at line 1 column 30"},
      {R"({"name":"n","name":"n"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"n","Name":"n"})", "Name: unknown field `Name`, expected one of `name`, `settings`, `bindings`, `layout`, "
                                     "`layouts`, `size`, `mode`, `labels`, `values`, `tags`, `limits`, `wrap`, `deep`, `source` at line 1 column 18"},
      {R"({"wrap":{"inner":{"source":"s","nme":"a"}}})",
       "wrap.inner.nme: unknown field `nme`, expected one of `source`, `name`, `count`, `scale`, `note` at line 1 column 36"},
      {R"({"wrap":{"x":1}})", "wrap.x: unknown field `x`, expected `inner` at line 1 column 12"},
      // An unknown key met before the end wins over a missing key.
      {R"({"zzz":1})", "zzz: unknown field `zzz`, expected one of `name`, `settings`, `bindings`, `layout`, `layouts`, "
                       "`size`, `mode`, `labels`, `values`, `tags`, `limits`, `wrap`, `deep`, `source` at line 1 column 6"},
      // Lenient records skip unknown keys whatever they hold, twice too.
      {R"({"name":"n","settings":{"x":{"a":[1,{"b":null}]},"x":[],"top_k":2}})", ""},
      // null: absent for an optional key, a type error otherwise.
      {R"({"name":"n","settings":null,"limits":{"text":null}})", ""},
      {R"({"name":null})", "name: invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"n","bindings":null})", "bindings: invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"name":"n","wrap":null,"wrap":1})", "duplicate field `wrap` at line 1 column 30"},
  });
  // A YAML error can show a path twice: first the document path that text() puts in front, then
  // the path inside the message itself. They may differ, as with the unknown key `nme`, where the
  // first is `wrap.inner.nme` and the second stops at `wrap.inner`. Failures of the root record
  // have neither a path nor a position.
  check_yaml({
      {"{}", "missing field `name`"},
      {"", "missing field `name`"},
      {"name: n\nwrap:\n  inner:\n", "wrap.inner: wrap.inner: missing field `source` at line 3 column 9"},
      {"name: n\nname: n\n", "duplicate field `name`"},
      {"name: n\nwrap: {inner: {source: s, nme: a}}\n",
       "wrap.inner.nme: wrap.inner: unknown field `nme`, expected one of `source`, `name`, `count`, `scale`, `note` at "
       "line 2 column 27"},
      // A key is matched by its text as written, so a number key is unknown.
      {"name: n\nwrap: {1: x}\n", "wrap.1: wrap: unknown field `1`, expected `inner` at line 2 column 8"},
      {"name: n\nwrap: {[a]: x}\n", "wrap.?: wrap: invalid type: sequence, expected field identifier at line 2 column 8"},
      {"name: n\nsettings: {x: {a: [1, {b: ~}]}, x: [], top_k: 2}\n", ""},
      // A YAML text key takes any scalar as written; ~ is text for a required key.
      {"name: ~\n", ""},
      {"name: n\nsettings: ~\nlimits: {text: null}\n", ""},
      {"name: n\nlimits: {flag: ~}\n", ""},
      {"name: n\nbindings: [{source: s, name: ~, scale: ~}]\n",
       "bindings[0].scale: bindings[0].scale: invalid type: unit value, expected f32 at line 2 column 40"},
  });
  // These two reads check the stored text and not just the success: a plain ~ and a plain 4 arrive
  // in a text key as the characters written, never as null or a number.
  EXPECT_EQ(yaml_ok("name: ~\n").field(kName).s, "~");
  EXPECT_EQ(yaml_ok("name: 4\n").field(kName).s, "4");
  EXPECT_EQ(yaml_ok("name: n\nbindings:\n").field(kBindings).items.size(), 0u);  // an empty value is an empty list
}

// Reads records given as arrays, where position replaces the key name. An array may stop early
// only if the slots left over can be filled without input. `["s","a",null]` passes, while
// `["s","a"]` fails at count, whose null has to be written out.
TEST(RecordPositionalForm, JsonArraysOnly) {
  // Binding: source, name (required), count (optional), scale (defaulted), note (optional with default).
  check_json({
      {R"({"name":"n","bindings":[["s","a",1,2.5,"x"]]})", ""},
      {R"({"name":"n","bindings":[["s","a",null]]})", ""},
      {R"({"name":"n","bindings":[["s"]]})", "bindings[0]: invalid length 1, expected struct Binding with 5 elements at line 1 column 29"},
      // An optional key without a default of its own is not optional here.
      {R"({"name":"n","bindings":[["s","a"]]})", "bindings[0]: invalid length 2, expected struct Binding with 5 elements at line 1 column 33"},
      {R"({"name":"n","bindings":[["s","a",1,2,"x",9]]})", "bindings[0]: trailing characters at line 1 column 42"},
      {R"({"name":"n","bindings":[["s","a",1,2,"x",]]})", "bindings[0]: trailing comma at line 1 column 42"},
      {R"({"name":"n","wrap":[]})", "wrap: invalid length 0, expected struct Wrap with 1 element at line 1 column 21"},
      {R"({"name":"n","wrap":[["s",5]]})", "wrap[0][1]: invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"(["n",null,[],null,[],null,null,{},[],[],null,null,null,null])", ""},
      {R"(["n"])", "invalid length 1, expected struct Root with 14 elements at line 1 column 5"},
      {R"("n")", "invalid type: string \"n\", expected struct Root at line 1 column 3"},
  });
  // The five-element list that JSON accepts as a Binding is a type error in YAML here, as is a
  // list for the root record. YAML takes the positional form only inside buffered values, which
  // BufferedValues covers.
  check_yaml({
      {"name: n\nbindings: [[s, a, 1, 2.5, x]]\n",
       "bindings[0]: bindings[0]: invalid type: sequence, expected struct Binding at line 2 column 12"},
      {"- n\n", "invalid type: sequence, expected struct Root"},
      {"n\n", "invalid type: string \"n\", expected struct Root"},
  });
  // Three elements fill slots 0 to 2. The rest are completed after the array ends: scale takes its
  // default of 1.0 and note stays absent.
  Value v = json_ok(R"({"name":"n","bindings":[["s","a",null]]})");
  const Value& b = v.field(kBindings).items[0];
  EXPECT_TRUE(b.field(2).absent());
  EXPECT_EQ(b.field(3).f, 1.0);
  EXPECT_TRUE(b.field(4).absent());
}

// The length in the message is the index of the first slot that could not be filled, not the
// number of elements given. For `[]` the first slot takes its default and the second is required,
// so the text says length 1, the same as for `[["a"]]`, which does hold one element.
TEST(RecordPositionalForm, DefaultedKeyBeforeRequired) {
  check_json({
      {"[]", "invalid length 1, expected struct Program with 2 elements at line 1 column 2"},
      {R"([["a"]])", "invalid length 1, expected struct Program with 2 elements at line 1 column 7"},
      {R"([[],["o"]])", ""},
  }, kProgram);
}

// Each document leaves out a different slot, so together they show the record's own defaults: true
// for slot 0 and 7 for slot 1. `{"level":3}` keeps the true, `[false]` keeps the 7, and an empty
// YAML map keeps the 7 as well.
TEST(RecordDefaults, RecordWideDefaultFillsBothForms) {
  Value m = json_ok(R"({"level":3})", kFlags);
  EXPECT_TRUE(m.field(0).b);
  EXPECT_EQ(m.field(1).u, 3u);
  Value s = json_ok(R"([false])", kFlags);
  EXPECT_FALSE(s.field(0).b);
  EXPECT_EQ(s.field(1).u, 7u);
  EXPECT_EQ(yaml_ok("{}", kFlags).field(1).u, 7u);
}

// Separates two kinds of refusal. A number of the right kind that does not fit the width is an
// "invalid value", while a scalar of another kind is an "invalid type". 256 for u8 is the first
// and 1.5 for u32 is the second.
TEST(Scalars, WidthsSignsAndKinds) {
  // Wraps the body in a root record with the required name. The prefix is 22 characters long, so
  // the body starts at column 23: in `"u8":256` the digits stand at columns 28 to 30, hence column
  // 30 in that row. Changing the prefix moves each column in the table.
  auto lim = [](std::string body) { return R"({"name":"n","limits":{)" + body + "}}"; };
  // Lists and maps are refused at their opening bracket, before it is consumed. `"text":[]`
  // therefore reports column 29, the colon, where `"text":1` reports column 30, the digit.
  // Integers are accepted for f32 and f64, but no float is accepted for an integer key, whatever
  // its size.
  check_json({
      {lim(R"("u8":255,"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,"i64":-9223372036854775808)"), ""},
      {lim(R"("u8":256)"), "limits.u8: invalid value: integer `256`, expected u8 at line 1 column 30"},
      {lim(R"("u32":-1)"), "limits.u32: invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {lim(R"("u32":1.5)"), "limits.u32: invalid type: floating point `1.5`, expected u32 at line 1 column 31"},
      {lim(R"("u32":1e20)"), "limits.u32: invalid type: floating point `1e20`, expected u32 at line 1 column 32"},
      {lim(R"("u32":"1")"), "limits.u32: invalid type: string \"1\", expected u32 at line 1 column 31"},
      {lim(R"("i32":2147483648)"), "limits.i32: invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
      {lim(R"("i64":9223372036854775808)"), "limits.i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 47"},
      {lim(R"("f32":1,"f64":-2)"), ""},
      {lim(R"("flag":1)"), "limits.flag: invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {lim(R"("flag":"true")"), "limits.flag: invalid type: string \"true\", expected a boolean at line 1 column 35"},
      {lim(R"("text":1)"), "limits.text: invalid type: integer `1`, expected a string at line 1 column 30"},
      {lim(R"("text":[])"), "limits.text: invalid type: sequence, expected a string at line 1 column 29"},
      {lim(R"("text":{})"), "limits.text: invalid type: map, expected a string at line 1 column 29"},
      {lim(R"("flag":0.1)"), "limits.flag: invalid type: floating point `0.1`, expected a boolean at line 1 column 32"},
  });
  // A YAML position is where the offending value starts, unlike the JSON column: 256 in `limits:
  // {u8: 256}` begins at column 14. Plain scalars resolve by their spelling, so 0x10 is an integer
  // and True a boolean, while yes stays text. 012 is text to an integer key but a number to a
  // float key, and quotes always make text.
  check_yaml({
      {"name: n\nlimits: {u8: 255, u32: 0x10, u64: 18446744073709551615, i32: -2147483648, flag: True}\n", ""},
      {"name: n\nlimits: {u8: 256}\n", "limits.u8: limits.u8: invalid value: integer `256`, expected u8 at line 2 column 14"},
      {"name: n\nlimits: {u32: -1}\n", "limits.u32: limits.u32: invalid value: integer `-1`, expected u32 at line 2 column 15"},
      {"name: n\nlimits: {u32: 1.5}\n", "limits.u32: limits.u32: invalid type: floating point `1.5`, expected u32 at line 2 column 15"},
      // Floats in YAML messages are written without an exponent.
      {"name: n\nlimits: {u32: 1e20}\n",
       "limits.u32: limits.u32: invalid type: floating point `100000000000000000000.0`, expected u32 at line 2 column 15"},
      {"name: n\nlimits: {u32: '1'}\n", "limits.u32: limits.u32: invalid type: string \"1\", expected u32 at line 2 column 15"},
      {"name: n\nlimits: {u32: 012}\n", "limits.u32: limits.u32: invalid type: string \"012\", expected u32 at line 2 column 15"},
      {"name: n\nlimits: {f64: 012}\n", ""},
      {"name: n\nlimits: {flag: yes}\n", "limits.flag: limits.flag: invalid type: string \"yes\", expected a boolean at line 2 column 16"},
      {"name: n\nlimits: {f64: .inf, f32: -.inf}\n", ""},
      {"name: n\nlimits: {finite: .nan}\n", "limits.finite: limits.finite: invalid value: floating point `NaN`, expected a finite f64 at line 2 column 18"},
      {"name: n\nlimits: {f64: !!float 1}\n", ""},
      {"name: n\nlimits: {u32: !!int x}\n", "limits.u32: limits.u32: invalid value: string \"x\", expected an integer at line 2 column 15"},
  });
  Value v = yaml_ok("name: n\nlimits: {u32: 0x10, f32: 0.1, f64: 1, i64: -5}\n");
  const Value& l = v.field(kLimitsKey);
  EXPECT_EQ(l.field(1).u, 16u);
  // The value is rounded to single precision and then widened, so it equals 0.1f as a double and
  // not 0.1. Comparing with plain 0.1 would fail.
  EXPECT_EQ(l.field(5).f, static_cast<double>(0.1f));
  EXPECT_EQ(l.field(6).f, 1.0);
  EXPECT_EQ(l.field(4).i, -5);
}

TEST(UnitEnumerations, EveryForm) {
  // JSON gives a unit variant as its name or as an object with one key whose value is null. After
  // that null the closing brace is required, so a second key fails at column 32, the end of the
  // first null. Names and literals are case-sensitive: both `Exact` and `Null` are refused.
  check_json({
      {R"({"name":"n","mode":"exact"})", ""},
      {R"({"name":"n","mode":{"exact":null}})", ""},
      {R"({"name":"n","mode":"Exact"})", "mode: unknown variant `Exact`, expected one of `fast`, `exact`, `zero_to_255` at line 1 column 26"},
      {R"({"name":"n","mode":{"exact":0}})", "mode.exact: invalid type: integer `0`, expected unit at line 1 column 29"},
      {R"({"name":"n","mode":{"exact":null,"fast":null}})", "mode: expected value at line 1 column 32"},
      {R"({"name":"n","mode":{}})", "mode: expected value at line 1 column 21"},
      {R"({"name":"n","mode":1})", "mode: expected value at line 1 column 20"},
      {R"({"name":"n","mode":nul})", "mode: expected ident at line 1 column 23"},
      {R"({"name":"n","mode":Null})", "mode: expected value at line 1 column 20"},
  });
  // YAML takes the name plain, quoted or as a tag. The one-key map that JSON accepts is refused
  // here and is allowed only inside a buffered value.
  check_yaml({
      {"name: n\nmode: exact\n", ""},
      {"name: n\nmode: 'exact'\n", ""},
      {"name: n\nmode: !exact\n", ""},
      {"name: n\nmode: Exact\n", "mode: mode: unknown variant `Exact`, expected one of `fast`, `exact`, `zero_to_255` at line 2 column 7"},
      {"name: n\nmode: {exact: 1}\n", "mode: mode: invalid type: map, expected a YAML tag starting with '!' at line 2 column 7"},
      {"name: n\nmode: [exact]\n", "mode: mode: invalid type: sequence, expected a YAML tag starting with '!' at line 2 column 7"},
  });
  // The variant number is the name's place in the declared list `fast`, `exact`, `zero_to_255`,
  // counted from 0.
  EXPECT_EQ(yaml_ok("name: n\nmode: zero_to_255\n").field(kModeKey).variant, 2u);
}

// The tag selects the variant, and the remaining keys or elements are then read as that variant's
// content. Variants differ in what they tolerate: `shared` ignores extra keys in an object but
// refuses extra array elements, while `append` refuses an unknown key.
TEST(TaggedEnumerations, TagReadingAndDispatch) {
  // Two position rules meet in this table. A failure in reading the tag is placed where it occurs.
  // A failure in the variant's content comes after the whole value has been taken in, so it stands
  // one column past the value and its path stops at the enumeration. With `"axis":-1` the object
  // closes at column 57 and the error says 58.
  check_json({
      {R"({"name":"n","layout":{"kind":"shared","extra":[1]}})", ""},
      {R"({"name":"n","layout":["shared"]})", ""},
      {R"({"name":"n","layout":["shared",1,2]})", "layout: invalid length 2, expected 0 elements in sequence at line 1 column 36"},
      {R"({"name":"n","layout":{"axis":1}})", "layout: missing field `kind` at line 1 column 31"},
      {R"({"name":"n","layout":[]})", "layout: missing field `kind` at line 1 column 23"},
      {R"({"name":"n","layout":{"kind":"shared","kind":"shared"}})", "layout: duplicate field `kind` at line 1 column 44"},
      {R"({"name":"n","layout":{"kind":"sharded"}})", "layout.kind: unknown variant `sharded`, expected one of `shared`, `request_aligned`, `append` at line 1 column 38"},
      {R"({"name":"n","layout":{"kind":1}})", "layout.kind: invalid type: integer `1`, expected variant identifier at line 1 column 30"},
      {R"({"name":"n","layout":"shared"})", "layout: invalid type: string \"shared\", expected internally tagged enum Layout at line 1 column 29"},
      {R"({"name":"n","layout":{"kind":"append"}})", ""},
      {R"({"name":"n","layout":{"kind":"append","x":1}})", "layout: unknown field `x`, there are no fields at line 1 column 45"},
      {R"({"name":"n","layout":{"kind":"request_aligned","axis":2}})", ""},
      {R"({"name":"n","layout":["request_aligned",2,true,["a"],null,null,null]})", ""},
      {R"({"name":"n","layout":["request_aligned",2,true,["a"]]})",
       "layout: invalid length 3, expected struct variant Layout::RequestAligned with 6 elements at line 1 column 54"},
      // Failures inside the variant are placed at the enumeration itself.
      {R"({"name":"n","layout":{"kind":"request_aligned"}})", "layout: missing field `axis` at line 1 column 48"},
      {R"({"name":"n","layout":{"kind":"request_aligned","axis":-1}})", "layout: invalid value: integer `-1`, expected usize at line 1 column 58"},
      {R"({"name":"n","layouts":[{"kind":"shared"},{"kind":"request_aligned","axis":"x"}]})",
       "layouts[1]: invalid type: string \"x\", expected usize at line 1 column 79"},
  });
  // `[request_aligned, 2]` reports length 3 although one element follows the tag. That element
  // fills slot 0, slots 1 and 2 take their defaults, and slot 3 is the first that must be written
  // out. The JSON row with three elements after the tag stops at the same slot.
  check_yaml({
      {"name: n\nlayout: {kind: shared, extra: [1]}\n", ""},
      {"name: n\nlayout: {axis: 1}\n", "layout: layout: missing field `kind` at line 2 column 9"},
      {"name: n\nlayout: {kind: shared, kind: shared}\n", "layout: layout: duplicate field `kind` at line 2 column 9"},
      // A tag is compared by its text, so a number is an unknown variant.
      {"name: n\nlayout: {kind: 1}\n", "layout.kind: layout.kind: unknown variant `1`, expected one of `shared`, `request_aligned`, `append` at line 2 column 16"},
      {"name: n\nlayout: {kind: [a]}\n", "layout.kind: layout.kind: invalid type: sequence, expected variant identifier at line 2 column 16"},
      {"name: n\nlayout: shared\n", "layout: layout: invalid type: string \"shared\", expected internally tagged enum Layout at line 2 column 9"},
      {"name: n\nlayout: {kind: append, x: 1}\n", "layout: unknown field `x`, there are no fields"},
      {"name: n\nlayouts:\n  - kind: request_aligned\n    axis: x\n",
       "layouts[0]: layouts: invalid type: string \"x\", expected usize at line 3 column 3"},
      {"name: n\nlayout: [request_aligned, 2, true, [a], ~, ~, ~]\n", ""},
      {"name: n\nlayout: [request_aligned, 2]\n",
       "layout: invalid length 3, expected struct variant Layout::RequestAligned with 6 elements"},
  });
}

// Many rows have a counterpart elsewhere that behaves differently. `source: 1` would be taken as
// text in a binding read directly, but here it is an integer and is refused. A sixth element gives
// "invalid length 6" here, where a JSON binding read directly reports trailing characters.
TEST(BufferedValues, RulesInsideATaggedValue) {
  // The variant's keys are read from the captured value: scalars keep the
  // kind they were captured with, integer keys name a position, and records
  // take the positional form in YAML too.
  check_yaml({
      {"name: n\nlayout: {kind: request_aligned, axis: 1, binding: {source: 's', name: \"a\"}}\n", ""},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, binding: {source: 1, name: a}}\n",
       "layout: invalid type: integer `1`, expected a string"},
      {"name: n\nlayout: {kind: request_aligned, 0: 4}\n", ""},
      {"name: n\nlayout: {kind: request_aligned, 9: 4}\n",
       "layout: invalid value: integer `9`, expected field index 0 <= i < 6"},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, binding: [s, a, ~, 2]}\n", ""},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, binding: [s]}\n",
       "layout: invalid length 1, expected struct Binding with 5 elements"},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, binding: [s, a, 1, 2, x, 6]}\n",
       "layout: invalid length 6, expected 5 elements in sequence"},
      {"name: n\nlayout: {kind: request_aligned, axis: ~}\n",
       "layout: invalid type: unit value, expected usize"},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, pad: 1e20}\n",
       "layout: invalid type: floating point `100000000000000000000.0`, expected a boolean"},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, binding: ~}\n", ""},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, binding: \"\"}\n",
       "layout: invalid type: string \"\", expected struct Binding"},
      // Unit enumerations inside a captured value: a string or a one-key map.
      {"name: n\nlayout: {kind: request_aligned, axis: 1, mode: fast}\n", ""},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, mode: {fast: ~}}\n", ""},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, mode: {fast: {}}}\n", ""},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, mode: {fast: 1, exact: 2}}\n",
       "layout: invalid value: map, expected map with a single key"},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, mode: {fast: 1}}\n",
       "layout: invalid type: integer `1`, expected unit"},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, mode: 1}\n",
       "layout: invalid type: integer `1`, expected string or map"},
      // Inside a list, the list is the value read from the text.
      {"name: n\nlayouts:\n  - {kind: request_aligned, axis: 1, names: [a, 2]}\n",
       "layouts[0]: layouts: invalid type: integer `2`, expected a string at line 3 column 3"},
  });
  // The buffered rules are the same for JSON, but the wording still follows the source: "null"
  // where YAML says "unit value", and `1e20` where YAML writes the digits out.
  check_json({
      {R"({"name":"n","layout":{"kind":"request_aligned","axis":1,"binding":["s","a",null,2]}})", ""},
      {R"({"name":"n","layout":{"kind":"request_aligned","axis":null}})",
       "layout: invalid type: null, expected usize at line 1 column 60"},
      {R"({"name":"n","layout":{"kind":"request_aligned","axis":1,"pad":1e20}})",
       "layout: invalid type: floating point `1e20`, expected a boolean at line 1 column 68"},
      {R"({"name":"n","layout":{"kind":"request_aligned","axis":1,"mode":{"fast":null}}})", ""},
      // Whitespace before a comma: the failure stands at the comma.
      {"{\"name\":\"n\",\"layout\":{\"kind\":\"request_aligned\",\"axis\":{\"a\":1 , \"b\":2}} , \"mode\":\"fast\"}",
       "layout: invalid type: map, expected usize at line 1 column 71"},
      {R"({"name":"n","layout":["request_aligned",1,false,[],null,["s","a",1,2,"x",6]]})",
       "layout: invalid length 6, expected 5 elements in sequence at line 1 column 77"},
  });
  // The integer key 0 stands for the variant's first slot, axis, so 4 must turn up there although
  // the name axis is never written.
  Value v = yaml_ok("name: n\nlayout: {kind: request_aligned, 0: 4, binding: [s, a, ~, 2]}\n");
  const Value& layout = v.field(kLayoutKey);
  EXPECT_EQ(layout.variant, 1u);
  // The variant's record is held as the first item of the enumeration value. Slot 4 of that record
  // is the binding, and the binding's slot 3 is scale, so the fourth list element, 2, is read back
  // as the float 2.0.
  EXPECT_EQ(layout.items[0].field(0).u, 4u);
  EXPECT_EQ(layout.items[0].field(4).field(3).f, 2.0);
}

// Here the variant name stands outside its data. Once the name is recognised it becomes part of
// the path, so a bare "literal" fails at `source.literal` even though the document has no such
// key. An unrecognised name leaves the path at `source`.
TEST(ExternallyTaggedEnumerations, NamesAndData) {
  // The rows cover variants without data, with a single value, with a record and with a nested
  // enumeration. The record takes both the keyed form and the positional one, as in
  // `{"range":[1,2]}`.
  check_json({
      {R"({"name":"n","source":"none"})", ""},
      {R"({"name":"n","source":{"none":null}})", ""},
      {R"({"name":"n","source":{"literal":"x"}})", ""},
      {R"({"name":"n","source":{"range":{"lo":1,"hi":2}}})", ""},
      {R"({"name":"n","source":{"range":[1,2]}})", ""},
      {R"({"name":"n","source":{"mode":"fast"}})", ""},
      {R"({"name":"n","source":"literal"})", "source.literal: invalid type: unit variant, expected newtype variant at line 1 column 31"},
      {R"({"name":"n","source":"range"})", "source.range: invalid type: unit variant, expected struct variant at line 1 column 29"},
      {R"({"name":"n","source":{"literal":1}})", "source.literal: invalid type: integer `1`, expected a string at line 1 column 33"},
      {R"({"name":"n","source":{"range":{"lo":1}}})", "source.range: missing field `hi` at line 1 column 38"},
      {R"({"name":"n","source":{"literal":"x","none":null}})", "source: expected value at line 1 column 35"},
      {R"({"name":"n","source":{"other":1}})", "source: unknown variant `other`, expected one of `none`, `literal`, `range`, `mode` at line 1 column 29"},
  });
  // Read directly, YAML attaches data with a tag, as in `!literal x`, and refuses the one-key map.
  // Inside a buffered value the table further down shows the opposite form, `{range: [1, 2]}`,
  // being accepted. A tagged nested enumeration can be a bare name but not a map.
  check_yaml({
      {"name: n\nsource: none\n", ""},
      {"name: n\nsource: !literal x\n", ""},
      {"name: n\nsource: !range {lo: 1, hi: 2}\n", ""},
      {"name: n\nsource: !mode fast\n", ""},
      {"name: n\nsource: literal\n", "source.literal: source: invalid type: unit variant, expected newtype variant at line 2 column 9"},
      {"name: n\nsource: !range {lo: 1}\n", "source.range: source: missing field `hi` at line 2 column 9"},
      {"name: n\nsource: !mode {a: 1}\n", "source.mode: source: deserializing nested enum in Source::mode from YAML is not supported yet at line 2 column 9"},
      {"name: n\nsource: {literal: x}\n", "source: source: invalid type: map, expected a YAML tag starting with '!' at line 2 column 9"},
  });
  // Inside a buffered value: a name, or a one-key map.
  check_yaml({
      {"name: n\nlayout: {kind: request_aligned, axis: 1, source: {range: [1, 2]}}\n", ""},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, source: {literal: 1}}\n",
       "layout: invalid type: integer `1`, expected a string"},
      {"name: n\nlayout: {kind: request_aligned, axis: 1, source: literal}\n",
       "layout: invalid type: unit variant, expected newtype variant"},
  });
  Value v = json_ok(R"({"name":"n","source":{"range":{"lo":1,"hi":2}}})");
  // Slot 13 is `source`, the last root key. It is written as a number because RootKey ends at
  // wrap, which is slot 11, with `deep` at 12 between them.
  const Value& src = v.field(13);
  EXPECT_EQ(src.variant, 2u);
  EXPECT_EQ(src.items[0].field(1).u, 2u);
}

// Without a tag the forms are tried against the value, and the reasons they fail are dropped in
// favour of one common message. 4294967296 is one more than 32 unsigned bits can hold, so it gets
// this message and not a range error. The JSON column is again one past the value.
TEST(UntaggedEnumerations, FormsInOrder) {
  check_json({
      {R"({"name":"n","size":5})", ""},
      {R"({"name":"n","size":{"width":2,"height":3,"depth":[1]}})", ""},
      {R"({"name":"n","size":-1})", "size: data did not match any variant of untagged enum Size at line 1 column 22"},
      {R"({"name":"n","size":4294967296})", "size: data did not match any variant of untagged enum Size at line 1 column 30"},
      {R"({"name":"n","size":[2,3]})", "size: data did not match any variant of untagged enum Size at line 1 column 25"},
      {R"({"name":"n","size":{"width":2}})", "size: data did not match any variant of untagged enum Size at line 1 column 31"},
      {R"({"name":"n","values":[true,-1,1.5,"x",18446744073709551615]})", ""},
      {R"({"name":"n","values":[null]})", "values[0]: data did not match any variant of untagged enum ScalarValue at line 1 column 27"},
  });
  // Captured values keep their kind, so a quoted '5' is text and matches no form of Size, while
  // the same quoting in values is accepted as text. The key 0 stands for width, as integer keys
  // name positions here too.
  check_yaml({
      {"name: n\nsize: 5\n", ""},
      {"name: n\nsize: {0: 2, height: 3}\n", ""},
      {"name: n\nsize: '5'\n", "size: data did not match any variant of untagged enum Size"},
      {"name: n\nvalues: [true, -1, 1.5, x, '7']\n", ""},
  });
  // One list holds a value for each form, so the variant numbers below show which form accepted
  // it. The last number is the largest 64-bit unsigned value, beyond the signed maximum of
  // 9223372036854775807.
  Value v = json_ok(R"({"name":"n","values":[true,-1,1.5,"x",18446744073709551615]})");
  const auto& items = v.field(kValues).items;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].variant, 0u);
  EXPECT_EQ(items[1].variant, 1u);
  EXPECT_EQ(items[2].variant, 2u);
  EXPECT_EQ(items[3].variant, 3u);
  EXPECT_EQ(items[4].variant, 2u);  // above the signed range: a float
  // The quotes decide the form: '7' lands in variant 3, the text form, and not in an integer or
  // float form. The map with width and height selects the second form of Size.
  Value y = yaml_ok("name: n\nvalues: ['7']\nsize: {width: 1, height: 2}\n");
  EXPECT_EQ(y.field(kValues).items[0].variant, 3u);
  EXPECT_EQ(y.field(kSizeKey).variant, 1u);
}

TEST(ListsAndMaps, OrderRepeatsAndSets) {
  // labels come back sorted by key, so b, a, b becomes a, b and keys[0] is "a" although b was
  // written first.
  Value v = json_ok(R"({"name":"n","labels":{"b":"1","a":"2","b":"3"},"tags":["z","a","z"]})");
  const Value& labels = v.field(kLabels);
  ASSERT_EQ(labels.keys.size(), 2u);
  EXPECT_EQ(labels.keys[0], "a");
  EXPECT_EQ(labels.find("b")->s, "3");  // the later entry stays
  const Value& tags = v.field(kTags);
  // tags is read as a set: z, a, z becomes a, z, sorted and with the repeat dropped without an
  // error.
  ASSERT_EQ(tags.items.size(), 2u);
  EXPECT_EQ(tags.items[0].s, "a");
  check_json({
      {R"({"name":"n","labels":[]})", "labels: invalid type: sequence, expected a map at line 1 column 21"},
      {R"({"name":"n","labels":{"a":1}})", "labels.a: invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"name":"n","tags":"a"})", "tags: invalid type: string \"a\", expected a sequence at line 1 column 22"},
  });
  // A YAML key with nothing after it reads as an empty map or an empty set, in line with the empty
  // list checked for bindings.
  check_yaml({
      {"name: n\nlabels:\ntags:\n", ""},
      {"name: n\nlabels: {a: [1]}\n", "labels.a: labels.a: invalid type: sequence, expected a string at line 2 column 13"},
  });
}

// Records that keep unknown keys, maps in document order, values of any form.
constexpr TypeDesc kAnyEntries = TypeDesc::ordered_map_of(types::kAny);
// FieldDesc is given the address of its type. kAnyEntries has to be declared earlier and at
// namespace scope, since the address of a static object can be used in a constant expression.
constexpr FieldDesc kHolderFields[] = {FieldDesc("name", &types::kString), FieldDesc("tags", &kAnyEntries)};
// Keeping unknown keys adds one slot after the declared ones. With name at 0 and tags at 1, the
// extras are found in slot 2.
constexpr RecordDesc kHolderRecord = RecordDesc("Holder", kHolderFields).keeping_extra();
constexpr TypeDesc kHolder = TypeDesc::of(kHolderRecord);

// Builds nearly the same content from both texts and checks what survives when the schema does not
// fix a type: scalar kinds, key order and nesting.
TEST(KeptValues, AnyValuesOrderedMapsAndExtraKeys) {
  for (bool yaml : {false, true}) {
    SCOPED_TRACE(yaml ? "yaml" : "json");
    // The quoted '2' in YAML and the "2" in JSON must both stay text next to the number 1. The
    // JSON text also gives b twice in tags, first as 0 and then as 1.
    auto r = yaml ? read_yaml_text("name: n\nz: [1, {b: ~, a: true}, '2']\ntags: {b: 1, a: x}\ny: -3.5\n", kHolder)
                  : read_json_text(R"({"name":"n","z":[1,{"b":null,"a":true},"2"],"tags":{"b":0,"a":"x","b":1},"y":-3.5})", kHolder);
    // Stops the test before the result is dereferenced, which needs a held value.
    ASSERT_TRUE(r) << r.error().text();
    const Value& tags = r->field(1);
    EXPECT_EQ(tags.keys, (std::vector<std::string>{"b", "a"}));  // a repeated key keeps its first place
    // The repeated b keeps its first place but takes the later value, so 1 replaces 0. The labels
    // map treats values the same way but sorts its keys.
    EXPECT_EQ(tags.items[0].u, 1u);
    // The extras are a map in document order: z comes before y although tags stands between them
    // in the text.
    const Value& extra = r->field(2);
    ASSERT_EQ(extra.keys, (std::vector<std::string>{"z", "y"}));
    const Value& z = extra.items[0];
    ASSERT_EQ(z.kind, ValueKind::List);
    EXPECT_EQ(z.items[0].kind, ValueKind::UInt);
    EXPECT_EQ(z.items[1].keys, (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(z.items[1].items[0].absent());
    EXPECT_TRUE(z.items[1].items[1].b);
    EXPECT_EQ(z.items[2].s, "2");
    EXPECT_EQ(extra.items[1].f, -3.5);
  }
  // A kept value is read in depth, so the path reaches the element that failed, `z[1]`. A skipped
  // value reports its failure at its key instead, as the nesting tests show for `settings.x`.
  EXPECT_EQ(outcome(read_json_text(R"({"name":"n","z":[1,})", kHolder)), "z[1]: expected value at line 1 column 20");
  // Keeping unknown keys does not relax the rule for declared ones: a second name is still a
  // duplicate.
  EXPECT_EQ(outcome(read_json_text(R"({"tags":{},"name":"n","name":"m"})", kHolder)),
            "duplicate field `name` at line 1 column 28");
}

// The path names the deepest value that failed, and the earliest failure in the document is the
// one reported. A missing key belongs to its record, so that path ends at `bindings[1]`.
TEST(Paths, InnermostFailureAndFirstErrorWins) {
  check_json({
      {R"({"name":"n","bindings":[{"source":"s","name":"a"},{"source":"s","name":"b","count":"x"}]})",
       "bindings[1].count: invalid type: string \"x\", expected u32 at line 1 column 86"},
      {R"({"name":"n","bindings":[{"source":"s","name":"a"},{"source":"s"}]})",
       "bindings[1]: missing field `name` at line 1 column 64"},
      // A type error before a syntax error wins; the syntax error is reported
      // when nothing before it fails.
      {R"({"name":1,"mode":nul)", "name: invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"n","mode":nul)", "mode: EOF while parsing a value at line 1 column 22"},
      {R"({"name":"n"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {R"({"name":"n" "x"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "n"})", "expected `:` at line 1 column 9"},
      {R"({"name":"n","settings":{1:2}})", "settings.?: key must be a string at line 1 column 25"},
      {R"({"name":"a\qb"})", "name: invalid escape at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n\"name\": \"n\",\n\"wrap\": 5}", "wrap: invalid type: integer `5`, expected struct Wrap at line 3 column 9"},
  });
  // `name: [n` is a type error although the list is never closed, because the mismatch is noticed
  // at the opening bracket. Under `settings`, where no type is expected of x, the same unclosed
  // list surfaces as a syntax error with two positions: where reading stopped and where the list
  // began.
  check_yaml({
      {"name: n\nbindings:\n  - {source: s, name: a}\n  - {source: s, name: b, count: x}\n",
       "bindings[1].count: bindings[1].count: invalid type: string \"x\", expected u32 at line 4 column 33"},
      {"name: n\nbindings:\n  - {source: s}\n", "bindings[0]: bindings[0]: missing field `name` at line 3 column 5"},
      {"name: n\n---\nname: m\n", "deserializing from YAML containing more than one document is not supported"},
      {"name: n\nsettings: *a\n", "settings: unknown anchor at line 2 column 11"},
      {"name: [n\n", "name: name: invalid type: sequence, expected a string at line 1 column 7"},
      {"name: n\nsettings: {x: [a\n", "settings.x: did not find expected ',' or ']' at line 3 column 1, while parsing a flow sequence at line 2 column 15"},
  });
}

TEST(Aliases, FollowedByReferenceAndBounded) {
  Value v = yaml_ok("name: n\nwrap: {inner: &b {source: s, name: a}}\nbindings: [*b, *b]\n", kRoot);
  // A hard stop here, since the next line indexes the second item.
  ASSERT_EQ(v.field(kBindings).items.size(), 2u);
  EXPECT_EQ(v.field(kBindings).items[1].field(1).s, "a");
  check_yaml({
      {"name: &n x\nwrap: {inner: {source: *n, name: *n}}\n", ""},
      {"name: n\nlimits: &l {text: ~}\nsettings: *l\n", ""},
  });
  // Anchors on a plain ~ stand for null: the optional key is absent.
  Value w = yaml_ok("name: &x n\nlimits: {text: &t ~, flag: *t}\n");
  EXPECT_TRUE(w.field(kLimitsKey).field(8).absent());
  // Builds nine nested anchors: a holds 10 scalars, and each of b to i holds 10 aliases of the one
  // before, so i stands for 10^9 scalars in a text of a few hundred bytes. They sit under
  // `settings`, whose unknown keys are skipped, so the bound has to hold for skipped values too.
  std::string bomb = "name: n\nsettings:\n  a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string("  ") + c + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = std::string(1, c);
  }
  std::string bombed = outcome(read_yaml_text(bomb, kRoot));
  // Only the ending is compared, which leaves open the path at which the limit strikes.
  EXPECT_TRUE(bombed.ends_with(": repetition limit exceeded")) << bombed;
  // Few aliases of one large anchor: each brings the whole anchor in again.
  std::string fan = "name: n\ndeep:\n  - &a [";
  // The anchor holds 3000 empty lists and is item 0 of deep, so deep[88] is the 88th alias. The 87
  // before it have already brought in 87 × 3000 = 261000 inner lists, which shows that the size of
  // the anchor counts and not just the number of aliases.
  for (int k = 0; k < 3000; ++k) fan += k ? ",[]" : "[]";
  fan += "]\n";
  for (int k = 0; k < 100; ++k) fan += "  - *a\n";
  EXPECT_EQ(outcome(read_yaml_text(fan, kRoot)), "deep[88]: repetition limit exceeded");
  // An alias inside its own anchor ends at the nesting limit, whether the
  // value is read or skipped.
  EXPECT_EQ(outcome(read_yaml_text("name: n\nsettings: &s {x: *s}\n", kRoot)),
            "settings.x: recursion limit exceeded at line 2 column 11");
  // The position is that of the anchored list at column 7, not of the alias inside it. The checks
  // on the start and the end leave the exact number of `[0]` steps open.
  std::string cycle = outcome(read_yaml_text("name: n\ndeep: &d [*d]\n", kRoot));
  EXPECT_TRUE(cycle.starts_with("deep[0][0][0]")) << cycle;
  EXPECT_TRUE(cycle.ends_with("[0]: recursion limit exceeded at line 2 column 7")) << cycle;
}

// `deep` is a list of itself; `settings` skips unknown keys.
std::string nested(int arrays, bool yaml, bool skipped = false) {
  // Makes a document with the given number of arrays inside each other, either as `deep`, where
  // they are read, or under an unknown key of `settings`, where they are skipped. The skipped form
  // adds one level, the settings record itself.
  std::string open(static_cast<std::size_t>(arrays), '[');
  std::string close(static_cast<std::size_t>(arrays), ']');
  if (skipped)
    return yaml ? "name: n\nsettings: {x: " + open + close + "}\n" : R"({"name":"n","settings":{"x":)" + open + close + "}}";
  return yaml ? "name: n\ndeep: " + open + close + "\n" : R"({"name":"n","deep":)" + open + close + "}";
}

// The path suffix for n steps into first elements. With k nested arrays the innermost one is k - 1
// steps below the key, which is why 127 arrays pair with indices(126).
std::string indices(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "[0]";
  return s;
}

TEST(Limits, NestingBudgets) {
  // Counted from the outermost value: the root object takes one level.
  EXPECT_EQ(outcome(read_json_text(nested(126, false), kRoot)), "");
  // JSON allows 127 levels: the root plus 126 arrays pass, and one more fails. The text before the
  // arrays is 19 characters long, so the 127th bracket stands at column 19 + 127 = 146.
  EXPECT_EQ(outcome(read_json_text(nested(127, false), kRoot)),
            "deep" + indices(126) + ": recursion limit exceeded at line 1 column 146");
  EXPECT_EQ(outcome(read_yaml_text(nested(127, true), kRoot)), "");
  // YAML allows one level more, 128 in all. After the six characters of `deep: ` the 128th bracket
  // is at column 134.
  EXPECT_EQ(outcome(read_yaml_text(nested(128, true), kRoot)),
            "deep" + indices(127) + ": recursion limit exceeded at line 2 column 134");
  // A skipped value is held to the same budget; its failure is placed at its key.
  EXPECT_EQ(outcome(read_json_text(nested(125, false, true), kRoot)), "");
  // The root and settings take two levels here, so 126 arrays make 128 and exceed the JSON budget,
  // where 125 just fit.
  EXPECT_EQ(outcome(read_json_text(nested(126, false, true), kRoot)),
            "settings.x: recursion limit exceeded at line 1 column 154");
  // Two levels plus 126 arrays is exactly the YAML budget of 128; the next line goes one beyond
  // it.
  EXPECT_EQ(outcome(read_yaml_text(nested(126, true, true), kRoot)), "");
  EXPECT_NE(outcome(read_yaml_text(nested(127, true, true), kRoot)).find("recursion limit exceeded"), std::string::npos);
  // One byte over the limit, and nothing but spaces. If the size were not checked before parsing,
  // the error would be about an unexpected end of input.
  std::string big(kMaxDocumentBytes + 1, ' ');
  EXPECT_EQ(outcome(read_json_text(big, kRoot)),
            "document of 16777217 bytes is larger than the 16777216 bytes a metadata document may hold");
}

// Reads JSON values already in memory. Paths and messages match the text reader's, but there is no
// text to point into, so positions are missing even with the default options.
TEST(ValueSource, SameRulesWithoutPositions) {
  auto read = [](const char* json) {
    auto doc = load_json_value(json_test::parse_value(json));
    return outcome(read_document(doc, kRoot));
  };
  EXPECT_EQ(read(R"({"name":"n","bindings":[["s","a",null]],"layout":{"kind":"shared"}})"), "");
  EXPECT_EQ(read(R"({"bindings":[]})"), "missing field `name`");
  EXPECT_EQ(read(R"({"name":"n","limits":{"u32":-1}})"), "limits.u32: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read(R"({"name":"n","limits":{"flag":null}})"), "");
  EXPECT_EQ(read(R"({"name":null})"), "name: invalid type: null, expected a string");
  // An array too long for its record is worded differently from the text reader, which calls the
  // sixth element trailing characters.
  EXPECT_EQ(read(R"({"name":"n","wrap":[["s","a",1,2,"x",6]]})"),
            "wrap[0]: invalid length 6, expected fewer elements in array");
}

// With both options off only the bare message is left. The same document in the ValueSource test
// shows `limits.u32: ` in front, and a default text read would add the line and column as well.
TEST(ReadOptions, NoPathNoPosition) {
  ReadOptions o;
  o.track_path = false;
  o.positions = false;
  auto r = read_json_text(R"({"name":"n","limits":{"u32":-1}})", kRoot, o);
  // error() may be called only on a result without a value, so the test has to stop here if the
  // read succeeds.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace corvane::metadata
