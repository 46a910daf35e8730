// The writer's exact bytes for the encodings that are easy to get wrong,
// and decode(encode(x)) == x over a record that sets every message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/onnx/decode.h"
#include "ostrel/onnx/encode.h"

namespace ostrel::onnx {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// Prefixes `body` with the key of a length-delimited field and its length
// (all bodies here are shorter than 128 bytes).
Bytes8 wrap(std::uint8_t key, Bytes8 body) {
  // The braced pair is built before the insertion starts, so the size is that of the body alone:
  // `wrap(0x5A, {})` gives 5A 00. Nested calls work from the inside out, as each length needs the
  // finished inner bytes.
  body.insert(body.begin(), {key, static_cast<std::uint8_t>(body.size())});
  return body;
}

// Puts the attribute into field 11 of an otherwise empty function. The expected bytes therefore
// begin with 11 * 8 + 2 = 0x5A and the attribute's length.
FunctionProto with_attribute(AttributeProto a) {
  FunctionProto f;
  f.attribute_proto.push_back(std::move(a));
  return f;
}

// The type ends up two levels down: `value_info` is field 12, key 0x62, and its `type` is field 2,
// key 0x12. Expectations built on this helper start with those two wraps.
FunctionProto with_type(TypeProto t) {
  FunctionProto f;
  f.value_info.emplace_back().type = std::move(t);
  return f;
}

TEST(Encode, ExactBytes) {
  // With each field at its default there is nothing to write, not even a header.
  EXPECT_EQ(encode_linked_model(ModelProto{}), Bytes8{});
  ModelProto empty_graph;
  // The graph is present but empty, so field 7 appears as key 0x3A with length zero.
  empty_graph.graph.emplace();
  EXPECT_EQ(encode_linked_model(empty_graph), (Bytes8{0x3A, 0x00}));

  AttributeProto ints;
  // Packed field 8 has key 0x42. The value 1 takes one byte and 300 takes two (AC 02), which makes
  // the length 3.
  ints.ints = {1, 300};
  EXPECT_EQ(encode_function_proto(with_attribute(ints)), wrap(0x5A, {0x42, 0x03, 0x01, 0xAC, 0x02}));
  // The sign-extended value has 64 set bits: nine groups of seven give nine FF bytes, and the last
  // bit gives 01. That is the length 0x0A.
  ints.ints = {-1};
  EXPECT_EQ(encode_function_proto(with_attribute(ints)),
            wrap(0x5A, {0x42, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  // Negative zero is left out; NaN is written.
  AttributeProto f;
  f.f = -0.0f;
  EXPECT_EQ(encode_function_proto(with_attribute(f)), wrap(0x5A, {}));
  // The expected bytes are the pattern 0x7FC00000, lowest byte first, after the fixed32 key 0x15.
  f.f = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(encode_function_proto(with_attribute(f)), wrap(0x5A, {0x15, 0x00, 0x00, 0xC0, 0x7F}));
  AttributeProto high;  // two-byte keys
  // Fields 20 and 21 have the keys 160 and 170, stored as A0 01 and AA 01. The 0x0A between them
  // is the enum value.
  high.type = AttributeProto::GRAPHS;
  high.ref_attr_name = "r";
  EXPECT_EQ(encode_function_proto(with_attribute(high)), wrap(0x5A, {0xA0, 0x01, 0x0A, 0xAA, 0x01, 0x01, 'r'}));

  // A set dim_value of 0 is written; the tensor type and shape are present.
  TypeProto dim0;
  // Read from the outside, the wraps are value info, type, tensor (field 1) and shape (field 2).
  // The last four bytes are one dimension of length 2 holding 08 00. The element type stays zero
  // and so does not appear.
  auto& tensor = dim0.value.emplace<TypeProto::Tensor>();
  tensor.shape.emplace().dim.emplace_back().value = std::int64_t{0};
  EXPECT_EQ(encode_function_proto(with_type(dim0)),
            wrap(0x62, wrap(0x12, wrap(0x0A, wrap(0x12, {0x0A, 0x02, 0x08, 0x00})))));

  // The alternative precedes the denotation.
  TypeProto opt;
  // Field 9 gives 4A 00 for the empty alternative, and only then comes field 6, 32 01 78. Plain
  // number order would put them the other way round.
  opt.value.emplace<TypeProto::Optional>();
  opt.denotation = "x";
  EXPECT_EQ(encode_function_proto(with_type(opt)), wrap(0x62, wrap(0x12, {0x4A, 0x00, 0x32, 0x01, 0x78})));

  // Empty names in a list are kept; an empty doc string writes nothing.
  ModelProto m;
  m.ir_version = 0;
  // The middle input shows up as 0A 00 between its neighbours, so "b" stays the third input.
  m.graph.emplace().node.emplace_back().input = {"a", "", "b"};
  EXPECT_EQ(encode_linked_model(m), wrap(0x3A, wrap(0x0A, {0x0A, 0x01, 'a', 0x0A, 0x00, 0x0A, 0x01, 'b'})));

  // int32 enums sign-extend.
  ModelProto neg;
  neg.opset_import.push_back({"", -2});
  // Two bytes for the outer key and length, one for the version's key and ten for -2. The empty
  // domain adds none.
  EXPECT_EQ(encode_linked_model(neg).size(), 2u + 1 + 10);
}

TEST(Encode, FunctionsCompareByTheirBytes) {
  FunctionProto a;
  a.name = "f";
  a.domain = "local";
  a.node.emplace_back().op_type = "Relu";
  FunctionProto b = a;
  EXPECT_EQ(encode_function_proto(a), encode_function_proto(b));
  // Documentation is part of the bytes, so two functions that differ in nothing else still count
  // as different.
  b.doc_string = "other";
  EXPECT_NE(encode_function_proto(a), encode_function_proto(b));
}

// Fills the typed lists and `raw_data` together. The encoder does not choose between them, so one
// sample can cover them all.
TensorProto tensor(const char* name) {
  TensorProto t;
  t.name = name;
  t.dims = {2, -3};
  t.data_type = TensorProto::FLOAT;
  t.segment.emplace() = {1, 2};
  // Inside a packed list negative zero is written with its sign bit, unlike the single float field
  // of an attribute, which is left out.
  t.float_data = {1.5f, -0.0f, std::numeric_limits<float>::infinity()};
  t.int32_data = {-7, 0, 1 << 30};
  // The byte FF is not valid UTF-8, so this element must pass through as plain bytes.
  t.string_data = {"", "\xff"};
  t.int64_data = {std::numeric_limits<std::int64_t>::min()};
  t.raw_data = {0, 1, 2};
  t.double_data = {0.25};
  t.uint64_data = {~std::uint64_t{0}};
  t.doc_string = "d";
  t.external_data = {{"location", "w.bin"}};
  t.data_location = TensorProto::EXTERNAL;
  t.metadata_props = {{"k", "v"}};
  return t;
}

TEST(Encode, EveryMessageRoundTrips) {
  ModelProto m;
  m.ir_version = 10;
  m.producer_name = "p";
  m.producer_version = "1";
  m.domain = "d";
  m.model_version = -5;
  m.doc_string = "doc";
  m.opset_import = {{"", 18}, {"com.x", 1}};
  m.metadata_props = {{"a", "b"}};

  GraphProto& g = m.graph.emplace();
  g.name = "main";
  g.doc_string = "gd";
  // The default tensor has an empty body, yet must come back as a second list element.
  g.initializer = {tensor("w"), TensorProto{}};
  SparseTensorProto sparse;
  sparse.values = tensor("sv");
  sparse.indices = tensor("si");
  sparse.dims = {4};
  g.sparse_initializer = {sparse};
  ValueInfoProto x;
  x.name = "x";
  auto& tt = x.type.emplace().value.emplace<TypeProto::Tensor>();
  tt.elem_type = 1;
  auto& shape = tt.shape.emplace();
  // The three dimensions cover a number, a name and no value at all.
  shape.dim.emplace_back().value = std::int64_t{3};
  shape.dim.emplace_back().value = std::string("n");
  shape.dim.emplace_back().denotation = "BATCH";
  x.doc_string = "xd";
  x.metadata_props = {{"m", ""}};
  g.input = {x};
  ValueInfoProto y;
  y.name = "y";
  auto& seq = y.type.emplace().value.emplace<TypeProto::Sequence>();
  auto& map = seq.elem_type.emplace().value.emplace<TypeProto::Map>();
  map.key_type = 7;
  map.value_type.emplace().value.emplace<TypeProto::SparseTensor>().elem_type = 1;
  g.output = {y};
  ValueInfoProto z;
  z.type.emplace().value.emplace<TypeProto::Opaque>() = {"od", "on"};
  g.value_info = {z, ValueInfoProto{}};
  g.quantization_annotation.push_back({"t", {{"SCALE", "s"}}});
  g.metadata_props = {{"gk", "gv"}};

  // `n` refers into the graph's node list. No further node may be added while it is in use, since
  // growth would move the element.
  NodeProto& n = g.node.emplace_back();
  n.input = {"x", ""};
  n.output = {"y"};
  n.name = "n";
  n.op_type = "If";
  n.domain = "ai.onnx";
  n.overload = "o";
  n.doc_string = "nd";
  n.metadata_props = {{"ostrel.device", "cpu"}};
  NodeDeviceConfigurationProto cfg;
  cfg.configuration_id = "c";
  cfg.pipeline_stage = 2;
  ShardingSpecProto spec;
  spec.tensor_name = "x";
  spec.device = {0, 1};
  spec.index_to_device_group_map = {{1, {0, 1}}};
  ShardedDimProto sd;
  sd.axis = 1;
  SimpleShardedDimProto ssd;
  // Zero here and the empty string below are set alternatives, and must not come back as unset.
  ssd.dim = std::int64_t{0};
  ssd.num_shards = 2;
  SimpleShardedDimProto ssp;
  ssp.dim = std::string("");
  sd.simple_sharding = {ssd, ssp};
  spec.sharded_dim = {sd};
  cfg.sharding_spec = {spec};
  n.device_configurations = {cfg};

  AttributeProto a;
  a.name = "everything";
  a.f = 2.5f;
  a.i = -1;
  a.s = "s";
  a.t = tensor("at");
  a.g.emplace().name = "sub";
  a.floats = {1, 2};
  a.ints = {-1, 300};
  a.strings = {"", "x"};
  a.tensors = {tensor("t0")};
  a.graphs = {GraphProto{}, GraphProto{}};
  a.doc_string = "ad";
  a.tp.emplace().value.emplace<TypeProto::Optional>().elem_type.emplace();
  a.type_protos = {TypeProto{}};
  a.type = AttributeProto::GRAPH;
  a.ref_attr_name = "r";
  a.sparse_tensor = sparse;
  a.sparse_tensors = {SparseTensorProto{}};
  n.attribute = {a, AttributeProto{}};

  TrainingInfoProto ti;
  ti.initialization.emplace();
  // This copies the graph as it stands now, so it has to follow the node's attribute assignment to
  // include the nested content.
  ti.algorithm = g;
  ti.initialization_binding = {{"a", "b"}};
  ti.update_binding = {{"c", "d"}};
  m.training_info = {ti};

  FunctionProto fn;
  fn.name = "f";
  fn.input = {"i"};
  fn.output = {"o"};
  fn.attribute = {"alpha"};
  fn.attribute_proto = {a};
  fn.node = {n};
  fn.doc_string = "fd";
  fn.opset_import = {{"", 18}};
  fn.domain = "local";
  fn.overload = "v2";
  fn.value_info = {x};
  fn.metadata_props = {{"f", "g"}};
  m.functions = {fn};
  m.configuration = {{"cfg", 4, {"d0", "d1"}}};

  const auto bytes = encode_linked_model(m);
  auto back = decode_model(bytes);
  ASSERT_TRUE(back) << back.error().message();
  // Negative zero reads back as positive zero and compares equal to it.
  EXPECT_EQ(*back, m);
  // Stricter than the comparison above: float equality cannot tell -0.0 from 0.0, but the bytes
  // can.
  EXPECT_EQ(encode_linked_model(*back), bytes);

  auto f_bytes = encode_function_proto(fn);
  // Decodes the function by itself, without a model around it, as `encode_function_proto` wrote
  // it.
  auto f_back = decode_message<FunctionProto>(f_bytes);
  ASSERT_TRUE(f_back) << f_back.error().message();
  EXPECT_EQ(*f_back, fn);
}

}  // namespace
}  // namespace ostrel::onnx
