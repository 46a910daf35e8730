// End-to-end loads of models written by the Python onnx package.
#include "ostrel/loader/pipeline.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

#include <cstdlib>
#include <filesystem>

#include "ostrel/loader/ep_context.h"
#include "ostrel/loader/test_util.h"
#include "ostrel/tracer/span.h"

namespace ostrel::loader {
namespace {

namespace fs = std::filesystem;
using onnx::LoadError;

// The models are generated once for the whole suite, so the directory and the generator's result
// are static and each test reads the same files. A test that needs to alter the layout copies what
// it needs into its own TempDir instead of editing the shared one.
class GeneratedModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<velk::testing::TempDir>("velk_loader_models");  // lives for the suite
    run_ = velk::testing::run_fixture_generator("src/ostrel/loader/testdata_gen.py", dir_->path());
  }
  // Releasing the directory here ties its lifetime to the suite instead of to static destruction
  // at program exit. path() dereferences dir_, so it can be called only between suite setup and
  // this point.
  static void TearDownTestSuite() { dir_.reset(); }
  // Runs before every test body, so the stored generator result is examined per test and not just
  // once in the suite setup.
  void SetUp() override { VELK_REQUIRE_FIXTURES(run_); }
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

  static inline std::unique_ptr<velk::testing::TempDir> dir_;
  static inline velk::testing::FixtureRun run_;
};

// Keeps the order of g.nodes, so a comparison against a literal list checks the order of the nodes
// as well as their kinds.
std::vector<std::string> op_types(const ir::Graph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.nodes) out.push_back(n.op_type);
  return out;
}

// Covers both halves of the weight store's contract: how records, bytes and windows agree while
// the model is alive, and when the file mapping ends.
TEST_F(GeneratedModels, ExternalWeightsShareOneMappingAndUnmapWithTheLastHolder) {
  auto loaded = load_model_from_path(path("ext/model.onnx"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto& weights = *loaded->weights;
  // Two tensors come from weights.bin, yet the count is one: the file is mapped per file and not
  // per tensor.
  EXPECT_EQ(weights.mapping_count(), 1u);
  // The inline initializer lives once, in the graph; the store keeps the
  // external records.
  ASSERT_EQ(weights.initializers().size(), 2u);
  ASSERT_EQ(loaded->graph.initializers.size(), 3u);
  std::vector<uint64_t> offsets;
  for (const auto& [id, data] : loaded->graph.initializers) {
    const auto& value = loaded->graph.value(id);
    // tensor_bytes resolves inline and external records alike, so the loop fetches the bytes
    // before it knows which kind it has.
    auto bytes = weights.tensor_bytes(data);
    ASSERT_TRUE(bytes.has_value());
    if (*value.name == "C") {
      EXPECT_TRUE(data.is<ir::InitializerData::Inline>());
      EXPECT_FALSE(weights.initializers().contains(id));
      EXPECT_EQ(bytes->size(), 64u);
      continue;
    }
    const auto* ext = data.as<ir::InitializerData::External>();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->path, path("ext") + "/weights.bin");
    EXPECT_EQ(ext->length, 1024u);
    offsets.push_back(ext->offset);
    // Bytes 4 to 7 hold the second float of the tensor. W1 carries 1.0 there and W2 carries 2.0,
    // so swapped offsets would be noticed even though both tensors have the same length. Copying
    // with memcpy avoids reading a float through a byte pointer.
    float first;
    std::memcpy(&first, bytes->data() + 4, 4);
    EXPECT_EQ(first, *value.name == "W1" ? 1.0f : 2.0f);
    auto window = weights.mapped_window(data);
    ASSERT_TRUE(window.has_value());
    // The window, looked up by mapping id, offset and length, must give the very address that
    // tensor_bytes gave. Equal contents would not be enough, since a copy would pass that check.
    EXPECT_EQ(weights.window_ptr(window->mapping_id, window->offset, window->length), bytes->data());
    // The store carries the same external record.
    EXPECT_EQ(weights.initializers().at(id), data);
  }
  // The offsets were gathered in the graph's iteration order, so they are sorted to keep the test
  // independent of which tensor comes first. With 1024 bytes each, 0 and 1024 mean the two tensors
  // lie back to back.
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 1024}));

  EXPECT_TRUE(is_mapped("ext/weights.bin"));
  // This second shared holder must be taken before the model is dropped, otherwise the next
  // assignment would release the last one.
  auto holder = loaded->weights;
  // Assigning an error destroys the LoadedModel inside the expected, and with it the model's own
  // hold on the weights. The error value itself is arbitrary.
  loaded = tl::unexpected(LoadError(LoadError::Mmap{"dropped"}));
  EXPECT_TRUE(is_mapped("ext/weights.bin"));  // another holder keeps it
  holder.reset();
  EXPECT_FALSE(is_mapped("ext/weights.bin"));
}

