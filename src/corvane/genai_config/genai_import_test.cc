/*
 * Runs the genai_config.json import against small JSON texts, a decoder-only fixture directory and
 * hand-built graph ports. In most cases a text is written to a temporary file, imported through
 * the file entry point, and then judged by the metadata tree, the dropped key paths or the exact
 * error message. Other cases call the key accounting, the KV pattern checks and the record reader
 * directly. The messages are compared word for word, so a change to their wording has to be made
 * here as well. Expected lists are ordered, which makes the sorting of dropped keys and of layers
 * part of what is checked.
 */
#include "corvane/genai_config/genai_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>

#include "corvane/metadata/document/json_text.h"
#include "corvane/metadata/document/json_value_test_util.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/document/value_writer.h"
#include "testing/files.h"
#include "testing/fixtures.h"

namespace corvane::genai_config {
namespace {

namespace fs = std::filesystem;
namespace schema = metadata::schema;
using metadata::Value;
using ::testing::ElementsAre;

// Fields are addressed by position with the schema's constants, while `key` below looks a name up
// in a map. The two are not interchangeable.
const Value& at(const Value& v, std::size_t k) { return v.field(k); }
const Value& key(const Value& map, std::string_view k) {
  const Value* v = map.find(k);
  // Throwing makes an absent key end the test with its name in the output, where dereferencing the
  // null result would crash the whole run.
  if (v == nullptr) throw std::runtime_error("no key " + std::string(k));
  return *v;
}
// Gives the names in stored order, so an ElementsAre on the result checks the order as well as the
// set.
std::vector<std::string> keys(const Value& map) { return map.keys; }

// `lossy` defaults to true so that a case can carry keys the import drops and still reach
// synthesis. Cases about refusing dropped keys pass false.
ImportResult<GenAiImport> import_text(const std::string& text, const std::optional<DecoderGraphPorts>& graph = {},
                                      bool lossy = true) {
  // The directory object has to outlive the import call in the return statement, since the file is
  // read from it there.
  velk::testing::TempDir dir("velk_genai");
  velk::testing::write_file(dir.path() / "genai_config.json", text);
  return import_genai_config_file(dir.path() / "genai_config.json", graph, lossy);
}

// A successful import yields the marker "(imported)", so a comparison with an expected error fails
// readably instead of touching an error that is not there.
std::string error_of(const ImportResult<GenAiImport>& r) { return r ? std::string("(imported)") : r.error().message(); }

// Stands before the specific reason in a MissingSemantics message. The table cases compare the
// bare reason, and one case checks the full text built with this prefix.
constexpr std::string_view kMissingPrefix = "cannot synthesize compatibility pipeline metadata: missing required semantics: ";

// The text placed in a MissingSemantics message, or the whole message for
// any other error.
std::string missing_of(const ImportResult<GenAiImport>& r) {
  if (r) return "(imported)";
  // The variant tells a synthesis refusal from read, parse and dropped-key errors. Those three
  // fall through to their full message, so they cannot be mistaken for a bare reason.
  if (const auto* m = std::get_if<GenAiImportError::MissingSemantics>(&r.error().kind())) return m->what;
  return r.error().message();
}

// A decoder with `decoder` as its keys, two EOS ids and `rest` beside.
std::string config(const std::string& decoder, const std::string& model_rest = "", const std::string& root_rest = "") {
  // The arguments are pasted in as raw JSON members, without outer braces or leading commas. For
  // example, config("", R"("vad": {})") gives {"model": {"eos_token_id": [2], "decoder": {},
  // "vad": {}}}. The EOS id is there because an import without one is refused.
  return R"({"model": {"eos_token_id": [2], "decoder": {)" + decoder + "}" +
         (model_rest.empty() ? "" : ", " + model_rest) + "}" + (root_rest.empty() ? "" : ", " + root_rest) + "}";
}

// The float16 default matches the KV ports most cases need; token and logits ports name their own
// type. Empty dims mean the port declares no dimensions at all, which differs from a list of
// dynamic ones.
GraphPort port(std::string name, std::string type = "float16", std::vector<GraphDim> dims = {}) {
  return GraphPort{std::move(name), std::move(type), std::move(dims)};
}

TEST(GenAiImport, DecoderOnlyConfigImportsFieldByField) {
  const fs::path dir = velk::testing::source_dir() / "tests/fixtures/genai_config/decoder_only";
  // The result has two layers: the optional is empty when the directory has no config file, and
  // the expected inside it holds either the import or its error. Both are asserted before the
  // double dereference below.
  auto found = import_genai_config_in_dir(dir, std::nullopt, true);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found) << found->error().message();
  const GenAiImport& imp = **found;
  // These keys are reported although the import succeeds, because lossy mode records the loss
  // instead of refusing it.
  EXPECT_THAT(imp.dropped_keys, ElementsAre("model.decoder.hidden_size", "model.decoder.session_options"));
  const Value& md = imp.metadata;

