// Scanning model files: the control-flow check, the file forms, and that a
// scan never follows the external-data paths that a full load refuses.
#include "ostrel/loader/model_scan.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

#include <filesystem>
#include <fstream>

#include "ostrel/loader/pipeline.h"
#include "ostrel/onnx/encode.h"

namespace ostrel::loader {
namespace {

namespace fs = std::filesystem;
using onnx::ModelProto;
using onnx::NodeProto;

void write_file(const fs::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so a scan that follows sees the
  // complete file. An existing file of that name is replaced.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the path as a string so that the call can stand directly as the argument of a scan.
std::string write_model(const fs::path& path, const ModelProto& model) {
  const auto bytes = onnx::encode_linked_model(model);
  write_file(path, std::string(bytes.begin(), bytes.end()));
  return path.string();
}

NodeProto node(const std::string& op_type, const std::string& domain = "") {
  NodeProto n;
  n.op_type = op_type;
  n.domain = domain;
  n.input = {"x"};
  n.output = {"y"};
  return n;
}

TEST(ModelScan, ControlFlowCountsOnlyDefaultDomainNodesOfTheMainGraph) {
  velk::testing::TempDir dir("velk_scan");
  ModelProto nested;
  // The If sits in the "body" graph of an Identity node, so the main graph itself has no
  // control-flow node and the check must answer false.
  NodeProto outer = node("Identity");
  auto& branch = outer.attribute.emplace_back();
  branch.name = "body";
  branch.g.emplace().node = {node("If")};
  nested.graph.emplace().node = {outer};

  struct Case {
    const char* what;
    std::vector<NodeProto> nodes;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"If, empty domain", {node("Add"), node("If")}, true},
      {"Loop, ai.onnx", {node("Loop", "ai.onnx")}, true},
      {"Scan", {node("Scan")}, true},
      {"If of another domain", {node("If", "com.microsoft")}, false},
      {"no control flow", {node("Relu")}, false},
  };
  for (const Case& c : cases) {
    ModelProto m;
    m.graph.emplace().node = c.nodes;
    // Every case writes the same file name, which works because each write truncates and each scan
    // has finished before the next one.
    EXPECT_EQ(check_capture_control_flow(write_model(dir.path() / "m.onnx", m)), c.expected) << c.what;
  }
  EXPECT_FALSE(check_capture_control_flow(write_model(dir.path() / "nested.onnx", nested)));

  // Unreadable and undecodable files count as having none.
  EXPECT_FALSE(check_capture_control_flow((dir.path() / "missing.onnx").string()));
  // This file exists and can be read but does not decode, unlike the missing one above; both
  // failures end in the same false.
  write_file(dir.path() / "garbage.onnx", "\x3a\x05\x0a");
  EXPECT_FALSE(check_capture_control_flow((dir.path() / "garbage.onnx").string()));
}

TEST(ModelScan, FileForms) {
  velk::testing::TempDir dir("velk_scan");
  // The text form, by extension in any case.
  write_file(dir.path() / "m.TextProto", "graph { name: \"g\" node { op_type: \"Loop\" name: \"l\" } }");
  // The mixed-case extension has to select the text form, since these characters are not a binary
  // model.
  auto text = scan_model_file((dir.path() / "m.TextProto").string());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->graph->node[0].name, "l");
  EXPECT_TRUE(has_main_graph_control_flow(*text));

  // An empty file is an empty model.
  write_file(dir.path() / "empty.onnx", "");
  auto empty = scan_model_file((dir.path() / "empty.onnx").string());
  ASSERT_TRUE(empty) << empty.error().message();
  // Success alone does not mean there is a graph: it is optional, and callers must test it before
  // use.
  EXPECT_FALSE(empty->graph);

  auto missing = scan_model_file((dir.path() / "missing.onnx").string());
  ASSERT_FALSE(missing);
  // Mapping fails first, then the model reader is tried, and its Io error is what the caller gets.
  EXPECT_TRUE(missing.error().is<onnx::LoadError::Io>()) << missing.error().message();

  write_file(dir.path() / "bad.onnx", "\x3a\x03\x12\x01\xff");
  auto bad = scan_model_file((dir.path() / "bad.onnx").string());
  ASSERT_FALSE(bad);
  // The same bytes in the hint scan give the same decoder text behind another prefix; here the
  // error keeps its general parse form.
  EXPECT_EQ(bad.error().message(),
            "failed to parse ONNX protobuf: failed to decode Protobuf message: ScanGraphProto.name: "
            "ScanModelProto.graph: invalid string value: data is not UTF-8 encoded");
}

TEST(ModelScan, NeverFollowsExternalDataOutsideTheModelFolder) {
  velk::testing::TempDir dir("velk_scan");
  fs::create_directories(dir.path() / "model");
  // The target really exists and is large enough: 16 floats of 4 bytes make the 64 bytes that the
  // tensor asks for. A refusal therefore cannot come from a missing or short file.
  write_file(dir.path() / "secret.bin", std::string(64, '\x07'));
  ModelProto m;
  m.ir_version = 10;
  m.opset_import = {{"", 18}};
  auto& g = m.graph.emplace();
  g.name = "g";
  g.node = {node("Relu")};
  g.node[0].input = {"w"};
  auto& w = g.initializer.emplace_back();
  w.name = "w";
  w.data_type = onnx::TensorProto::FLOAT;
  w.dims = {16};
  w.data_location = onnx::TensorProto::EXTERNAL;
  // Relative to the model's folder, this location leads one level up, to the file written above.
  w.external_data = {{"location", "../secret.bin"}, {"length", "64"}};
  auto& y = g.output.emplace_back();
  y.name = "y";
  y.type.emplace().value.emplace<onnx::TypeProto::Tensor>().elem_type = onnx::TensorProto::FLOAT;
  const std::string path = write_model(dir.path() / "model" / "m.onnx", m);

  // The scan succeeds with the outside location still in the model, because it reads structure
  // only and does not resolve tensor data.
  auto scan = scan_model_file(path);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->graph->name, "g");
  // The full load is the counterpart: it does have to resolve the location, and refuses it with
  // the error meant for external paths.
  auto full = load_model_from_path(path);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<onnx::LoadError::ExternalDataPath>()) << full.error().message();
}

}  // namespace
}  // namespace ostrel::loader
