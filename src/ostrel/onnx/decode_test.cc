/*
 * Checks the ONNX protobuf decoder against messages assembled byte by byte, so that malformed
 * input is as easy to write as valid input. Small builders return strings that nest by plain
 * concatenation: varint and key are the base, and the others add one payload form each. Most tests
 * pass the result to decode or error_of, which go through the loader's entry, while a few call
 * decode_message or is_utf8 directly. The last test works from the other side: it encodes a large
 * record, maps it from a temporary file and compares the mapped decode with the heap decode and
 * with the record itself.
 */
#include "ostrel/onnx/decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "ostrel/onnx/encode.h"
#include "testing/mapping_flags.h"
#include <string>

namespace ostrel::onnx {
namespace {

// Hand-made protobuf bytes.
std::string varint(std::uint64_t v) {
  // Seven bits go out per byte, lowest group first, with the top bit set on each byte but the
  // last: 300 becomes 0xAC 0x02. The final append sits outside the loop, so zero still yields one
  // byte.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// The wire type fills the low three bits and the field number the rest, so key(7, 2) is 58.
// Neither argument is checked, which lets the failure cases write wire types 6 and 7.
std::string key(std::uint32_t field, int wire_type) { return varint((std::uint64_t{field} << 3) | wire_type); }
std::string vi(std::uint32_t field, std::uint64_t v) { return key(field, 0) + varint(v); }
// The body may be a string, a nested message or a packed run, since all three share this form. The
// length written is always the true one; cases that need a false length join key, varint and the
// bytes by hand.
std::string ld(std::uint32_t field, const std::string& body) { return key(field, 2) + varint(body.size()) + body; }
std::string f32(std::uint32_t field, float v) {
  std::string out = key(field, 5);
  // The value is copied in host byte order, which matches the little-endian wire format on a
  // little-endian machine.
  char b[4];
  std::memcpy(b, &v, 4);
  return out + std::string(b, 4);
}
std::string fixed64(std::uint32_t field, std::uint64_t v) {
  std::string out = key(field, 1);
  char b[8];
  std::memcpy(b, &v, 8);
  return out + std::string(b, 8);
}

// A std::string converts to string_view but not to a span of uint8_t, so this picks the
// string_view overload. Embedded NUL bytes survive because the string's length is carried along.
tl::expected<ModelProto, LoadError> decode(const std::string& bytes) { return decode_model_bytes(bytes); }

// Success gives a marker text instead of an error, so a case that unexpectedly decodes shows up as
// a readable mismatch.
std::string error_of(const std::string& bytes) {
  auto result = decode(bytes);
  if (result) return "<decoded>";
  return result.error().message();
}

const std::string kPrefix = "failed to parse ONNX protobuf: failed to decode Protobuf message: ";

TEST(Decode, EmptyInputIsAnEmptyModel) {
  auto model = decode("");
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, ModelProto{});
  // An absent graph stays distinct from a present but empty one, so a reader has to test it before
  // dereferencing.
  EXPECT_FALSE(model->graph);
}

TEST(Decode, ScalarStringAndMessageFields) {
  // A repeated field is written by repeating its key, so the two field 1 entries become inputs "x"
  // and "w" in that order. The -2 is cast to 64 bits first and travels as a ten-byte varint of its
  // two's complement.
  const std::string node = ld(1, "x") + ld(1, "w") + ld(2, "y") + ld(3, "mm") + ld(4, "MatMul") + ld(7, "") +
                           ld(5, ld(1, "alpha") + f32(2, 0.5f) + vi(20, 1)) +
                           ld(5, ld(1, "axes") + vi(8, 1) + vi(8, static_cast<std::uint64_t>(-2)) + vi(20, 7));
  // The explicit length 3 is needed because the literal begins with a NUL, which would otherwise
  // end it at once. Fields 10 and 11 are packed runs of one element each: eight zero bytes for a
  // double, and a ten-byte varint for the largest uint64.
  const std::string tensor = vi(1, 2) + vi(1, 3) + vi(2, 1) + ld(8, "w") + ld(9, std::string("\x00\xff\x80", 3)) +
                             ld(10, std::string(8, '\0')) + ld(11, varint(~0ull));
  const std::string graph = ld(1, node) + ld(2, "g") + ld(5, tensor) + ld(11, ld(1, "x")) + ld(12, ld(1, "y"));
  const std::string bytes = vi(1, 13) + ld(2, "prod") + ld(3, "1.0") + ld(4, "dom") + vi(5, 42) + ld(6, "doc") +
                            ld(7, graph) + ld(8, ld(1, "") + vi(2, 21)) + ld(14, ld(1, "k") + ld(2, "v"));
  auto model = decode(bytes);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->ir_version, 13);
  EXPECT_EQ(model->producer_name, "prod");
  EXPECT_EQ(model->producer_version, "1.0");
  EXPECT_EQ(model->domain, "dom");
  EXPECT_EQ(model->model_version, 42);
  EXPECT_EQ(model->doc_string, "doc");
  ASSERT_EQ(model->opset_import.size(), 1u);
  EXPECT_EQ(model->opset_import[0], (OperatorSetIdProto{"", 21}));
  ASSERT_EQ(model->metadata_props.size(), 1u);
  EXPECT_EQ(model->metadata_props[0], (StringStringEntryProto{"k", "v"}));
  ASSERT_TRUE(model->graph);
  const GraphProto& g = *model->graph;
  EXPECT_EQ(g.name, "g");
  ASSERT_EQ(g.node.size(), 1u);
  EXPECT_EQ(g.node[0].input, (std::vector<std::string>{"x", "w"}));
  EXPECT_EQ(g.node[0].output, (std::vector<std::string>{"y"}));
  EXPECT_EQ(g.node[0].op_type, "MatMul");
  ASSERT_EQ(g.node[0].attribute.size(), 2u);
  EXPECT_EQ(g.node[0].attribute[0].f, 0.5f);
  EXPECT_EQ(g.node[0].attribute[0].type, AttributeProto::FLOAT);
  EXPECT_EQ(g.node[0].attribute[1].ints, (std::vector<std::int64_t>{1, -2}));
  ASSERT_EQ(g.initializer.size(), 1u);
  const TensorProto& t = g.initializer[0];
  EXPECT_EQ(t.dims, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(t.data_type, TensorProto::FLOAT);
  EXPECT_EQ(t.raw_data, (RawBytes{0x00, 0xff, 0x80}));  // bytes: no UTF-8 check
  EXPECT_EQ(t.double_data, (std::vector<double>{0.0}));
  EXPECT_EQ(t.uint64_data, (std::vector<std::uint64_t>{~0ull}));
  EXPECT_EQ(g.input.size(), 1u);
  EXPECT_EQ(g.output[0].name, "y");
}

TEST(Decode, ExactFailureTexts) {
  const std::string bad_utf8 = "\xc3\x28";
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;  // after the prefix
  };
  // Expected texts name the failing field first and then the enclosing fields outward; a bad key
  // has no field of its own to name. Running out of input differs from running out of an enclosing
  // length: the graph that claims 3 bytes holds a string claiming 5, and although those five bytes
  // exist, the graph's limit is what fails. Likewise each broken packed run is followed by a name
  // field, so bytes remain beyond it: five bytes hold one float and a quarter of the next.
  const Case cases[] = {
      {"ir_version length-delimited", ld(1, "ab"),
       "ModelProto.ir_version: invalid wire type: LengthDelimited (expected Varint)"},
      {"eleven-byte key", std::string(10, '\xff') + "\x01", "invalid varint"},
      {"tenth byte above 1", std::string(9, '\xff') + "\x02", "invalid varint"},
      {"input ends inside a varint", "\x80", "invalid varint"},
      {"varint value ends the input", vi(1, 1) + key(2, 0), "ModelProto.producer_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"truncated scalar", key(1, 0) + "\x81", "ModelProto.ir_version: invalid varint"},
      {"key above 32 bits", varint(std::uint64_t{1} << 35), "invalid key value: 34359738368"},
      {"wire type 6", key(1, 6), "invalid wire type value: 6"},
      {"wire type 7", key(3, 7), "invalid wire type value: 7"},
      {"field number 0", varint(2), "invalid tag value: 0"},
      {"string longer than input", key(2, 2) + varint(5) + "ab", "ModelProto.producer_name: buffer underflow"},
      {"length near 2^64", key(2, 2) + varint(~0ull) + "ab", "ModelProto.producer_name: buffer underflow"},
      {"message longer than input", key(7, 2) + varint(5) + "ab", "ModelProto.graph: buffer underflow"},
      {"nested field overruns its message",
       key(7, 2) + varint(3) + key(2, 2) + varint(5) + "abcde", "ModelProto.graph: delimited length exceeded"},
      {"non-UTF-8 op_type", ld(7, ld(1, ld(4, bad_utf8))),
       "NodeProto.op_type: GraphProto.node: ModelProto.graph: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in a string", ld(2, "\xed\xa0\x80"),
       "ModelProto.producer_name: invalid string value: data is not UTF-8 encoded"},
      {"end group where a field is expected", key(99, 4), "unexpected end group tag"},
      {"end group with another number", key(99, 3) + key(98, 4), "unexpected end group tag"},
      {"group left open", key(99, 3) + vi(1, 1), "invalid varint"},
      {"unknown fixed64 too short", key(99, 1) + "abc", "buffer underflow"},
      {"unknown fixed32 too short", key(99, 5) + "abc", "buffer underflow"},
      {"unknown length-delimited too long", key(99, 2) + varint(9) + "abc", "buffer underflow"},
      {"float with varint wire type", ld(7, ld(1, ld(5, vi(2, 1)))),
       "AttributeProto.f: NodeProto.attribute: GraphProto.node: ModelProto.graph: invalid wire type: Varint "
       "(expected ThirtyTwoBit)"},
      {"float with too few bytes", ld(7, ld(1, ld(5, key(2, 5) + "ab"))) ,
       "AttributeProto.f: NodeProto.attribute: GraphProto.node: ModelProto.graph: buffer underflow"},
      {"repeated int64 with fixed64 wire type", ld(7, ld(5, fixed64(1, 3))),
       "TensorProto.dims: GraphProto.initializer: ModelProto.graph: invalid wire type: SixtyFourBit (expected "
       "Varint)"},
      {"packed float run that ends mid-element",
       ld(7, ld(5, ld(4, std::string(5, '\0')) + ld(8, "name"))),
       "TensorProto.float_data: GraphProto.initializer: ModelProto.graph: delimited length exceeded"},
      {"packed varint run that ends mid-element", ld(7, ld(5, ld(1, "\x80") + ld(8, "n"))),
       "TensorProto.dims: GraphProto.initializer: ModelProto.graph: delimited length exceeded"},
      {"oneof member named by its oneof",
       ld(7, ld(11, ld(2, vi(1, 3)))),
       "TypeProto.value: ValueInfoProto.type: GraphProto.input: ModelProto.graph: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"nested type names",
       ld(7, ld(11, ld(2, ld(1, ld(2, ld(1, ld(2, bad_utf8))))))),
       "Dimension.value: TensorShapeProto.dim: Tensor.shape: TypeProto.value: ValueInfoProto.type: GraphProto.input: "
       "ModelProto.graph: invalid string value: data is not UTF-8 encoded"},
      {"segment", ld(7, ld(5, ld(3, ld(1, "")))),
       "Segment.begin: TensorProto.segment: GraphProto.initializer: ModelProto.graph: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"sharding oneof", ld(25, ld(7, ld(10, ld(2, ld(4, ld(2, ld(2, bad_utf8))))))),
       "SimpleShardedDimProto.dim: ShardedDimProto.simple_sharding: ShardingSpecProto.sharded_dim: "
       "NodeDeviceConfigurationProto.sharding_spec: NodeProto.device_configurations: FunctionProto.node: "
       "ModelProto.functions: invalid string value: data is not UTF-8 encoded"},
      {"failure inside a skipped field names only the enclosing fields",
       ld(7, key(99, 3) + key(98, 4)), "ModelProto.graph: unexpected end group tag"},
  };
  // EXPECT rather than ASSERT lets one run report every mismatching case, each labelled by its
  // description.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.bytes), kPrefix + c.text) << c.what;
  }
}

TEST(Decode, Utf8Validation) {
  // These rows go straight to is_utf8, with no message around them. The truncated sequence follows
  // exactly eight ASCII bytes, so a check that takes eight bytes at a time must still examine the
  // tail. A 0xF5 lead byte is invalid whatever follows, as it could only encode values above
  // U+10FFFF.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain ascii that is longer than eight bytes", true},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},  // up to U+10FFFF
      {"\xc0\x80", false},                  // overlong NUL
      {"\xe0\x80\x80", false},              // overlong three-byte form
      {"\xed\xa0\x80", false},              // surrogate
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"abcdefgh\xe2\x82", false},          // ends inside a sequence
      {"\x80", false},                      // stray continuation byte
      {"\xe2\x28\xa1", false},              // bad continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Decode, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // The group numbered 99 contains fields 1 and 2, numbers that the model and the graph also use,
  // and a nested group 7. All of that has to vanish with the outer group, and each end key must
  // match the innermost open group.
  const std::string unknown = vi(99, 300) + fixed64(99, 1) + ld(99, "junk") +
                              key(99, 3) + vi(1, 5) + ld(2, "x") + key(7, 3) + f32(1, 1) + key(7, 4) + key(99, 4) +
                              f32(99, 2.0f);
  // The same unknown fields at the top level and inside a nested message.
  auto model = decode(unknown + vi(1, 7) + ld(7, unknown + ld(2, "g")) + unknown + vi(5, 3));
  ASSERT_TRUE(model) << model.error().message();
  // The last copy of the unknown bytes comes after ir_version was set to 7, so a group whose
  // contents leaked into the model would leave 5 here.
  EXPECT_EQ(model->ir_version, 7);
  EXPECT_EQ(model->model_version, 3);
  ASSERT_TRUE(model->graph);
  EXPECT_EQ(model->graph->name, "g");
}