// The dangling reference is found by the model checks, which run after the external weights stage.
// The file has therefore already been mapped when the load fails, and the error path has to give
// the mapping up.
TEST_F(GeneratedModels, FailedLoadLeavesNothingMapped) {
  auto loaded = load_model_from_path(path("ext/dangling.onnx"));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().is<LoadError::DanglingTensorRef>()) << loaded.error().message();
  EXPECT_FALSE(is_mapped("ext/weights.bin"));
}

// A minimal cause for onnx::ErrorCause::of. Its message() text is what the load error appends
// after its own "shape inference failed: " prefix.
struct FakeInferenceError {
  std::string message() const { return "op `Add`: expected 2 inputs, found 1"; }
};

TEST_F(GeneratedModels, ShapeInferenceCheckRunsLastAndItsFailureUnmaps) {
  // One entry is pushed per call, so the single comparison with {1} below proves both that the
  // check ran once and that it saw one opset import.
  std::vector<size_t> seen_imports;
  // The check is installed globally and not passed to the load. The lambda captures seen_imports
  // by reference, so it must be removed before this test returns.
  install_shape_inference_check(
      [&](ir::Graph& g, const std::map<std::string, uint64_t, std::less<>>& imports) -> tl::expected<void, onnx::ErrorCause> {
        seen_imports.push_back(imports.size());
        EXPECT_EQ(imports, g.opset_imports);
        EXPECT_TRUE(is_mapped("ext/weights.bin"));  // weights are in place by then
        return tl::unexpected(onnx::ErrorCause::of(FakeInferenceError{}));
      });
  auto loaded = load_model_from_path(path("ext/model.onnx"));
  // Removed before the first ASSERT, because a failing ASSERT returns from the test at once and
  // would leave the check in place for later loads.
  install_shape_inference_check(nullptr);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "shape inference failed: op `Add`: expected 2 inputs, found 1");
  EXPECT_EQ(seen_imports, std::vector<size_t>{1});
  EXPECT_FALSE(is_mapped("ext/weights.bin"));
}

