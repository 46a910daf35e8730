/*
 * Runs model text through parse_text_format_model and the resulting bytes through
 * decode_model_bytes, then compares the outcome with a ModelProto built by hand. Failing inputs
 * are compared as whole messages, so a change of wording in the parser breaks these tests. The
 * schema binding, model_proto_from_text, is held to the same bytes and the same description, and
 * differs only in its message prefix.
 */
#include "ostrel/onnx/text_format.h"

#include <gtest/gtest.h>

#include "ostrel/onnx/decode.h"

namespace ostrel::onnx {
namespace {

std::string parse_error(std::string_view text) {
  auto bytes = parse_text_format_model(text);
  // A text that parses by mistake yields a string no expected message equals, so the caller's
  // comparison fails and error() is not touched on a value.
  if (bytes) return "<parsed>";
  EXPECT_TRUE(bytes.error().is<LoadError::TextProtoParse>());
  return bytes.error().message();
}

TEST(TextFormat, EmptyTextIsAnEmptyModel) {
  auto bytes = parse_text_format_model("");
  ASSERT_TRUE(bytes);
  // With no field set there is nothing to encode, so the result is zero bytes, and zero bytes
  // decode back to a default ModelProto.
  EXPECT_TRUE(bytes->empty());
  auto model = decode_model_bytes(*bytes);
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, ModelProto{});
}

TEST(TextFormat, EncodesToTheSameModelAsTheBinaryForm) {
  // In a raw string the backslashes reach the parser untouched, so the parser itself turns the
  // octal escapes of raw_data into the bytes 0x00, 0x01, 0xff and 0x80. The text also mixes list
  // syntax, repeated blocks, angle brackets and a comment.
  const std::string text = R"(
    ir_version: 13
    opset_import { domain: "" version: 21 }
    graph {
      name: "g"
      node { input: ["x", "w"] output: "y" op_type: "MatMul" name: "mm"
             attribute { name: "alpha" type: FLOAT f: 0.5 } }
      initializer { name: "w" dims: [2, 2] data_type: 1 raw_data: "\000\001\377\200"
                    data_location: EXTERNAL external_data { key: "location" value: "w.bin" } }
      input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_param: "N" } dim { dim_value: 2 } } } } }
    }
    # comments are allowed
    metadata_props < key: "k" value: "v" >
  )";
  auto bytes = parse_text_format_model(text);
  // ASSERT rather than EXPECT, because the next step dereferences the result.
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto model = decode_model_bytes(*bytes);
  ASSERT_TRUE(model) << model.error().message();

  ModelProto expected;
  expected.ir_version = 13;
  expected.opset_import.push_back({"", 21});
  GraphProto& g = expected.graph.emplace();
  g.name = "g";
  NodeProto& node = g.node.emplace_back();
  node.input = {"x", "w"};
  node.output = {"y"};
  node.op_type = "MatMul";
  node.name = "mm";
  AttributeProto& alpha = node.attribute.emplace_back();
  alpha.name = "alpha";
  alpha.type = AttributeProto::FLOAT;
  alpha.f = 0.5f;
  TensorProto& w = g.initializer.emplace_back();
  w.name = "w";
  w.dims = {2, 2};
  // The text gives data_type as the number 1, while the attribute's type above is given by enum
  // name; both must arrive as the matching constant.
  w.data_type = TensorProto::FLOAT;
  w.raw_data = {0x00, 0x01, 0xff, 0x80};
  w.data_location = TensorProto::EXTERNAL;
  w.external_data.push_back({"location", "w.bin"});
  ValueInfoProto& x = g.input.emplace_back();
  x.name = "x";
  TypeProto::Tensor tensor;
  tensor.elem_type = 1;
  TensorShapeProto& shape = tensor.shape.emplace();
  shape.dim.emplace_back().value = std::string("N");
  // The explicit std::string and std::int64_t pick the alternative that dim_param and dim_value
  // decode to.
  shape.dim.emplace_back().value = std::int64_t{2};
  x.type.emplace().value = std::move(tensor);
  expected.metadata_props.push_back({"k", "v"});
  EXPECT_EQ(*model, expected);

  // Both components give the same bytes.
  auto bound = model_proto_from_text(text);
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, *bytes);
}

TEST(TextFormat, ParserFailuresInThisSystemsWords) {
  const std::string prefix = "failed to parse ONNX protobuf TextFormat: ";
  struct Case {
    const char* text;
    const char* description;
  };
  // These are ordinary C++ strings, so a doubled backslash is one backslash for the parser.
  // 4294967296 is 2^32, too large for the signed 32-bit data_type.
  const Case cases[] = {
      {"bogus: 1", "field 'bogus' not found for message 'onnx.ModelProto'"},
      {"graph { node { colour: 1 } }", "field 'colour' not found for message 'onnx.NodeProto'"},
      {"ir_version: 1 ir_version: 2", "'ir_version' is already set"},
      {"graph { input { type { tensor_type {} sequence_type {} } } }", "a value is already set for oneof 'value'"},
      {"graph { initializer { data_location: NOWHERE } }",
       "value 'NOWHERE' was not found for enum 'onnx.TensorProto.DataLocation'"},
      {"graph { node { attribute { type: FLOATY } } }",
       "value 'FLOATY' was not found for enum 'onnx.AttributeProto.AttributeType'"},
      {"graph {\n  initializer {\n    data_type: 4294967296 } }",
       "expected value to be a signed 32-bit integer, but the value 4294967296 is out of range"},
      {"ir_version: 99999999999999999999",
       "expected value to be a signed 64-bit integer, but the value 99999999999999999999 is out of range"},
      {"producer_name: \"\\xff\"", "string is not valid utf-8"},
      {"producer_name: \"a\\qb\"", "invalid string escape"},
      {"graph {", "expected an identifier, but reached end of input"},
      {"graph: 3", "expected '{', but found '3'"},
      {"ir_version:", "expected an integer, but reached end of input"},
      {"ir_version: 3abc", "whitespace is required between an integer literal and an identifier"},
      {"[onnx.unknown_ext]: 1", "extension 'onnx.unknown_ext' not found for message 'onnx.ModelProto'"},
      {"[type.googleapis.com/onnx.GraphProto] { }",
       "the field type must be 'google.protobuf.Any' to use Any expansion syntax"},
  };
  for (const Case& c : cases) {
    // The input text is printed on a mismatch, since the loop alone would not tell which case
    // failed.
    EXPECT_EQ(parse_error(c.text), prefix + c.description) << c.text;
  }
  // Raw bytes in a bytes field are fine.
  EXPECT_TRUE(parse_text_format_model("graph { initializer { raw_data: \"\\xff\" } }"));
}

TEST(TextFormat, SchemaBindingWrapsTheSameDescription) {
  auto bytes = model_proto_from_text("bogus: 1");
  // Must stop here on success, because error() may be read only when there is no value.
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "ONNX TextProto error: field 'bogus' not found for message 'onnx.ModelProto'");
}

}  // namespace
}  // namespace ostrel::onnx
