// The built-in workflow adapters on hand-made values, the request adapters
// with their bundles on disk, and the parameter overlay package of
// tests/fixtures/workflow_adapters.py run through the turn executor (the
// media, grammar and telemetry packages run in
// tests/python/test_workflow_adapters.py).
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/engine/adapters/adapters.h"
#include "corvane/engine/adapters/request_adapters.h"
#include "corvane/engine/pipeline/test_util.h"
#include "corvane/engine/workflow/package_load.h"
#include "corvane/engine/workflow/turn.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_adapters.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_test_util.h"
#include "corvane/ort/session_config.h"
#include "testing/files.h"
#include "testing/fixtures.h"

namespace corvane::engine::pipeline {
namespace {

namespace fs = std::filesystem;
namespace sc = metadata::schema;
using metadata::Value;

using namespace testing;

// Takes the bytes as they are, so encoded images and arbitrary arrays can be fed in the same way.
OrtTensor u8(std::vector<uint8_t> v, Shape s) { return raw(std::move(v), std::move(s), ElementType::Uint8); }

// Every port bound to a value of its own name.
Bindings same_names(std::initializer_list<const char*> ports) {
  // With port and value names equal, a test can look up an output in `values` by its port name.
  Bindings b;
  for (const char* p : ports) b.emplace(p, p);
  return b;
}

// Success becomes an empty string, so one comparison covers both outcomes and a failing test
// prints the message it got instead.
std::string error_of(const BoxedStatus& r) { return r ? "" : r.error().render(); }

// Looks up each ABI under its exact version text and then varies one half of the key at a time:
// another version, then another prefix.
TEST(AdapterRegistry, SevenExecutorsAllVersionOne) {
  for (const char* abi : {"corvane.image-preprocess", "corvane.video-preprocess", "corvane.audio-preprocess",
                          "corvane.grammar-guidance", "corvane.telemetry", "corvane.parameter-overlay",
                          "corvane.text-assembly"})
    EXPECT_NE(find_adapter(abi, "1"), nullptr) << abi;
  // The ABI exists, so nullptr here shows that the version takes part in the match.
  EXPECT_EQ(find_adapter("corvane.telemetry", "2"), nullptr);
  EXPECT_EQ(find_adapter("acme.telemetry", "1"), nullptr);
  PipelineRuntime rt;
  Values values;
  const AdapterExecutor* text = find_adapter("corvane.text-assembly", "1");
  // The table is indexed by enum position, so getting this refusal also shows that the
  // text-assembly entry sits in its own slot.
  EXPECT_EQ(error_of((*text)(rt, "chat", {}, {}, Value(), values, {}, {})),
            "text-assembly adapter 'chat' is an API-boundary contract and cannot be invoked inside a tensor workflow");
}

// ---- grammar guidance ----

Value grammar_component(std::string_view action) {
  // Doubled braces are literal braces for the formatter; the single pair at the end receives the
  // action. The ports carry the same names as the contract roles, which lets same_names bind them.
  // The shapes use symbols, so batch, token width, state count and vocabulary can differ between
  // runs.
  return read(fmt::format(R"(
implementation: {{kind: adapter, abi: corvane.grammar-guidance, version: "1"}}
ports:
  inputs: {{state: {{dtype: int64, shape: [b]}}, tokens: {{dtype: int64, shape: [b, w]}},
           valid_length: {{dtype: int64, shape: [b]}}, transition_table: {{dtype: int64, shape: [s, v]}}}}
  outputs: {{next_state: {{dtype: int64, shape: [b]}}, consumed_length: {{dtype: int64, shape: [b]}},
            logits_mask: {{dtype: bool, shape: [b, v]}}, forced_tokens: {{dtype: int64, shape: [b, 1]}},
            forced_length: {{dtype: int64, shape: [b]}}}}
contract:
  id: corvane.grammar-guidance
  version: "1"
  bindings: {{state: state, tokens: tokens, valid_length: valid_length, transition_table: transition_table,
             next_state: next_state, consumed_length: consumed_length, logits_mask: logits_mask,
             forced_tokens: forced_tokens, forced_length: forced_length}}
  parameters: {{action: {}}}
)",
                          action),
              sc::kWorkflowComponent);
}

// States 0: 1->1, 2->2; 1: 3->2 (forced); 2: 0->0, 1->1.
const std::vector<int64_t> kTable = {-1, 1, 2, -1, -1, -1, -1, 2, 0, 1, -1, -1};

// When `error` is not empty the other fields stay at their defaults, because the run returns
// before it reads any output.
struct GrammarRun {
  std::string error;
  std::vector<int64_t> next, consumed, forced, forced_length;
  std::vector<uint8_t> mask;
  Shape mask_shape, forced_shape;
};

// Runs the adapter once on a fresh value table. The default table shape is 3 states by 4 tokens; a
// case that passes its own table with another extent has to pass the shape as well.
GrammarRun run_grammar(std::string_view action, std::vector<int64_t> state, std::vector<int64_t> tokens, Shape tokens_shape,
                       std::vector<int64_t> valid, std::vector<int64_t> table = kTable, Shape table_shape = {3, 4}) {
  PipelineRuntime rt;
  Values values;
  // Taken before `state` is moved from in the next statement. The valid lengths get this shape
  // too, so a test must give one per row.
  const Shape rows{static_cast<int64_t>(state.size())};
  values.emplace("state", i64(std::move(state), rows));
  values.emplace("tokens", i64(std::move(tokens), std::move(tokens_shape)));
  values.emplace("valid_length", i64(std::move(valid), rows));
  values.emplace("transition_table", i64(std::move(table), std::move(table_shape)));
  const Bindings in = same_names({"state", "tokens", "valid_length", "transition_table"});
  const Bindings out =
      same_names({"next_state", "consumed_length", "logits_mask", "forced_tokens", "forced_length"});
  GrammarRun run;
  run.error = error_of(run_grammar_guidance_adapter(rt, "g", in, out, grammar_component(action), values, {}, {}));
  // On failure some outputs may be absent, and `at` would throw.
  if (!run.error.empty()) return run;
  run.next = *values.at("next_state").to_vec_i64();
  run.consumed = *values.at("consumed_length").to_vec_i64();
  run.forced = *values.at("forced_tokens").to_vec_i64();
  run.forced_length = *values.at("forced_length").to_vec_i64();
  auto mask = values.at("logits_mask").to_raw_bytes();
  run.mask = *mask;
  run.mask_shape = values.at("logits_mask").shape();
  run.forced_shape = values.at("forced_tokens").shape();
  return run;
}

TEST(GrammarGuidance, AdvancesRowsAndForcesTheOnlyAllowedToken) {
  // Row 0 consumes 1, 3, 0 back to state 0; row 1 stops at the rejected 3.
  GrammarRun r = run_grammar("lookahead", {0, 0}, {1, 3, 0, 2, 3, 0}, {2, 3}, {3, 2});
  ASSERT_EQ(r.error, "");
  // Row 0 reads cells 0 * 4 + 1 = 1, 1 * 4 + 3 = 2 and 2 * 4 + 0 = 0. Row 1 moves from state 0 to
  // state 2 on token 2 and stays there when cell 2 * 4 + 3 is -1.
  EXPECT_EQ(r.next, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(r.consumed, (std::vector<int64_t>{3, 1}));
  // The mask belongs to the final states: state 0 allows tokens 1 and 2, state 2 allows tokens 0
  // and 1.
  EXPECT_EQ(r.mask, (std::vector<uint8_t>{0, 1, 1, 0, 1, 1, 0, 0}));
  EXPECT_EQ(r.forced_length, (std::vector<int64_t>{0, 0}));
  // A row ending in state 1 has one allowed token.
  r = run_grammar("lookahead", {0}, {1, 9}, {1, 2}, {1});
  // Token 9 lies past the valid length of 1, so it is never read; otherwise it would have counted
  // as rejected.
  EXPECT_EQ(r.next, std::vector<int64_t>{1});
  EXPECT_EQ(r.forced, std::vector<int64_t>{3});
  EXPECT_EQ(r.forced_length, std::vector<int64_t>{1});
  // Forced tokens keep a token axis of width 1, unlike forced_length, which has one entry per row.
  EXPECT_EQ(r.forced_shape, (Shape{1, 1}));
  // The first candidate rejected: nothing consumed, the state kept.
  r = run_grammar("lookahead", {2}, {3, 0}, {1, 2}, {2});
  // Cell 2 * 4 + 3 is -1 at position 0, which lookahead reports as a count of zero and not as an
  // error.
  EXPECT_EQ(r.consumed, std::vector<int64_t>{0});
  EXPECT_EQ(r.next, std::vector<int64_t>{2});
  // clone reads no valid_length, however large.
  r = run_grammar("clone", {1}, {0}, {1, 1}, {99});
  // A valid length of 99 against a token width of 1 would be an error for the other actions. Clone
  // still computes the mask, so state 1 yields its forced token 3.
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.forced, std::vector<int64_t>{3});
  // No rows; no vocabulary.
  r = run_grammar("commit", {}, {}, {0, 2}, {});
  // With no rows the walk is skipped even for commit, and the outputs still carry the vocabulary
  // and token axes in their shapes.
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.mask_shape, (Shape{0, 4}));
  EXPECT_EQ(r.forced_shape, (Shape{0, 1}));
  // A table of 1 state and 0 tokens has 0 cells, which matches the empty vector. Token 0 is not
  // below V = 0, so it is rejected without a table read, and lookahead carries on.
  r = run_grammar("lookahead", {0}, {0}, {1, 1}, {1}, {}, {1, 0});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.mask_shape, (Shape{1, 0}));
  // No token is allowed here, and zero allowed tokens force nothing, just as two or more do.
  EXPECT_EQ(r.forced_length, std::vector<int64_t>{0});
}