TEST(Decode, RepeatedScalarsMixPackedAndUnpackedInOrder) {
  // The dims arrive as a packed pair, two single values and an empty packed run, which adds
  // nothing. The eight float bytes are 1.0 and 2.0 in little-endian order, placed between two
  // unpacked values to show that wire order is kept across both forms.
  const std::string tensor = ld(1, varint(4) + varint(300)) + vi(1, 5) + vi(1, 6) + ld(1, "") +
                             f32(4, 1.5f) + ld(4, std::string("\0\0\x80\x3f\0\0\0\x40", 8)) + f32(4, 3.0f) +
                             vi(5, static_cast<std::uint64_t>(-1)) + ld(5, varint(0x1'0000'0007ull));
  // The span only borrows the bytes of the string, which must therefore outlive the call.
  auto t = decode_message<TensorProto>(
      std::span(reinterpret_cast<const std::uint8_t*>(tensor.data()), tensor.size()));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->dims, (std::vector<std::int64_t>{4, 300, 5, 6}));
  EXPECT_EQ(t->float_data, (std::vector<float>{1.5f, 1.0f, 2.0f, 3.0f}));
  // 32-bit fields keep the low 32 bits.
  EXPECT_EQ(t->int32_data, (std::vector<std::int32_t>{-1, 7}));
}

