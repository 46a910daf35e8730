// load_session over models written by testdata_gen.py.
#include "ostrel/session/session_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ostrel/onnx/text_format.h"
#include "ostrel/session/executor/build.h"
#include "ostrel/session/run/run.h"
#include "ostrel/session/test_util.h"
#include "ostrel/tracer/span.h"

namespace ostrel::session {
namespace {

using testing::ScopedEnv;

// Fixture names in the tests below are relative to this directory, so a test needs a file name
// alone.
std::filesystem::path models() { return testing::generated_models().dir; }

// Stands first in each test that reads from models(). The tests that parse their model from text
// in memory leave it out, so they do not depend on the generated files.
#define REQUIRE_MODELS() VELK_REQUIRE_FIXTURES(testing::generated_models())

// Reads in binary mode, so that no line-end translation changes the model's bytes. A file that
// cannot be opened gives an empty vector here and no error.
std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Stream buffer iterators hand over each char as it is; formatted stream iterators would skip
  // bytes that look like white space.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Sets the path and leaves the other settings at their defaults, so no graph optimization is asked
// for. The extension in `name` matters, since it decides between the text and the binary form.
SessionResult<RtSession> load(const std::string& name) {
  return load_session(SessionBuilder().model_path((models() / name).string()));
}

// The table tries each value on its own, then the checks after it look at the parsed fields and at
// several options together.
TEST(SessionOptions, ParsingTable) {
  struct Case {
    std::string key, value;
    std::optional<std::string> error;  // the message, when refused
  };
  // Values of "optimization" and the on/off flag match without regard to case or blanks around
  // them, and "off" is taken although the message does not list it. Keys must match exactly:
  // "Optimization" is unknown.
  const std::vector<Case> cases = {
      {"optimization", " ALL ", std::nullopt},
      {"optimization", "basic", std::nullopt},
      {"optimization", " Basic ", std::nullopt},
      {"optimization", "off", std::nullopt},
      {"optimization", "Off", std::nullopt},
      {"optimization", "1",
       "invalid value \"1\" for session option \"optimization\": expected one of none, basic, all"},
      {"optimization", "", "invalid value \"\" for session option \"optimization\": expected one of none, basic, all"},
      {"ep.context_enable", " TRUE", std::nullopt},
      {"ep.context_enable", "yes",
       "invalid value \"yes\" for session option \"ep.context_enable\": expected one of 0, 1, true, false"},
      {"ep.context_embed_mode", " 1 ", std::nullopt},
      {"ep.context_embed_mode", "true",
       "invalid value \"true\" for session option \"ep.context_embed_mode\": expected one of 0, 1"},
      {"ep.context_file_path", "   ", std::nullopt},
      {"ep.context_file_path", " a.onnx", std::nullopt},
      {"Optimization", "all", "unknown session option: Optimization"},
  };
  // Each pair goes in as a map of one entry, so a refusal can come from that pair alone.
  for (const auto& c : cases) {
    auto r = parse_session_options({{c.key, c.value}});
    if (c.error) {
      // Has to stop the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(r) << c.key << "=" << c.value;
      // Compares the whole message. Refused values appear there in quotes, which keeps an empty
      // value visible as "".
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      // GoogleTest evaluates the streamed text when the check fails and not otherwise, so
      // r.error() is not touched on a good result. The later checks of the form ASSERT_TRUE(s) <<
      // s.error() rely on this too.
      EXPECT_TRUE(r) << c.key << "=" << c.value << ": " << r.error().message();
    }
  }
  auto parsed = parse_session_options({{"optimization", " ALL "},
                                       {"ep.context_enable", "1"},
                                       {"ep.context_embed_mode", " 0"},
                                       {"ep.context_file_path", " ctx.onnx"}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->optimization, OptimizationLevel::All);
  // " 0" is read as 0 and "1" as true, but the path keeps its leading blank, since a blank can be
  // part of a file name. The defaulted operator== compares all three fields.
  EXPECT_EQ(parsed->ep_context, (EpContextSettings{true, std::string(" ctx.onnx"), 0}));
  auto blank = parse_session_options({{"ep.context_file_path", "  "}});
  ASSERT_TRUE(blank);
  // A path made of blanks counts as no path at all, so the optional stays empty and does not hold
  // "  ".
  EXPECT_FALSE(blank->ep_context.file_path);
  // An unknown key is refused even beside valid options.
  auto unknown = parse_session_options({{"optimization", "all"}, {"zzz", "1"}});
  // "optimization" sorts before "zzz" in the map, so the bad key is found although it is not the
  // first entry.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown session option: zzz");
}

// A bare file name gives an empty directory, while "/" and the empty path give ".". Code that
// joins external file names to the result meets both spellings.
TEST(SessionBuilder, ModelDirectory) {
  EXPECT_EQ(model_dir_of("model.onnx"), "");
  EXPECT_EQ(model_dir_of("a/b/model.onnx"), "a/b");
  EXPECT_EQ(model_dir_of("/"), ".");
  EXPECT_EQ(model_dir_of(""), ".");
}

// Follows one fully static model from its file to the described inputs, outputs, metadata and
// compiled kernels.
TEST(SessionBuilder, LoadsAStaticModel) {
  REQUIRE_MODELS();
  auto s = load("add.onnx");
  ASSERT_TRUE(s) << s.error().message();
  // The size is asserted first because the next lines index into the vector.
  ASSERT_EQ(s->inputs.size(), 2u);
  EXPECT_EQ(s->inputs[0].name, "X");
  EXPECT_EQ(s->inputs[0].dtype, ir::DataType::Float32);
  // Both dimensions are compared as static ones; a symbolic dimension would not equal
  // Dim::Static(2).
  EXPECT_EQ(s->outputs[0].dims, (ir::Shape{ir::Dim::Static(2), ir::Dim::Static(3)}));
  EXPECT_EQ(s->metadata.producer_name, "velk-tests");
  EXPECT_EQ(s->metadata.description, std::optional<std::string>("adds two tensors"));
  EXPECT_EQ(s->metadata.metadata_props, (std::vector<std::pair<std::string, std::string>>{{"purpose", "test"}}));
  // With all shapes known, the one kernel is already in the cache after the load, before any run.
  // The symbolic model further down has none at this point.
  EXPECT_EQ(s->executor->kernel_cache.size(), 1u);
  EXPECT_FALSE(s->secondary);
}

TEST(SessionBuilder, SourcesAndTextForm) {
  REQUIRE_MODELS();
  // Bytes alone, and a path beside garbage bytes: the path wins.
  auto from_bytes = load_session(SessionBuilder().model_bytes(file_bytes(models() / "add.onnx")));
  // The message is streamed so that a failure names its cause.
  ASSERT_TRUE(from_bytes) << from_bytes.error().message();
  // The garbage bytes fail to load when used alone, as the error table below shows, so success
  // here proves that they were not read. The path is set second, after the bytes.
  auto path_wins = load_session(SessionBuilder()
                                    .model_bytes(file_bytes(models() / "garbage.onnx"))
                                    .model_path((models() / "add.onnx").string()));
  EXPECT_TRUE(path_wins);
  EXPECT_TRUE(load("add.textproto"));
  // The text extension is recognised in mixed case as well.
  EXPECT_TRUE(load("mixed.TextProto"));
  // Text form under another extension is read as binary.
  auto pbtxt = load("add.pbtxt");
  ASSERT_FALSE(pbtxt);
  // The loader's error keeps its own type inside the session error, so callers can test for it
  // without matching on text.
  EXPECT_TRUE(pbtxt.error().is<onnx::LoadError>());
}

// Collects failed loads from the stages of load_session, then checks that each message holds the
// expected fragment. Two entries are looked at again by index afterwards.
TEST(SessionBuilder, ErrorsFromBadModelsAndOptions) {
  REQUIRE_MODELS();
  // `what` labels the case in the output. `contains` is a fragment of the message, for texts whose
  // other parts vary.
  struct Case {
    std::string what;
    SessionResult<RtSession> result;
    std::string contains;
  };
  // Filled with push_back because RtSession can be moved but not copied, and an initializer list
  // would have to copy its elements.
  std::vector<Case> cases;
  cases.push_back({"no source", load_session(SessionBuilder()), "no model source: set a path or bytes on the builder"});
  cases.push_back({"missing file", load("absent.onnx"), "absent.onnx"});
  // An empty fragment is found in every message, so this case checks just that the load fails.
  cases.push_back({"garbage", load("garbage.onnx"), ""});
  cases.push_back({"not utf-8", load("not_utf8.textproto"), "model is not valid UTF-8: "});
  cases.push_back({"unknown operator", load("custom_op.onnx"), "unsupported operator com.example::Foo"});
  // The counts in the expected text come from the two branches, 1 output against 2, and the
  // mismatch has to stop the load.
  cases.push_back({"if branches", load("if_mismatch.onnx"),
                   "control-flow op If: branches declare different output counts: then_branch has 1, else_branch "
                   "has 2"});
  cases.push_back({"ep context", load("ep_context.onnx"), "no EP is registered for EPContext source key"});
  // The model is one that loads well, so the option is the sole cause of the failure. The same
  // holds for the unknown option below.
  cases.push_back({"bad option",
                   load_session(SessionBuilder().model_path((models() / "add.onnx").string()).option("optimization", "2")),
                   "invalid value \"2\" for session option \"optimization\": expected one of none, basic, all"});
  cases.push_back({"unknown option",
                   load_session(SessionBuilder().model_path((models() / "add.onnx").string()).option("threads", "2")),
                   "unknown session option: threads"});
  // The three device cases give no model source, yet expect the provider error. The device must
  // therefore be checked before the source is. This text also presumes a build without the `cuda`
  // feature.
  cases.push_back({"cuda", load_session(SessionBuilder().device(CudaRequest{3})),
                   "execution provider unavailable: CUDA:3 requested, but ostrel-session was built without the `cuda` "
                   "feature"});
  // The CPU device type alone is not enough: index 1 is refused.
  cases.push_back({"cpu index 1",
                   load_session(SessionBuilder().device(ir::DeviceId{ir::DeviceType::Cpu, 1})),
                   "execution provider unavailable: Cpu:1 is not implemented by ostrel-session"});
  cases.push_back({"custom device",
                   load_session(SessionBuilder().device(ir::DeviceId{ir::DeviceType::Custom(7), 2})),
                   "execution provider unavailable: Custom(7):2 is not implemented by ostrel-session"});
  // "X" is a real input with a fitting shape, so the refusal is due to the second name. A warm-up
  // entry for an unknown input fails the load and is not skipped.
  cases.push_back({"warm-up name",
                   load_session(SessionBuilder()
                                    .model_path((models() / "add.onnx").string())
                                    .warmup_shapes({{"X", {2, 3}}, {"nope", {1}}})),
                   "input not found: nope"});
  for (const auto& c : cases) {
    // An unexpected success ends the whole test here, since the next check needs an error to read.
    ASSERT_FALSE(c.result) << c.what;
    // Searches for the fragment anywhere in the message; npos means that it does not occur.
    EXPECT_NE(c.result.error().message().find(c.contains), std::string::npos)
        << c.what << ": " << c.result.error().message();
  }
  // Index 4 is the unknown operator and index 1 the missing file, counted in push order from 0. A
  // case inserted ahead of them shifts both.
  const auto& unsupported = cases[4].result.error();
  // The message also has to name the provider that was asked, so a user can see who declined the
  // operator.
  EXPECT_NE(unsupported.message().find("cpu_ep"), std::string::npos);
  EXPECT_TRUE(cases[1].result.error().is<onnx::LoadError>());
}

// Checks the same weight from several sides: the form of its buffer, the record of borrowed
// initializers, the two reuse queries and the plan's in-place flags.
TEST(SessionBuilder, MappedWeightsAreBorrowedAndNeverOverwritten) {
  REQUIRE_MODELS();
  auto s = load("external.onnx");
  ASSERT_TRUE(s) << s.error().message();
  SessionExecutor& e = *s->executor;
  ir::ValueId w = e.value_names.at("WH");
  const ep::DeviceBuffer& buf = e.value_buffers.at(w);
  // Borrowed means that the buffer refers to memory it does not own, so a kernel writing into it
  // would change the weights themselves.
  EXPECT_EQ(buf.form(), ep::DeviceBuffer::Form::Borrowed);
  EXPECT_EQ(buf.len(), 24u);
  EXPECT_TRUE(e.borrowed_initializers.contains(w));
  // Two separate ways to lose the weight are ruled out: using its buffer as scratch for an output,
  // and handing that buffer to the caller as a result.
  EXPECT_FALSE(e.input_buffer_overwritable(w));
  EXPECT_FALSE(e.output_buffer_adoptable(w));
  ASSERT_EQ(e.plan.size(), 1u);
  // The single planned step has a flag for each of two inputs. Both are false, so the kernel may
  // not write its output over either of them.
  EXPECT_EQ(e.plan[0].in_place_candidates, (std::vector<bool>{false, false}));
  // The executor's own output buffer (sized when kept) may be handed over;
  // the caller's input may not.
  e.release_after_last_use = false;
  // Must follow the change of the flag above, so that the output "Z" has a kept buffer when the
  // next check asks about it.
  ASSERT_TRUE(preallocate_value_buffers(e, e.static_shapes));
  EXPECT_TRUE(e.output_buffer_adoptable(e.value_names.at("Z")));
  EXPECT_FALSE(e.output_buffer_adoptable(e.value_names.at("X")));
}

// Sets a warm-up on a static model beside a load whose shapes stay open until the inputs are
// known.
TEST(SessionBuilder, WarmupAndSymbolicModels) {
  REQUIRE_MODELS();
  // Names "X" alone although the model has two inputs, so a partial list of warm-up shapes has to
  // be accepted.
  auto warm = load_session(
      SessionBuilder().model_path((models() / "add.onnx").string()).warmup_shapes({{"X", {2, 3}}}));
  ASSERT_TRUE(warm) << warm.error().message();
  auto sym = load("symbolic.onnx");
  ASSERT_TRUE(sym) << sym.error().message();
  EXPECT_TRUE(sym->executor->has_symbols);
  // No kernel is compiled at load here, because the concrete sizes are still unknown. This is no
  // failure: the session is built all the same.
  EXPECT_EQ(sym->executor->kernel_cache.size(), 0u);
}

// Drives the merge through the full load and then judges it by the graph the executor ended up
// with.
TEST(SessionBuilder, SiblingMergeThroughLoad) {
  REQUIRE_MODELS();
  // Has to be in place before the load, which is where the merge takes place.
  ScopedEnv on("OSTREL_SIBLING_MERGE", "1");
  auto s = load("siblings.onnx");
  ASSERT_TRUE(s) << s.error().message();
  const ir::Graph& g = s->executor->graph;
  size_t matmuls = 0, splits = 0;
  for (const ir::Node& n : g.nodes) {
    // The comparison adds 1 for a match and 0 otherwise, so each sum is a count of nodes.
    matmuls += n.op_type == "MatMul";
    splits += n.op_type == "Split";
  }
  // One MatMul does the joined work and one Split cuts its result apart again for the former
  // users.
  EXPECT_EQ(matmuls, 1u);
  EXPECT_EQ(splits, 1u);
  bool merged_weight = false;
  // The middle of the name is left open and only the prefix and suffix are matched. A value may
  // have no name, so that is tested before the name is read.
  for (const ir::Value& v : g.values)
    if (v.name && v.name->starts_with("__velk_sibling_merged_") && v.name->ends_with("_weight")) merged_weight = true;
  EXPECT_TRUE(merged_weight);
}

TEST(SessionBuilder, SpansOnlyWithATracer) {
  REQUIRE_MODELS();
  auto tracer = std::make_shared<tracer::Tracer>();
  // Keeps the tracer that was installed before. It is put back right after the load and ahead of
  // the assertions, so a failed check cannot leave this one in place for later tests.
  auto old = tracer::install_tracer(tracer);
  auto s = load("add.onnx");
  tracer::install_tracer(old);
  ASSERT_TRUE(s);
  std::vector<std::string> names;
  for (const auto& e : tracer->take_events()) names.push_back(e.name);
  // Asks whether each span occurs, not in what order; OptimizationSpans below compares an exact
  // sequence.
  for (const char* want : {"session.select_execution_provider", "load.read_model_binary", "load.model_metadata",
                           "session.normalize_validate", "session.executor_build", "session.node_placement",
                           "session.kernel_compile_plan"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // No optimization option was set, and the default level is None, so the optimizer's span must be
  // absent.
  EXPECT_EQ(std::find(names.begin(), names.end(), "session.optimize_graph"), names.end());
}

// Shape(X) -> Concat([1], .) -> Reshape(W, .) folds to an initializer of
// shape [1, 2, 3]; Mul(X, X) feeds nothing.
constexpr std::string_view kFoldableModel = R"(ir_version: 8
opset_import { domain: "" version: 17 }
graph {
  name: "g"
  node { op_type: "Shape" input: "X" output: "s" }
  node { op_type: "Concat" input: "one" input: "s" output: "shp" attribute { name: "axis" type: INT i: 0 } }
  node { op_type: "Reshape" input: "W" input: "shp" output: "Wr" }
  node { op_type: "Add" input: "X" input: "Wr" output: "Y" }
  node { op_type: "Mul" input: "X" input: "X" output: "unused" }
  initializer { name: "W" dims: 6 data_type: 1 float_data: 1 float_data: 2 float_data: 3 float_data: 4 float_data: 5 float_data: 6 }
  initializer { name: "one" dims: 1 data_type: 7 int64_data: 1 }
  input { name: "X" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } dim { dim_value: 3 } } } } }
  output { name: "Y" }
  output { name: "shp" }
}
)";