  EXPECT_EQ(at(md, schema::kSchemaVersionKey).s, "v1.2");
  const Value& model = at(md, schema::kModelKey);
  const Value& attn = at(model, schema::kAttentionKey);
  // There are fewer key/value heads than attention heads, 8 against 32, and the presence of a
  // nonzero key/value head count selects the grouped type.
  EXPECT_EQ(at(attn, schema::kAttentionType).s, "group_query_attention");
  EXPECT_EQ(at(attn, schema::kNumKvHeads).u, 8u);
  EXPECT_EQ(at(attn, schema::kNumAttentionHeads).u, 32u);
  EXPECT_EQ(at(attn, schema::kHeadDim).u, 64u);
  EXPECT_FALSE(at(attn, schema::kKeySequenceLengthsKey).absent());
  EXPECT_EQ(at(model, schema::kMaxSequenceLength).u, 4096u);
  EXPECT_EQ(at(model, schema::kModelVocabSize).u, 32064u);

  const Value& defaults = at(at(md, schema::kGenerationKey), 0);
  EXPECT_FALSE(at(defaults, schema::kDoSample).b);
  EXPECT_EQ(at(defaults, schema::kTemperature).f, static_cast<double>(0.6f));  // the 32-bit value, widened
  EXPECT_EQ(at(defaults, schema::kTopK).u, 50u);
  EXPECT_EQ(at(defaults, schema::kTopP).f, static_cast<double>(0.9f));
  EXPECT_EQ(at(defaults, schema::kMaxLength).u, 4096u);
  EXPECT_EQ(at(defaults, schema::kNumBeams).u, 1u);
  EXPECT_TRUE(at(defaults, schema::kEarlyStopping).b);

  const Value& tokenizer = at(at(md, schema::kPackageKey), schema::kTokenizerKey);
  EXPECT_EQ(at(tokenizer, schema::kTokenizerVocabSize).u, 32064u);
  const Value& special = at(tokenizer, schema::kSpecialTokens);
  EXPECT_EQ(at(special, schema::kPadTokenId).u, 32000u);
  EXPECT_EQ(at(special, schema::kBosTokenId).u, 1u);
  EXPECT_TRUE(at(special, schema::kSepTokenId).absent());
  ASSERT_EQ(at(special, schema::kEosTokenId).items.size(), 3u);
  EXPECT_EQ(at(special, schema::kEosTokenId).items[1].u, 32000u);

  const Value& wf = at(at(md, schema::kPipelineKey), 0);
  const Value& decoder = key(at(wf, schema::kWorkflowComponents), "decoder");
  EXPECT_EQ(at(at(decoder, schema::kComponentImplementation).items[0], 0).s, "model.onnx");
  // A step is a union value: the first items[0] picks the first step in the list and the second
  // one unwraps the record held by the chosen alternative. The loop body is reached in the same
  // way.
  const Value& loop = at(wf, schema::kWorkflowSteps).items[0].items[0];
  const Value& invoke = at(loop, schema::kLoopSteps).items[0].items[0];
  const Value& bound = at(invoke, schema::kInvokeInputs);
  EXPECT_THAT(keys(bound), ElementsAre("attention_mask", "input_ids", "past_key_values.0.key",
                                       "past_key_values.0.value", "past_key_values.1.key", "past_key_values.1.value",
                                       "position_ids"));
  // State cells are numbered across layers with the key before the value, so layer 1 has its key
  // in cell 2 and its value in cell 3. The input reads the cell by its plain name.
  EXPECT_EQ(key(bound, "past_key_values.1.value").s, "decoder_kv.0003");
  // The present key of layer 1 lands in the cell that feeds its past key, number 0002. Here the
  // name carries the `body.` prefix, unlike the input binding above.
  EXPECT_EQ(key(at(invoke, schema::kInvokeOutputs), "present.1.key").s, "body.decoder_kv.0002");
  const Value& group = key(at(at(at(wf, schema::kWorkflowServing), schema::kServingStateService), 0), "decoder_kv");
  EXPECT_EQ(at(group, schema::kGroupAliasing).variant, 0u);  // past_present_share_buffer: permitted
  // The loop bound defaults to the same 4096 as the maximum length. It is a signed integer inside
  // a nested literal value, hence the two unwrapping steps and the `i` member.
  EXPECT_EQ(key(at(wf, schema::kWorkflowInputs), "request.max_iterations").field(schema::kInputDefault).items[0]
                .items[0].i,
            4096);

