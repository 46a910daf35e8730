/*
 * Exercises reading model files from disk: binary and text forms, declared ports, weight
 * estimates, summaries shared within a scope, package admission and paths kept inside a model
 * directory. Most tests use ready-made models from a shared directory and put files they create or
 * change into a temporary directory of their own. Expected error texts are spelled out in full, or
 * up to the part that a parser words, so rewording a message in the code means changing it here
 * too. The port metadata test differs in that it builds its graph in memory and needs no model
 * files.
 */
#include "corvane/decode/model_files.h"
#include "corvane/decode/package_admission.h"
#include "corvane/decode/port_metadata.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "corvane/decode/test_models.h"

namespace corvane::decode {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Tests on this fixture share one models directory. Treat it as read-only: a test that needs to
// alter a model first copies it elsewhere, or later tests would see the change.
class ModelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { VELK_REQUIRE_FIXTURES(models().run); }
  fs::path dir() { return models().dir.path(); }
};

// Reads in binary mode so the bytes can be compared exactly with what the reader returns. A file
// that cannot be opened gives an empty string, not a test failure.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and the next line can already read the file.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST_F(ModelFilesTest, ReadsBinaryAndTextModels) {
  velk::testing::TempDir tmp;
  auto binary = read_model_binary(dir() / "untyped_kv.onnx");
  ASSERT_TRUE(binary) << binary.error().message();
  // A binary model comes back byte for byte, with no decoding and re-encoding on the way.
  EXPECT_EQ(*binary, slurp(dir() / "untyped_kv.onnx"));

  // The form follows the name alone: text under an upper-case extension is
  // parsed; text under ".onnx" is returned as it is.
  const std::string text = slurp(dir() / "untyped_kv.onnx.textproto");
  write(tmp.path() / "model.ONNX.TEXTPROTO", text);
  auto parsed = read_model_binary(tmp.path() / "model.ONNX.TEXTPROTO");
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The converted text is compared through its ports and not its bytes, because two encodings of
  // one graph need not be identical.
  auto from_text = map_kv_io(tmp.path() / "model.ONNX.TEXTPROTO", {"past"}, {"present"});
  ASSERT_TRUE(from_text) << from_text.error().message();
  EXPECT_EQ(from_text->outputs[0].shape, map_kv_io(dir() / "untyped_kv.onnx", {"past"}, {"present"})->outputs[0].shape);
  write(tmp.path() / "text.onnx", text);
  EXPECT_EQ(*read_model_binary(tmp.path() / "text.onnx"), text);
  // Searching with rfind from position 0 and expecting 0 is a prefix test. The parser's own
  // wording after the prefix is left open.
  EXPECT_EQ(read_graph_io_all(tmp.path() / "text.onnx").error().message().rfind(
                fmt::format("Invalid argument: failed to parse ONNX model {} for graph I/O: ",
                            (tmp.path() / "text.onnx").string()),
                0),
            0u);

  // The nine bytes of "ir_versio" occupy indexes 0 to 8, so the invalid byte sits at index 9, the
  // number the message must report. The colon after the escape is not a hex digit and so ends it.
  std::string bad = "ir_versio\xff: 9\n";
  write(tmp.path() / "bad.textproto", bad);
  EXPECT_EQ(read_model_binary(tmp.path() / "bad.textproto").error().message(),
            "Invalid argument: failed to parse ONNX protobuf TextFormat: model is not valid UTF-8: invalid utf-8 "
            "sequence at index 9");
  // A syntax fault is described by the runtime's text-form reader.
  write(tmp.path() / "cut.textproto", "graph { node { op_type: ");
  EXPECT_EQ(read_model_binary(tmp.path() / "cut.textproto").error().message(),
            "Invalid argument: failed to parse ONNX protobuf TextFormat: expected a string, but reached end of input");
  // Only the part up to the path is matched here, since the rest comes from the operating system.
  auto missing = read_model_binary(tmp.path() / "missing.onnx");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("failed to read model file " + (tmp.path() / "missing.onnx").string()),
            std::string::npos);
}