TEST(GrammarGuidance, Refusals) {
  // One row per refusal. The table is given with each case, but its shape stays at the default of
  // 3 by 4, so a replacement table needs 12 cells.
  struct Case {
    const char* action;
    std::vector<int64_t> state, tokens;
    Shape tokens_shape;
    std::vector<int64_t> valid, table;
    const char* error;
  };
  // Each case breaks one rule and leaves the others satisfied, so the message identifies the check
  // that fired. In the second case token 1 leads from state 0 to state 1, and cell 1 * 4 + 1 is
  // -1, which gives position 1 in the message.
  const std::vector<Case> cases = {
      // A token equal to V is rejected without reading the next row.
      {"commit", {0}, {4}, {1, 1}, {1}, kTable, "workflow grammar commit adapter 'g' rejected token 4 at row 0, position 0"},
      {"commit", {0}, {1, 1}, {1, 2}, {2}, kTable, "workflow grammar commit adapter 'g' rejected token 1 at row 0, position 1"},
      {"lookahead", {3}, {1}, {1, 1}, {1}, kTable, "workflow grammar adapter 'g' row 0 state 3 is outside 3 states"},
      {"lookahead", {-1}, {1}, {1, 1}, {1}, kTable,
       "grammar state for row 0 must be non-negative: number too small to fit in target type"},
      {"lookahead", {0}, {1}, {1, 1}, {-1}, kTable,
       "grammar valid_length for row 0 must be non-negative: number too small to fit in target type"},
      {"lookahead", {0}, {1}, {1, 1}, {2}, kTable, "workflow grammar adapter 'g' row 0 valid_length 2 exceeds token width 1"},
      {"lookahead", {0}, {-5}, {1, 1}, {1}, kTable,
       "grammar token for row 0 must be non-negative: number too small to fit in target type"},
      {"lookahead", {0}, {1}, {1, 1}, {1}, {-1, 7, -1, -1, -1, -1, -1, 2, 0, 1, -1, -1},
       "workflow grammar adapter 'g' transition produced invalid state 7"},
      {"lookahead", {0, 0}, {1}, {1, 1}, {1, 1}, kTable, "workflow grammar adapter 'g' received incompatible runtime shapes"},
      {"rewind", {0}, {1}, {1, 1}, {1}, kTable, "workflow grammar adapter has unknown action 'rewind'"},
  };
  // The expected text is streamed after the comparison to show which case failed.
  for (const Case& c : cases)
    EXPECT_EQ(run_grammar(c.action, c.state, c.tokens, c.tokens_shape, c.valid, c.table).error, c.error) << c.error;
  PipelineRuntime rt;
  Values values;
  Value no_contract = grammar_component("commit");
  // Clearing the contract leaves a component whose ports are intact, so the refusal comes from the
  // contract alone.
  no_contract.items[sc::kComponentContractKey] = Value();
  // The bindings are empty as well; the contract message shows that it is looked up before any
  // port.
  EXPECT_EQ(error_of(run_grammar_guidance_adapter(rt, "g", {}, {}, no_contract, values, {}, {})),
            "grammar guidance adapter is missing its versioned contract");
}

// ---- telemetry ----

Value telemetry_component(std::string_view action) {
  // Port t is declared both as an input and as an output, because the start action writes the
  // timestamp and elapsed reads it back. One contract text therefore serves both actions.
  return read(fmt::format(R"(
implementation: {{kind: adapter, abi: corvane.telemetry, version: "1"}}
ports: {{inputs: {{t: {{dtype: int64, shape: []}}}}, outputs: {{t: {{dtype: int64, shape: []}}, ms: {{dtype: float32, shape: []}}}}}}
contract: {{id: corvane.telemetry, version: "1", bindings: {{timestamp: t, duration_ms: ms}}, parameters: {{action: {}}}}}
)",
                          action),
              sc::kWorkflowComponent);
}

