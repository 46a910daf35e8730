/*
 * Pins the wording of LoadError messages and the causes that source() reports. The checks build a
 * variant struct from positional values, wrap it in a LoadError and compare the rendered text, so
 * a change of field order or of wording shows up as a failed comparison. Variants that wrap
 * another error are also checked for the cause's text and for getting the stored error object back
 * by its type.
 */
#include "ostrel/onnx/load_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::onnx {
namespace {

// A message() method and a text member are enough here for ErrorCause::of to wrap this type. The
// text lands at the end of the rendered message, so "3" gives "found 3".
struct FakeShapeError {
  std::string text;
  std::string message() const { return "op `Add`: expected 2 inputs, found " + text; }
};

TEST(LoadError, RendersPlaceholdersInTableOrder) {
  // Variants whose placeholders are filled in an order other than field
  // order, or repeat a field.
  EXPECT_EQ(LoadError(LoadError::MissingOpsetImport{"Foo", "n1", "com.x"}).message(),
            "illegal ONNX model: operator com.x::Foo at node n1 uses domain 'com.x' but no corresponding "
            "opset_import is declared. RULES #1: the model must declare an opset_import for domain 'com.x'; if you "
            "built this graph programmatically, add it before loading; if this is a file, the model is "
            "malformed/invalid per the ONNX spec");
  // The fourth value is the declared count and the fifth the passed count, but the message names
  // them the other way round: 2, 3 renders as "passes 3" and "declares only 2".
  EXPECT_EQ(LoadError(LoadError::FunctionArityMismatch{"f", "call", "input", 2, 3}).message(),
            "illegal ONNX model: call to model-local function f at node call passes 3 input(s) but the function "
            "declares only 2. RULES #1: a function call may omit trailing optional inputs but must not supply more "
            "than are declared. Expected: remove the extra input(s) or fix the function signature");
  EXPECT_EQ(LoadError(LoadError::ExternalDataPath{"../w.bin", "parent traversal"}).message(),
            "external data path rejected (parent traversal): ../w.bin");
  // Matches just the beginning, so the explanation after "Why: " can be reworded without breaking
  // this check.
  EXPECT_THAT(LoadError(LoadError::NodeVersionNotRepresentable{"n", "Gelu", "ai.onnx", 20, 17}).message(),
              testing::StartsWith("What: node n (Gelu) carries opset version 20, but the graph imports version 17 "
                                  "for domain ai.onnx, and this model cannot be written out. Why: "));
  EXPECT_THAT(LoadError(LoadError::DanglingTensorRef{"Add", "n", "ai.onnx", "x"}).message(),
              testing::StartsWith("illegal ONNX model: operator ai.onnx::Add at node n consumes tensor 'x', but no "
                                  "producer exists \u2014 it is not a graph input"));
  EXPECT_EQ(LoadError(LoadError::ProtobufParse{"boom"}).message(), "failed to parse ONNX protobuf: boom");
  EXPECT_EQ(LoadError(LoadError::UnsupportedDataType{99, "initializer w"}).message(),
            "unsupported ONNX data_type 99 at initializer w");
}

TEST(LoadError, CausesOfIoAndShapeInference) {
  LoadError io = LoadError::Io{"/m/model.onnx", std::make_error_code(std::errc::no_such_file_or_directory)};
  EXPECT_EQ(io.message(), "failed to read model file /m/model.onnx: No such file or directory");
  EXPECT_EQ(io.source(), "No such file or directory");

  LoadError si = LoadError::ShapeInference{ErrorCause::of(FakeShapeError{"3"})};
  EXPECT_EQ(si.message(), "shape inference failed: op `Add`: expected 2 inputs, found 3");
  EXPECT_EQ(si.source(), "op `Add`: expected 2 inputs, found 3");
  ASSERT_NE(si.as<LoadError::ShapeInference>()->error.get<FakeShapeError>(), nullptr);
  EXPECT_EQ(si.as<LoadError::ShapeInference>()->error.get<FakeShapeError>()->text, "3");
  // Asking for a type other than the stored one yields null; there is no conversion to the message
  // text.
  EXPECT_EQ(si.as<LoadError::ShapeInference>()->error.get<std::string>(), nullptr);

  EXPECT_EQ(LoadError(LoadError::Ir{ErrorCause::of(FakeShapeError{"1"})}).message(),
            "op `Add`: expected 2 inputs, found 1");
  // A variant made from plain text has no underlying error, so source() is empty instead of
  // repeating that text.
  EXPECT_EQ(LoadError(LoadError::GraphBuild{"x"}).source(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::onnx