  // Written through the value path and read back, it is the same document.
  auto again = schema::read_inference_metadata_value(metadata::write_json_value(md, schema::kInferenceMetadata));
  // Reading back what was written shows that the synthesized tree also passes the reader's own
  // checks, which comparing single fields would not show.
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(metadata::values_identical(*again, md));
}

TEST(GenAiImport, LossyDecisionAndDroppedKeyText) {
  // One key is a nested object with a known reason and the other is a plain scalar without one.
  // The message below therefore shows both forms, a path followed by its reason in parentheses and
  // a bare path.
  const std::string text = config(R"("session_options": {"a": {"b": 1}}, "extra": 1)");
  auto strict = import_text(text, std::nullopt, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(),
            "genai_config.json carries facts the inference-metadata contract does not represent: model.decoder.extra, "
            "model.decoder.session_options (execution provider, device, and session tuning are runtime deployment "
            "policy). Why: import is one-way and fail-closed, so a dropped key never silently changes what a "
            "package means. How to fix: re-export the package with a native inference_metadata.yaml that declares "
            "these facts, or re-run the import with --allow-lossy to accept and record the loss");
  auto lossy = import_text(text);
  ASSERT_TRUE(lossy) << error_of(lossy);
  // The nested member a.b does not appear: session_options is reported as one unit, and the list
  // is sorted by path rather than by position in the file, where it came first.
  EXPECT_THAT(lossy->dropped_keys, ElementsAre("model.decoder.extra", "model.decoder.session_options"));

  // Only consumed keys: nothing dropped either way.
  for (bool allow : {false, true}) {
    // With no dropped key the flag has no effect, so the strict and the lossy import must both
    // succeed.
    auto clean = import_text(config(R"("num_hidden_layers": 1)"), std::nullopt, allow);
    ASSERT_TRUE(clean) << error_of(clean);
    EXPECT_TRUE(clean->dropped_keys.empty());
  }
  // A dropped key refuses the strict import before any synthesis check.
  auto both = import_text(R"({"model": {"decoder": {}, "encoder": {}}, "x": 1})", std::nullopt, false);
  ASSERT_FALSE(both);
  // The text also has an encoder and no EOS id, either of which would fail synthesis. Getting this
  // kind back proves that the key accounting ran first.
  EXPECT_TRUE(std::holds_alternative<GenAiImportError::UnrepresentedKeys>(both.error().kind()));
}

TEST(GenAiImport, KeyAccounting) {
  struct Case {
    std::string text;
    std::vector<std::string> dropped;
  };
  // The walk descends to leaves and names array elements by position, so "k": [1, 2] gives k.0 and
  // k.1. An empty object or array has no leaves and is reported under its own path. Some subtrees,
  // such as session_options directly under the decoder and kv_cache, are reported whole, while
  // session_options inside a pipeline stage is followed down to its leaf `a`. A root key spelled
  // "model.type" shares its path with the nested key, and that path is listed once.
  const Case cases[] = {
      {R"({"model": {"decoder": {}}, "search": {}})", {"model.decoder", "search"}},
      {R"({"model": {"decoder": {"inputs": {}}, "encoder": null}})", {"model.decoder.inputs", "model.encoder"}},
      {R"({"model": {"decoder": {"pipeline": [], "k": {"j": 1}, "filename": "m"}}})",
       {"model.decoder.k.j", "model.decoder.pipeline"}},
      {R"({"model": {"type": "x"}, "k": [1, 2], "model.type": 3})", {"k.0", "k.1", "model.type"}},
      {R"({"model": {"decoder": {"session_options": {"provider_options": [{"cuda": {"x": 1}}]}}}})",
       {"model.decoder.session_options"}},
      {R"({"model": {"decoder": {"pipeline": [{"s": {"filename": "f", "inputs": [], "x": 1, "session_options": {"a": 2}}}]}}})",
       {"model.decoder.pipeline.0.s.session_options.a", "model.decoder.pipeline.0.s.x"}},
      {R"({"model": {"kv_cache": {"a": 1}, "decoder": {"outputs": {"output_cross_qk_names": "q"}}}})",
       {"model.decoder.outputs.output_cross_qk_names", "model.kv_cache"}},
      {R"({"x": {"a": 1}, "x": 2})", {"x"}},  // a repeated key holds its last value
  };
  for (const Case& c : cases) {
    // The whole vectors are compared, so a missing path, an extra one, a repeat or a wrong order
    // each fails the case.
    EXPECT_EQ(collect_unrepresented_genai_keys(metadata::load_json_text(c.text)), c.dropped) << c.text;
  }
  // The trailing `.x` is deliberate: a reason is found for a path below head_size too, not just
  // for an exact key.
  EXPECT_EQ(unrepresented_key_reason("model.encoder.head_size.x"),
            "encoder self-attention shape stays inside the encoder graph; the contract declares only the attention "
            "shape that sizes the KV state a decoder carries");
  // An unknown key has no reason to give, and the refusal message then prints its path alone.
  EXPECT_FALSE(unrepresented_key_reason("model.decoder.extra"));
}

TEST(GenAiImport, KvPatternsAgainstGraphPorts) {
  // Builds a graph with one key/value pair per listed layer. Inputs get the value before the key,
  // so a result in key-then-value order cannot come from graph order. Later edits rely on the
  // positions: inputs[1] is the first past value, inputs[2] the first past key, outputs[1] the
  // first present key and outputs[2] the first present value.
  const auto layers = [](std::vector<int> in_layers, std::vector<int> out_layers) {
    DecoderGraphPorts g;
    g.inputs.push_back(port("input_ids", "int64"));
    for (int i : in_layers) {
      g.inputs.push_back(port(fmt::format("past_key_values.{}.value", i)));
      g.inputs.push_back(port(fmt::format("past_key_values.{}.key", i)));
    }
    g.outputs.push_back(port("logits", "float32"));
    for (int i : out_layers) {
      g.outputs.push_back(port(fmt::format("present.{}.key", i)));
      g.outputs.push_back(port(fmt::format("present.{}.value", i)));
    }
    return g;
  };
  // The present patterns stay fixed, so a case varies just the two past patterns and its graph.
  const auto check = [](const DecoderGraphPorts& g, std::string_view pk = "past_key_values.%d.key",
                        std::string_view pv = "past_key_values.%d.value") {
    return check_kv_cache_tensors(g, pk, pv, "present.%d.key", "present.%d.value");
  };

  // Layer indices may have gaps and come in a different order on each side. What counts is that
  // both sides hold the same set, here 0, 2 and 5.
  auto ok = check(layers({2, 0, 5}, {0, 5, 2}));
  ASSERT_TRUE(ok) << ok.error();
  // Names come out by ascending layer number with the key before the value, whatever the order of
  // the ports was.
  EXPECT_THAT(ok->input_names, ElementsAre("past_key_values.0.key", "past_key_values.0.value", "past_key_values.2.key",
                                           "past_key_values.2.value", "past_key_values.5.key",
                                           "past_key_values.5.value"));
  EXPECT_THAT(ok->output_names.front(), "present.0.key");
  EXPECT_TRUE(ok->state_pairs.empty());
  EXPECT_EQ(ok->element_type, "float16");

  // A fixed-state pair beside the cache, with dynamic dimensions agreeing.
  DecoderGraphPorts conv = layers({0}, {0});
  // With the prefix "past_key_values." removed the suffix is "conv", and "present.conv" has the
  // same suffix after its own prefix. That makes the two ports a fixed-state pair outside the
  // indexed cache.
  conv.inputs.push_back(port("past_key_values.conv", "float16", {GraphDim::dynamic(), GraphDim::of(4)}));
  conv.outputs.push_back(port("present.conv", "float16", {GraphDim::dynamic(), GraphDim::of(4)}));
  auto paired = check(conv);
  ASSERT_TRUE(paired) << paired.error();
  // The pair is zero-filled at the start and replaced on each update. The compact text also fixes
  // the order of the four members.
  EXPECT_EQ(metadata::to_json_text(paired->state_pairs),
            R"([{"input":"past_key_values.conv","output":"present.conv","init":"zeros","update":"replace"}])");

  struct Refusal {
    DecoderGraphPorts graph;
    std::string error;
    std::string key_pattern = "past_key_values.%d.key";
    std::string value_pattern = "past_key_values.%d.value";
  };
  DecoderGraphPorts mixed = layers({0}, {0});
  // Past and present values are both changed, so they agree with each other and the first
  // disagreement is between key and value within the layer.
  mixed.inputs[1].element_type = "float32";  // past value
  mixed.outputs[2].element_type = "float32";
  // Each layer is consistent in itself, float16 for layer 0 and float32 for layer 1, so the
  // per-layer checks pass and the rule of one type for the whole cache is what refuses it.
  DecoderGraphPorts second_type = layers({0, 1}, {0, 1});
  for (auto* side : {&second_type.inputs, &second_type.outputs})
    for (GraphPort& p : *side)
      if (p.name.find(".1.") != std::string::npos) p.element_type = "float32";
  DecoderGraphPorts unpaired = layers({0}, {0});
  // The suffix "conv" exists on the input side alone, so the two suffix lists in the message are
  // ["conv"] and [].
  unpaired.inputs.push_back(port("past_key_values.conv"));
  DecoderGraphPorts shapes = layers({0}, {0});
  // The leading dimensions are dynamic and are not compared. The fixed extents 16 and 8 are what
  // make the shapes differ.
  shapes.inputs.push_back(port("past_key_values.conv", "float16", {GraphDim::dynamic(), GraphDim::of(16)}));
  shapes.outputs.push_back(port("present.conv", "float16", {GraphDim::dynamic(), GraphDim::of(8)}));
  DecoderGraphPorts bare_prefix = layers({0}, {0});
  // The name equals the prefix, which leaves an empty suffix that cannot name a state.
  bare_prefix.inputs.push_back(port("past_key_values."));
  DecoderGraphPorts non_numeric = layers({0}, {0});
  // The port has the pattern's prefix and suffix but "x" where the index belongs. That is an error
  // rather than a port to pass over.
  non_numeric.inputs.push_back(port("past_key_values.x.key"));
  DecoderGraphPorts duplicate = layers({3}, {3});
  // The index is compared as a number, so "03" is layer 3 again and collides with the port already
  // there.
  duplicate.inputs.push_back(port("past_key_values.03.key"));
  DecoderGraphPorts plus = layers({}, {3});
  // The past key is spelled "+3" and its value "3". Both read as layer 3 and match the present
  // ports, so the check succeeds.
  plus.inputs.push_back(port("past_key_values.+3.key"));
  plus.inputs.push_back(port("past_key_values.3.value"));
  ASSERT_TRUE(check(plus)) << "a leading plus sign is an index";

  // Each graph breaks one rule and is otherwise valid, because the checks stop at the first
  // failure and a second fault could hide the one under test. Entries without patterns of their
  // own use the defaults above.
  const Refusal refusals[] = {
      {layers({0, 1, 2}, {0, 1}), "actual sparse key/value graph ports do not have identical layer indices"},
      {layers({}, {}), "at least one actual decoder key/value graph-port pair"},
      {non_numeric,
       "ONNX tensor 'past_key_values.x.key' matches pattern 'past_key_values.%d.key' but has a non-numeric index"},
      {duplicate, "ONNX graph has duplicate tensors for pattern 'past_key_values.%d.key' index 3"},
      {mixed,
       "key/value cache dtype agreement: 'past_key_values.0.key' is float16, but 'past_key_values.0.value' is "
       "float32"},
      {second_type,
       "all decoder key/value cache tensors must use one dtype: canonical dtype is float16, but "
       "'past_key_values.1.key' is float32"},
      {layers({0}, {0}), "indexed tensor pattern 'past.key' must contain %d", "past.key"},
      {layers({0}, {0}), "indexed tensor pattern 'p.%d.%d' must contain exactly one %d", "p.%d.%d"},
      {unpaired, R"(fixed-state input/output suffixes do not pair exactly (inputs: ["conv"], outputs: []))"},
      {shapes, "fixed-state pair 'past_key_values.conv'/'present.conv' has different ONNX shapes"},
      {bare_prefix, "fixed-state inputs contains an empty suffix for 'past_key_values.'"},
  };
  for (const Refusal& r : refusals) {
    auto got = check(r.graph, r.key_pattern, r.value_pattern);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error(), r.error);
  }
  // The value-pattern prefix check runs only once the layers have matched.
  DecoderGraphPorts split = layers({0}, {0});
  // The value port is renamed to fit the changed value pattern. Left as it was, the pattern would
  // match no layer and the layer comparison would fail before the prefix check ran.
  split.inputs[1].name = "past_values.0.value";
  EXPECT_EQ(check(split, "past_key_values.%d.key", "past_values.%d.value").error(),
            "key/value patterns 'past_key_values.%d.key' and 'past_values.%d.value' must share the same state prefix");