TEST_F(ModelFilesTest, GraphIoAndKvPorts) {
  auto io = read_graph_io_all(dir() / "decoder_a.onnx");
  ASSERT_TRUE(io) << io.error().message();
  EXPECT_EQ(io->input_names.size(), 7u);
  EXPECT_EQ(io->inputs[3].name, "past_key_values.0.key");
  // Dimensions without a fixed value read -1 in this view, so only the 2 and the 16 are fixed by
  // the graph.
  EXPECT_EQ(io->inputs[3].shape, (Shape{-1, 2, -1, 16}));
  EXPECT_EQ(io->outputs[0].shape, (Shape{-1, -1, 64}));

  // The initializer input is not listed; the untyped KV output takes its
  // paired input's declaration; a dimension without a value reads -1.
  auto untyped = read_graph_io_all(dir() / "untyped_kv.onnx");
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().message(), "Invalid argument: graph I/O 'present' is not a dense tensor type");
  // The one-element lists pair 'present' with 'past', which supplies the shape and element type
  // that the graph leaves out. Without the pair, the same output was refused just above.
  auto kv = map_kv_io(dir() / "untyped_kv.onnx", {"past"}, {"present"});
  ASSERT_TRUE(kv) << kv.error().message();
  ASSERT_EQ(kv->outputs.size(), 1u);
  EXPECT_EQ(kv->outputs[0].name, "present");
  EXPECT_EQ(kv->outputs[0].shape, (Shape{1, 8, -1, 64}));
  EXPECT_EQ(kv->outputs[0].element_type, ElementType::Float16);
  // The third member maps each KV output to its input. 'past' is named there but not selected as
  // an input, so its declaration cannot be borrowed and the read fails.
  KvSelection sel{{"x", "bias"}, {"y", "present"}, {{"present", "past"}}};
  auto unpaired = read_graph_io(dir() / "untyped_kv.onnx", sel);
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().message(),
            "Invalid argument: declared KV output 'present' has no type metadata and its paired input 'past' is "
            "unavailable");
  // With 'present' no longer selected, its leftover pair does no harm. 'bias' is selected too but
  // is backed by an initializer, so only 'x' is listed.
  sel.outputs = {"y"};
  auto plain = read_graph_io(dir() / "untyped_kv.onnx", sel);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->input_names, std::vector<std::string>{"x"});
  EXPECT_EQ(plain->inputs[0].shape, (Shape{-1, 4}));

  // 11 is the ONNX number for double. Graph I/O refuses it, while the port metadata and package
  // admission tests below accept the same file.
  EXPECT_EQ(read_graph_io_all(dir() / "double.onnx").error().message(),
            "Invalid argument: graph I/O 'd' uses unsupported ONNX tensor element type 11");
  // The path does not exist, yet the error is about the lists, so the 2 against 3 comparison has
  // to come before the file is opened.
  EXPECT_EQ(map_kv_io("/nonexistent.onnx", {"a", "b"}, {"c", "d", "e"}).error().message(),
            "Invalid argument: KV input/output mapping length mismatch: 2 inputs, 3 outputs");
}