// An empty optional leaves the option unset, which lets a test tell the default apart from an
// explicit value such as "OFF".
SessionResult<RtSession> load_foldable(std::optional<std::string> optimization) {
  // Plain bytes have no file extension that could mark them as text, so the model is converted
  // before it reaches the builder.
  auto bytes = onnx::parse_text_format_model(kFoldableModel);
  // Throws because GoogleTest's ASSERT macros work only in functions that return void. The
  // framework reports the exception as a failure of the calling test.
  if (!bytes) throw std::runtime_error(bytes.error().message());
  SessionBuilder builder;
  // The setter needs an rvalue, hence the move. Its result is dropped: the option is stored in
  // `builder` itself, which stays in use on the next line.
  if (optimization) std::move(builder).option("optimization", *optimization);
  return load_session(std::move(builder).model_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end())));
}

// Lists operators in the order of the graph's nodes, so a comparison with the result checks count
// and order at once.
std::vector<std::string> op_types(const RtSession& s) {
  std::vector<std::string> ops;
  for (const ir::Node& n : s.executor->graph.nodes) ops.push_back(n.op_type);
  return ops;
}

// X is [2, 3], so Shape gives [2, 3], Concat gives [1, 2, 3], and W's six values can be reshaped
// at load. With the unused Mul dropped, five nodes shrink to the one Add, whose output broadcasts
// to [1, 2, 3].
TEST(SessionBuilder, OptimizationFoldsAndPrunesAtLoad) {
  for (const char* level : {" Basic ", "ALL"}) {
    SCOPED_TRACE(level);
    auto s = load_foldable(level);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(op_types(*s), std::vector<std::string>{"Add"});
    const ir::Graph& g = s->executor->graph;
    // The folded value keeps its name, so it can still be looked up although the node that
    // produced it is gone.
    const ir::ValueId wr = s->executor->value_names.at("Wr");
    const auto& folded = g.initializers.at(wr).as<ir::InitializerData::Inline>()->tensor;
    EXPECT_EQ(folded.dims, (std::vector<uint64_t>{1, 2, 3}));
    std::vector<float> values(6);
    // Six floats of 4 bytes make 24. The size is asserted first because the copy below reads
    // exactly that many bytes.
    ASSERT_EQ(folded.data.size(), 24u);
    std::memcpy(values.data(), folded.data.data(), 24);
    EXPECT_EQ(values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The second shape inference saw the folded shape.
    EXPECT_EQ(s->outputs[0].dims, (ir::Shape{ir::Dim::Static(1), ir::Dim::Static(2), ir::Dim::Static(3)}));
  }
  // Without the option and with "OFF" all five nodes stay, even the Mul that feeds nothing.
  for (std::optional<std::string> level : {std::optional<std::string>(), std::optional<std::string>("OFF")}) {
    auto s = load_foldable(level);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(op_types(*s).size(), 5u);
  }
}

// Gelu in its Erf form with its scalars written as Constant nodes, the way
// exporters often write them.
constexpr std::string_view kConstantGeluModel = R"(ir_version: 8
opset_import { domain: "" version: 17 }
graph {
  name: "g"
  node { op_type: "Constant" output: "r2" attribute { name: "value" type: TENSOR t { data_type: 1 float_data: 1.4142135 } } }
  node { op_type: "Constant" output: "one" attribute { name: "value" type: TENSOR t { data_type: 1 float_data: 1 } } }
  node { op_type: "Constant" output: "half" attribute { name: "value" type: TENSOR t { data_type: 1 float_data: 0.5 } } }
  node { op_type: "Div" input: "X" input: "r2" output: "u" }
  node { op_type: "Erf" input: "u" output: "e" }
  node { op_type: "Add" input: "e" input: "one" output: "p" }
  node { op_type: "Mul" input: "X" input: "half" output: "h" }
  node { op_type: "Mul" input: "h" input: "p" output: "Y" }
  input { name: "X" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } dim { dim_value: 3 } } } } }
  output { name: "Y" }
}
)";

