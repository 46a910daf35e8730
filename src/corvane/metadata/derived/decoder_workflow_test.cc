/*
 * Feeds small decoder ABIs to derive_decoder_workflow and checks the workflow that comes back, or
 * the exact refusal text. Each ABI starts as a JSON literal, is read into a Value by the schema,
 * derived, and in the success cases written back to JSON, so the expectations are against the
 * document form and not the in-memory records. The success cases cover plain key/value state,
 * graph contracts with seeds and extra ports, validation at schema version 1.2, and a static
 * cache. The cases share no fixture; each builds its own facts and ABI.
 */
#include "corvane/metadata/derived/decoder_workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/validate/validation.h"
#include "corvane/metadata/document/value_source.h"
#include "corvane/metadata/document/value_writer.h"
#include "corvane/metadata/document/json_value_test_util.h"

namespace corvane::metadata {
namespace {

using Json = nlohmann::ordered_json;

// The value path takes our own values; these tests build and inspect them
// through the text parser's type.
[[maybe_unused]] tl::expected<Value, std::string> read_value(const Json& j, const TypeDesc& t) {
  // Two stages: the literal becomes the library's own JSON value, then the reader checks it
  // against `t`. A mismatch comes back as the reader's error string, not as an exception.
  return read_json_value(json_test::to_value(j), t);
}
[[maybe_unused]] Json written(const Value& v, const TypeDesc& t) { return json_test::to_nlohmann(write_json_value(v, t)); }
using ::testing::ElementsAre;
namespace s = schema;

// Throws when the literal does not fit the schema, so a mistyped ABI fails the test with the
// reader's message instead of looking like a refusal by the deriver.
Value abi(const Json& j) {
  auto v = read_value(j, s::kDecoderAbi);
  if (!v) throw std::runtime_error(v.error());
  // The move takes the Value out of the expected; a plain `return *v` would copy the whole tree.
  return std::move(*v);
}

// The derived workflow in its document form.
Json derive(const Json& decoder, const GraphFacts& facts = {}) {
  // The artifact name is fixed here, which is why the implementation check below looks for
  // "model.onnx". With the default `facts` no length and no tensor contracts are known, so presets
  // apply.
  auto wf = derive_decoder_workflow(abi(decoder), "model.onnx", facts);
  if (!wf) throw std::runtime_error(wf.error().message());
  return written(*wf, s::kWorkflow);
}

// The JSON type keeps insertion order, so matching this list with ElementsAre checks the order in
// which the writer emitted the keys as well as their presence.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST(DecoderWorkflow, SingleLayerDecoder) {
  // The smallest stateful case: one key and one value tensor. Inputs and outputs pair by position,
  // so past.0.value at index 1 belongs with present.0.value at index 1.
  const Json wf = derive({{"token_input", "input_ids"},
                          {"logits_output", "logits"},
                          {"kv_inputs", {"past.0.key", "past.0.value"}},
                          {"kv_outputs", {"present.0.key", "present.0.value"}}});
  EXPECT_THAT(keys(wf["inputs"]), ElementsAre("package.accepted_len", "package.active", "package.done",
                                              "package.sequence_capacity", "package.state_seed", "request.input_ids",
                                              "request.max_iterations"));
  // Cells are named by their position in kv_inputs with four digits, which makes byte order and
  // numeric order agree: 0000 is the key and 0001 the value of layer 0.
  EXPECT_THAT(keys(wf["state"]),
              ElementsAre("accepted_len", "active", "decoder_kv.0000", "decoder_kv.0001", "done", "sequence"));
  EXPECT_THAT(keys(wf["serving"]["state_service"]["groups"]), ElementsAre("decoder_kv"));
  // The only top-level step looked at is the loop; inside it, step 0 is the decoder invoke and
  // step 1 the token policy.
  const Json& loop = wf["steps"][0];
  // The extra parentheses around the braced value are needed: without them the macro would split
  // its arguments at the commas inside the braces.
  EXPECT_EQ(loop["steps"][0]["inputs"],
            (Json{{"input_ids", "request.input_ids"}, {"past.0.key", "decoder_kv.0000"}, {"past.0.value", "decoder_kv.0001"}}));
  // A state output is bound to a "body." name, not to the cell it will update. The cell changes
  // only through the carried list checked next.
  EXPECT_EQ(loop["steps"][0]["outputs"], (Json{{"logits", "step.logits"},
                                               {"present.0.key", "body.decoder_kv.0000"},
                                               {"present.0.value", "body.decoder_kv.0001"}}));
  // Joining each pair as "cell<-next" lets one matcher check both the pairing and the order. Most
  // cells take their "body." twin, but `sequence` takes step.token.
  std::vector<std::string> carried;
  for (const Json& c : loop["carried"]) carried.push_back(c["cell"].get<std::string>() + "<-" + c["next"].get<std::string>());
  EXPECT_THAT(carried, ElementsAre("decoder_kv.0000<-body.decoder_kv.0000", "decoder_kv.0001<-body.decoder_kv.0001",
                                   "active<-body.active", "done<-body.done", "accepted_len<-body.accepted_len",
                                   "sequence<-step.token"));
  const Json& group = wf["serving"]["state_service"]["groups"]["decoder_kv"];
  // The ABI names no kv_layout, so this is the layout used by default.
  EXPECT_EQ(group["layout"], "head_major_bnsh");
  EXPECT_EQ(group["aliasing"], "forbidden");
  // Role and layer follow from the position: index 1 is odd, so it is a value, and 1 / 2 gives
  // layer 0.
  EXPECT_EQ(group["ports"]["decoder"]["decoder_kv.0001"],
            (Json{{"input", "past.0.value"}, {"output", "present.0.value"}, {"role", "value"}, {"layer", 0}}));
  // Both defaults fall back to 4096 because the facts hold no longest sequence.
  EXPECT_EQ(wf["inputs"]["request.max_iterations"]["default"], 4096);
  EXPECT_EQ(wf["inputs"]["package.sequence_capacity"]["default"], 4096);
  EXPECT_EQ(wf["components"]["decoder"]["implementation"], (Json{{"kind", "onnx"}, {"artifact", "model.onnx"}}));
  EXPECT_EQ(wf["components"]["decoder"]["ports"]["roles"], (Json{{"input_ids", "token_ids"}, {"logits", "logits"}}));
}

TEST(DecoderWorkflow, PortsContractsAndSeeds) {
  GraphFacts facts;
  facts.max_sequence_length = 128;
  // The result is dereferenced without a check, so a dtype passed here must be one the reader
  // accepts. The shape is the same for each call, leaving dtype as the only difference between the
  // contracts.
  auto contract = [](const char* dtype) {
    return *read_value(Json{{"dtype", dtype}, {"shape", {"b", 8, "Any", 64}}}, s::kTensorContract);
  };
  // Contracts are keyed by graph port name, not by cell name. v1 and conv_in get none on purpose,
  // to exercise the preset.
  facts.tensor_contracts["k0"] = contract("float16");
  facts.tensor_contracts["v0"] = contract("float32");
  facts.tensor_contracts["k1"] = contract("float16");
  // Both a token input and an embeddings input are named, with no sequence_source. The derivation
  // still succeeds, and the embeddings port becomes an input the application supplies.
  const Json wf = derive({{"token_input", "ids"},
                          {"inputs_embeds_input", "enc out/0"},
                          {"attention_mask_input", "mask"},
                          {"logits_output", "logits"},
                          {"hidden_output", "last hidden"},
                          {"kv_layout", "seq_major_bsnh"},
                          {"kv_inputs", {"k0", "v0", "k1", "v1"}},
                          {"kv_outputs", {"ko0", "vo0", "ko1", "vo1"}},
                          {"state_pairs", {{{"input", "conv_in"}, {"output", "conv_out"}}}}},
                         facts);
  const Json& inputs = wf["inputs"];
  // The space and the slash become underscores in the workflow's name, while `source` keeps the
  // port's spelling, so the application can still be asked for the real name.
  EXPECT_EQ(inputs["application.enc_out_0"]["source"], (Json{{"kind", "application"}, {"name", "enc out/0"}}));
  EXPECT_TRUE(inputs["application.enc_out_0"]["externally_suppliable"].get<bool>());
  EXPECT_TRUE(inputs.contains("application.mask"));
  // Seeds by contract: k0 and k1 share one, v0 has its own, v1 and the
  // recurrent state take the float32 preset.
  EXPECT_EQ(wf["state"]["decoder_kv.0000"]["initializer"], "package.state_seed");
  // Suffixes number the distinct seeds in order of first use: k0 takes the bare name, v0 gets .1
  // and the preset .2. The preset is float32 like v0 yet has its own seed, so equal dtype alone
  // does not make two cells share one.
  EXPECT_EQ(wf["state"]["decoder_kv.0001"]["initializer"], "package.state_seed.1");
  EXPECT_EQ(wf["state"]["decoder_kv.0002"]["initializer"], "package.state_seed");
  EXPECT_EQ(wf["state"]["decoder_kv.0003"]["initializer"], "package.state_seed.2");
  EXPECT_EQ(wf["state"]["decoder_recurrent.0000"]["initializer"], "package.state_seed.2");
  EXPECT_EQ(inputs["package.state_seed.2"]["default"], 0.0);
  // The known length replaces the 4096 fallback.
  EXPECT_EQ(inputs["request.max_iterations"]["default"], 128);
  const Json& groups = wf["serving"]["state_service"]["groups"];
  EXPECT_EQ(groups["decoder_kv"]["layout"], "seq_major_bsnh");
  // The recurrent group reports the ABI's kv_layout too, but its state has no sequence axis.
  // Absent fields are tested with contains(), because operator[] on a const JSON object requires
  // the key to exist.
  EXPECT_EQ(groups["decoder_recurrent"]["layout"], "seq_major_bsnh");
  EXPECT_FALSE(groups["decoder_recurrent"].contains("sequence_axis"));
  EXPECT_EQ(groups["decoder_recurrent"]["ports"]["decoder"]["decoder_recurrent.0000"]["layer"], 0);
  EXPECT_FALSE(groups["decoder_recurrent"]["ports"]["decoder"]["decoder_recurrent.0000"].contains("role"));
  // Index 3 is the second value tensor: 3 / 2 gives layer 1.
  EXPECT_EQ(groups["decoder_kv"]["ports"]["decoder"]["decoder_kv.0003"]["layer"], 1);
  // The port key stays as the graph spells it; only the bound name is cleaned.
  EXPECT_EQ(wf["steps"][0]["steps"][0]["outputs"]["last hidden"], "step.last_hidden");
}

TEST(DecoderWorkflow, GraphContractsGiveAWorkflowThatValidatesAtTheImportsVersion) {
  // Graph ports state no batch layout; the cells a state group carries are
  // request-aligned all the same, and the tokens output states no family,
  // which the v1.2 document of an import could not declare.
  GraphFacts facts;
  // Both sides of each pair get a contract, as they would from a real graph, and none of them
  // states a batch_layout.
  for (const char* port : {"past.0.key", "past.0.value", "present.0.key", "present.0.value"})
    facts.tensor_contracts[port] =
        *read_value(Json{{"dtype", "float32"}, {"shape", {"Any", 2, "Any", 16}}}, s::kTensorContract);
  auto wf = derive_decoder_workflow(abi({{"token_input", "input_ids"},
                                         {"logits_output", "logits"},
                                         {"kv_inputs", {"past.0.key", "past.0.value"}},
                                         {"kv_outputs", {"present.0.key", "present.0.value"}}}),
                                    "model.onnx", facts);
  // Must stop the test here, since the next line dereferences the result.
  ASSERT_TRUE(wf) << wf.error().message();
  const Json doc = written(*wf, s::kWorkflow);
  // The layout is added by the derivation: the contracts passed in had only dtype and shape. The
  // shape itself passes through unchanged, including its "Any" dimensions.
  EXPECT_EQ(doc["state"]["decoder_kv.0001"]["contract"]["batch_layout"],
            (Json{{"kind", "request_aligned"}, {"axis", 0}}));
  EXPECT_EQ(doc["state"]["decoder_kv.0001"]["contract"]["shape"], (Json{"Any", 2, "Any", 16}));
  EXPECT_FALSE(doc["outputs"]["tokens"].contains("family"));
  // Reading the written document again shows that it fits the schema before the semantic rules are
  // applied to it. The validator reports through the list it is given, so an empty list means that
  // no rule was broken.
  auto read_back = read_value(doc, s::kWorkflow);
  ASSERT_TRUE(read_back) << read_back.error();
  Violations violations;
  validate_pipeline_workflow(*read_back, SchemaVersion{1, 2}, violations);
  EXPECT_THAT(violations, ::testing::IsEmpty());
}

TEST(DecoderWorkflow, StaticCache) {
  // kv_inputs has one entry and no matching output, which would be a count mismatch on its own.
  // With a static_cache present the list is neither paired nor bound.
  const Json wf = derive({{"token_input", "ids"},
                          {"logits_output", "logits"},
                          {"kv_inputs", {"ignored"}},
                          {"static_cache",
                           {{"write_indices_input", "write_idx"},
                            {"kv_sequence_length_input", "kv_len"},
                            {"key_cache_inputs", {"k"}},
                            {"value_cache_inputs", {"v"}},
                            {"key_cache_outputs", {"ko"}},
                            {"value_cache_outputs", {"vo"}}}}});
  const Json& group = wf["serving"]["state_service"]["groups"]["decoder_kv"];
  // One cell does two jobs: it is the logical length of the cache and also the index at which the
  // next write lands.
  EXPECT_EQ(group["logical_lengths"], "cache_lengths");
  EXPECT_EQ(group["update"], (Json{{"kind", "indexed_scatter"},
                                   {"write_indices", "cache_lengths"},
                                   {"capacity", "package.capacity"},
                                   {"write_indices_ports", {{"decoder", "write_idx"}}},
                                   {"kv_length_ports", {{"decoder", "kv_len"}}}}));
  EXPECT_TRUE(wf["state"].contains("cache_lengths"));
  // The capacity default is 0 here, unlike the sequence capacity, which falls back to 4096.
  EXPECT_EQ(wf["inputs"]["package.capacity"]["default"], 0);
  const Json& bound = wf["steps"][0]["steps"][0]["inputs"];
  EXPECT_EQ(bound["write_idx"], "cache_lengths");
  EXPECT_EQ(bound["k"], "decoder_kv.0000");
  EXPECT_FALSE(bound.contains("ignored"));
  // The token policy, not the decoder, produces the next cache lengths.
  EXPECT_EQ(wf["steps"][0]["steps"][1]["outputs"]["cache_lengths"], "body.cache_lengths");
  // Index 2 because the key and value cells come first in the carried list; the lengths follow
  // them.
  EXPECT_EQ(wf["steps"][0]["carried"][2], (Json{{"cell", "cache_lengths"}, {"next", "body.cache_lengths"}}));
}

TEST(DecoderWorkflow, Refusals) {
  struct Case {
    Json decoder;
    std::string error;
  };
  // The embeddings-only case without logits gets past the first check and fails on the logits. In
  // the last case the totals agree, 3 + 2 inputs and 2 + 3 outputs, yet it is refused because keys
  // and values pair separately: 3 key inputs face 2 key outputs.
  const Case cases[] = {
      {Json::object(),
       "this decoder names neither a token input nor an inputs_embeds input, so no workflow could say what drives its "
       "generation loop"},
      {{{"sequence_source", "token_ids"}, {"inputs_embeds_input", "e"}, {"logits_output", "l"}},
       "this decoder names neither a token input nor an inputs_embeds input, so no workflow could say what drives its "
       "generation loop"},
      {{{"inputs_embeds_input", "e"}},
       "this decoder names no logits output, so no workflow could say what its token policy scores"},
      {{{"token_input", "t"}, {"inputs_embeds_input", "e"}, {"sequence_source", "inputs_embeds"}, {"logits_output", "l"}},
       "this decoder drives its graph through inputs_embeds, but a bare decoder ABI cannot express the per-step "
       "component that produces each embedding from the selected token. Author a multi-component workflow that binds "
       "the embedding producer and, when token-context state is used, its explicit token_ids companion; do not lower "
       "this graph into a loop with a stale embedding input"},
      {{{"token_input", "t"}, {"logits_output", "l"}, {"kv_inputs", {"a", "b"}}, {"kv_outputs", {"c"}}},
       "this decoder declares 2 'kv' state inputs and 1 outputs; they pair positionally, so the counts must match"},
      {{{"token_input", "t"}, {"logits_output", "l"}, {"cross_kv_inputs", {"a"}}},
       "this decoder declares 1 'cross_kv' state inputs and 0 outputs; they pair positionally, so the counts must match"},
      {{{"token_input", "t"},
        {"logits_output", "l"},
        {"static_cache",
         {{"write_indices_input", "w"}, {"kv_sequence_length_input", "n"}, {"key_cache_inputs", {"a", "b", "c"}},
          {"value_cache_inputs", {"d", "e"}}, {"key_cache_outputs", {"f", "g"}}, {"value_cache_outputs", {"h", "i", "j"}}}}},
       "this decoder declares 5 'static_cache' state inputs and 5 outputs; they pair positionally, so the counts must match"},
  };
  for (const Case& c : cases) {
    auto r = derive_decoder_workflow(abi(c.decoder), "model.onnx", {});
    // The dumped ABI tells which table row failed. A failure here ends the test, so later rows do
    // not run, while a wrong message below lets the loop go on.
    ASSERT_FALSE(r) << c.decoder.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.decoder.dump();
  }
}

}  // namespace
}  // namespace corvane::metadata