// Runs start and elapsed in the order a workflow would, on one value table, and then replaces the
// timestamp to reach the edge cases.
TEST(Telemetry, TimestampsAndElapsedMilliseconds) {
  PipelineRuntime rt;
  Values values;
  // Port and value names differ here, so the result has to be stored under the bound value name
  // and not under the port.
  ASSERT_EQ(error_of(run_telemetry_adapter(rt, "clock", {}, {{"t", "stamp"}}, telemetry_component("start"), values, {},
                                           {})),
            "");
  const int64_t stamp = values.at("stamp").to_vec_i64()->at(0);
  EXPECT_GE(stamp, 0);
  // The timestamp is a scalar, as its declaration with an empty shape requires.
  EXPECT_TRUE(values.at("stamp").shape().empty());
  const Value elapsed = telemetry_component("elapsed");
  // The input port t resolves to the value written by the start call above, so the duration spans
  // the time between the two calls.
  ASSERT_EQ(error_of(run_telemetry_adapter(rt, "clock", {{"t", "stamp"}}, {{"ms", "ms"}}, elapsed, values, {}, {})), "");
  const float ms = values.at("ms").to_vec_f32()->at(0);
  EXPECT_GE(ms, 0.0f);
  // A loose upper bound of one minute, which catches a wrong unit without making the test depend
  // on the machine's speed.
  EXPECT_LT(ms, 60000.0f);
  // A start from the future counts as no time; only the element count of
  // the timestamp matters.
  values.insert_or_assign("later", i64({int64_t{1} << 62}, {1}));
  // Now minus 1 << 62 is negative, and the clamp turns it into 0. The value has shape [1] although
  // the port declares a scalar, and it is accepted because it holds one element.
  ASSERT_EQ(error_of(run_telemetry_adapter(rt, "clock", {{"t", "later"}}, {{"ms", "ms"}}, elapsed, values, {}, {})), "");
  EXPECT_EQ(values.at("ms").to_vec_f32()->at(0), 0.0f);
  values.insert_or_assign("two", i64({1, 2}, {2}));
  // The count is checked after the tensor is read, so this value is found and converted before it
  // is refused.
  EXPECT_EQ(error_of(run_telemetry_adapter(rt, "clock", {{"t", "two"}}, {{"ms", "ms"}}, elapsed, values, {}, {})),
            "workflow telemetry timestamp must contain one value");
  // Without an input binding the error names the port, which the contract supplied for the
  // timestamp role.
  EXPECT_EQ(error_of(run_telemetry_adapter(rt, "clock", {}, {{"ms", "ms"}}, elapsed, values, {}, {})),
            "workflow adapter 'clock' requires input port 't'");
  // Both binding maps are empty, yet the action is what gets reported, since it is validated
  // before the ports.
  EXPECT_EQ(error_of(run_telemetry_adapter(rt, "clock", {}, {}, telemetry_component("lap"), values, {}, {})),
            "workflow telemetry adapter has unknown action 'lap'");
  // A number where the contract wants text.
  EXPECT_EQ(error_of(run_telemetry_adapter(rt, "clock", {}, {}, telemetry_component("7"), values, {}, {})),
            "workflow contract 'corvane.telemetry' requires string parameter 'action'");
  // Start needs no input, so the first thing to fail is the binding of its output.
  EXPECT_EQ(error_of(run_telemetry_adapter(rt, "clock", {}, {}, telemetry_component("start"), values, {}, {})),
            "workflow adapter 'clock' requires output binding for port 't'");
}

// ---- media preprocessing ----

std::vector<uint8_t> png_bytes(uint32_t width, uint32_t height) {
  // Encodes an RGB image in memory. The pixel pattern is fixed, so repeated calls give the same
  // picture for the same size.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(width * height * 3);
  // Multiplying by 37 and keeping the low byte varies neighbouring samples: k = 6 gives 222, k = 7
  // gives 259 - 256 = 3.
  for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<uint8_t>(k * 37);
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed, which sizes the vector for the second
  // call.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // The second call stores the number of bytes it wrote in `size`, so the vector is cut to exactly
  // the encoded data.
  out.resize(size);
  return out;
}

// Fills in nothing but the metadata; a runtime built without this helper stands for a package that
// has no preprocessing section.
PipelineRuntime media_runtime(std::string_view preprocessing) {
  PipelineRuntime rt;
  rt.metadata = read(fmt::format("schema_version: v1.8\npreprocessing: {}\n", preprocessing), sc::kInferenceMetadata);
  return rt;
}

// These components have no contract, so the ports are found by their declared names. The output
// grid is declared although the image program below does not produce it, which one of the cases
// relies on.
Value media_component(std::string_view abi, std::string_view encoded = "{dtype: uint8, shape: [n]}") {
  return read(fmt::format(R"(
implementation: {{kind: adapter, abi: {}, version: "1"}}
ports:
  inputs: {{encoded: {}}}
  outputs: {{pixels: {{dtype: fp32, shape: [1, 3, 2, 2]}}, sizes: {{dtype: int64, shape: [1, 2]}},
            grid: {{dtype: int64, shape: [1, 2]}}}}
)",
                          abi, encoded),
              sc::kWorkflowComponent);
}

// Stretching to size 2 gives the [1, 3, 2, 2] pixels for any input size. The output named
// transformed has no port in media_component and no binding in the tests, which sets up the error
// about unbound outputs.
constexpr const char* kImageProgram = R"({image: {
  transforms: [{op: decode_rgb, outputs: [rgb]}, {op: resize, inputs: [rgb], outputs: [r], size: 2, mode: stretch},
               {op: rescale, inputs: [r], outputs: [s], scale: 0.5}, {op: emit_original_size, inputs: [rgb], outputs: [o]},
               {op: emit_transformed_size, inputs: [r], outputs: [t]}],
  outputs: [{source: s, name: pixels, content: pixels, dtype: fp32, contract: {dtype: fp32, shape: [1, 3, 2, 2]}},
            {source: o, name: sizes, content: original_size, dtype: int64},
            {source: t, name: transformed, content: transformed_size, dtype: int64}]}})";