TEST(Decode, EnumerationsKeepUnknownNumbers) {
  auto model = decode(ld(7, ld(5, vi(14, 7) + vi(2, 999)) + ld(1, ld(5, vi(20, 99)))));
  ASSERT_TRUE(model) << model.error().message();
  // Numbers outside the enumeration are neither rejected nor reset to a default, so code that
  // reads these fields has to handle values it does not know.
  EXPECT_EQ(model->graph->initializer[0].data_location, 7);
  EXPECT_EQ(model->graph->initializer[0].data_type, 999);
  EXPECT_EQ(model->graph->node[0].attribute[0].type, 99);
}

TEST(Decode, SingularMessagesMergeAndScalarsOverwrite) {
  // Two occurrences of graph: lists append, scalars and strings take the later value.
  auto model = decode(ld(7, ld(1, ld(3, "a")) + ld(2, "first")) + vi(1, 3) + vi(1, 8) +
                      ld(7, ld(1, ld(3, "b")) + ld(2, "second")));
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->ir_version, 8);
  // Had the second graph replaced the first, only node "b" would remain.
  ASSERT_EQ(model->graph->node.size(), 2u);
  EXPECT_EQ(model->graph->node[0].name, "a");
  EXPECT_EQ(model->graph->node[1].name, "b");
  EXPECT_EQ(model->graph->name, "second");
}