  // No layers gives an empty optional, not an empty list, so callers must test the result before
  // dereferencing it.
  EXPECT_EQ(expand_layer_kv_names({}, {}, {}, "k%d", "v%d", 0u), std::nullopt);
  // A combined pattern yields one name per layer and takes the place of separate key and value
  // names, so the defaults go unused.
  EXPECT_THAT(*expand_layer_kv_names("past_key_values.%d", {}, {}, "k%d", "v%d", 2u),
              ElementsAre("past_key_values.0", "past_key_values.1"));
  // Expansion replaces each %d with the layer number, so "a%d.%d" becomes a0.0 and a1.1. This is
  // looser than graph matching, which refuses a second %d. A pattern without %d is repeated
  // unchanged for each layer.
  EXPECT_THAT(*expand_layer_kv_names({}, "a%d.%d", "fixed", "k%d", "v%d", 2u), ElementsAre("a0.0", "fixed", "a1.1", "fixed"));
}

TEST(GenAiImport, SynthesisFromGraphAndExpansion) {
  // Two layers are declared here while the graph below has one. The number of KV names in the
  // result therefore tells which source was used.
  const std::string patterns =
      R"("num_hidden_layers": 2, "inputs": {"past_key_names": "past_key_values.%d.key", "past_value_names": "past_key_values.%d.value"},
         "outputs": {"present_key_names": "present.%d.key", "present_value_names": "present.%d.value"})";
  DecoderGraphPorts graph;
  graph.inputs = {port("input_ids", "int64", {GraphDim::dynamic(), GraphDim::dynamic()}),
                  port("past_key_values.0.key", "float16", {GraphDim::dynamic(), GraphDim::of(8), GraphDim::dynamic(), GraphDim::of(64)}),
                  port("past_key_values.0.value", "float16", {GraphDim::dynamic(), GraphDim::of(8), GraphDim::dynamic(), GraphDim::of(64)})};
  // The present ports declare no dimensions although the past ports have four. The graph is still
  // accepted, so this difference alone does not cause the fallback to expansion.
  graph.outputs = {port("logits", "float32", {GraphDim::dynamic(), GraphDim::dynamic(), GraphDim::of(100)}),
                   port("present.0.key", "float16"), port("present.0.value", "float16")};

  // Follows the first workflow to its loop and the loop's first step, then returns the input and
  // output port names. It relies on the loop being the first workflow step and the decoder call
  // the first step inside it.
  const auto decoder_io = [](const GenAiImport& imp) {
    const Value& wf = at(at(imp.metadata, schema::kPipelineKey), 0);
    const Value& invoke = at(at(wf, schema::kWorkflowSteps).items[0].items[0], schema::kLoopSteps).items[0].items[0];
    return std::pair{keys(at(invoke, schema::kInvokeInputs)), keys(at(invoke, schema::kInvokeOutputs))};
  };
  // With the graph: only the layers it really has, and its contracts.
  auto from_graph = import_text(config(patterns), graph);
  ASSERT_TRUE(from_graph) << error_of(from_graph);
  EXPECT_THAT(decoder_io(*from_graph).first, ElementsAre("input_ids", "past_key_values.0.key", "past_key_values.0.value"));
  const Value& wf = at(at(from_graph->metadata, schema::kPipelineKey), 0);
  const Value& cell = key(at(wf, schema::kWorkflowState), "decoder_kv.0000");
  // Cell 0000 is the key of layer 0, and its type comes from the graph ports; the config text
  // states no type.
  EXPECT_EQ(at(at(cell, schema::kCellContract), schema::kContractDtype).s, "float16");
  // Without it, or when the graph disagrees, the declared layer count.
  graph.outputs[2].element_type = "float32";
  // The second entry copies the graph after the change above, so it carries the disagreement. Both
  // entries must give the same two layers.
  for (const auto& g : {std::optional<DecoderGraphPorts>(), std::optional<DecoderGraphPorts>(graph)}) {
    auto expanded = import_text(config(patterns), g);
    ASSERT_TRUE(expanded) << error_of(expanded);
    EXPECT_THAT(decoder_io(*expanded).second, ElementsAre("logits", "present.0.key", "present.0.value",
                                                          "present.1.key", "present.1.value"));
  }
  // Default names, the embedding input beside the token input, no layers.
  auto defaults = import_text(config(R"("num_hidden_layers": 1, "filename": "d.onnx", "inputs": {"inputs_embeds": "e"})"));
  ASSERT_FALSE(defaults);
  EXPECT_EQ(missing_of(defaults),
            "this genai_config.json describes a decoder that cannot be stated as a workflow: this decoder drives its "
            "graph through inputs_embeds, but a bare decoder ABI cannot express the per-step component that produces "
            "each embedding from the selected token. Author a multi-component workflow that binds the embedding "
            "producer and, when token-context state is used, its explicit token_ids companion; do not lower this "
            "graph into a loop with a stale embedding input");
  // With a layer count but no declared names, the default patterns supply the past and present
  // names.
  auto plain = import_text(config(R"("num_hidden_layers": 1)"));
  ASSERT_TRUE(plain) << error_of(plain);
  EXPECT_THAT(decoder_io(*plain).first, ElementsAre("input_ids", "past_key_values.0.key", "past_key_values.0.value"));
  EXPECT_THAT(decoder_io(*plain).second, ElementsAre("logits", "present.0.key", "present.0.value"));
  auto none = import_text(config(""));
  ASSERT_TRUE(none) << error_of(none);
  // Without a layer count no KV names are made up, and the token input is all that remains.
  EXPECT_THAT(decoder_io(*none).first, ElementsAre("input_ids"));
}