// Goes through the checks from metadata to input binding, value and rank, and ends with the
// outputs. The cases share one value table, so what an earlier case binds is still there for the
// assertions after the loop.
TEST(MediaAdapters, ValidationOrderAndOutputBinding) {
  const Bindings encoded{{"encoded", "image"}};
  Values values;
  // Width and height differ from each other and from the resize target, so the transform has real
  // work to do.
  const std::vector<uint8_t> png = png_bytes(3, 5);
  values.emplace("image", u8(png, {static_cast<int64_t>(png.size())}));
  // Has the right element type but two axes, which leaves the rank as the reason for its refusal.
  values.emplace("flat", u8({1, 2, 3, 4}, {2, 2}));
  PipelineRuntime none;
  PipelineRuntime image = media_runtime(kImageProgram);
  const Value component = media_component("corvane.image-preprocess");
  // Carries the runtime and the executor as well, so image and audio cases can go through the same
  // loop.
  struct Case {
    PipelineRuntime* rt;
    AdapterExecutor run;
    Bindings in, out;
    std::string error;
  };
  // Binds pixels and sizes but leaves out transformed; cases that use it are expected to fail
  // earlier or to concern the input.
  const Bindings all{{"pixels", "pixels"}, {"sizes", "sizes"}};
  const std::vector<Case> cases = {
      {&none, run_image_preprocess_adapter, encoded, all,
       "workflow image preprocessing adapter 'pre' requires preprocessing.image metadata"},
      {&none, run_audio_preprocess_adapter, encoded, all,
       "workflow audio preprocessing adapter 'pre' requires preprocessing.audio metadata"},
      {&image, run_image_preprocess_adapter, {}, all, "workflow image preprocessing adapter 'pre' requires input 'encoded'"},
      {&image, run_image_preprocess_adapter, {{"encoded", "gone"}}, all, "workflow value 'gone' is unavailable"},
      {&image, run_image_preprocess_adapter, {{"encoded", "flat"}}, all,
       "workflow image preprocessing adapter 'pre' input 'encoded' must be uint8 rank 1"},
      // A port the program does not produce ends the binding before later ports.
      {&image, run_image_preprocess_adapter, encoded, {{"grid", "g"}, {"pixels", "pixels"}},
       "image preprocessing adapter 'pre' did not produce declared SSA output 'grid'"},
      {&image, run_image_preprocess_adapter, encoded, {{"pixels", "pixels"}},
       "image preprocessing adapter 'pre' produced outputs without workflow bindings: sizes, transformed"},
  };
  // The declaration is copied for each case because one of them needs a different input shape.
  for (const Case& c : cases) {
    Value decl = component;
    // A rank-2 value passes a rank-2 declaration, then fails the adapter's own check.
    if (c.error.find("uint8 rank 1") != std::string::npos)
      decl = media_component("corvane.image-preprocess", "{dtype: uint8, shape: [a, b]}");
    EXPECT_EQ(error_of(c.run(*c.rt, "pre", c.in, c.out, decl, values, {}, {})), c.error) << c.error;
  }
  // Outputs bound before a failure stay; a complete binding checks each one
  // against its declared port.
  EXPECT_EQ(values.at("pixels").shape(), (Shape{1, 3, 2, 2}));
  // Declares an input called bytes, while the call binds encoded. The runtime and the value are
  // valid, so the port declaration is what fails.
  const Value no_port = read(R"(
implementation: {kind: adapter, abi: corvane.image-preprocess, version: "1"}
ports: {inputs: {bytes: {dtype: uint8, shape: [n]}}}
)",
                             sc::kWorkflowComponent);
  EXPECT_EQ(error_of(run_image_preprocess_adapter(image, "pre", encoded, all, no_port, values, {}, {})),
            "workflow image preprocessing adapter 'pre' has no declared input port 'encoded'");
  // The video section is present here, so the call gets past the metadata check and reaches the
  // refusal to decode a container.
  PipelineRuntime video = media_runtime(
      "{video: {transforms: [{op: decode_rgb, outputs: [f]}], outputs: [{source: f, name: pixels, content: pixels, "
      "dtype: fp32}]}}");
  EXPECT_EQ(error_of(run_video_preprocess_adapter(video, "clip", encoded, all, media_component("corvane.video-preprocess"),
                                                  values, {}, {})),
            "encoded video-container decode and temporal sampling are not implemented; use the grouped frame-sequence "
            "preprocessing API with ordered encoded frames, or provide a supported video decoder adapter");
  // The runtime has an image section but none for video, which shows that each adapter asks for
  // its own section.
  EXPECT_EQ(error_of(run_video_preprocess_adapter(image, "clip", encoded, all, media_component("corvane.video-preprocess"),
                                                  values, {}, {})),
            "workflow video preprocessing adapter 'clip' requires preprocessing.video metadata");
}

// ---- state service groups ----

Value grouped_workflow(std::string_view logical_lengths = "") {
  // Builds a workflow with one indexed-scatter group whose capacity and write positions are named
  // values. The argument is a whole line of the group, so the default leaves that line blank and
  // the group declares no logical lengths.
  return metadata::workflow_test::workflow(fmt::format(R"(
inputs: {{}}
outputs: {{}}
components: {{}}
steps: []
serving:
  active: active
  done: done
  state_service:
    groups:
      attn:
        kind: full_attention
        layout: paged
        sequence_axis: 2
        {}
        update: {{kind: indexed_scatter, write_indices: writes, capacity: cap, write_indices_ports: {{dec: positions}}}}
        ports: {{dec: {{k: {{input: past_k}}, v: {{input: past_v}}}}}}
)",
                                                       logical_lengths));
}

// The checks run on one value table that is changed step by step, so each assertion depends on the
// changes made before it.
TEST(StateServiceGroups, WritesAndLengthsStayInsideTheCapacity) {
  const Value spec = grouped_workflow("logical_lengths: lens");
  // Only past_k is bound, although the group also lists past_v; the first assertion shows that an
  // unbound state port is not an error.
  const Bindings in{{"positions", "writes"}, {"past_k", "k"}};
  Values values;
  values.emplace("cap", i64({8}, {}));
  values.emplace("k", f32(std::vector<float>(2 * 2 * 8), {2, 2, 8}));
  // With a capacity of 8 the legal positions run from 0 to 7, so 7 is the last one allowed.
  values.emplace("writes", i64({7, 0}, {2}));
  // A length counts filled positions, so 8 is legal here while a write to position 8 is not.
  values.emplace("lens", i64({8, 3}, {2}));
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)), "");
  // Row 0 is now valid and row 1 is one past the end, which shows that the message carries the row
  // that failed.
  values.at("writes") = i64({0, 8}, {2});
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)),
            "state service group 'attn' would write row 1 to position 8, outside its capacity of 8");
  // The other end of the range: -1 is reported with its sign and is not read as a large unsigned
  // number.
  values.at("writes") = i64({0, -1}, {2});
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)),
            "state service group 'attn' would write row 1 to position -1, outside its capacity of 8");
  // The positions are made legal again so that the length check is the one that fails.
  values.at("writes") = i64({0, 1}, {2});
  values.at("lens") = i64({9, 1}, {2});
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)),
            "state service group 'attn' declares row 0 valid to length 9, beyond its capacity of 8");
  // One length against two positions. Its value of 1 is inside the capacity, so the mismatch in
  // count is the sole reason.
  values.at("lens") = i64({1}, {1});
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)),
            "state service group 'attn' has 1 logical lengths but 2 write destinations; every row writes on every step");
  // Lengths this turn has not produced are not checked.
  values.erase("lens");
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)), "");
  // The state's axis 2 now has extent 6, and the element count is changed to match, so the tensor
  // itself stays well formed.
  values.at("k") = f32(std::vector<float>(2 * 2 * 6), {2, 2, 6});
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)),
            "state service group 'attn' state 'past_k' value 'k' has extent 6 along sequence_axis 2, but the group "
            "declares a fixed capacity of 8");
  // A rank-1 state has no axis 2, so the rank has to be tested before the extent can be read.
  values.at("k") = f32({0, 0}, {2});
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)),
            "state service group 'attn' declares sequence_axis 2 but state 'past_k' value 'k' has shape [2]");
  // Another component, or this one without its write-indices port, is not checked.
  EXPECT_EQ(error_of(check_state_service_groups(spec, "enc", in, values)), "");
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", {{"past_k", "k"}}, values)), "");
  // The state is still of the wrong rank, yet the capacity is reported: it is checked before the
  // states.
  values.at("cap") = i64({0}, {});
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)),
            "state service group 'attn' declares capacity 'cap' = 0, so no write destination is legal");
  // Unlike logical lengths, which may be absent, the capacity has to be available whenever the
  // group is checked.
  values.erase("cap");
  EXPECT_EQ(error_of(check_state_service_groups(spec, "dec", in, values)),
            "state service group 'attn' capacity 'cap': workflow scalar value 'cap' is unavailable");
}

