// The structure-only decode: what it keeps, what it steps over, and the
// errors of the wire format with their field paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/onnx/decode.h"

namespace ostrel::onnx {
namespace {

// Hand-built protobuf bytes, so that malformed and unusual encodings can be
// written too.
std::string varint(std::uint64_t v) {
  // Writes seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
  // becomes AC 02: 300 & 0x7f is 0x2c, plus 0x80, then 300 >> 7 is 2. The append after the loop
  // gives zero its single byte.
  std::string s;
  while (v >= 0x80) {
    s += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
  return s;
}
// A length-delimited field: key, byte count, body. The key is the field number times 8 plus wire
// type 2, so field 7 starts with 58. Nesting calls builds nested messages.
std::string ld(std::uint32_t field, const std::string& body) { return varint(field * 8 + 2) + varint(body.size()) + body; }
// A varint field has wire type 0, so the key is just the field number times 8: vi(2, 1) gives the
// bytes 10 01.
std::string vi(std::uint32_t field, std::uint64_t v) { return varint(field * 8) + varint(v); }

std::string entry(const std::string& k, const std::string& v) { return ld(1, k) + ld(2, v); }
// The fixed input "x" and output "y" are fields the structure scan drops and the boundary view
// keeps; extra is appended as already encoded fields.
std::string node(const std::string& name, const std::string& op, const std::string& extra = "") {
  return ld(1, "x") + ld(2, "y") + ld(3, name) + ld(4, op) + extra;
}

tl::expected<ScanModelProto, DecodeError> scan(const std::string& bytes) {
  return ScanModelProto::decode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Scan, KeepsStructureAndMetadataAndStepsOverEverythingElse) {
  // An initializer with 1 MiB of raw data, a tensor attribute, graph inputs,
  // doc strings with invalid UTF-8 and an unknown field at every level.
  const std::string bad_utf8 = "\xff\xfe";
  // The sizes agree: 262144 elements of type 1 (FLOAT) at 4 bytes are 1 << 20 bytes.
  const std::string tensor = vi(1, 262144) + vi(2, 1) + ld(8, "W") + ld(9, std::string(1 << 20, '\x01'));
  const std::string sub = ld(1, node("inner", "Relu")) + ld(2, "body");
  const std::string attrs = ld(5, ld(1, "t") + ld(5, tensor) + vi(20, 4)) +
                            ld(5, ld(1, "branches") + ld(11, sub) + ld(11, "") + vi(20, 10)) + ld(6, bad_utf8) +
                            ld(7, "com.x") + ld(9, entry("ostrel.layer", "3")) + ld(99, "junk") + vi(98, 7);
  // Everything added here over the light graph is either a field the scan doesn't keep or an
  // unknown one. The invalid UTF-8 sits in skipped fields, so a scan that started to check them
  // would fail here.
  const std::string heavy = ld(1, node("n0", "If", attrs)) + ld(2, "main") + ld(5, tensor) + ld(10, bad_utf8) +
                            ld(11, ld(1, bad_utf8)) + ld(16, entry("g", "1")) + ld(99, "junk");
  // The same structure with just the kept fields, which makes the equality below a test that
  // nothing else leaks into the result.
  const std::string light = ld(1, node("n0", "If", ld(5, ld(1, "t")) + ld(5, ld(1, "branches") + ld(11, sub) + ld(11, "")) +
                                                       ld(7, "com.x") + ld(9, entry("ostrel.layer", "3")))) +
                            ld(2, "main") + ld(16, entry("g", "1"));
  const std::string header = vi(1, 9) + ld(2, "p") + ld(8, ld(1, "") + vi(2, 18));
  auto a = scan(header + ld(7, heavy) + ld(14, entry("k", "v")) + ld(25, "fn"));
  auto b = scan(ld(7, light) + ld(14, entry("k", "v")));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);

  const ScanGraphProto& g = *a->graph;
  EXPECT_EQ(g.name, "main");
  ASSERT_EQ(g.node.size(), 1u);
  const ScanNodeProto& n = g.node[0];
  EXPECT_EQ(n.name, "n0");
  EXPECT_EQ(n.op_type, "If");
  EXPECT_EQ(n.domain, "com.x");
  ASSERT_EQ(n.attribute.size(), 2u);
  // The tensor value is dropped but its attribute stays, so positions in the attribute list still
  // match the model.
  EXPECT_FALSE(n.attribute[0].g);
  // The empty ld(11, "") counts: a zero-length message is a present graph with no nodes, not a
  // missing element.
  ASSERT_EQ(n.attribute[1].graphs.size(), 2u);
  EXPECT_EQ(n.attribute[1].graphs[0].node[0].name, "inner");
  EXPECT_EQ(n.metadata_props, (std::vector<ScanStringEntryProto>{{"ostrel.layer", "3"}}));
  EXPECT_EQ(a->metadata_props, (std::vector<ScanStringEntryProto>{{"k", "v"}}));
}

// The boundary view keeps what the full decode keeps of the graph's ports,
// node wiring and initializer layout, with the raw bytes' length in place of
// the bytes (which are never read: an invalid payload would fail nothing).
TEST(Scan, BoundaryViewKeepsPortsWiringAndInitializerLayoutWithoutPayloads) {
  // One key per dimension, the unpacked form of a repeated integer; both values must still arrive
  // in order.
  const std::string dims = vi(1, 4) + vi(1, 262144);
  const std::string tensor = dims + vi(2, 1) + ld(8, "W") + ld(9, std::string(1 << 20, '\x01')) + ld(12, "\xff");
  // Has no raw data field, so its raw_data_length stays 0 and the location comes from the two
  // entries and data_location 1 (EXTERNAL).
  const std::string external = vi(1, 2) + vi(2, 7) + ld(8, "E") + ld(13, entry("location", "w.bin")) +
                               ld(13, entry("length", "64")) + vi(14, 1);
  // From the outside in: a value named "x", its type, a tensor of element type 1, and a shape with
  // one fixed dimension of 4 and one named "seq".
  const std::string port =
      ld(1, "x") + ld(2, ld(1, vi(1, 1) + ld(2, ld(1, vi(1, 4)) + ld(1, ld(2, "seq")))));
  const std::string attrs = ld(5, ld(1, "t") + ld(5, tensor) + vi(20, 4)) + ld(5, ld(1, "axis") + vi(3, 2));
  const std::string graph = ld(1, node("n0", "MatMul", attrs + ld(7, "ai.onnx"))) + ld(5, tensor) + ld(5, external) +
                            ld(11, port) + ld(12, ld(1, "y")) + ld(10, "\xff") + ld(99, "junk");
  const std::string bytes = vi(1, 9) + ld(7, graph);
  auto full = decode_model_bytes(bytes);
  auto view = BoundaryModelProto::decode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_FALSE(full);  // the invalid doc strings fail the full decode
  ASSERT_TRUE(view) << view.error().message();
  const BoundaryGraphProto& g = *view->graph;
  ASSERT_EQ(g.node.size(), 1u);
  EXPECT_EQ(g.node[0].input, (std::vector<std::string>{"x"}));
  EXPECT_EQ(g.node[0].output, (std::vector<std::string>{"y"}));
  EXPECT_EQ(g.node[0].op_type, "MatMul");
  EXPECT_EQ(g.node[0].domain, "ai.onnx");
  // Attributes keep their name and integer value; a tensor value is stepped over.
  EXPECT_EQ(g.node[0].attribute, (std::vector<BoundaryAttributeProto>{{"t", 0}, {"axis", 2}}));
  ASSERT_EQ(g.initializer.size(), 2u);
  EXPECT_EQ(g.initializer[0].name, "W");
  EXPECT_EQ(g.initializer[0].dims, (std::vector<std::int64_t>{4, 262144}));
  EXPECT_EQ(g.initializer[0].data_type, 1);
  // The length is reported as found and not compared with dims: 4 x 262144 floats would take 4
  // MiB, while this payload has 1 MiB.
  EXPECT_EQ(g.initializer[0].raw_data_length, 1u << 20);
  EXPECT_EQ(g.initializer[1].data_location, 1);
  EXPECT_EQ(g.initializer[1].raw_data_length, 0u);
  EXPECT_EQ(g.initializer[1].external_data.at(1).value, "64");
  ASSERT_EQ(g.input.size(), 1u);
  const auto* t = g.input[0].type->tensor_type();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->elem_type, 1);
  EXPECT_EQ(*t->shape->dim[0].dim_value(), 4);
  EXPECT_EQ(*t->shape->dim[1].dim_param(), "seq");
  EXPECT_EQ(g.output.at(0).name, "y");
  // A truncated payload is still stepped over by its length prefix.
  auto cut = BoundaryModelProto::decode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() - 10));
  // With ten bytes gone, the graph's length prefix promises more than is left, so the error stops
  // at graph and names no deeper field.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "failed to decode Protobuf message: BoundaryModelProto.graph: buffer underflow");
}