TEST(GenAiImport, SynthesisDetails) {
  // Returns the error text when the import fails, so a broken case shows its cause in the
  // comparison.
  const auto attention_type = [](const std::string& decoder) {
    auto r = import_text(config(decoder));
    if (!r) return error_of(r);
    return at(at(at(r->metadata, schema::kModelKey), schema::kAttentionKey), schema::kAttentionType).s;
  };
  EXPECT_EQ(attention_type(R"("num_key_value_heads": 8, "num_attention_heads": 32)"), "group_query_attention");
  // Equal head counts still give the grouped type; a smaller key/value count is not required.
  EXPECT_EQ(attention_type(R"("num_key_value_heads": 32, "num_attention_heads": 32)"), "group_query_attention");
  // Zero key/value heads counts the same as leaving the key out, as the next case shows.
  EXPECT_EQ(attention_type(R"("num_key_value_heads": 0, "num_attention_heads": 32)"), "multi_head_attention");
  EXPECT_EQ(attention_type(R"("num_attention_heads": 32)"), "multi_head_attention");

  // 1e39 is above the largest 32-bit float, about 3.4e38, so the temperature ends up absent while
  // the rest of the search block still imports.
  auto r = import_text(config("", "", R"("search": {"max_length": 4096, "temperature": 1e39, "past_present_share_buffer": false})"));
  ASSERT_TRUE(r) << error_of(r);
  // The decoder gives no length of its own here, so the model's maximum sequence length comes from
  // the search block's max_length.
  EXPECT_EQ(at(at(r->metadata, schema::kModelKey), schema::kMaxSequenceLength).u, 4096u);
  EXPECT_TRUE(at(at(at(r->metadata, schema::kGenerationKey), 0), schema::kTemperature).absent());  // written as null
  auto bare = import_text(config(""));
  ASSERT_TRUE(bare) << error_of(bare);
  const auto artifact = [](const GenAiImport& imp) {
    const Value& wf = at(at(imp.metadata, schema::kPipelineKey), 0);
    return at(at(key(at(wf, schema::kWorkflowComponents), "decoder"), schema::kComponentImplementation).items[0], 0).s;
  };
  EXPECT_EQ(artifact(*bare), "model.onnx");
  auto named = import_text(config(R"("filename": "decoder.onnx")"));
  ASSERT_TRUE(named) << error_of(named);
  EXPECT_EQ(artifact(*named), "decoder.onnx");
  // With no search block there are no generation defaults and no sequence length, yet the loop
  // bound below still gets a default of 4096. That bound therefore does not depend on a length
  // being declared.
  EXPECT_TRUE(at(bare->metadata, schema::kGenerationKey).absent());
  EXPECT_TRUE(at(at(bare->metadata, schema::kModelKey), schema::kMaxSequenceLength).absent());
  EXPECT_EQ(key(at(at(at(bare->metadata, schema::kPipelineKey), 0), schema::kWorkflowInputs), "request.max_iterations")
                .field(schema::kInputDefault).items[0].items[0].i,
            4096);
}

