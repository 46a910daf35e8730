// The text readers and the shared wordings: what reaches messages from the
// JSON grammar, the YAML loader and the float renderings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/metadata/document/json_text.h"
#include "corvane/metadata/document/messages.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/document/test_schema.h"
#include "corvane/metadata/document/yaml_text.h"

namespace corvane::metadata {
namespace {

using namespace test_schema;

// Pins down the exact wording and positions that readers of JSON and YAML report, along with the
// helpers that build those messages. Most cases are tables of rows pairing an input with its
// expected text, run in one loop. A read result is first reduced to a string that is empty on
// success, so an empty expected message means the input must be accepted. The reading tests take
// their types from the test schema, while one test inspects the loaded YAML tree directly.
std::string outcome(const tl::expected<Value, ReadError>& r) { return r ? std::string() : r.error().text(); }

// The two renderings part only where the shortest form turns to an exponent. In these rows 1e15 is
// still written out and 1e16 is not; on the small side 1e-5 is written out and 1.5e-7 is not.
// Whole numbers keep a trailing `.0` unless an exponent is used.
TEST(Messages, FloatRenderings) {
  struct Row {
    double v;
    const char* shortest;
    const char* plain;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Row& r : {
           Row{1.0, "1.0", "1.0"},
           Row{0.1, "0.1", "0.1"},
           Row{-2.5, "-2.5", "-2.5"},
           Row{1e20, "1e20", "100000000000000000000.0"},
           Row{1e16, "1e16", "10000000000000000.0"},
           Row{1e15, "1000000000000000.0", "1000000000000000.0"},
           Row{123.456, "123.456", "123.456"},
           Row{1e-5, "0.00001", "0.00001"},
           Row{1.5e-7, "1.5e-7", "0.00000015"},
           Row{0.0, "0.0", "0.0"},
           Row{std::nan(""), "NaN", "NaN"},
           Row{inf, "inf", "inf"},
           Row{-inf, "-inf", "-inf"},
       }) {
    // The value is streamed so that a failure names its row; EXPECT lets the remaining rows run.
    EXPECT_EQ(float_shortest(r.v), r.shortest) << r.v;
    EXPECT_EQ(float_plain(r.v), r.plain) << r.v;
  }
}

// The wording of a list depends on its length: a bare name, then `or`, then `one of` from three
// names on.
TEST(Messages, ListsAndStrings) {
  std::string_view one[] = {"a"};
  std::string_view two[] = {"a", "b"};
  std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(name_list(one), "`a`");
  EXPECT_EQ(name_list(two), "`a` or `b`");
  EXPECT_EQ(name_list(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(describe_string("a\"b\\c\n\x01"), "string \"a\\\"b\\\\c\\n\\u{1}\"");
  EXPECT_EQ(with_elements("struct X", 1), "struct X with 1 element");
  EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
}

TEST(JsonText, NumbersAndStrings) {
  auto values = read_json_text(
      R"([18446744073709551615, -9223372036854775808, -0, 1.5e3, "\u00e9\ud83d\ude00\/\t", 18446744073709551616])",
      kScalarList);
  // This must be an ASSERT, because the result is dereferenced next.
  ASSERT_TRUE(values) << values.error().text();
  const auto& v = values->items;
  EXPECT_EQ(v[0].variant, 2u);  // above i64: the float form
  // This is the lowest i64, so it still fits the Int alternative.
  EXPECT_EQ(v[1].items[0].i, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v[2].variant, 2u);  // -0 is a float
  // The sign bit is tested because -0.0 == 0.0 holds, so comparing values would not notice a lost
  // sign.
  EXPECT_TRUE(std::signbit(v[2].items[0].f));
  EXPECT_EQ(v[3].items[0].f, 1500.0);
  EXPECT_EQ(v[4].items[0].s, "\u00e9\U0001F600/\t");
  // This input is 2^64, one past the unsigned 64-bit range, and it too ends as a float and not as
  // an error.
  EXPECT_EQ(v[5].variant, 2u);
  struct Row {
    const char* text;
    const char* message;
  };
  // Lines and columns count from 1. In `[01]` the bracket is column 1 and the zero column 2, so
  // the fault is at the 1 in column 3. At the end of input the last character's column is given.
  // Faults inside an element carry its index; a missing comma or text after the list does not. An
  // exponent too large, as in 1e400, is an error, unlike an oversized integer.
  for (const Row& r : {
           Row{"[01]", "[0]: invalid number at line 1 column 3"},
           Row{"[1.]", "[0]: invalid number at line 1 column 4"},
           Row{"[1e]", "[0]: invalid number at line 1 column 4"},
           Row{"[-]", "[0]: invalid number at line 1 column 3"},
           Row{"[1e400]", "[0]: number out of range at line 1 column 6"},
           Row{"[\"a\x01\"]", "[0]: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
           Row{"[\"\\ud800x\"]", "[0]: unexpected end of hex escape at line 1 column 9"},
           Row{"[\"\\udc00\"]", "[0]: lone leading surrogate in hex escape at line 1 column 8"},
           Row{"[\"\\x\"]", "[0]: invalid escape at line 1 column 4"},
           Row{"[\"\xff\"]", "[0]: invalid unicode code point at line 1 column 3"},
           Row{"[\"abc", "[0]: EOF while parsing a string at line 1 column 5"},
           Row{"[", "EOF while parsing a list at line 1 column 1"},
           Row{"[1,", "EOF while parsing a value at line 1 column 3"},
           Row{"[1 2]", "expected `,` or `]` at line 1 column 4"},
           Row{"[tru]", "[0]: expected ident at line 1 column 5"},
           Row{"[x]", "[0]: expected value at line 1 column 2"},
           Row{"[\n1,\n  ?]", "[1]: expected value at line 3 column 3"},
           Row{"[1] [", "trailing characters at line 1 column 5"},
       }) {
    EXPECT_EQ(outcome(read_json_text(r.text, kScalarList)), r.message) << r.text;
  }
}

TEST(YamlText, TreeShapeAndDocuments) {
  Document d = load_yaml_text("a: &x [1, 'b']\nc: *x\n");
  ASSERT_EQ(d.node(d.root).kind, NodeKind::Mapping);
  // The nine are mapping start, `a`, sequence start, `1`, `b`, sequence end, `c`, the alias and
  // mapping end; stream and document markers are not counted.
  EXPECT_EQ(d.event_count, 9u);
  // A mapping's children alternate key and value, so index 3 is the value of the second entry.
  const Node& alias = d.node(d.child(d.node(d.root), 3));
  EXPECT_EQ(alias.kind, NodeKind::Alias);
  // For an alias, `first` holds the id of its target node, not an offset into the child list.
  EXPECT_EQ(d.node(alias.first).kind, NodeKind::Sequence);
  // TreeBuilder::close copies this flag from children to their container, which is how it gets up
  // to the root.
  EXPECT_EQ(d.node(d.root).flags & kHasAlias, kHasAlias);
  EXPECT_EQ(load_yaml_text("").node(0).kind, NodeKind::Empty);
  EXPECT_TRUE(load_yaml_text("a\n---\nb\n").trailing.has_value());
  // An end marker with nothing after it does not count as a second document.
  EXPECT_FALSE(load_yaml_text("--- a\n...\n").trailing.has_value());
}

// Only a plain null spelling makes an optional value absent: nothing, `~`, `NULL`, or one of these
// under !!null. The odd casing `nULL` and the quoted 'null' are ordinary strings, and an empty
// value tagged !custom gives a present record.
TEST(YamlText, OptionalValueForms) {
  struct Row {
    const char* text;
    bool absent;
    const char* message;
  };
  // `settings` is an optional record, `mode` an optional unit enumeration.
  for (const Row& r : {
           Row{"name: n\nsettings:\n", true, ""},
           Row{"name: n\nsettings: ~\n", true, ""},
           Row{"name: n\nsettings: NULL\n", true, ""},
           Row{"name: n\nsettings: !!null null\n", true, ""},
           Row{"name: n\nsettings: !!null x\n", false,
               "settings: invalid value: string \"x\", expected null"},
           Row{"name: n\nsettings: !!null\n", false,
               "settings: invalid value: string \"\", expected null"},
           Row{"name: n\nsettings: nULL\n", false,
               "settings: settings: invalid type: string \"nULL\", expected struct Settings at line 2 column 11"},
           Row{"name: n\nsettings: 'null'\n", false,
               "settings: settings: invalid type: string \"null\", expected struct Settings at line 2 column 11"},
           Row{"name: n\nsettings: !custom\n", false, ""},
           Row{"name: n\nsettings: [1, 2]\n", false,
               "settings: settings: invalid type: sequence, expected struct Settings at line 2 column 11"},
           Row{"name: n\nmode: ''\n", false,
               "mode: mode: unknown variant ``, expected one of `fast`, `exact`, `zero_to_255` at line 2 column 7"},
       }) {
    auto v = read_yaml_text(r.text, kRoot);
    EXPECT_EQ(outcome(v), r.message) << r.text;
    if (v) {
      // Index 1 is `settings`. The check is made only on success, since a failed read holds no
      // value.
      EXPECT_EQ(v->field(1).absent(), r.absent) << r.text;
    }
  }
}

}  // namespace
}  // namespace corvane::metadata