TEST_F(GeneratedModels, NestedFunctionsWithAttributeReferencesInline) {
  auto loaded = load_model_from_path(path("functions.onnx"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const auto& g = loaded->graph;
  // Each of the two calls of F expands to a LeakyRelu and a Relu in its place, and the Add that
  // was already in the graph follows them.
  EXPECT_EQ(op_types(g), (std::vector<std::string>{"LeakyRelu", "Relu", "LeakyRelu", "Relu", "Add"}));
  // The initializer keeps its bytes through the inlined copy of the graph.
  ASSERT_EQ(g.initializers.size(), 1u);
  const auto& [bias_id, bias] = *g.initializers.begin();
  EXPECT_EQ(g.value(bias_id).name, std::optional<std::string>("B"));
  ASSERT_TRUE(bias.is<ir::InitializerData::Inline>());
  const auto& data = bias.as<ir::InitializerData::Inline>()->tensor.data;
  // Sixteen bytes are four floats, so the copy from byte 12 below reads the last one. Checking the
  // end of the buffer also catches truncated data.
  ASSERT_EQ(data.size(), 16u);
  float last;
  std::memcpy(&last, data.data() + 12, 4);
  EXPECT_EQ(last, 4.0f);
  std::vector<float> alphas;
  for (const auto& n : g.nodes) {
    if (n.op_type == "LeakyRelu") alphas.push_back(n.attribute("alpha")->as<ir::AttributeValue::Float>()->value);
  }
  // Both LeakyRelu nodes come from the same function body, yet each holds its own alpha: the
  // attribute reference is resolved per call and not once per function.
  EXPECT_EQ(alphas, (std::vector<float>{0.25f, 0.1f}));
  // The function definitions stay listed on the graph even though their calls have been expanded
  // into nodes.
  EXPECT_EQ(g.model_functions.size(), 2u);
  EXPECT_EQ(g.opset_imports.at(""), 18u);
  EXPECT_EQ(g.opset_imports.at("custom"), 1u);
}

TEST_F(GeneratedModels, PredicateKeepsCallsAsNodes) {
  auto bytes = read_model_binary(path("functions.onnx"));
  ASSERT_TRUE(bytes.has_value());
  std::vector<std::string> probes;
  // Returning true keeps the call as a node, and returning false lets it be inlined. Each probe is
  // recorded as domain, op, opset version and first input type, with 0 standing for an empty type
  // list.
  FunctionPredicate keep_f = [&](const ir::Node& probe, uint64_t opset, std::span<const uint8_t> types) {
    probes.push_back(fmt::format("{}:{}:{}:{}", probe.domain, probe.op_type, opset, types.empty() ? 0 : types[0]));
    return probe.op_type == "F";
  };
  auto loaded = load_model(*bytes, ".", keep_f);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(op_types(loaded->graph), (std::vector<std::string>{"F", "F", "Add"}));
  // X is a float graph input; A's type is not declared.
  EXPECT_EQ(probes, (std::vector<std::string>{"custom:F:1:1", "custom:F:1:0"}));
}

TEST_F(GeneratedModels, ControlFlowSubgraphsBuild) {
  auto loaded = load_model_from_path(path("control_flow.onnx"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const auto& g = loaded->graph;
  EXPECT_EQ(op_types(g), (std::vector<std::string>{"If", "Loop", "Scan"}));
  std::vector<std::string> keys;
  for (const auto& [key, sub] : g.subgraphs) keys.push_back(fmt::format("{}.{}", key.node.index, key.attribute));
  // The list is compared in iteration order, so subgraphs must be ordered by node index first and
  // then by attribute name. That puts else_branch before then_branch.
  EXPECT_EQ(keys, (std::vector<std::string>{"0.else_branch", "0.then_branch", "1.body", "2.body"}));
  // The Loop body reads K from the enclosing graph.
  const auto& body = *g.subgraphs.at(ir::SubgraphKey{ir::NodeId{1}, "body"});
  // K is resolved by name from the outer scope, so it does not appear as a further formal input of
  // the body.
  EXPECT_EQ(body.inputs.size(), 3u);
  EXPECT_EQ(body.outputs.size(), 2u);
}

TEST_F(GeneratedModels, SparseConstantsLoad) {
  auto loaded = load_model_from_path(path("sparse.onnx"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const auto& node = *loaded->graph.nodes.begin();
  const auto* sparse = node.attribute("sparse_value")->as<ir::AttributeValue::SparseTensor>();
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(sparse->value.dims, (std::vector<uint64_t>{10}));
  // The 12 bytes are the stored values alone. The tensor stays sparse and is not expanded to the
  // 10 elements of its dense shape.
  EXPECT_EQ(sparse->value.values.data.size(), 12u);
  EXPECT_EQ(sparse->value.indices.dtype, ir::DataType::Int64);
}

TEST_F(GeneratedModels, StructuralFaultsAreListedInDebugForm) {
  auto loaded = load_model_from_path(path("cycle.onnx"));
  ASSERT_FALSE(loaded.has_value());
  // The structural faults are printed as a bracketed list, which has a single entry here.
  EXPECT_EQ(loaded.error().message(), "graph construction failed: [CycleDetected]");
}

TEST_F(GeneratedModels, BytesLoadLikeTheFile) {
  // The same file goes in by path and by bytes, and the results are compared by node kinds, value
  // count and opset imports. The name is streamed into each assertion because the loop would
  // otherwise hide which model failed.
  for (const char* name : {"control_flow.onnx", "functions.onnx", "sparse.onnx"}) {
    auto from_path = load_model_from_path(path(name));
    auto bytes = read_model_binary(path(name));
    ASSERT_TRUE(from_path.has_value() && bytes.has_value()) << name;
    auto from_bytes = load_model(*bytes, ".");
    ASSERT_TRUE(from_bytes.has_value()) << name;
    EXPECT_EQ(op_types(from_bytes->graph), op_types(from_path->graph)) << name;
    EXPECT_EQ(from_bytes->graph.values.len(), from_path->graph.values.len()) << name;
    EXPECT_EQ(from_bytes->graph.opset_imports, from_path->graph.opset_imports) << name;
  }
}

TEST_F(GeneratedModels, TextFormLoadsLikeBinary) {
  // The mixed case of the extension is deliberate input: the text form is recognised whatever the
  // case of its letters.
  auto text = load_model_from_path(path("control_flow.TextProto"));
  auto binary = load_model_from_path(path("control_flow.onnx"));
  ASSERT_TRUE(text.has_value()) << text.error().message();
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(op_types(text->graph), op_types(binary->graph));
  EXPECT_EQ(text->graph.subgraphs.size(), binary->graph.subgraphs.size());
  // The initializers are keyed by value id, so equality also requires both forms to number their
  // values alike.
  EXPECT_EQ(text->graph.initializers, binary->graph.initializers);
}

TEST_F(GeneratedModels, TracerRecordsStageSpansWithoutChangingTheResult) {
  // This load runs before a tracer is installed and is the reference for the traced one.
  auto plain = load_model_from_path(path("ext/model.onnx"));
  ASSERT_TRUE(plain.has_value());
  auto tracer = std::make_shared<tracer::Tracer>();
  tracer::install_tracer(tracer);
  auto traced = load_model_from_path(path("ext/model.onnx"));
  auto failed = load_model_from_path(path("ext/dangling.onnx"));
  // The tracer is global, so it is removed before any assertion on the traced loads can end the
  // test early.
  tracer::install_tracer(nullptr);
  ASSERT_TRUE(traced.has_value());
  EXPECT_EQ(op_types(traced->graph), op_types(plain->graph));
  EXPECT_EQ(traced->graph.initializers, plain->graph.initializers);
  EXPECT_FALSE(failed.has_value());

  auto events = tracer->take_events();
  // Joins the field names of a span in their recorded order. The "source" key is skipped, so the
  // expected lists below do not mention it.
  auto field_keys = [](const tracer::SpanEvent& e) {
    std::string out;
    for (const auto& [key, value] : e.fields.entries()) {
      if (key == "source") continue;
      out += (out.empty() ? "" : ",") + key;
    }
    return out;
  };
  std::vector<std::string> seen;
  for (const auto& e : events) {
    EXPECT_EQ(e.target, "load");
    seen.push_back(e.name + "(" + field_keys(e) + ")");
  }
  std::vector<std::string> success = {
      "load.read_model_binary(bytes,textproto,path)",
      "load.parse_model(bytes)",
      "load.validate_model_proto(graph_count,metadata_props)",
      "load.build_graph(nodes,values,inputs,outputs,initializers)",
      "load.external_weights(initializers,inline_initializers,inline_bytes,external_initializers,external_bytes,model_dir)",
      "load.validate_graph(nodes,values,initializers)",
      "load.validate_model(nodes)",
      "load.shape_inference(nodes,values,opset_domains)",
  };
  std::vector<std::string> expected = success;
  // The failing load records every stage up to the model checks, which fail
  // and close their span without fields.
  expected.insert(expected.end(), success.begin(), success.begin() + 6);
  expected.push_back("load.validate_model()");
  EXPECT_EQ(seen, expected);
  // Index 4 is load.external_weights of the successful traced load. Its 2048 external bytes are
  // the two tensors of 1024, and the 64 inline bytes are the tensor C.
  const auto& weights_span = events[4].fields;
  EXPECT_EQ(std::get<uint64_t>(*weights_span.get("external_bytes")), 2048u);
  EXPECT_EQ(std::get<uint64_t>(*weights_span.get("inline_bytes")), 64u);
  EXPECT_EQ(std::get<std::string>(*weights_span.get("model_dir")), path("ext"));
}

// The location written in the model is a plain file name inside the model directory, so a check of
// the text alone would accept it. It is refused because the link resolves to the parent directory.
TEST_F(GeneratedModels, ExternalLocationThroughASymlinkOutsideIsRefused) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "model");
  fs::copy_file(path("ext/model.onnx"), tmp.path() / "model" / "model.onnx");
  // The data file really exists at the target of the link, so the refusal cannot be mistaken for a
  // missing file.
  fs::copy_file(path("ext/weights.bin"), tmp.path() / "weights.bin");
  fs::create_symlink(tmp.path() / "weights.bin", tmp.path() / "model" / "weights.bin");
  auto loaded = load_model_from_path((tmp.path() / "model" / "model.onnx").string());
  ASSERT_FALSE(loaded.has_value());
  // The message quotes the location as the model states it and not the resolved path.
  EXPECT_EQ(loaded.error().message(),
            "external data path rejected (the path resolves outside the model directory): weights.bin");
  EXPECT_FALSE(is_mapped("weights.bin"));
}

TEST_F(GeneratedModels, MissingDataFileNamesTheJoinedPath) {
  TempDir tmp;
  fs::copy_file(path("ext/model.onnx"), tmp.path() / "model.onnx");
  auto loaded = load_model_from_path((tmp.path() / "model.onnx").string());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "external data file not found: " + (tmp.path() / "weights.bin").string());

  // A bare file name: the data file is named without any directory.
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  // The path has no parent directory, so joining the location to it must give "weights.bin" and
  // not "./weights.bin" or "/weights.bin".
  auto bare = load_model_from_path("model.onnx");
  fs::current_path(cwd);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), "external data file not found: weights.bin");
}

TEST(ReadModelTest, MissingFileAndTextFormChecks) {
  auto missing = read_model_binary("/nonexistent/m.onnx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to read model file /nonexistent/m.onnx: No such file or directory");

  TempDir tmp;
  // The text "ir_version: 8" and its newline take 14 bytes, at indexes 0 to 13, so the invalid
  // byte sits at index 14 as the message says. The upper-case extension selects the text form.
  write_file(tmp.path() / "bad.TEXTPROTO", std::string("ir_version: 8\n\xff"));
  auto bad = read_model_binary((tmp.path() / "bad.TEXTPROTO").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "failed to parse ONNX protobuf TextFormat: model is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
            "index 14");

  // Any other extension goes to the binary decoder unchanged.
  write_file(tmp.path() / "text.onnx", "ir_version: 8\n");
  // The content is valid text format, but the form is chosen by the extension and not by looking
  // at the bytes, so it ends as a binary parse error.
  auto as_binary = load_model_from_path((tmp.path() / "text.onnx").string());
  ASSERT_FALSE(as_binary.has_value());
  EXPECT_TRUE(as_binary.error().is<LoadError::ProtobufParse>()) << as_binary.error().message();
}

TEST(Utf8Test, ErrorTexts) {
  // The span points into the by-value parameter s, which lives until the call returns. The result
  // must therefore own its text and not refer to the input.
  auto text = [](std::string s) {
    return utf8_error_text(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(text("plain ascii é"), std::nullopt);
  // The lead byte e2 announces three bytes and 82 is a valid second one, but the input ends there.
  // The sequence is incomplete and not wrong, so no length is given.
  EXPECT_EQ(text("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
  // Here the third byte is present but is no continuation byte. The two bytes that formed a valid
  // beginning are counted as the invalid sequence.
  EXPECT_EQ(text("ab\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 2");
  // After ed the second byte may not exceed 9f, since higher values would encode surrogates. The
  // sequence therefore breaks at a0 and just the lead byte is counted.
  EXPECT_EQ(text("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  // c0 could only start an overlong encoding, so it is invalid by itself, whatever follows.
  EXPECT_EQ(text("\xc0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace ostrel::loader
