/*
 * Ties the genai_config importer to the decoder lookup: a decoder-only configuration is imported
 * to metadata and must read back as the flat port names, KV lists and aliasing that the decode
 * loop binds by. The second test covers metadata that declares no workflow, where the lookup gives
 * nothing and the migration notice is compared in full.
 */
#include "corvane/engine/load/decoder_entry.h"

#include <gtest/gtest.h>

#include "corvane/engine/load/setup.h"
#include "corvane/genai_config/genai_import.h"
#include "testing/fixtures.h"

namespace corvane::engine::load {
namespace {

using Names = std::optional<std::vector<std::string>>;

// Throws instead of asserting, since gtest's ASSERT macros return void and cannot be used in a
// function that returns a value. Both r and what it holds are tested before the double
// dereference.
metadata::Value imported_decoder_only() {
  auto r = genai_config::import_genai_config_in_dir(
      velk::testing::source_dir() / "tests/fixtures/genai_config/decoder_only", std::nullopt, true);
  if (!r || !*r) throw std::runtime_error("the decoder-only genai_config.json does not import");
  return std::move((*r)->metadata);
}

TEST(PackageEntry, TheImportedDecoderReadsBackAsItsInterface) {
  const metadata::Value md = imported_decoder_only();
  EXPECT_TRUE(is_single_decoder_package(md));
  auto entry = package_decoder_entry(md);
  // Must be an ASSERT: the lines below dereference entry.
  ASSERT_TRUE(entry);
  const auto& abi = entry->abi;
  EXPECT_EQ(abi.token_input, "input_ids");
  EXPECT_EQ(abi.attention_mask_input, "attention_mask");
  EXPECT_EQ(abi.position_ids_input, "position_ids");
  EXPECT_EQ(abi.logits_output, "logits");
  // Layer by layer, key before value, whatever the cell names sort to.
  EXPECT_EQ(abi.kv_inputs, (Names{{"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key",
                                   "past_key_values.1.value"}}));
  EXPECT_EQ(abi.kv_outputs, (Names{{"present.0.key", "present.0.value", "present.1.key", "present.1.value"}}));
  EXPECT_TRUE(abi.state_pairs.empty());
  EXPECT_FALSE(abi.static_cache);
  // past_present_share_buffer lets present alias past.
  EXPECT_EQ(entry->aliasing, decode::StateAliasing::Permitted);
}

TEST(PackageEntry, NoWorkflowNoEntry) {
  const metadata::Value md = default_inference_metadata();
  EXPECT_FALSE(package_decoder_entry(md));
  EXPECT_FALSE(is_single_decoder_package(md));
  // The directory appears twice in the notice, as the prefix and as the argument of the conversion
  // command.
  EXPECT_EQ(migration_notice("/m"),
            "/m: this package declares no pipeline.workflow.\n\nA single decoder is declared exactly like every other "
            "pipeline: a workflow with one ONNX component whose ports carry roles, a state_service group owning its "
            "KV cache, and a generation loop. Packages carrying the retired `model.io` block are no longer "
            "loadable.\n\nConvert the package once, offline:\n    migrate_model_io /m\n");
}

}  // namespace
}  // namespace corvane::engine::load