TEST_F(ModelFilesTest, DecoderGraphPortsForTheGenAiImport) {
  auto read = read_decoder_graph_ports(dir() / "decoder_a.onnx");
  ASSERT_TRUE(read) << read.error();
  // The result has two layers: the outer one says whether reading failed, the inner one whether
  // there are ports to give. Both are tested before the double dereference.
  ASSERT_TRUE(*read);
  const genai_config::DecoderGraphPorts& ports = **read;
  ASSERT_EQ(ports.inputs.size(), 7u);
  const genai_config::GraphPort& past = ports.inputs[3];
  EXPECT_EQ(past.name, "past_key_values.0.key");
  EXPECT_EQ(past.element_type, "float32");
  ASSERT_EQ(past.dims.size(), 4u);
  // Here an open dimension is an empty optional, unlike the -1 that graph I/O uses for the same
  // port.
  EXPECT_FALSE(past.dims[0].fixed);
  EXPECT_EQ(past.dims[1].fixed, 2);
  // The placeholder in each pattern is replaced by a layer number. Two layers are found, and the
  // names come out layer by layer with the key ahead of the value.
  auto kv = genai_config::check_kv_cache_tensors(ports, "past_key_values.%d.key", "past_key_values.%d.value",
                                                 "present.%d.key", "present.%d.value");
  ASSERT_TRUE(kv) << kv.error();
  EXPECT_EQ(kv->input_names, (std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value",
                                                       "past_key_values.1.key", "past_key_values.1.value"}));
  // Portable metadata names every ONNX element type; a file that does not
  // load gives no ports at all.
  auto doubles = read_decoder_graph_ports(dir() / "double.onnx");
  ASSERT_TRUE(doubles && *doubles);
  EXPECT_EQ((*doubles)->inputs[0].element_type, "float64");
  // An absent file is a success with no ports, so a caller testing only the outer result would go
  // on to dereference an empty value.
  auto missing = read_decoder_graph_ports(dir() / "absent.onnx");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(PortMetadata, ShapesKnownSymbolicOrRefused) {
  namespace ir = ostrel::ir;
  ir::Graph g;
  // Adds a value and names it only when a name is given, so passing a null name produces the
  // unnamed port needed below.
  auto named = [&](ir::DataType t, std::initializer_list<ir::Dim> shape, const char* name) {
    ir::ValueId id = g.add_value(t, shape);
    if (name) g.value_mut(id).name = name;
    return id;
  };
  const ir::ValueId scalar = named(ir::DataType::Float32, {}, "scale");
  const ir::ValueId sym = named(ir::DataType::Int64, {ir::Dim::Symbolic(g.symbol_for_name("batch")), ir::Dim::Static(4)},
                                "ids");
  const ir::ValueId undefined = named(ir::DataType::Undefined, {ir::Dim::Static(1)}, "raw");
  // Built with the same empty shape as the scalar above. Only the mark on the next line makes its
  // rank unknown, which is the distinction this test is about.
  const ir::ValueId unknown = named(ir::DataType::Float16, {}, "hidden");
  g.mark_shape_unknown(unknown);
  const ir::ValueId unnamed = named(ir::DataType::Float32, {}, nullptr);

  auto s = derive_port_metadata(g, "m.onnx", "input", scalar);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->dtype, "float32");
  EXPECT_TRUE((*s)->shape.empty());  // a known scalar, not a refusal
  auto b = derive_port_metadata(g, "m.onnx", "input", sym);
  ASSERT_TRUE(b && *b);
  // A symbolic dimension keeps its place as an empty optional, so the rank stays 2 and the static
  // 4 stays on the second axis.
  EXPECT_EQ((*b)->shape, (std::vector<std::optional<uint64_t>>{std::nullopt, 4}));
  EXPECT_EQ((**derive_port_metadata(g, "m.onnx", "output", undefined)).dtype, "undefined");
  // A port without a name gives a successful result holding no metadata, not an error.
  EXPECT_FALSE(*derive_port_metadata(g, "m.onnx", "output", unnamed));
  for (const char* direction : {"input", "output"})
    EXPECT_EQ(derive_port_metadata(g, "m.onnx", direction, unknown).error(),
              fmt::format("Cannot derive portable metadata from ONNX model 'm.onnx': graph {} port 'hidden' has unknown "
                          "rank/shape. Portable metadata requires an explicit shape/rank; `shape: []` is reserved for a "
                          "known scalar.",
                          direction));
}