TEST(GenAiImport, MissingSemanticsTexts) {
  const std::string composite =
      "composite packages require native inference_metadata with pipeline.workflow; legacy genai_config pipeline "
      "synthesis has been removed";
  const std::string no_eos =
      "an autoregressive package must declare at least one EOS token id in genai_config.json; inference metadata "
      "does not infer numeric token facts from tokenizer assets";
  struct Case {
    std::string text;
    std::string what;
  };
  // The entries marked "(imported)" are the accepted neighbours of the refused ones. A vad section
  // passes where an encoder does not, and an LSTM state input passes once past_key_names stands
  // beside it. The id 4294967295 is the largest that fits 32 unsigned bits, so 4294967296 is the
  // first one refused. The huge layer count is refused before names are expanded, since expansion
  // would build names for each layer.
  const Case cases[] = {
      {config("", R"("encoder": {})"), composite},
      {config("", R"("joiner": {})"), composite},
      {config(R"("pipeline": [{}])"), composite},
      {config(R"("inputs": {"lstm_hidden_state": "h"})"), composite},
      {config("", R"("vad": {})"), "(imported)"},
      {config(R"("inputs": {"lstm_hidden_state": "h", "past_key_names": "p%d"})"), "(imported)"},
      {R"({"model": {"decoder": {}}})", no_eos},
      {R"({"model": {"eos_token_id": [], "decoder": {}}})", no_eos},
      {R"({"model": {"eos_token_id": -1, "decoder": {}}})",
       "genai_config.json declares invalid negative or out-of-range eos_token_id -1"},
      {R"({"model": {"eos_token_id": 4294967296, "decoder": {}}})",
       "genai_config.json declares invalid negative or out-of-range eos_token_id 4294967296"},
      {R"({"model": {"eos_token_id": 4294967295, "decoder": {}}})", "(imported)"},
      {config("", R"("pad_token_id": -1)"), "genai_config.json declares invalid negative or out-of-range pad_token_id -1"},
      {config(R"("num_hidden_layers": 1000000000000)"),
       "model.decoder.num_hidden_layers 1000000000000 exceeds the 65536 layers an import expands"},
  };
  for (const Case& c : cases) EXPECT_EQ(missing_of(import_text(c.text)), c.what) << c.text;
  auto full = import_text(config("", R"("encoder": {})"));
  ASSERT_FALSE(full);
  // Pins the complete message once, so the table above can compare bare reasons.
  EXPECT_EQ(full.error().message(),
            std::string(kMissingPrefix) + composite +
                ". Why: compatibility loading is allowed only when genai_config.json, config.json, processor config, "
                "and ONNX graph interfaces explicitly describe every pipeline, preprocessing, position, KV-cache, and "
                "fixed-state behavior; the loader never guesses from model.type or a model name. How to fix: "
                "regenerate the package with native inference_metadata.json (preferred), or export a complete "
                "compatibility package that declares the missing facts");
}