// ---- request adapters ----

constexpr const char* kService = R"(
target_manifest:
  targets:
    - {{id: t, component: base, initializer: weight, node_name: n, output_name: o, activation_dtype: float32,
       input_features: 2, output_features: {}}}
selection: {{segments: seg, adapter_counts: cnt, scales: scl, max_adapters: 2}}
application_capability: corvane.adapters@1
portable_fallback: true
cache: {{max_entries: 2}}
artifacts:
  a: {{index: 0, identity: acme/a, version: "1", rank: 1, alpha: 2.0, dtype: float32,
      weights: [{{location: adapters/a/w.json, loader_capability: corvane.adapters.json@1, scale_encoding: alpha_over_rank}}],
      bindings: [{{target: t, weight_key: k}}]}}
  b: {{index: 1, identity: acme/b, version: "1", rank: 1, alpha: 2.0, dtype: fp32,
      weights: [{{location: adapters/b/w.json, loader_capability: corvane.adapters.json@1, scale_encoding: baked}}],
      bindings: [{{target: t, weight_key: k}}]}}
  c: {{index: 2, identity: acme/c, version: "1", rank: 1, alpha: 2.0, dtype: float16,
      weights: [{{location: adapters/c/w.json, loader_capability: corvane.adapters.json@1, scale_encoding: baked}}],
      bindings: [{{target: t, weight_key: k}}]}}
)";

// The parameter sets the width of the target's output. The default of 2 equals the input width,
// and 3 gives a target that changes the width.
Value service(uint64_t output_features = 2) {
  return read(fmt::format(kService, output_features), sc::kAdapterService);
}

// Builds the three tensors under the names the service declares. The row count comes from `cnt`,
// and two slots per row match max_adapters, so `seg` and `scl` need twice as many entries as
// `cnt`.
Values selection(std::vector<int64_t> seg, std::vector<int64_t> cnt, std::vector<float> scl) {
  Values v;
  const int64_t rows = static_cast<int64_t>(cnt.size());
  v.emplace("seg", i64(std::move(seg), {rows, 2}));
  v.emplace("cnt", i64(std::move(cnt), {rows}));
  v.emplace("scl", f32(std::move(scl), {rows, 2}));
  return v;
}

// `rows` is the batch size the reader is told to expect, separate from the rows in the tensors, so
// a test can make the two disagree.
std::string segments_error(Values v, uint64_t rows) {
  auto r = read_adapter_segments(service(), v, rows);
  return r ? "" : r.error().render();
}

TEST(RequestAdapters, SelectionRowsAndPadding) {
  // Row 0 uses both slots and row 1 none, so the last two entries are padding. The padding scale
  // -0.0 is accepted, since it compares equal to 0.
  auto r = read_adapter_segments(service(), selection({1, 0, -1, -1}, {2, 0}, {0.5f, -2.0f, 0.0f, -0.0f}), 2);
  ASSERT_TRUE(r) << r.error().render();
  // IDs are the declared index of an artifact, so 1 is b and 0 is a. The order of the slots is
  // kept and not sorted.
  EXPECT_EQ(r->rows[0], (std::vector<std::pair<std::string, float>>{{"b", 0.5f}, {"a", -2.0f}}));
  EXPECT_TRUE(r->rows[1].empty());
  // Three adapters do not fit in the two slots a row has.
  EXPECT_EQ(segments_error(selection({0, 0}, {3}, {1, 1}), 1), "adapter count 3 for row 0 exceeds max_adapters 2");
  EXPECT_EQ(segments_error(selection({0, 0}, {-1}, {1, 1}), 1),
            "adapter count for row 0 must be non-negative: number too small to fit in target type");
  // The padding in slot 1 is correct, so the unknown ID 7 in slot 0 is what fails.
  EXPECT_EQ(segments_error(selection({7, -1}, {1}, {1, 0}), 1), "adapter ID 7 for row 0 slot 0 is undeclared");
  // The unused slot has the right ID but a scale of 0.5; both parts of the padding are required.
  EXPECT_EQ(segments_error(selection({0, -1}, {1}, {1, 0.5f}), 1),
            "unused adapter slot 1 for row 0 must be padded with ID -1 and scale 0");
  // Two rows of two slots need 4 values, but the tensors hold one row with 2.
  EXPECT_EQ(segments_error(selection({0, -1}, {1}, {1, 0}), 2), "adapter segments and scales must each contain "
                                                                 "batch * max_adapters = 4 values");
  Values wrong = selection({0, -1}, {1}, {1, 0});
  // Same shape and element count as before, so the element type is the only difference.
  wrong.at("scl") = i64({1, 0}, {1, 2});
  // Compares the first 44 characters, up to and including the colon and the space; what follows
  // comes from the backend and is left open.
  EXPECT_EQ(segments_error(std::move(wrong), 1).substr(0, 44), "adapter scales input 'scl' must be float32: ");
  Values missing = selection({0, -1}, {1}, {1, 0});
  missing.erase("cnt");
  EXPECT_EQ(segments_error(std::move(missing), 1), "adapter counts input 'cnt' is absent");
}