// Constant nodes become initializers at every optimization level (the
// optimiser's list folds them, and without it the session does), so the
// provider's fusions see the scalars they match.
TEST(SessionBuilder, FoldedConstantsLetTheProviderFuse) {
  auto bytes = onnx::parse_text_format_model(kConstantGeluModel);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Both ends of the scale are tried, since the constants are folded by different code in each.
  for (const char* level : {"none", "all"}) {
    SCOPED_TRACE(level);
    auto s = load_session(SessionBuilder().option("optimization", level).model_bytes(
        std::vector<uint8_t>(bytes->begin(), bytes->end())));
    ASSERT_TRUE(s) << s.error().message();
    // Eight nodes, three of them Constants, come down to one. The scalars are the square root of
    // 2, 1 and 0.5, so the graph computes 0.5 * X * (1 + erf(X / 1.4142135)).
    EXPECT_EQ(op_types(*s), std::vector<std::string>{"Gelu"});
  }
}

// MatMul(x, W + Z) with W both an initializer and a graph input, and Z
// zeros: a constant fold of the sum must not take W's default for good.
std::string overridable_model(int ir_version) {
  // The text goes through fmt, so braces of the model are doubled and the single {} takes the IR
  // version.
  return fmt::format(R"(ir_version: {}
opset_import {{ domain: "" version: 17 }}
graph {{
  name: "g"
  node {{ op_type: "Add" input: "W" input: "Z" output: "wz" }}
  node {{ op_type: "MatMul" input: "x" input: "wz" output: "y" }}
  initializer {{ name: "W" data_type: 1 dims: 2 dims: 2 float_data: 1 float_data: 2 float_data: 3 float_data: 4 }}
  initializer {{ name: "Z" data_type: 1 dims: 2 dims: 2 float_data: 0 float_data: 0 float_data: 0 float_data: 0 }}
  input {{ name: "x" type {{ tensor_type {{ elem_type: 1 shape {{ dim {{ dim_value: 1 }} dim {{ dim_value: 2 }} }} }} }} }}
  input {{ name: "W" type {{ tensor_type {{ elem_type: 1 shape {{ dim {{ dim_value: 2 }} dim {{ dim_value: 2 }} }} }} }} }}
  output {{ name: "y" }}
}}
)",
                     ir_version);
}