TEST(GenAiImport, ReadAndParseErrors) {
  velk::testing::TempDir tmp("velk_genai");
  // Not there, or not a file: no import at all; a link to a file counts.
  EXPECT_FALSE(import_genai_config_in_dir(tmp.path(), std::nullopt, true));
  // Creates a directory under the config's name, which shows that the search wants a regular file
  // and not just an existing path.
  fs::create_directories(tmp.path() / "sub/genai_config.json");
  EXPECT_FALSE(find_genai_config(tmp.path() / "sub"));
  velk::testing::write_file(tmp.path() / "real.json", config(R"("num_hidden_layers": 1)"));
  fs::create_directories(tmp.path() / "linked");
  fs::create_symlink(tmp.path() / "real.json", tmp.path() / "linked/genai_config.json");
  // A strict import also works through the link, because the target carries just keys the import
  // uses.
  auto linked = import_genai_config_in_dir(tmp.path() / "linked", std::nullopt, false);
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ(find_genai_config(""), std::nullopt);

  // Given the path directly, the import has no "not found" result to fall back on, so the
  // directory becomes a read error.
  EXPECT_EQ(error_of(import_genai_config_file(tmp.path() / "sub/genai_config.json", std::nullopt, true)),
            "failed to read genai_config.json: Is a directory");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // import has to reject it by file type, or the test would hang.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of(import_genai_config_file(tmp.path() / "fifo", std::nullopt, true)),
            "failed to read genai_config.json: not a regular file");
  // The byte 0xff cannot occur in UTF-8, so the text fails as a read error before it is judged as
  // JSON.
  EXPECT_EQ(error_of(import_text("{\"model\": \"\xff\"}")),
            "failed to read genai_config.json: stream did not contain valid UTF-8");
  // Refused from its size alone, before it is read.
  EXPECT_EQ(error_of(import_text(std::string(kMaxGenAiConfigBytes + 1, ' '))),
            "failed to read genai_config.json: the file is larger than 4194304 bytes");
  // Column 12 is the closing brace of the inner object, the point where the absence of `decoder`
  // becomes known.
  EXPECT_EQ(error_of(import_text(R"({"model": {}})")),
            "failed to parse genai_config.json: missing field `decoder` at line 1 column 12");
  // Builds n arrays nested in one another, the innermost empty, so nested(2) is [[]].
  const auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // A value nested too deep fails the generic reading, even inside a key the
  // records skip.
  EXPECT_TRUE(import_text(config("", "", R"("x": )" + nested(126))));
  EXPECT_THAT(error_of(import_text(config("", "", R"("x": )" + nested(127)))),
              ::testing::StartsWith("failed to parse genai_config.json: recursion limit exceeded at line 1 column"));
  // A syntax fault after an earlier type fault is still reported first.
  EXPECT_EQ(error_of(import_text(R"({"model": 3, "x": [1,})")),
            "failed to parse genai_config.json: expected value at line 1 column 22");
}

}  // namespace
}  // namespace corvane::genai_config