TEST_F(ModelFilesTest, WeightEstimate) {
  // Has to exist before the first estimate, since the checks below count the warnings raised from
  // here on.
  CapturedWarnings diagnostics;
  const fs::path full = dir() / "weights_full" / "m.onnx";
  const uint64_t model = fs::file_size(full);
  const uint64_t data = fs::file_size(dir() / "weights_full" / "m.onnx.data");
  // The ".bak.onnx" sibling is not counted; every data byte is referenced.
  EXPECT_EQ(estimate_model_weight_bytes(full), model + data);
  EXPECT_TRUE(diagnostics.messages().empty());

  // 4 KiB that no initializer references: more than a tenth of the files.
  const fs::path padded = dir() / "weights_padded" / "m.onnx";
  // The expected total is still the one measured on the unpadded export, so the 4 KiB of padding
  // must be left out of the sum.
  EXPECT_EQ(estimate_model_weight_bytes(padded), model + data);
  auto warnings = diagnostics.messages();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "external data contains unreferenced regions; using referenced bytes as the weight total. Repacking the "
            "export would reclaim this on disk");

  // A model that cannot be parsed counts its files; a symbolic link beside
  // it is not counted.
  velk::testing::TempDir tmp;
  // Only the 100 bytes of the model itself may count. Adding the 5000-byte file, directly or
  // through the link whose name starts with the model's, would give 5100.
  write(tmp.path() / "junk.onnx", std::string(100, '\x01'));
  write(tmp.path() / "big.bin", std::string(5000, '\0'));
  fs::create_symlink(tmp.path() / "big.bin", tmp.path() / "junk.onnx.link");
  EXPECT_EQ(estimate_model_weight_bytes(tmp.path() / "junk.onnx"), 100u);
}

TEST_F(ModelFilesTest, SummariesAreSharedOnlyInsideALoadScopeAndFollowTheFile) {
  velk::testing::TempDir tmp;
  const fs::path m = tmp.path() / "m.onnx";
  // Works on a copy because the file is overwritten further down.
  fs::copy_file(dir() / "weights_full" / "m.onnx", m);
  {
    // Both summaries are held at the same time. Were the first released before the second read,
    // the allocator could reuse its address and the pointer comparison would prove nothing.
    auto a = read_model_summary(m), b = read_model_summary(m);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->get(), b->get());  // no scope: every read decodes
  }
  ModelSummaryScope scope;
  auto first = read_model_summary(m);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->graph);
  EXPECT_EQ((*first)->graph->initializers, std::set<std::string>{"w"});
  {
    // When this inner scope ends, the outer one must still hold its entries, as the next read
    // relies on it to notice the changed file.
    ModelSummaryScope nested;  // shares the outer scope
    EXPECT_EQ(read_model_summary(m)->get(), first->get());
  }
  // A rewritten file is a new file: decoded again, never served stale.
  write(m, slurp(dir() / "double.onnx"));
  auto rewritten = read_model_summary(m);
  ASSERT_TRUE(rewritten && (*rewritten)->graph);
  // The first summary is still held here, so a different pointer really means a different object.
  EXPECT_NE(rewritten->get(), first->get());
  EXPECT_EQ((*rewritten)->graph->inputs.at(0).name, "d");
  auto missing = read_model_summary(tmp.path() / "absent.onnx");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("failed to read model file " + (tmp.path() / "absent.onnx").string() +
                                          ": No such file or directory"),
            std::string::npos)
      << missing.error().message();
}