// From IR version 4 an initializer that is also a graph input is that
// input's default: no constant of the build, listed apart from the inputs a
// caller must feed; a feed wins for its run alone. Before, it is a constant
// and no input, as onnxruntime reads such models.
TEST(SessionBuilder, OverridableInitializersAreDefaultsFromIrVersion4) {
  // The byte length is the element count times 4: the 2 by 2 tensor passes 16 bytes.
  auto floats = [](std::vector<uint64_t> shape, std::vector<float> v) {
    auto t = Tensor::from_host_data(ir::DataType::Float32, std::move(shape),
                                    {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4});
    if (!t) throw std::runtime_error(t.error().message());
    return std::move(*t);
  };
  // Copies bytes into a float vector, which avoids reading the tensor's raw storage through a
  // float pointer.
  auto values = [](const Tensor& t) {
    std::vector<float> out(t.host_bytes().size() / 4);
    std::memcpy(out.data(), t.host_bytes().data(), out.size() * 4);
    return out;
  };
  // With the default W, [1, 1] times [[1, 2], [3, 4]] is [1 + 3, 2 + 4] = [4, 6]. With the
  // identity fed as W the result is [1, 1], so the two outcomes cannot be confused.
  const Tensor x = floats({1, 2}, {1, 1});
  const Tensor eye = floats({2, 2}, {1, 0, 0, 1});
  for (const char* level : {"none", "all"}) {
    SCOPED_TRACE(level);
    // One version on each side of the boundary at 4.
    for (int ir : {3, 8}) {
      SCOPED_TRACE(ir);
      auto bytes = onnx::parse_text_format_model(overridable_model(ir));
      ASSERT_TRUE(bytes) << bytes.error().message();
      auto s = load_session(SessionBuilder().option("optimization", level).model_bytes(
          std::vector<uint8_t>(bytes->begin(), bytes->end())));
      ASSERT_TRUE(s) << s.error().message();
      // W is not among the required inputs in either version, so "x" stands alone.
      ASSERT_EQ(s->inputs.size(), 1u);
      EXPECT_EQ(s->inputs[0].name, "x");
      const ir::ValueId w = s->executor->value_names.at("W");
      // Under version 3 W remains a constant of the graph. Under version 8 it must have left the
      // initializers, or passes could fold it into the sum.
      EXPECT_EQ(s->executor->graph.initializers.contains(w), ir < 4);
      EXPECT_EQ(s->overridable_inputs.size(), ir < 4 ? 0u : 1u);
      // The second pass runs without W after a run that fed it. It must give [4, 6] again, which
      // shows that the override did not stick.
      for (int pass = 0; pass < 2; ++pass) {
        const RunInput unfed[] = {{"x", &x}};
        auto plain = run_session(*s, unfed);
        ASSERT_TRUE(plain) << plain.error().message();
        EXPECT_EQ(values((*plain)[0]), (std::vector<float>{4, 6}));
        const RunInput fed[] = {{"x", &x}, {"W", &eye}};
        auto with_w = run_session(*s, fed);
        if (ir < 4) {
          // Feeding W to the older model is refused by name, and is not quietly ignored.
          ASSERT_FALSE(with_w);
          EXPECT_EQ(with_w.error().message(), SessionError(SessionError::InputNotFound{"W"}).message());
        } else {
          ASSERT_TRUE(with_w) << with_w.error().message();
          EXPECT_EQ(values((*with_w)[0]), (std::vector<float>{1, 1}));
        }
      }
    }
  }
}

