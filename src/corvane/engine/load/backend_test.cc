/*
 * Runs the backend choice, the shared KV buffer decision and the decode path detection on small
 * synthetic inputs, without running a model. Most tests walk a table of rows, each traced by its
 * name or environment value, and compare the result or the full error text. Graphs are text protos
 * written to a temporary directory, and metadata comes from short JSON or is filled slot by slot.
 * The decode path tests also capture standard error, because the reported line is part of the
 * checked behaviour.
 */
#include "corvane/engine/load/backend.h"

#include <gtest/gtest.h>

#include "corvane/engine/load/test_util.h"
#include "corvane/metadata/schema/schema_root.h"
#include "testing/fixtures.h"
#include "testing/scoped_env.h"

namespace corvane::engine::load {
namespace {

namespace sc = metadata::schema;
using metadata::Value;
using test::model_text;
using test::node;
using test::write_file;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;

TEST(DecodeBackend, EnvironmentChoosesOnlyForAuto) {
  // A row with `expected` set must succeed with that backend; an empty `expected` means the call
  // must fail with exactly `error`.
  struct Case {
    const char* env;
    EngineDecodeBackend configured;
    std::optional<EngineDecodeBackend> expected;
    std::string error;
  };
  // Blanks and case are dropped for matching, so " ORT " gives Ort, but the error quotes the raw
  // value: " Onnx" keeps its leading blank. A variable set to nothing is an error, unlike an unset
  // one, and the byte 0xff fails as invalid unicode before any name is compared.
  const Case cases[] = {
      {nullptr, EngineDecodeBackend::Auto, EngineDecodeBackend::Auto, ""},
      {" ORT ", EngineDecodeBackend::Auto, EngineDecodeBackend::Ort, ""},
      {"\tNative\n", EngineDecodeBackend::Auto, EngineDecodeBackend::Native, ""},
      {"auto", EngineDecodeBackend::Auto, EngineDecodeBackend::Auto, ""},
      {" Onnx", EngineDecodeBackend::Auto, std::nullopt, "invalid CORVANE_BACKEND= Onnx; expected one of: auto, ort, native"},
      {"", EngineDecodeBackend::Auto, std::nullopt, "invalid CORVANE_BACKEND=; expected one of: auto, ort, native"},
      {"\xff", EngineDecodeBackend::Auto, std::nullopt,
       "failed to read CORVANE_BACKEND: environment variable was not valid unicode"},
      // A configured backend never reads the variable.
      {"garbage", EngineDecodeBackend::Ort, EngineDecodeBackend::Ort, ""},
      {"garbage", EngineDecodeBackend::Native, EngineDecodeBackend::Native, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // Built inside the loop so that each row's value is in place before its resolve call; a null
    // pointer stands for an unset variable.
    ScopedEnv env("CORVANE_BACKEND", c.env);
    auto r = resolve_backend_from_env(c.configured);
    if (c.expected) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // ends the whole test, not just the row.
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
    }
  }
}

TEST(DecodeBackend, NativeIsRefusedNamingTheBuildFeature) {
  // Native can be asked for in two ways, by configuration with the variable unset or by the
  // variable under Auto, and both must end in the same refusal.
  for (auto [env, configured] : {std::pair<const char*, EngineDecodeBackend>{nullptr, EngineDecodeBackend::Native},
                                 {"native", EngineDecodeBackend::Auto}}) {
    ScopedEnv e("CORVANE_BACKEND", env);
    auto r = require_ort_backend(configured);
    ASSERT_FALSE(r);
    const std::string text = r.error().render();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test; text found further on would give npos and fail.
    EXPECT_EQ(text.rfind("native decoder backend was requested, but this binary was not built with native decoder "
                         "support.",
                         0),
              0u)
        << text;
    // Only these fragments are pinned, so the rest of the advice can be reworded without touching
    // the test.
    for (const char* part : {"native-backend", "native-cuda", "--backend ort", "EngineDecodeBackend::Ort",
                             "CORVANE_BACKEND=ort"})
      EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // The counterpart that succeeds: the resolved Ort is returned, not the configured Auto.
  ScopedEnv e("CORVANE_BACKEND", "ort");
  EXPECT_EQ(require_ort_backend(EngineDecodeBackend::Auto).value(), EngineDecodeBackend::Ort);
}

TEST(FixedCapacityBinding, DecidedFromSessionMetadataAndGraph) {
  TempDir dir;
  const auto loop_attention = dir.path() / "loop_attention.textproto";
  // The Attention node sits inside the Loop's body, so a scan of the top-level nodes alone would
  // miss it and the declining row would fail.
  write_file(loop_attention,
             model_text(node("Loop", "loop", test::body(node("Attention", "attn", "domain: \"ai.onnx\"")))));
  const auto gqa = dir.path() / "gqa.textproto";
  // The second node is also called Attention but lives in the com.microsoft domain. The binding
  // must stay on for this graph, so the check has to look at the domain as well as the operator
  // name.
  write_file(gqa, model_text(node("GroupQueryAttention", "gqa", "domain: \"com.microsoft\"") +
                             node("Attention", "custom", "domain: \"com.microsoft\"")));
  const auto concat = dir.path() / "concat.textproto";
  write_file(concat, model_text(node("GroupQueryAttention", "gqa", "domain: \"com.microsoft\"") +
                                node("Concat", "cat", "input: \"past.0.key\" input: \"k\" output: \"present.0.key\"")));
  // Never written to disk, so the rows that use it show what happens when the model cannot be
  // read.
  const auto missing = dir.path() / "missing.onnx";
  const std::vector<std::string> kv_outputs = {"present.0.key"};

  const Value none = test::read_metadata_json("{}");
  const Value bounded = test::read_metadata_json(R"({"model": {"max_sequence_length": 128}})");
  const Value unbounded = test::read_metadata_json(R"({"model": {"vocab_size": 10}})");
  // The reasons are spelled out in full because comparing two bindings also compares their reason
  // strings.
  const std::string attention_reason =
      "decoder graph uses the standard opset Attention op, which cross-checks the attention mask against the past KV "
      "extent; declining the shared KV buffer for this deployment";
  const std::string concat_reason =
      "decoder graph produces present KV output 'present.0.key' with Concat, which appends to the past instead of "
      "writing in place; declining the shared KV buffer for this deployment";
  struct Case {
    const char* name;
    bool session;
    const Value* metadata;
    std::filesystem::path model;
    FixedCapacityBinding expected;
    std::vector<std::string> kv_outputs = {};
  };
  // The row without a maximum length points at the Loop graph, which would decline if it were
  // read; staying enabled shows that it is not. The last two rows share one Concat graph and
  // differ only in `kv_outputs`: a Concat counts only when it builds a declared output.
  const Case cases[] = {
      {"no model section, session on", true, &none, missing, {std::nullopt, true}},
      {"no model section, session off", false, &none, missing, {std::nullopt, false}},
      {"session off keeps the bound", false, &bounded, gqa, {128, false}},
      {"no max length: graph not read", true, &unbounded, loop_attention, {std::nullopt, true}},
      {"standard Attention in a Loop body declines", true, &bounded, loop_attention, {128, false, attention_reason}},
      {"explicit-length attention is compatible", true, &bounded, gqa, {128, true}},
      {"unreadable model keeps the binding", true, &bounded, missing, {128, true}},
      {"present KV built by Concat declines", true, &bounded, concat, {128, false, concat_reason}, kv_outputs},
      {"Concat of undeclared outputs is ignored", true, &bounded, concat, {128, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventRecorder events;
    // Equality covers capacity, enabled and reason, so a row that gives no reason also checks that
    // none was produced.
    EXPECT_EQ(decide_fixed_capacity_present_binding(c.session, *c.metadata, c.model, c.kv_outputs), c.expected);
  }
  // Each decline is also logged.
  test::EventRecorder events;
  decide_fixed_capacity_present_binding(true, bounded, concat, kv_outputs);
  EXPECT_TRUE(events.has(runtime_config::Level::Info, concat_reason));
}

// Sets a record slot of `parent`, creating the record with `size` slots.
Value& make_record(Value& parent, size_t slot, size_t size) {
  // Replaces whatever the slot held. The slot must already exist, since indexing does not add one.
  // The returned reference points into the parent, which lets calls nest.
  parent.items[slot] = Value::record(size);
  return parent.items[slot];
}

// One key port on each side is enough to take the decode path off the generic route.
decode::DecoderAbi kv_abi() {
  decode::DecoderAbi abi;
  abi.kv_inputs = std::vector<std::string>{"past_key_values.0.key"};
  abi.kv_outputs = std::vector<std::string>{"present.0.key"};
  return abi;
}

TEST(DecodePath, RefusesWhatTheBareDecoderCannotRun) {
  const DecodePathInputs inputs;
  const FixedCapacityBinding binding{std::nullopt, false};

  Value adapters = test::read_metadata_json("{}");
  Value& service = make_record(adapters, sc::kAdaptersKey, std::size(sc::kAdapterServiceFields));
  service.items[sc::kApplicationCapability] = Value::string("corvane.lora@2");

  Value components = test::read_metadata_json("{}");
  // The workflow is slot 0 of the pipeline record, hence a pipeline of size 1 and the nested call.
  Value& workflow = make_record(make_record(components, sc::kPipelineKey, 1), 0, std::size(sc::kWorkflowFields));
  Value map = Value::map();
  // Once in name order, the ONNX component a_onnx comes first and has to be passed over; b_lora is
  // then the first adapter, so the expected error names abi.b_lora@3 and not c_lora.
  for (const char* name : {"b_lora", "a_onnx", "c_lora"}) {
    Value component = Value::record(std::size(sc::kWorkflowComponentFields));
    Value impl = Value::unit_variant(std::string_view(name).ends_with("onnx") ? sc::kImplOnnx : sc::kImplAdapter);
    // Slot 0 holds the identifier and slot 1 the version, which the error joins with "@".
    Value data = Value::record(3);
    data.items[0] = Value::string(std::string("abi.") + name);
    data.items[1] = Value::string("3");
    impl.items.push_back(std::move(data));
    component.items[sc::kComponentImplementation] = std::move(impl);
    map.keys.push_back(name);
    map.items.push_back(std::move(component));
  }
  // Held in name order, as the reader keeps maps.
  std::swap(map.keys[0], map.keys[1]);
  // Keys and items are parallel arrays, so both need the same swap; otherwise a_onnx would name
  // the adapter's component.
  std::swap(map.items[0], map.items[1]);
  workflow.items[sc::kWorkflowComponents] = std::move(map);

  const std::string bare =
      "the bare decoder cannot execute required semantic extension {}; decoding would silently emit base-model "
      "output instead of the package semantics. Use the workflow runtime that admits this exact extension.";
  struct Case {
    const char* name;
    Value metadata;
    std::string error;
  };
  std::vector<Case> cases;
  // `adapters` is copied into the row, so moving the row's metadata out in the loop leaves the
  // original usable for the validation check below.
  cases.push_back({"adapters section", adapters, fmt::format(fmt::runtime(bare), "corvane.lora@2")});
  cases.push_back({"adapter component", components, fmt::format(fmt::runtime(bare), "abi.b_lora@3")});
  cases.push_back({"zero sliding window",
                   test::read_metadata_json(R"({"model": {"attention": {"type": "gqa", "sliding_window": 0}}})"),
                   "model.attention.sliding_window must be greater than zero"});
  // Taken by non-const reference because each row gives up its metadata to the call.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = detect_decode_path(std::move(c.metadata), binding, false, inputs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.error);
  }

  // The first violation contains quotes and there are two of them, so the expected text checks
  // escaping, separators and order at once.
  DecodePathInputs validating;
  validating.validate = [](const Value&) {
    return std::vector<std::string>{"model.vocab_size: must be \"non-zero\"", "pipeline: missing"};
  };
  // Validation comes first: the adapters section is not reached.
  auto r = detect_decode_path(adapters, binding, false, validating);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "Invalid inference metadata: [\"model.vocab_size: must be \\\"non-zero\\\"\", \"pipeline: missing\"]");
}

TEST(DecodePath, ResolvesAndReportsThePath) {
  // `inputs` keeps only a pointer to this object, so it must live as long as the calls that use
  // `inputs`.
  const decode::DecoderAbi abi = kv_abi();
  DecodePathInputs inputs;
  inputs.abi = &abi;
  inputs.aliasing = decode::StateAliasing::Permitted;
  struct Case {
    const char* name;
    std::string json;
    FixedCapacityBinding binding;
    bool capture;
    std::string line;
  };
  // A shared buffer takes both an enabled binding and a capacity: {64, true} reports max_len=64,
  // while the third row is enabled without a capacity and still grows its past.
  const Case cases[] = {
      {"growing past", "{}", {std::nullopt, false}, false,
       "decode_path: past-present kv=zero-copy-rebind (growing past, capture-ineligible) graph_capture_requested=false\n"},
      {"shared buffer", R"({"model": {"max_sequence_length": 64}})", {64, true}, true,
       "decode_path: past-present kv=shared-buffer (fixed capacity, capture-eligible) max_len=64 "
       "graph_capture_requested=true\n"},
      {"sliding window with sinks",
       R"({"model": {"attention": {"type": "gqa", "sliding_window": 32, "sink_tokens": 4}}})", {std::nullopt, true},
       false,
       "decode_path: past-present kv=zero-copy-rebind (growing past, capture-ineligible) sliding_window=32 "
       "sink_tokens=4 graph_capture_requested=false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventRecorder events;
    testing::internal::CaptureStderr();
    auto r = detect_decode_path(test::read_metadata_json(c.json), c.binding, c.capture, inputs);
    // Ends the capture before any assertion can leave the test, so a failure does not leave
    // standard error redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().render();
    // The whole captured text is compared, so a second line or a missing newline would fail too.
    EXPECT_EQ(err, c.line);
    EXPECT_TRUE(events.has(runtime_config::Level::Info, "resolved decode path"));
    EXPECT_TRUE(decode_path_keeps_kv(r->path));
  }

  // A decoder without KV ports decodes on the generic path.
  testing::internal::CaptureStderr();
  // No decoder interface and a default binding: nothing declares KV ports.
  auto generic = detect_decode_path(test::read_metadata_json("{}"), {}, false, DecodePathInputs{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "decode_path: generic graph_capture_requested=false\n");
  ASSERT_TRUE(generic);
  EXPECT_FALSE(decode_path_keeps_kv(generic->path));

  // Required aliasing that the deployment cannot provide is refused as resolved.
  inputs.aliasing = decode::StateAliasing::Required;
  // Uses the same interface as the rows above, but aliasing is now required while the binding is
  // off and has no capacity.
  auto refused = detect_decode_path(test::read_metadata_json("{}"), {std::nullopt, false}, false, inputs);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().render().find("aliasing is 'required'"), std::string::npos);
}

}  // namespace
}  // namespace corvane::engine::load