// Each test gets its own package directory and an empty cache, so the counters of the cache start
// at zero.
class Bundles : public ::testing::Test {
 protected:
  velk::testing::TempDir dir{"corvane_adapter_bundles"};
  AdapterCache cache;
  // A = [1, 1], B = [2, 3] for every adapter unless a test writes another.
  void SetUp() override {
    for (const char* name : {"a", "b", "c"})
      velk::testing::write_file(dir.path() / "adapters" / name / "w.json",
                                R"({"targets": {"k": {"a": [1, 1], "b": [2, 3]}}})");
  }
  // Runs one selection against the fixture's cache and directory and returns the error text, empty
  // on success. Repeated calls within a test share the cache, which is what makes hits and
  // evictions visible.
  std::string activate(const AdapterRows& rows, std::vector<uint8_t> active = {}, const Value& contract = service()) {
    // Leaving out the mask means that each row is active. A test that wants a mask of a different
    // length has to pass it.
    if (active.empty()) active.assign(rows.size(), 1);
    auto r = apply_adapter_overlays(cache, dir.path(), contract, AdapterSelection{rows}, active);
    return r ? "" : r.error().render();
  }
};

TEST_F(Bundles, CacheHitsEvictionsAndAdapterSetKeys) {
  // Two rows with one adapter each, so both bundles are read and the cache of two entries is full.
  ASSERT_EQ(activate({{{"a", 1.0f}}, {{"b", -0.5f}}}), "");
  EXPECT_EQ(cache.loads, 2u);
  EXPECT_EQ(cache.hits, 0u);
  // The key lists the rows in order, separated by semicolons, with the scale written to eight
  // decimals.
  EXPECT_EQ(cache.last_key, "corvane.adapters@1|[a:1.00000000];[b:-0.50000000]");
  // Alpha 2.0 over rank 1 gives 2. For b the scale is already part of the weights, so the factor
  // is 1 in spite of the same alpha.
  EXPECT_EQ(cache.loaded.at("a").targets.at({"base", "weight"}).factor, 2.0f);  // alpha / rank
  EXPECT_EQ(cache.loaded.at("b").targets.at({"base", "weight"}).factor, 1.0f);  // baked
  // The same request again: both bundles come from the cache, and the key is recognised as one
  // already seen.
  ASSERT_EQ(activate({{{"a", 1.0f}}, {{"b", -0.5f}}}), "");
  EXPECT_EQ(cache.hits, 2u);
  EXPECT_EQ(cache.new_keys, 1u);  // the same selection is the same key
  // An inactive row is neither checked nor loaded, and reads as "[]".
  ASSERT_EQ(activate({{{"a", 1.0f}}, {{"x", 99.0f}, {"x", 1.0f}}}, {1, 0}), "");
  // The row keeps its place in the key as an empty pair of brackets, so masking a row gives a
  // different key from leaving it out.
  EXPECT_EQ(cache.last_key, "corvane.adapters@1|[a:1.00000000];[]");
  // Loading "c" evicts the least recently used "b" and clears the keys.
  EXPECT_EQ(activate({{{"c", 1.0f}}}),
            "portable JSON adapter fallback requires float32, but acme/c@1 declares float16");
  // The request failed on the element type, but the eviction that made room for c had already
  // happened. The adapter a stayed because the previous request used it again.
  EXPECT_EQ(cache.evictions, 1u);
  EXPECT_FALSE(cache.loaded.contains("b"));
  // Losing a cached adapter also drops the recorded keys, and the invalidation is counted once.
  EXPECT_TRUE(cache.adapter_set_keys.empty());
  EXPECT_EQ(cache.capture_invalidations, 1u);
  // Three adapters never share a turn in a cache of two: refused before any load.
  const uint64_t loads = cache.loads;
  // The adapters are counted over the whole batch: a and b in row 0 plus c in row 1 make three,
  // though no row exceeds its own limit of two.
  EXPECT_EQ(activate({{{"a", 1.0f}, {"b", 1.0f}}, {{"c", 1.0f}}}),
            "request activates 3 distinct adapters but the adapter cache holds only 2; increase "
            "adapters.cache.max_entries");
  // An unchanged counter shows that no bundle was read for the refused request.
  EXPECT_EQ(cache.loads, loads);
}

TEST_F(Bundles, RowAndScaleRefusals) {
  // Both limits are inclusive.
  EXPECT_EQ(activate({{{"a", 16.0f}}, {{"a", -16.0f}}}), "");
  // The nearest float above 16, so the test sits directly at the limit.
  EXPECT_EQ(activate({{{"a", 16.000002f}}}), "adapter 'a' scale 16.000002 for batch row 0 must be finite and within [-16, 16]");
  // NaN fails ordinary range comparisons in both directions, so it needs to be refused explicitly
  // as not finite.
  EXPECT_EQ(activate({{{"a", std::nanf("")}}}), "adapter 'a' scale NaN for batch row 0 must be finite and within [-16, 16]");
  // The scales differ, so it is the repeated name within one row that is refused, not an identical
  // entry.
  EXPECT_EQ(activate({{{"a", 1.0f}, {"a", 2.0f}}}), "adapter selection for batch row 0 contains duplicate adapter 'a'");
  EXPECT_EQ(activate({{{"a", 1.0f}}}, {1, 1}), "adapter active mask has 2 rows but the selection has 1");
}

TEST_F(Bundles, BundleFormsAndRefusals) {
  // The messages show the resolved path, so the directory is resolved here too; a temporary
  // directory may itself be reached through a link.
  const std::string path = (fs::canonical(dir.path()) / "adapters/a/w.json").string();
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first two texts are accepted forms and the rest are refusals. For the shape case A has the
  // 2 values that rank 1 and 2 input features call for, while B has 1 where 2 are expected, and
  // the message gives both counts.
  const std::vector<Case> cases = {
      {R"([{"k": [[1, 1], [2, 3]]}])", ""},                                 // records by position
      {"{\"targets\": {\"k\": {\"a\": [1, -1.5], \"b\": [2, 3], \"c\": 0}}}\n\n", ""},  // unknown keys, blank lines
      {R"({"targets": {"k": {"a": [1, 1], "b": [2]}}})",
       "adapter target 'base.weight' shape mismatch: A has 2 values (expected 2), B has 1 values (expected 2)"},
      {R"({"targets": {"j": {"a": [1, 1], "b": [2, 3]}}})", "adapter acme/a@1 artifact has no target key 'k'"},
      {R"({"targets": {"k": {"a": [1, 1]}}})",
       "adapter artifact '" + path + "' is invalid JSON: missing field `b` at line 1 column 31"},
      {R"({"targets": {"k": {"a": ["1", 1], "b": [2, 3]}}})",
       "adapter artifact '" + path + "' is invalid JSON: invalid type: string \"1\", expected f32 at line 1 column 28"},
      {R"({"targets": {}} {})", "adapter artifact '" + path + "' is invalid JSON: trailing characters at line 1 column 17"},
      {R"({"targets": {"k": {"a": [1, 1], "b": [2, 3)",
       "adapter artifact '" + path + "' is invalid JSON: EOF while parsing a list at line 1 column 42"},
  };
  for (const Case& c : cases) {
    velk::testing::write_file(dir.path() / "adapters/a/w.json", c.text);
    // A fresh cache makes each case read the file again; an adapter loaded by an earlier case
    // would hide the new text.
    cache = AdapterCache{};
    EXPECT_EQ(activate({{{"a", 1.0f}}}), c.error) << c.text;
  }
  // A bundle past the limit is refused by its size, before it is read.
  {
    std::ofstream(dir.path() / "adapters/a/w.json", std::ios::binary | std::ios::trunc);
    // Extends the empty file to one byte past the limit without writing the contents, which keeps
    // the test quick.
    fs::resize_file(dir.path() / "adapters/a/w.json", max_adapter_bundle_bytes() + 1);
  }
  EXPECT_EQ(activate({{{"a", 1.0f}}}),
            fmt::format("failed to load adapter artifact '{}': the file holds {} bytes, more than the {} bytes a "
                        "portable adapter bundle may hold",
                        path, max_adapter_bundle_bytes() + 1, max_adapter_bundle_bytes()));
  // A link that leaves the package is refused even though its target exists.
  fs::remove(dir.path() / "adapters/a/w.json");
  velk::testing::TempDir outside{"corvane_adapter_outside"};
  // The file outside the package is a valid bundle, so its location is the only reason left to
  // refuse it.
  velk::testing::write_file(outside.path() / "w.json", R"({"targets": {"k": {"a": [1, 1], "b": [2, 3]}}})");
  fs::create_symlink(outside.path() / "w.json", dir.path() / "adapters/a/w.json");
  EXPECT_EQ(activate({{{"a", 1.0f}}}),
            fmt::format("adapter artifact '{}' resolves outside package root '{}'",
                        fs::canonical(outside.path() / "w.json").string(), fs::canonical(dir.path()).string()));
  // Removes the link and not its target, so the path inside the package no longer exists.
  fs::remove(dir.path() / "adapters/a/w.json");
  EXPECT_EQ(activate({{{"a", 1.0f}}}), "failed to resolve adapter artifact '" + path + "': No such file or directory");
}