TEST(Decode, OneofMembersReplaceOrMerge) {
  // Wraps the bytes as the type of a single graph input and returns a copy, because the decoded
  // model dies with the lambda. ASSERT macros return void and so cannot be used in a lambda that
  // returns a value.
  auto type_of = [](const std::string& type_bytes) {
    auto model = decode(ld(7, ld(11, ld(1, "x") + ld(2, type_bytes))));
    EXPECT_TRUE(model) << model.error().message();
    return *model->graph->input[0].type;
  };
  // A different member replaces the set one.
  const TypeProto replaced = type_of(ld(1, vi(1, 1)) + ld(4, ld(1, ld(1, vi(1, 7)))));
  // The accessor of a oneof member returns null unless that member is the one set, so a null check
  // comes before each use.
  ASSERT_NE(replaced.sequence_type(), nullptr);
  EXPECT_EQ(replaced.tensor_type(), nullptr);
  EXPECT_EQ((*replaced.sequence_type()->elem_type).tensor_type()->elem_type, 7);
  // The same member merges: elem_type from the first, shape from the second.
  const TypeProto merged = type_of(ld(1, vi(1, 1)) + ld(1, ld(2, ld(1, vi(1, 4)) + ld(1, ld(2, "N")))));
  ASSERT_NE(merged.tensor_type(), nullptr);
  EXPECT_EQ(merged.tensor_type()->elem_type, 1);
  ASSERT_EQ(merged.tensor_type()->shape->dim.size(), 2u);
  EXPECT_EQ(*merged.tensor_type()->shape->dim[0].dim_value(), 4);
  EXPECT_EQ(*merged.tensor_type()->shape->dim[1].dim_param(), "N");
  // A dimension's oneof: a later dim_param replaces dim_value.
  const TypeProto dim = type_of(ld(1, ld(2, ld(1, vi(1, 4) + ld(2, "B") + ld(3, "batch")))));
  // The denotation lies outside the oneof, so it is kept beside whichever member wins.
  const auto& d = dim.tensor_type()->shape->dim[0];
  EXPECT_EQ(d.dim_value(), nullptr);
  EXPECT_EQ(*d.dim_param(), "B");
  EXPECT_EQ(d.denotation, "batch");
}