// Admission reads the same graph in binary and text form, and a component
// it cannot read is named with the operating system's reason.
TEST_F(ModelFilesTest, PackageAdmissionReadsComponentsAndNamesReadFailures) {
  velk::testing::TempDir tmp;
  // The mixed-case extension checks that admission picks the text branch without regard to case.
  const fs::path bin = tmp.path() / "c.onnx", text = tmp.path() / "c.onnx.TextProto";
  fs::copy_file(dir() / "untyped_kv.onnx", bin);
  fs::copy_file(dir() / "untyped_kv.onnx.textproto", text);
  ModelSummaryScope scope;
  auto typed = admit_package_component("c", dir() / "double.onnx");
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_TRUE(typed->inputs.contains("d"));
  // Rebuilds the sentence that admission puts around a detail, so each expectation below states
  // only its own reason.
  auto wrapped = [](const fs::path& p, const std::string& detail) {
    return fmt::format(
        "Invalid argument: package admission rejected component 'c': {} at model path '{}'. How to fix: regenerate "
        "the package with a valid ONNX graph and native sidecar for component 'c'",
        detail, p.string());
  };
  // The KV output declares no type: both forms are read and refused alike.
  for (const fs::path& p : {bin, text})
    EXPECT_EQ(admit_package_component("c", p).error().message(),
              wrapped(p, "ONNX graph output 'present' does not declare a tensor type"));

  // A directory with a model's extension exists and can be found, so it exercises the refusal of
  // anything but a regular file.
  fs::create_directory(tmp.path() / "dir.onnx");
  // These bytes can be read but not decoded, which separates the decode failure from the read
  // failures in the table below.
  write(tmp.path() / "junk.onnx", "\x0a\xff\xff\xff");
  const fs::path absent = tmp.path() / "absent.onnx", absent_text = tmp.path() / "absent.textproto",
                 directory = tmp.path() / "dir.onnx";
  // Text and binary components share the inner reason but not the words before it, so both forms
  // of a missing file are listed.
  const std::pair<fs::path, std::string> refusals[] = {
      {absent, fmt::format("the ONNX model could not be read: failed to read model file {}: No such file or "
                           "directory (os error 2)",
                           absent.string())},
      {absent_text, fmt::format("the ONNX textproto could not be read: failed to read model file {}: No such file or "
                                "directory (os error 2)",
                                absent_text.string())},
      {directory, fmt::format("the ONNX model could not be read: failed to read model file {}: {} is not a regular "
                              "file",
                              directory.string(), directory.string())},
  };
  for (const auto& [path, detail] : refusals)
    EXPECT_EQ(admit_package_component("c", path).error().message(), wrapped(path, detail));
  const std::string junk = admit_package_component("c", tmp.path() / "junk.onnx").error().message();
  EXPECT_EQ(junk.rfind("Invalid argument: package admission rejected component 'c': the ONNX protobuf could not be "
                       "decoded: ",
                       0),
            0u)
      << junk;
}

TEST_F(ModelFilesTest, ModelRelativePaths) {
  velk::testing::TempDir root;
  const fs::path model_dir = root.path() / "model";
  fs::create_directories(model_dir / "sub");
  write(model_dir / "x.onnx", "x");
  write(root.path() / "outside.onnx", "o");
  // One link leads out of the model directory and the other stays within it. Links as such are
  // therefore allowed, and only where they end matters.
  fs::create_symlink(root.path() / "outside.onnx", model_dir / "escape.onnx");
  fs::create_symlink(model_dir / "x.onnx", model_dir / "sub" / "inner.onnx");

  // The second path would still end up inside the directory once simplified. It is refused all the
  // same, because any '..' is rejected before the path is resolved.
  for (const char* bad : {"../x.onnx", "a/../b.onnx", "/abs/x.onnx"})
    EXPECT_EQ(resolve_model_relative_file(model_dir, bad, "decoder").error().message(),
              fmt::format("Invalid argument: decoder path must be relative to the model directory without '..': {}",
                          bad));
  auto ok = resolve_model_relative_file(model_dir, "./x.onnx", "decoder");
  ASSERT_TRUE(ok) << ok.error().message();
  // The accepted path keeps the caller's spelling, including the leading dot, and is not replaced
  // by the resolved one.
  EXPECT_EQ(*ok, model_dir / "./x.onnx");
  EXPECT_TRUE(resolve_model_relative_file(model_dir, "sub/inner.onnx", "decoder"));
  auto missing = resolve_model_relative_file(model_dir, "y.onnx", "decoder");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().as<OrtError::Io>());
  EXPECT_EQ(missing.error().as<OrtError::Io>()->message, "decoder file not found: " + (model_dir / "y.onnx").string());
  // A directory that exists is no more a model file than a missing one, so it gives the same kind
  // of error.
  EXPECT_TRUE(resolve_model_relative_file(model_dir, "sub", "decoder").error().as<OrtError::Io>());
  // A link inside the directory that leads out of it is refused.
  auto escape = resolve_model_relative_file(model_dir, "escape.onnx", "decoder");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message().rfind("Invalid argument: decoder path resolves outside the model directory: "
                                           "escape.onnx",
                                           0),
            0u);

  EXPECT_EQ(model_directory_missing_error("/no/such").message(),
            "Invalid argument: model directory does not exist: /no/such");
}

}  // namespace
}  // namespace corvane::decode
