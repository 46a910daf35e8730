/*
 * Tests the ABI conversion, the single-decoder decision and the migration text. One test runs a
 * genai_config fixture through import and ABI derivation, another builds a record by hand to reach
 * fields the fixture leaves empty. The speculative test edits the imported document step by step,
 * so each expectation depends on the edits before it. The last test uses default metadata, which
 * yields no decoder entry.
 */
#include "corvane/engine/load/package_abi.h"

#include <gtest/gtest.h>

#include "corvane/engine/load/setup.h"
#include "corvane/genai_config/genai_import.h"
#include "corvane/metadata/document/reader.h"
#include "corvane/metadata/schema/schema_legacy.h"
#include "corvane/metadata/schema/schema_root.h"
#include "corvane/metadata/schema/schema_speculative.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "testing/fixtures.h"

namespace corvane::engine::load {
namespace {

namespace sc = metadata::schema;
using metadata::Value;
using Names = std::optional<std::vector<std::string>>;

// Failures throw because the gtest ASSERT macros need a function returning void. The result has
// two layers, the import's error and a possibly empty value, and both are checked before the
// metadata is moved out.
Value imported_decoder_only() {
  auto r = genai_config::import_genai_config_in_dir(
      velk::testing::source_dir() / "tests/fixtures/genai_config/decoder_only", std::nullopt, true);
  if (!r || !*r) throw std::runtime_error("the decoder-only genai_config.json does not import");
  return std::move((*r)->metadata);
}

TEST(PackageAbi, TheImportedDecoderConvertsToTheDecodeLoopsForm) {
  const Value md = imported_decoder_only();
  EXPECT_TRUE(is_single_decoder_package(md));
  const auto package = metadata::PackageDecoderAbi::from_document(md);
  const metadata::DerivedDecoderAbi* derived = metadata::lazy_package_entry(package);
  // Must be an ASSERT: the next line dereferences the pointer, and an EXPECT would let the test
  // run on with null.
  ASSERT_NE(derived, nullptr);
  const decode::DecoderAbi abi = to_decode_abi(derived->abi);
  EXPECT_EQ(abi.token_input, "input_ids");
  EXPECT_EQ(abi.attention_mask_input, "attention_mask");
  EXPECT_EQ(abi.position_ids_input, "position_ids");
  EXPECT_EQ(abi.logits_output, "logits");
  // The fixture's decoder takes token ids, so the embeddings name must be absent and not an empty
  // string.
  EXPECT_FALSE(abi.inputs_embeds_input);
  // Layer by layer, key before value, whatever the cell names sort to.
  EXPECT_EQ(abi.kv_inputs, (Names{{"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key",
                                   "past_key_values.1.value"}}));
  EXPECT_EQ(abi.kv_outputs, (Names{{"present.0.key", "present.0.value", "present.1.key", "present.1.value"}}));
  EXPECT_TRUE(abi.state_pairs.empty());
  EXPECT_TRUE(abi.cross_kv_inputs.empty());
  EXPECT_FALSE(abi.static_cache);
  // past_present_share_buffer lets present alias past.
  EXPECT_EQ(abi_aliasing(derived->abi), decode::StateAliasing::Permitted);
}

// Fills just the state pair and static cache fields, so the same record also shows how untouched
// fields convert.
TEST(PackageAbi, StatePairsAndStaticCacheConvert) {
  // Records are sized from the schema's field tables, which keeps every field index used below
  // within the items.
  Value abi = Value::record(std::size(sc::kDecoderAbiFields));
  Value pair = Value::record(std::size(sc::kLoopStatePairFields));
  pair.items[sc::kPairInput] = Value::string("conv_in");
  pair.items[sc::kPairOutput] = Value::string("conv_out");
  abi.items[sc::kStatePairs] = Value::list({pair});
  Value cache = Value::record(std::size(sc::kStaticCacheFields));
  cache.items[sc::kWriteIndicesInput] = Value::string("write_at");
  cache.items[sc::kKvSequenceLengthInput] = Value::string("kv_len");
  cache.items[sc::kKeyCacheInputs] = Value::list({Value::string("k0")});
  cache.items[sc::kValueCacheInputs] = Value::list({Value::string("v0")});
  cache.items[sc::kKeyCacheOutputs] = Value::list({Value::string("k0_out")});
  cache.items[sc::kValueCacheOutputs] = Value::list({Value::string("v0_out")});
  abi.items[sc::kStaticCacheKey] = cache;
  const decode::DecoderAbi out = to_decode_abi(abi);
  ASSERT_EQ(out.state_pairs.size(), 1u);
  EXPECT_EQ(out.state_pairs[0].input, "conv_in");
  EXPECT_EQ(out.state_pairs[0].output, "conv_out");
  // The KV field was never set, so it must come out as absent; an empty list here would mean the
  // package declared one.
  EXPECT_FALSE(out.kv_inputs);
  ASSERT_TRUE(out.static_cache);
  EXPECT_EQ(out.static_cache->write_indices_input, "write_at");
  EXPECT_EQ(out.static_cache->kv_sequence_length_input, "kv_len");
  EXPECT_EQ(out.static_cache->value_cache_outputs, std::vector<std::string>{"v0_out"});
  // An aliasing field left unset gives no answer at all, which differs from Forbidden.
  EXPECT_FALSE(abi_aliasing(abi));
}

// A speculative section of the mtp kind whose target is the fixture's decoder component. The
// upper-case word PROPOSER is replaced by mtp_contract before parsing.
constexpr std::string_view kMtpContract = R"(identity: corvane.speculative
version: "1"
proposer: PROPOSER
target: decoder
proposal_execution:
  kind: mtp
  target_hidden: {component: decoder, output: hidden}
  target_hidden_input: hidden_in
  token_embedding_input: embed_in
  hidden_output: hidden_out
  hidden_layout: bshc
  hidden_size: 64
  hc_mult: 1
  state_output: state_out
  weights:
    embedding: {component: decoder, initializer: embed.weight}
    lm_head: {component: decoder, initializer: lm_head.weight}
vocabulary: {kind: subset, proposer_vocab_size: 64}
max_proposal_width: 2
verification:
  target_output: {component: decoder, output: logits}
  accepted_path: {kind: component, value: {component: decoder, output: accepted}}
)";

Value mtp_contract(const std::string& proposer) {
  std::string text(kMtpContract);
  // The 8 is the length of PROPOSER. The search is case-sensitive, so it passes over the
  // lower-case key on the same line and hits the value.
  text.replace(text.find("PROPOSER"), 8, proposer);
  // Reads the text against the speculative schema, so the result has the field layout that
  // is_single_decoder_package indexes; a schema or syntax error surfaces as an exception with its
  // text.
  auto v = metadata::read_yaml_text(text, sc::kSpeculative);
  if (!v) throw std::runtime_error(v.error().text());
  return std::move(*v);
}

// Takes one document through three states: two decoder-like components without a speculative
// section, the same with the proposer named, and a section naming a component that does not exist.
TEST(PackageAbi, AnMtpProposerSetAsideLeavesTheTargetAsTheSingleDecoder) {
  Value md = imported_decoder_only();
  // A second decoder-like component: the proposer head.
  Value& components = md.items[sc::kPipelineKey].items[0].items[sc::kWorkflowComponents];
  // Pins the layout the insertions below rely on: position 0 is the decoder to copy, and position
  // 1 is where mtp_head sorts, between decoder and token_policy.
  ASSERT_EQ(components.keys, (std::vector<std::string>{"decoder", "token_policy"}));
  // Maps hold their keys in order.
  components.keys.insert(components.keys.begin() + 1, "mtp_head");
  // Copying the decoder gives the new component the same contract and ports, so the workflow no
  // longer has a unique decoder. std::vector::insert allows the argument to be an element of the
  // same vector.
  components.items.insert(components.items.begin() + 1, components.items[0]);
  EXPECT_FALSE(is_single_decoder_package(md));

  md.items[sc::kSpeculativeKey] = mtp_contract("mtp_head");
  // With mtp_head set aside, the remaining candidate is decoder, which is also the section's
  // target.
  EXPECT_TRUE(is_single_decoder_package(md));
  // No component is called ghost, so nothing is removed and the answer is false even though the
  // target does exist.
  md.items[sc::kSpeculativeKey] = mtp_contract("ghost");
  EXPECT_FALSE(is_single_decoder_package(md));
}

TEST(PackageAbi, NoWorkflowNoDecoder) {
  const Value md = default_inference_metadata();
  EXPECT_EQ(metadata::lazy_package_entry(metadata::PackageDecoderAbi::from_document(md)), nullptr);
  EXPECT_FALSE(is_single_decoder_package(md));
  // The whole text is pinned, including both places where the directory appears: the leading
  // prefix and the argument of the conversion command.
  EXPECT_EQ(migration_notice("/m"),
            "/m: this package declares no pipeline.workflow.\n\nA single decoder is declared exactly like every other "
            "pipeline: a workflow with one ONNX component whose ports carry roles, a state_service group owning its "
            "KV cache, and a generation loop. Packages carrying the retired `model.io` block are no longer "
            "loadable.\n\nConvert the package once, offline:\n    migrate_model_io /m\n");
}

}  // namespace
}  // namespace corvane::engine::load