// A model whose main graph holds `levels` graphs nested through If-style
// attributes; `innermost` is the body of the deepest graph.
std::string nested_graphs(int levels, const std::string& innermost) {
  // Built from the inside out: each pass wraps the graph in an attribute, a node and another
  // graph, adding three message levels. With levels at 1 the loop does not run and the innermost
  // body is the main graph.
  std::string graph = innermost;
  for (int i = 1; i < levels; ++i) graph = ld(1, ld(5, ld(1, "then") + ld(6, graph)));
  return ld(7, graph);
}

// The error path that matches nested_graphs, innermost field first: one level gives just the
// model's graph, and each further level puts three names before it.
std::string nested_chain(int levels) {
  std::string chain;
  for (int i = 1; i < levels; ++i) chain += "AttributeProto.g: NodeProto.attribute: GraphProto.node: ";
  return chain + "ModelProto.graph: ";
}

TEST(Decode, DepthBudgetOfOneHundredLevels) {
  // Graph k sits 1 + 3 (k - 1) levels below the model: the 34th is at level 100.
  auto deepest = decode(nested_graphs(34, ld(2, "deep")));
  ASSERT_TRUE(deepest) << deepest.error().message();
  // Follows the single node and attribute of each graph down 33 steps, from the main graph to the
  // 34th.
  const GraphProto* g = &*deepest->graph;
  for (int i = 1; i < 34; ++i) g = &*g->node[0].attribute[0].g;
  EXPECT_EQ(g->name, "deep");

  // A node inside it would be level 101.
  EXPECT_EQ(error_of(nested_graphs(34, ld(1, ld(3, "n")))),
            kPrefix + "GraphProto.node: " + nested_chain(34) + "recursion limit reached");
  // At level 100 there is no budget left to skip an unknown field either.
  EXPECT_EQ(error_of(nested_graphs(34, vi(99, 1))), kPrefix + nested_chain(34) + "recursion limit reached");
  // Skipping nested groups spends budget per level too.
  auto groups = [](int depth) {
    // All start keys come first and then as many end keys, all numbered 99, so each end closes the
    // innermost open group.
    return [&] { std::string s; for (int i = 0; i < depth; ++i) s += key(99, 3); return s; }() +
           [&] { std::string s; for (int i = 0; i < depth; ++i) s += key(99, 4); return s; }();
  };
  // At the top level the full budget is available: 100 nested groups fit and one more fails, with
  // no field name in the text because the skipped field is unknown.
  EXPECT_TRUE(decode(groups(100)));
  EXPECT_EQ(error_of(groups(101)), kPrefix + "recursion limit reached");
}