namespace corvane::genai_config {
namespace {

// Imported metadata is read back from in-memory values: the image size and
// the keys of the preprocessing records behave there as in a document.
TEST(GenAiImport, InMemoryImageSizeAndPreprocessingKeys) {
  using nlohmann::ordered_json;
  // Converts the test's JSON to the in-memory value type and reads it as an image size, with no
  // text parsing in between.
  auto size = [](const ordered_json& v) {
    return metadata::read_json_value(metadata::json_test::to_value(v), schema::kVisionSize);
  };
  auto square = size(224);
  ASSERT_TRUE(square) << square.error();
  // A single number selects the square form and is held as the one item of that alternative.
  EXPECT_EQ(square->variant, schema::kSizeSquare);
  EXPECT_EQ(square->items[0].u, 224u);
  // The extra `depth` is skipped, so the width and height alone select the dimensions form.
  auto dims = size(ordered_json{{"width", 640}, {"height", 480}, {"depth", 3}});
  ASSERT_TRUE(dims) << dims.error();
  EXPECT_EQ(dims->variant, schema::kSizeDimensions);
  EXPECT_EQ(dims->items[0].field(schema::kSizeWidth).u, 640u);
  EXPECT_EQ(dims->items[0].field(schema::kSizeHeight).u, 480u);
  // Four ways to fit neither form: a missing height, an array in place of an object, a negative
  // number, and 4294967296, which is one more than 32 unsigned bits hold. The error is the same
  // for each because the reader tries the alternatives and reports that none matched.
  for (const ordered_json& bad : {ordered_json{{"width", 640}}, ordered_json::array({640, 480}), ordered_json(-1),
                                  ordered_json(4294967296ULL)}) {
    auto r = size(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error(), "data did not match any variant of untagged enum VisionSizeSpec") << bad.dump();
  }

  // Keys outside a record's list are skipped with their values.
  struct Case {
    const metadata::TypeDesc* type;
    ordered_json value;
  };
  // Each record holds an `op`, a known member and an unknown one. The unknown values are an object
  // and an array, so skipping has to pass over a nested value and not just a scalar.
  const Case cases[] = {
      {&schema::kVisionTransform, {{"op", "resize"}, {"size", 224}, {"unknown", {{"x", 1}}}}},
      {&schema::kAudioTransform, {{"op", "resample"}, {"sample_rate", 16000}, {"unknown", ordered_json::array()}}},
  };
  for (const Case& c : cases) {
    auto r = metadata::read_json_value(metadata::json_test::to_value(c.value), *c.type);
    // The error is read just when the result failed, since a successful result holds none.
    EXPECT_TRUE(r) << c.value.dump() << ": " << (r ? "" : r.error());
  }
}

}  // namespace
}  // namespace corvane::genai_config