// Applies overlays to small rows that can be worked out by hand, first with equal input and output
// widths and then with 2 inputs and 3 outputs.
TEST_F(Bundles, OverlayWidthsAndBaseRows) {
  // Loads a into the cache; the overlay calls below take a context written by hand and rely on the
  // adapter being there already.
  ASSERT_EQ(activate({{{"a", 0.5f}}, {}}), "");
  // Two rows of two features, stored one after the other.
  const std::vector<float> x = {1, 2, 3, 4};
  auto y = apply_parameter_overlay(cache, RequestAdapterContext{{{{"a", 0.5f}}, {}}}, "base", "weight", x, 2, 2);
  ASSERT_TRUE(y) << y.error().render();
  // Row 0: x + 0.5 * 2 * B (A x) = [1, 2] + 1 * [2, 3] * 3; row 1 unchanged.
  EXPECT_EQ(y->first, (std::vector<float>{7, 11, 3, 4}));
  // A target that changes the width: rows with adapters carry only deltas,
  // and a row without one cannot pass through.
  AdapterCache wide;
  velk::testing::write_file(dir.path() / "adapters/b/w.json", R"({"targets": {"k": {"a": [1, 1], "b": [1, 2, 3]}}})");
  // Uses a cache of its own, so b is read from the file just written. The service is declared with
  // 3 outputs to match the 3 values of B.
  auto ctx = apply_adapter_overlays(wide, dir.path(), service(3), AdapterSelection{{{{"b", 1.0f}}, {}}}, {1, 1});
  ASSERT_TRUE(ctx) << ctx.error().render();
  y = apply_parameter_overlay(wide, *ctx, "base", "weight", x, 2, 2);
  ASSERT_FALSE(y);
  // Row 1 has no adapter and would be passed through unchanged, but 2 input values cannot fill 3
  // output values.
  EXPECT_EQ(y.error().render(), "base row without adapters requires matching input/output features, got 2 and 3");
  y = apply_parameter_overlay(wide, RequestAdapterContext{{{{"b", 1.0f}}}}, "base", "weight", {1, 2}, 1, 2);
  ASSERT_TRUE(y);
  // A x = 1 + 2 = 3, and with scale 1 and factor 1 the result is 3 * [1, 2, 3]. The input is not
  // added, since its width does not match.
  EXPECT_EQ(y->first, (std::vector<float>{3, 6, 9}));
  y = apply_parameter_overlay(wide, RequestAdapterContext{{{{"b", 1.0f}}}}, "base", "bias", {1, 2}, 1, 2);
  // The adapter is loaded but has weights for the parameter weight only, so the lookup by
  // component and initializer fails for bias.
  EXPECT_EQ(y.error().render(), "adapter 'b' does not target parameter 'base.bias'");
  y = apply_parameter_overlay(wide, RequestAdapterContext{{{{"a", 1.0f}}}}, "base", "weight", {1, 2}, 1, 2);
  // Adapter a was loaded into the fixture's cache, not into this one: a context names adapters,
  // and the cache passed along must hold them.
  EXPECT_EQ(y.error().render(), "adapter 'a' is not loaded");
}

// ---- the overlay package through the turn executor ----

struct OverlayCase {
  // The fields are grouped by element type here, which is not the order they have in the text
  // file.
  std::string name;
  std::vector<float> x, scales, expected;
  std::vector<int64_t> segments, counts;
};

template <typename T>
std::vector<T> numbers(const std::string& field) {
  // Reads until the first text that does not parse as T or until the end, so an empty field gives
  // an empty vector.
  std::istringstream in(field);
  std::vector<T> out;
  for (T v; in >> v;) out.push_back(v);
  return out;
}

// Reads one case per line from the file the fixture generator wrote. A line holds the name, the
// input, the segments, the counts, the scales and the expected output, separated by a bar with a
// space on each side.
std::vector<OverlayCase> overlay_cases(const fs::path& file) {
  std::vector<OverlayCase> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    // Splits at each separator and takes the rest of the line as the last field. The step of 3
    // skips the bar and its two spaces.
    for (size_t start = 0;;) {
      const size_t bar = line.find(" | ", start);
      fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 3;
    }
    // Picks the fields by position to fit the struct's order: scales come from field 4 and
    // expected from field 5, segments and counts from 2 and 3. A line needs six fields for this.
    out.push_back({fields[0], numbers<float>(fields[1]), numbers<float>(fields[4]), numbers<float>(fields[5]),
                   numbers<int64_t>(fields[2]), numbers<int64_t>(fields[3])});
  }
  return out;
}

class OverlayPackages : public ::testing::Test {
 protected:
  // The generator runs once for the whole suite and not per test, and the tests read the packages
  // it left in the directory.
  static void SetUpTestSuite() {
    dir_ = new velk::testing::TempDir("corvane_workflow_adapters");
    run_ = new velk::testing::FixtureRun(
        velk::testing::run_fixture_generator("tests/fixtures/workflow_adapters.py", dir_->path()));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete dir_;
  }
  void SetUp() override { VELK_REQUIRE_FIXTURES(*run_); }