TEST(Decode, EveryMessageTypeDecodesOnItsOwn) {
  // Field 1 is a string in all four types below, so the same three bytes serve each of them. The
  // header only declares the template, so each use also needs its instantiation to exist at link
  // time.
  const std::string bytes = ld(1, "x");
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(decode_message<NodeProto>(span)->input, (std::vector<std::string>{"x"}));
  EXPECT_EQ(decode_message<StringStringEntryProto>(span)->key, "x");
  EXPECT_EQ(decode_message<FunctionProto>(span)->name, "x");
  EXPECT_EQ(decode_message<TypeProto::Opaque>(span)->domain, "x");
}

}  // namespace
}  // namespace ostrel::onnx

namespace ostrel::onnx {
namespace {

// A model decoded from a private file mapping equals the one decoded from
// heap bytes, and the mapping still reads the file's bytes afterwards (the
// pages dropped behind large fields refault from the file). The field spans
// several of the copy's steps and ends inside a page.
TEST(Decode, MappedModelDecodesLikeHeapBytes) {
  ModelProto model;
  model.ir_version = 9;
  TensorProto& t = model.graph.emplace().initializer.emplace_back();
  t.name = "w";
  t.data_type = 2;
  t.raw_data.resize((size_t{17} << 20) + 123);
  t.dims = {static_cast<int64_t>(t.raw_data.size())};
  // The pattern starts 7, 138, 13 and wraps modulo 256, so a page that came back as zeros would
  // not compare equal.
  for (size_t i = 0; i < t.raw_data.size(); ++i) t.raw_data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::vector<std::uint8_t> bytes = encode_linked_model(model);

  // A writable array is required, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/velk_decode_mapped_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The mapping keeps the file's contents reachable after the descriptor is closed and the name
  // removed, so nothing stays in the temporary directory once the later checks run.
  void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ::unlink(path);
  ASSERT_NE(map, MAP_FAILED);
  std::span<const std::uint8_t> mapped(static_cast<const std::uint8_t*>(map), bytes.size());

  auto from_map = decode_mapped_model_bytes(mapped);
  ASSERT_TRUE(from_map) << from_map.error().message();
  auto from_heap = decode_model_bytes(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(from_heap);
  EXPECT_EQ(*from_map, *from_heap);
  EXPECT_EQ(*from_map, model);
  // Either way the copy of so large a field asks for huge pages: a weight
  // streamed at every run then misses the TLB once per 2 MiB, not per 4 KiB.
  for (const ModelProto* decoded : {&*from_map, &*from_heap}) {
    const auto at = reinterpret_cast<uintptr_t>(decoded->graph->initializer[0].raw_data.data());
    // Rounds up to the first 2 MiB boundary at or after the data. That moves the address by less
    // than 2 MiB, and the field is over 17 MiB long, so the result still lies inside the buffer.
    const auto* inside = reinterpret_cast<const void*>((at + (uintptr_t{2} << 20) - 1) & ~((uintptr_t{2} << 20) - 1));
    EXPECT_TRUE(velk::testing::advised_huge_pages(inside)) << velk::testing::mapping_vm_flags(inside);
  }
  // Reads the whole mapping again after decoding, so it has to run before the unmap.
  EXPECT_EQ(std::memcmp(mapped.data(), bytes.data(), bytes.size()), 0);
  ::munmap(map, bytes.size());
}

}  // namespace
}  // namespace ostrel::onnx