// Zero bytes are a valid protobuf message with no fields set, so decoding succeeds and the caller
// has to test for the graph itself.
TEST(Scan, EmptyInputHasNoGraph) {
  auto m = scan("");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->graph);
  EXPECT_TRUE(m->metadata_props.empty());
}

// Protobuf merges a singular message that occurs twice: repeated fields are appended in order, and
// for a scalar the last one wins.
TEST(Scan, RepeatedGraphFieldMerges) {
  auto m = scan(ld(7, ld(1, node("a", "Add")) + ld(2, "first")) + ld(7, ld(1, node("b", "Mul")) + ld(2, "second")));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->graph->node.size(), 2u);
  EXPECT_EQ(m->graph->node[0].name, "a");
  EXPECT_EQ(m->graph->node[1].name, "b");
  EXPECT_EQ(m->graph->name, "second");
}

TEST(Scan, WireErrorsNameTheKeptFieldPath) {
  // The initializer claims 100 bytes and has 10. As the scan doesn't keep that field, the expected
  // path ends at the graph around it.
  const std::string truncated_tensor = varint(5 * 8 + 2) + varint(100) + std::string(10, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Paths read from the innermost field outwards. The last three cases fail on a key at the top
  // level, before a field is known, and so have no path. In the first, C3 announces a continuation
  // byte that 28 is not.
  const std::vector<Case> cases = {
      {"bad UTF-8 in a kept node name", ld(7, ld(1, ld(3, "\xc3\x28"))),
       "failed to decode Protobuf message: ScanNodeProto.name: ScanGraphProto.node: ScanModelProto.graph: "
       "invalid string value: data is not UTF-8 encoded"},
      {"node sent as a varint", ld(7, vi(1, 5)),
       "failed to decode Protobuf message: ScanGraphProto.node: ScanModelProto.graph: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"truncated skipped initializer", ld(7, ld(2, "g")) + varint(7 * 8 + 2) + varint(truncated_tensor.size()) +
                                            truncated_tensor,
       "failed to decode Protobuf message: ScanModelProto.graph: buffer underflow"},
      {"field number 0", vi(0, 1), "failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 6", varint(7 * 8 + 6), "failed to decode Protobuf message: invalid wire type value: 6"},
      {"key above 32 bits", varint(std::uint64_t{1} << 33), "failed to decode Protobuf message: invalid key value: 8589934592"},
  };
  for (const Case& c : cases) {
    auto m = scan(c.bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().message(), c.message) << c.what;
  }
}

// A main graph whose node carries a subgraph, `levels` deep, every graph
// holding a node.
std::string nested(int levels) {
  std::string g = ld(1, node("leaf", "Relu"));
  // Each round puts the graph so far into an attribute of a node of a new graph, adding three
  // nested messages. The leaf node therefore lies 3 x 32 + 2 = 98 messages below the model for 32
  // levels, and 101 for 33.
  for (int i = 0; i < levels; ++i) g = ld(1, node("n", "If", ld(5, ld(1, "then") + ld(6, g))));
  return ld(7, g);
}

TEST(Scan, SubgraphDepthBudget) {
  auto ok = scan(nested(32));
  ASSERT_TRUE(ok) << ok.error().message();
  auto deep = scan(nested(33));
  ASSERT_FALSE(deep);
  // Compares the description, which leaves out the long path of repeated fields that message()
  // would add.
  EXPECT_EQ(deep.error().description, "recursion limit reached");
}

}  // namespace
}  // namespace ostrel::onnx