TEST(SessionBuilder, OptimizationSpans) {
  auto tracer = std::make_shared<tracer::Tracer>();
  auto old = tracer::install_tracer(tracer);
  auto s = load_foldable("all");
  // Restored before the assertion, so that a failed load leaves no test tracer behind.
  tracer::install_tracer(old);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> names;
  std::optional<uint64_t> passes, after;
  for (const auto& e : tracer->take_events()) {
    // Keeps the spans of the passes and of the session's own optimization steps; other load spans
    // would make the exact list below depend on unrelated work.
    if (e.name.starts_with("optimize.") || e.name.starts_with("session.optimize_")) names.push_back(e.name);
    if (e.name == "session.optimize_graph") {
      // std::get throws if the field holds another type, so the counters must be recorded as
      // uint64_t.
      passes = std::get<uint64_t>(*e.fields.get("passes"));
      after = std::get<uint64_t>(*e.fields.get("nodes_after_passes"));
    }
  }
  // The CPU provider's own transformers run after the session's passes.
  EXPECT_EQ(names, (std::vector<std::string>{"optimize.ConstantFolding", "optimize.DeadNodeElimination",
                                             "session.optimize_graph", "session.optimize_shape_inference",
                                             "optimize.CpuSiluFusion", "optimize.OpFusion",
                                             "optimize.CpuMatMulNBitsBiasFusion",
                                             "optimize.CpuConvBatchNormActivationFusion"}));
  // The two are constant folding and dead node elimination. The provider's transformers are not
  // counted, and the single node left at that point is the Add.
  EXPECT_EQ(passes, 2u);
  EXPECT_EQ(after, 1u);
}

}  // namespace
}  // namespace ostrel::session