  static Boxed<LoadedWorkflowPipeline> load(const std::string& name) {
    // The CPU provider and one thread keep the results steady from run to run.
    ort::SessionConfig session;
    session.providers = {ort::cpu_provider_spec()};
    session.intra_op_threads = 1;
    return load_workflow_pipeline(dir_->path() / name, PipelineLoadConfig{}, session);
  }
  // One request: the overlay's output, or the turn's error.
  static Boxed<std::vector<float>> request(PipelineRuntime& rt, const OverlayCase& c) {
    // The number of counts gives the batch size; the other tensors need 4 inputs and 2 adapter
    // slots for each row.
    const int64_t rows = static_cast<int64_t>(c.counts.size());
    WorkflowExecution ex;
    ex.application_inputs.emplace("x", f32(c.x, {rows, 4}));
    ex.application_inputs.emplace("adapter_segments", i64(c.segments, {rows, 2}));
    ex.application_inputs.emplace("adapter_counts", i64(c.counts, {rows}));
    ex.application_inputs.emplace("adapter_scales", f32(c.scales, {rows, 2}));
    // A request can fail while it is prepared or while it runs, and both errors are returned the
    // same way, so the tests need not know which step refused.
    auto turn = prepare_workflow_turn(rt, std::move(ex), {});
    if (!turn) return tl::unexpected(turn.error());
    auto values = execute_workflow_turn(rt, std::move(*turn), nullptr);
    if (!values) return tl::unexpected(values.error());
    return *values->at("y").to_vec_f32();
  }
  static fs::path dir() { return dir_->path(); }

 private:
  // Pointers, because the directory and the generator run are created and destroyed by the suite
  // hooks and not with each test object.
  static inline velk::testing::TempDir* dir_ = nullptr;
  static inline velk::testing::FixtureRun* run_ = nullptr;
};

// Sends the generated cases through one loaded pipeline in file order, so the cache counters build
// up across the requests.
TEST_F(OverlayPackages, OutputIsTheNumpyReferenceAndSwitchingAdaptersHitsTheCache) {
  auto loaded = load("overlay");
  ASSERT_TRUE(loaded) << loaded.error().render();
  PipelineRuntime& rt = *loaded->runtime;
  const auto cases = overlay_cases(dir() / "overlay_cases.txt");
  // The totals at the end depend on exactly these four requests, so a changed case file should
  // stop the test here.
  ASSERT_EQ(cases.size(), 4u);
  uint64_t hits = 0;
  for (const OverlayCase& c : cases) {
    auto y = request(rt, c);
    ASSERT_TRUE(y) << c.name << ": " << y.error().render();
    ASSERT_EQ(y->size(), c.expected.size()) << c.name;
    for (size_t k = 0; k < y->size(); ++k) EXPECT_NEAR((*y)[k], c.expected[k], 1e-5) << c.name << " " << k;
    // The context of the adapters belongs to a single turn, and a leftover one could be applied to
    // the next request.
    EXPECT_FALSE(rt.adapter_context) << "the overlay outlived its turn";
    if (c.name == "mixed") {
      // After the mixed case both bundles have been read, and the total below is still 2, so later
      // cases add no reads.
      EXPECT_EQ(rt.adapter_cache.loads, 2u);
    }
    if (c.name != "mixed") {
      // Compared with the count after the previous request, so each of these requests must have
      // found at least one bundle in the cache.
      EXPECT_GT(rt.adapter_cache.hits, hits) << c.name;
    }
    hits = rt.adapter_cache.hits;
  }
  EXPECT_EQ(rt.adapter_cache.loads, 2u);  // each bundle read once
  EXPECT_EQ(rt.adapter_cache.hits, 6u);
  // Four requests but three keys, so one selection occurs twice and is recognised the second time.
  EXPECT_EQ(rt.adapter_cache.new_keys, 3u);
}

TEST_F(OverlayPackages, DamagedBundlesAreRefusedAndTheEngineStaysUsable) {
  const auto cases = overlay_cases(dir() / "overlay_cases.txt");
  // The cases are chosen by position: the first uses the damaged bundle, the last does without it.
  // Reordering the case file would break this.
  const OverlayCase& uses_alpha = cases[0];
  const OverlayCase& beta_only = cases[3];
  const std::string alpha = "adapters/alpha/weights.json";
  // The texts contain placeholders for paths known only at run time. The truncated case gives just
  // the start of the parser's message, and the oversized file is one byte over the limit of
  // 16777216.
  const std::vector<std::pair<std::string, std::string>> packages = {
      {"overlay_truncated", "adapter artifact '{root}/" + alpha + "' is invalid JSON: EOF while parsing"},
      {"overlay_oversized", "failed to load adapter artifact '{root}/" + alpha + "': the file holds 16777217 bytes, "
                            "more than the 16777216 bytes a portable adapter bundle may hold"},
      {"overlay_outside", "adapter artifact '{outside}' resolves outside package root '{root}'"},
      {"overlay_overflow", "adapter artifact '{root}/" + alpha + "' factor base.weight.b[1] exceeds the float32 range "
                           "adapter factors are applied in"},
  };
  for (const auto& [name, pattern] : packages) {
    auto loaded = load(name);
    // Loading succeeds although a bundle is damaged, because bundles are read when a request
    // selects them.
    ASSERT_TRUE(loaded) << loaded.error().render();
    PipelineRuntime& rt = *loaded->runtime;
    std::string expected = pattern;
    const std::string root = fs::canonical(dir() / name).string();
    // Puts the resolved paths in place of the placeholders. The search starts over after each
    // replacement, which ends because the inserted paths do not contain the placeholder.
    for (auto [key, value] : {std::pair{std::string("{root}"), root},
                              std::pair{std::string("{outside}"), fs::canonical(dir() / "outside_weights.json").string()}})
      for (size_t at = expected.find(key); at != std::string::npos; at = expected.find(key))
        expected.replace(at, key.size(), value);
    // The second round shows that a refused bundle is refused again, and that neither the failure
    // nor the good request in between changes the outcome.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto y = request(rt, uses_alpha);
      ASSERT_FALSE(y) << name;
      // Compares only as many characters as the expected text has, since some messages go on with
      // details.
      EXPECT_EQ(y.error().render().substr(0, expected.size()), expected) << name;
      EXPECT_FALSE(rt.adapter_context);
      // The same runtime must still answer a request for the intact bundle directly after the
      // failure.
      auto ok = request(rt, beta_only);
      ASSERT_TRUE(ok) << name << ": " << ok.error().render();
      for (size_t k = 0; k < ok->size(); ++k) EXPECT_NEAR((*ok)[k], beta_only.expected[k], 1e-5) << name;
    }
  }
}

}  // namespace
}  // namespace corvane::engine::pipeline
