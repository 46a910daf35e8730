/*
 * Checks what the flat decoder interface takes from a workflow and that a package derives it once.
 * The role and state tests write small workflow fragments as text, resolve the component dec by
 * name and compare the written JSON. The first test goes the other way round: it turns a flat
 * interface into a workflow with derive_decoder_workflow and expects the same interface back.
 * Comparisons run on the written form of the record, while the runtime-only state groups are
 * inspected directly on the struct.
 */
#include "corvane/metadata/derived/decoder_abi_lazy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "corvane/metadata/derived/decoder_workflow.h"
#include "corvane/metadata/package/document_reader.h"
#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/document/value_source.h"
#include "corvane/metadata/document/value_writer.h"
#include "corvane/metadata/document/json_value_test_util.h"
#include "corvane/metadata/workflow/workflow_test_util.h"

namespace corvane::metadata {
namespace {

using Json = nlohmann::ordered_json;

// The value path takes our own values; these tests build and inspect them
// through the text parser's type.
[[maybe_unused]] tl::expected<Value, std::string> read_value(const Json& j, const TypeDesc& t) {
  // A failed read comes back as the error text, so callers assert has_value() before they
  // dereference.
  return read_json_value(json_test::to_value(j), t);
}
[[maybe_unused]] Json written(const Value& v, const TypeDesc& t) { return json_test::to_nlohmann(write_json_value(v, t)); }
using workflow_test::workflow;
namespace s = schema;

// Writes only the schema record. The decoder_state_groups have no written form, so a test must
// look at them in the struct.
Json flat(const DerivedDecoderAbi& d) { return written(d.abi, s::kDecoderAbi); }

// Round trip from flat interface to workflow and back, with four threads racing for the first
// derivation.
TEST(LazyDecoderAbi, SingleDecoderPackageGivesBackItsFlatAbi) {
  const Json declared = {{"token_input", "input_ids"},
                         {"attention_mask_input", "attention_mask"},
                         {"logits_output", "logits"},
                         {"kv_inputs", {"past.0.key", "past.0.value", "past.1.key", "past.1.value"}},
                         {"kv_outputs", {"present.0.key", "present.0.value", "present.1.key", "present.1.value"}}};
  auto abi = read_value(declared, s::kDecoderAbi);
  ASSERT_TRUE(abi.has_value());
  auto wf = derive_decoder_workflow(*abi, "model.onnx", {});
  ASSERT_TRUE(wf.has_value());

  // The package holds its own copy of the workflow, and constructing it derives nothing, so the
  // counter still reads 0 below.
  PackageDecoderAbi package(*wf);
  EXPECT_EQ(package.derivations(), 0u);
  // The slots exist before a thread starts. Each thread writes only its own element and the vector
  // never grows, so the references captured below stay valid.
  std::vector<const DerivedDecoderAbi*> seen(4);
  std::vector<std::thread> callers;
  for (auto& slot : seen) callers.emplace_back([&package, &slot] { slot = lazy_package_entry(package); });
  // Joining orders the threads' writes before the reads of seen that follow.
  for (auto& t : callers) t.join();
  ASSERT_NE(seen[0], nullptr);
  // Equal addresses show that the callers share one object; equal contents would also pass if each
  // had derived its own copy.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(lazy_package_entry(package), seen[0]);
  EXPECT_EQ(package.derivations(), 1u);

  // The derivation states what the flat form left to its defaults.
  Json expected = {{"sequence_source", "token_ids"}, {"kv_ownership", "owned"}, {"kv_layout", "head_major_bnsh"}};
  // The declared ports are added to the three stated defaults. Reading and writing the result then
  // puts it in the same form as the derived record, so the comparison does not hang on how this
  // literal was put together.
  for (const auto& [k, v] : declared.items()) expected[k] = v;
  expected["aliasing"] = "forbidden";
  auto expected_abi = read_value(expected, s::kDecoderAbi);
  ASSERT_TRUE(expected_abi.has_value());
  EXPECT_EQ(flat(*seen[0]), written(*expected_abi, s::kDecoderAbi));

  // The declared interface has no cross-attention or recurrent ports, and a group without pairs is
  // not created, so one group remains.
  ASSERT_EQ(seen[0]->decoder_state_groups.size(), 1u);
  const DecoderStateGroup& g = seen[0]->decoder_state_groups[0];
  EXPECT_EQ(g.name, "decoder_kv");
  ASSERT_EQ(g.aliases.size(), 4u);
  // Aliases follow the declared port order: index 1 is the value of layer 0, and index 2 is the
  // key of layer 2 / 2 = 1.
  EXPECT_EQ(g.aliases[1].input, "past.0.value");
  EXPECT_EQ(g.aliases[2].layer, 1u);
  // No graph facts were given, so the cell takes the preset contract, which is request-aligned on
  // axis 0.
  EXPECT_EQ(g.aliases[0].batch_axis, 0u);
}

// The counter reads 1 although there is no interface: the attempt itself counts, and the null
// result is kept for the second call.
TEST(LazyDecoderAbi, PackageWithoutWorkflow) {
  PackageDecoderAbi package(std::nullopt);
  EXPECT_EQ(lazy_package_entry(package), nullptr);
  EXPECT_EQ(lazy_package_entry(package), nullptr);
  EXPECT_EQ(package.derivations(), 1u);
}

// A decoder "dec" with the given ports and roles, beside the given components
// and groups.
Value package(const std::string& dec_ports, const std::string& groups, const std::string& others = "") {
  // The text in others lands inside the components map, so it needs a two-space indent and a
  // closing newline.
  std::string y = "components:\n  dec: {implementation: {kind: binding}, ports: " + dec_ports + "}\n" + others;
  // The cell kv0 is declared whether or not a group refers to it, and its batch axis is 2 rather
  // than the usual 0.
  y += "state: {kv0: {contract: {dtype: float32, shape: [b], batch_layout: {kind: request_aligned, axis: 2}}, scope: "
       "session, initializer: i, recurrence: {kind: invariant}}}\n";
  // Empty groups leave out the whole serving section, which gives a workflow with no state service
  // at all.
  if (!groups.empty()) y += "serving: {active: a, done: d, state_service: {groups: " + groups + "}}\n";
  return workflow(y + "steps: []\n");
}

// Token and logits roles together are enough to make a component a decoder candidate without any
// state group.
const std::string kTokLogits =
    "{inputs: {ids: $C}, outputs: {logits: $C}, roles: {ids: token_ids, logits: logits}}";

TEST(LazyDecoderAbi, DecoderCandidates) {
  // With two equal candidates neither is chosen, yet the first implemented component is still
  // reported.
  const Value two = package(kTokLogits, "", "  dec2: {implementation: {kind: binding}, ports: " + kTokLogits + "}\n");
  UniqueEntryLookup found = lookup_unique_entry(two);
  EXPECT_FALSE(found.decoder.has_value());
  EXPECT_EQ(found.implemented, ImplementedCount::More);
  EXPECT_EQ(found.first_implemented, "dec");

  // Without a logits role the component needs state to qualify: a full_attention group makes it
  // the decoder, while the same alias in a recurrent group does not.
  const std::string tok_only = "{inputs: {ids: $C}, roles: {ids: token_ids}}";
  const std::string alias = "{dec: {kv0: {input: p, output: q}}}";
  found = lookup_unique_entry(package(tok_only, "{g: {kind: full_attention, layout: x, ports: " + alias + "}}"));
  EXPECT_EQ(found.decoder, "dec");
  EXPECT_TRUE(found.names_agree);
  EXPECT_FALSE(found.autoregressive_contract);
  EXPECT_FALSE(lookup_unique_entry(package(tok_only, "{g: {kind: recurrent, layout: x, ports: " + alias + "}}"))
                   .decoder.has_value());

  // The contract id alone sets the flag here, as the component has no ports. The quotes keep the
  // version a YAML string.
  const Value contracted = workflow(
      "components: {dec: {implementation: {kind: binding}, contract: {id: corvane.autoregressive-decode, version: "
      "'1'}}}\nsteps: []\n");
  EXPECT_TRUE(lookup_unique_entry(contracted).autoregressive_contract);
  EXPECT_FALSE(resolve_package_entries(contracted, "ghost").has_value());
}

// Resolves by name and so skips the candidate lookup, which lets the tests use components with
// unusual roles. The throw fails the test before an empty optional is dereferenced.
Json resolved(const Value& wf) {
  auto d = resolve_package_entries(wf, "dec");
  if (!d) throw std::runtime_error("dec not resolved");
  return flat(*d);
}

TEST(LazyDecoderAbi, RoleFields) {
  // Two logits ports: the one among the outputs wins; both outputs, neither.
  EXPECT_EQ(resolved(package("{inputs: {l1: $C}, outputs: {l2: $C}, roles: {l1: logits, l2: logits}}", ""))
                .value("logits_output", ""),
            "l2");
  // Two outputs with the logits role are ambiguous, so the field is left out instead of taking the
  // first.
  EXPECT_FALSE(resolved(package("{outputs: {l1: $C, l2: $C}, roles: {l1: logits, l2: logits}}", ""))
                   .contains("logits_output"));
  const Json both = resolved(package(
      "{inputs: {ids: $C, emb: $C}, outputs: {logits: $C}, roles: {ids: token_ids, emb: inputs_embeds, logits: "
      "logits}}",
      ""));
  // With both a token and an embeddings port the roles do not settle which one drives the
  // sequence, so the source stays unstated.
  EXPECT_FALSE(both.contains("sequence_source"));
  EXPECT_FALSE(both.contains("attention_mask_input"));
  EXPECT_EQ(both["inputs_embeds_input"], "emb");
  // Without contributing groups: shared, and nothing of the state.
  EXPECT_EQ(both["kv_ownership"], "shared");
  for (const char* key : {"aliasing", "kv_layout", "kv_inputs", "state_pairs", "static_cache", "cross_kv_inputs"})
    EXPECT_FALSE(both.contains(key)) << key;
}

TEST(LazyDecoderAbi, StateGroups) {
  // Layer 1 and layer 0: layer order wins over cell names; read-only and
  // output-less aliases contribute nothing.
  const Json kv = resolved(package(
      kTokLogits,
      "{g: {kind: full_attention, layout: custom, aliasing: required, ports: {dec: {a: {input: a_in, output: a_out, "
      "layer: 1}, b: {input: b_in, output: b_out, layer: 0}, c: {input: c_in, output: c_out, access: read_only}, d: "
      "{input: d_in}}}}, h: {kind: sliding_attention, layout: bsnh, aliasing: permitted, ports: {dec: {z: {input: "
      "z_in, output: z_out}}}}, r: {kind: recurrent, layout: x, aliasing: required, ports: {dec: {s: {input: s_in, "
      "output: s_out}}}}, x: {kind: cross_attention, layout: x, ports: {dec: {k: {input: x_in, output: x_out}}}}}"));
  // Group g gives b (layer 0) before a (layer 1), then group h adds z. The read-only c and the
  // output-less d are missing.
  EXPECT_EQ(kv["kv_inputs"], Json::array({"b_in", "a_in", "z_in"}));
  EXPECT_EQ(kv["kv_outputs"], Json::array({"b_out", "a_out", "z_out"}));
  EXPECT_EQ(kv["kv_layout"], "seq_major_bsnh");
  // Group g says required and h says permitted; the result is the weaker permitted.
  EXPECT_EQ(kv["aliasing"], "permitted");
  EXPECT_EQ(kv["kv_ownership"], "owned");
  // Recurrent state is listed as input and output pairs, apart from the key-value lists.
  EXPECT_EQ(kv["state_pairs"], (Json::array({{{"input", "s_in"}, {"output", "s_out"}}})));
  EXPECT_EQ(kv["cross_kv_inputs"], Json::array({"x_in"}));

  // Compressed attention with replace becomes state pairs and joins the aliasing.
  const Json compressed = resolved(package(
      kTokLogits,
      "{c: {kind: compressed_attention, layout: x, aliasing: permitted, update: {kind: replace}, ports: {dec: {m: "
      "{input: m_in, output: m_out}}}}, f: {kind: full_attention, layout: x, aliasing: required, ports: {dec: {}}}}"));
  EXPECT_EQ(compressed["state_pairs"], (Json::array({{{"input", "m_in"}, {"output", "m_out"}}})));
  EXPECT_EQ(compressed["aliasing"], "permitted");
  // The full_attention group f has no aliases for dec, so no key-value ports are left to list.
  EXPECT_FALSE(compressed.contains("kv_inputs"));
}

TEST(LazyDecoderAbi, StaticCache) {
  // Wraps the aliases in one indexed_scatter group, the update kind that can become a static
  // cache.
  auto group = [](const std::string& aliases) {
    return "{g: {kind: full_attention, layout: bnsh, update: {kind: indexed_scatter, write_indices: w, capacity: c, "
           "write_indices_ports: {dec: wi}, kv_length_ports: {dec: kl}}, ports: {dec: " +
           aliases + "}}}";
  };
  const Json ok = resolved(package(
      kTokLogits, group("{k0: {input: k0i, output: k0o, role: key, layer: 0}, v0: {input: v0i, output: v0o, role: "
                        "value, layer: 0}}")));
  // The first two names come from the port maps' entries for dec, wi and kl, not from the workflow
  // values w and c.
  EXPECT_EQ(ok["static_cache"], (Json{{"write_indices_input", "wi"},
                                      {"kv_sequence_length_input", "kl"},
                                      {"key_cache_inputs", {"k0i"}},
                                      {"value_cache_inputs", {"v0i"}},
                                      {"key_cache_outputs", {"k0o"}},
                                      {"value_cache_outputs", {"v0o"}}}));
  // The static cache replaces the plain lists, so a port is not reported twice.
  EXPECT_FALSE(ok.contains("kv_inputs"));
  // Two keys against one value cannot be paired by layer, so no static cache is stated.
  EXPECT_FALSE(resolved(package(kTokLogits, group("{k0: {input: a, output: b, role: key}, k1: {input: c, output: d, "
                                                  "role: key}, v0: {input: e, output: f, role: value}}")))
                   .contains("static_cache"));
}

// Goes through the metadata reader, so it also covers finding pipeline.workflow inside a document.
TEST(LazyDecoderAbi, FromDocument) {
  auto with = parse_metadata_yaml(workflow_test::expand(
      "pipeline: {workflow: {manifest: {}, components: {dec: {implementation: {kind: binding}, ports: " + kTokLogits +
      "}}, steps: []}}\n"));
  ASSERT_TRUE(with.has_value()) << with.error().message();
  PackageDecoderAbi package = PackageDecoderAbi::from_document(*with);
  ASSERT_NE(lazy_package_entry(package), nullptr);
  EXPECT_EQ(flat(*lazy_package_entry(package))["token_input"], "ids");

  // An empty document is valid metadata; the package then holds no workflow and yields nullptr.
  auto without = parse_metadata_yaml("{}\n");
  ASSERT_TRUE(without.has_value()) << without.error().message();
  PackageDecoderAbi none = PackageDecoderAbi::from_document(*without);
  EXPECT_EQ(lazy_package_entry(none), nullptr);
}

}  // namespace
}  // namespace corvane::metadata
