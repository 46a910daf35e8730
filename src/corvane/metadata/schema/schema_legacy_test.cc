// The decoder interface record and the legacy speculator description.
#include "corvane/metadata/schema/schema_legacy.h"

#include <gtest/gtest.h>

#include "corvane/metadata/schema/schema_test_util.h"

namespace corvane::metadata::schema {
namespace {

using namespace schema_test;
using Strings = std::vector<std::string>;

// Reads JSON text through two descriptors, kDecoderAbi and kHuggingFaceModelConfig, and checks
// both the resulting Value trees and the exact error texts. The accepting tests call read_ok and
// then walk the tree with at(), which takes a slot number from the schema enumerations, so they
// also pin each enumerator to its key. The refusing tests hand rows of input and expected message
// to expect_refusals. The speculator test goes on to run classify_proposal_type and
// fmt_proposal_type over a table of spellings. The tests share no state and can run in any order.
TEST(DecoderAbiRecord, CompleteRecordReadsFieldForField) {
  // The text mixes the forms a record may take: an object, or an array whose elements fill the
  // slots by position. It also plants unknown keys inside nested objects ("extra", "note", "x",
  // "unknown") that must be skipped without error, and gives "pixels" twice. At the top level an
  // unknown key is refused instead, as the "io" row in Refusals shows.
  const char* json = R"({
    "sequence_source": {"inputs_embeds": null}, "kv_ownership": "shared",
    "kv_layout": {"strides": {"batch": ["kv_heads", "seq_capacity", "head_dim"], "head": ["seq_capacity", "head_dim"],
                              "seq": ["head_dim"], "extra": 1},
                  "reservation_offset_elements": 64, "reservation_seq_slots": 8, "note": "x"},
    "token_input": "input_ids", "inputs_embeds_input": "inputs_embeds", "attention_mask_input": "attention_mask",
    "position_ids_input": "position_ids", "logits_output": "logits", "hidden_output": "hidden",
    "kv_inputs": ["past.0.key", "past.0.value"], "kv_outputs": [], "aliasing": "required",
    "encoder_hidden_states_input": "enc", "audio_features_input": "audio",
    "cross_kv_inputs": ["cross.0.key"], "cross_kv_outputs": null,
    "state_pairs": [["conv_in", "conv_out"], {"input": "s", "output": "t", "init": "zeros", "update": "replace", "x": 0}],
    "optional_inputs": {"pixels": {"presence": "has_pixels", "absent": {"kind": "zeros", "shape": [1, "Any", "n"]}},
                        "audio": ["has_audio", ["zeros", [0]]],
                        "pixels": {"presence": "has_pixels_later", "absent": {"kind": "zeros", "shape": []}}},
    "static_cache": {"write_indices_input": "write_at", "kv_sequence_length_input": "kv_len",
                     "key_cache_inputs": ["k0"], "value_cache_inputs": ["v0"], "key_cache_outputs": ["k0o"],
                     "value_cache_outputs": ["v0o"], "unknown": [1]}
  })";
  Value abi = read_ok(json, kDecoderAbi, false);
  // A variant can be written as a plain string or as a one-key object holding null. This line
  // covers the object form and the next one the string form.
  EXPECT_EQ(at(abi, kSequenceSource).variant, 1u);
  EXPECT_EQ(at(abi, kKvOwnershipKey).variant, 1u);
  const Value& layout = at(abi, kKvLayout);
  // ASSERT rather than EXPECT, because the lines below treat the payload as the strides record;
  // with another variant they would index into a value of a different shape.
  ASSERT_EQ(layout.variant, kLayoutStrides);
  const Value& strides = at(payload(layout), kStrides);
  EXPECT_EQ(at(strides, kStrideBatch).items.size(), 3u);
  // Axis names are read into variant indices, not kept as text. The "head" list starts with
  // "seq_capacity", giving 1, and the "seq" list starts with "head_dim", giving 2.
  EXPECT_EQ(at(strides, kStrideHead).items[0].variant, 1u);
  EXPECT_EQ(at(strides, kStrideSeq).items[0].variant, 2u);
  // The input has no strides entry for this slot, and the result is an empty list.
  EXPECT_TRUE(at(strides, kStrideHeadDim).items.empty());
  EXPECT_EQ(at(payload(layout), kReservationOffsetElements).u, 64u);
  EXPECT_EQ(at(payload(layout), kReservationSeqSlots).u, 8u);
  const char* ports[] = {"input_ids", "inputs_embeds", "attention_mask", "position_ids", "logits", "hidden"};
  // Relies on the slots from kTokenInput to kHiddenOutput being contiguous and in the order of
  // ports: k equal to kTokenInput picks ports[0]. A slot added inside that range needs an entry in
  // ports too, or the index runs past the array.
  for (std::size_t k = kTokenInput; k <= kHiddenOutput; ++k) EXPECT_EQ(at(abi, k).s, ports[k - kTokenInput]);
  EXPECT_EQ(strings(at(abi, kKvInputs)), (Strings{"past.0.key", "past.0.value"}));
  EXPECT_EQ(at(abi, kKvOutputs).kind, ValueKind::List);  // empty, not absent
  EXPECT_TRUE(at(abi, kKvOutputs).items.empty());
  EXPECT_EQ(at(abi, kAbiAliasing).variant, 1u);
  EXPECT_EQ(at(abi, kEncoderHiddenStatesInput).s, "enc");
  EXPECT_EQ(at(abi, kAudioFeaturesInput).s, "audio");
  EXPECT_EQ(strings(at(abi, kCrossKvInputs)), (Strings{"cross.0.key"}));
  // Null leaves the slot absent, while the [] given for kv_outputs yields a present list with no
  // items. Readers can tell the two apart.
  EXPECT_TRUE(at(abi, kCrossKvOutputs).absent());
  const Value& pairs = at(abi, kStatePairs);
  // Stops the test before items[0] and items[1] are indexed in a shorter list.
  ASSERT_EQ(pairs.items.size(), 2u);
  EXPECT_EQ(at(pairs.items[0], kPairInput).s, "conv_in");
  // The first pair is an array of two elements for a record of four slots. The elements fill input
  // and output, and the slots left over at the tail stay absent. An array with one element is too
  // short and is refused in the next test.
  EXPECT_TRUE(at(pairs.items[0], kPairInit).absent());
  EXPECT_EQ(at(pairs.items[1], kPairInit).s, "zeros");
  EXPECT_EQ(at(pairs.items[1], kPairUpdate).s, "replace");
  const Value& opt = at(abi, kOptionalInputs);
  // The input order is pixels, audio, pixels. The map comes out sorted by key with the duplicate
  // merged, and items runs parallel to keys, so index 0 is audio and index 1 is pixels.
  ASSERT_EQ(opt.keys, (Strings{"audio", "pixels"}));
  // The audio entry is positional on both levels: the outer array gives presence and absent, and
  // the inner one gives the kind "zeros" and the shape [0], whose one item is counted below.
  EXPECT_EQ(at(opt.items[0], kPresence).s, "has_audio");
  EXPECT_EQ(at(at(opt.items[0], kAbsent), kAbsentShape).items.size(), 1u);
  EXPECT_EQ(at(opt.items[1], kPresence).s, "has_pixels_later");  // the later entry
  const Value& sc = at(abi, kStaticCacheKey);
  EXPECT_EQ(at(sc, kWriteIndicesInput).s, "write_at");
  EXPECT_EQ(at(sc, kKvSequenceLengthInput).s, "kv_len");
  EXPECT_EQ(strings(at(sc, kKeyCacheInputs)), (Strings{"k0"}));
  EXPECT_EQ(strings(at(sc, kValueCacheInputs)), (Strings{"v0"}));
  EXPECT_EQ(strings(at(sc, kKeyCacheOutputs)), (Strings{"k0o"}));
  EXPECT_EQ(strings(at(sc, kValueCacheOutputs)), (Strings{"v0o"}));

  // An empty object and an empty array both read successfully, so no top-level key of this record
  // is mandatory in either form.
  for (const char* empty : {"{}", "[]"}) {
    Value e = read_ok(empty, kDecoderAbi, false);
    for (std::size_t k = 0; k < e.items.size(); ++k) {
      // optional_inputs is left out of the absent check because omitting it produces an empty map,
      // which is checked after the loop. Writing null for it is an error, not another way to omit
      // it.
      if (k != kOptionalInputs) {
        EXPECT_TRUE(e.items[k].absent()) << k;
      }
    }
    EXPECT_TRUE(at(e, kOptionalInputs).keys.empty());
  }
  Value named = read_ok(R"({"kv_layout": "seq_major_bsnh"})", kDecoderAbi, false);
  EXPECT_EQ(at(named, kKvLayout).variant, kLayoutNamed);
  // Two enums are nested here: the outer variant says that the layout was given by name, and the
  // payload is itself an enum value whose variant says which name it was.
  EXPECT_EQ(payload(at(named, kKvLayout)).variant, 1u);
  Value bare = read_ok(R"({"kv_layout": {"strides": {}, "reservation_seq_slots": null}})", kDecoderAbi, false);
  // The offset was left out and reads as 0, while the null slot count stays absent. The offset can
  // therefore be used without a presence check, but the slot count can't.
  EXPECT_EQ(at(payload(at(bare, kKvLayout)), kReservationOffsetElements).u, 0u);
  EXPECT_TRUE(at(payload(at(bare, kKvLayout)), kReservationSeqSlots).absent());
}

// Each expected message is the path to the value, the reason, and the line and column where
// reading stopped. The text has to match in full, so adding a key to the record or changing a
// space in the input changes the expectation. For {"io": {}} the column is 5, the closing quote of
// the unknown key.
TEST(DecoderAbiRecord, Refusals) {
  // The kv_layout rows show that a layout which fits no form gets one general message at
  // kv_layout, even when the fault lies deeper, as with the offset of -1. The position is then
  // just after the whole value: "seq_major" fills columns 15 to 25 and the error names 26. The
  // static_cache row spans two lines inside a raw string, so its indentation counts towards column
  // 72.
  expect_refusals(
      {
          {false, R"({"io": {}})",
           "io: unknown field `io`, expected one of `sequence_source`, `kv_ownership`, `kv_layout`, `token_input`, "
           "`inputs_embeds_input`, `attention_mask_input`, `position_ids_input`, `logits_output`, `hidden_output`, "
           "`kv_inputs`, `kv_outputs`, `aliasing`, `encoder_hidden_states_input`, `audio_features_input`, "
           "`cross_kv_inputs`, `cross_kv_outputs`, `state_pairs`, `optional_inputs`, `static_cache` at line 1 column 5"},
          {false, R"({"optional_inputs": null})", "optional_inputs: invalid type: null, expected a map at line 1 column 24"},
          {false, R"({"optional_inputs": {"p": {"presence": "", "absent": {"kind": "zeros", "shape": []}}}})",
           "optional_inputs.p.presence: presence keys must not be empty at line 1 column 41"},
          {false, R"({"optional_inputs": {"p": ["", ["zeros", []]]}})",
           "optional_inputs.p[0]: presence keys must not be empty at line 1 column 29"},
          {false, R"({"state_pairs": [["x"]]})",
           "state_pairs[0]: invalid length 1, expected struct LoopStatePair with 4 elements at line 1 column 22"},
          {false, R"({"static_cache": {"write_indices_input": "w", "kv_sequence_length_input": "l", "key_cache_inputs": [],
                      "value_cache_inputs": [], "key_cache_outputs": []}})",
           "static_cache: missing field `value_cache_outputs` at line 2 column 72"},
          {false, R"({"aliasing": "Required"})",
           "aliasing: unknown variant `Required`, expected one of `permitted`, `required`, `forbidden` at line 1 column 23"},
          {false, R"({"kv_layout": "seq_major"})",
           "kv_layout: data did not match any variant of untagged enum KvCacheLayout at line 1 column 26"},
          {false, R"({"kv_layout": {"strides": {}, "reservation_offset_elements": -1}})",
           "kv_layout: data did not match any variant of untagged enum KvCacheLayout at line 1 column 65"},
          {false, R"({"optional_inputs": {"p": {"presence": "k", "absent": {"kind": "zeros", "shape": [4.0]}}}})",
           "optional_inputs.p.absent.shape[0]: data did not match any variant of untagged enum Representation at line 1 "
           "column 86"},
      },
      kDecoderAbi);
}

TEST(LegacySpeculator, ReadsClassifiesAndPrints) {
  // Keys that the schema doesn't know are accepted at each level used here: "hidden_size" beside
  // the speculator section, "vendor" inside it, and "x" in the verifier and the shared_kv entry.
  const char* config = R"({
    "architectures": ["LlamaForCausalLM"], "hidden_size": 4096,
    "speculator_config": {
      "proposal_type": "EAGLE-3", "num_speculative_tokens": 0,
      "verifier": {"name_or_path": "org/target", "architectures": ["LlamaForCausalLM"], "x": 1},
      "model": "draft.onnx", "io": {"token_input": "input_ids"}, "backbone_hidden_size": 4096, "vocab_size": 32000,
      "projected_state_output": "proj", "logits_output": "logits", "input_embedding": "embed",
      "shared_kv": [{"name": "g", "target_layers": [0, 31], "key_input": "k", "value_input": "v",
                     "target_key_input": "tk", "target_value_input": "tv", "x": 1}],
      "target_hidden_output": "hidden", "target_hidden_layout": "BSHC", "target_hidden_size": 4096, "hc_mult": 4,
      "mtp_hidden_output": "mh", "mtp_state_output": "ms", "kv_mode": {"accepted_prefix": null},
      "embedding": {"source": "target_initializer", "name": ""}, "lm_head": ["target_initializer", "lm_head.weight"],
      "vendor": {"deep": [1, [2]]}
    }
  })";
  Value c = read_ok(config, kHuggingFaceModelConfig, false);
  // The speculator section is slot 0 of the configuration record; the minimal documents further
  // down use the same bare index.
  const Value& s = at(c, 0);
  EXPECT_EQ(at(s, kProposalType).s, "EAGLE-3");
  // The slot keeps the spelling from the document, and classification is a separate step on that
  // text. Code that compares the raw string would miss "EAGLE-3" against "eagle".
  EXPECT_EQ(classify_proposal_type(at(s, kProposalType).s), SpeculatorProposalKind::Eagle3);
  // An explicit 0 is kept. The default of 4 applies only when the key is missing, as the minimal
  // document below shows.
  EXPECT_EQ(at(s, kNumSpeculativeTokens).u, 0u);
  EXPECT_EQ(at(at(s, kVerifier), kNameOrPath).s, "org/target");
  EXPECT_EQ(strings(at(at(s, kVerifier), kArchitectures)), (Strings{"LlamaForCausalLM"}));
  EXPECT_EQ(at(s, kSpeculatorModel).s, "draft.onnx");
  // The nested io record is read with the decoder interface slots, so a change to that record's
  // order affects both places.
  EXPECT_EQ(at(at(s, kSpeculatorIo), kTokenInput).s, "input_ids");
  EXPECT_EQ(at(s, kBackboneHiddenSize).u, 4096u);
  EXPECT_EQ(at(s, kSpeculatorVocabSize).u, 32000u);
  EXPECT_EQ(at(s, kProjectedStateOutput).s, "proj");
  EXPECT_EQ(at(s, kSpeculatorLogitsOutput).s, "logits");
  EXPECT_EQ(at(s, kSpeculatorInputEmbedding).s, "embed");
  const Value& g = at(s, kSharedKv).items.at(0);
  EXPECT_EQ(at(g, kKvGroupName).s, "g");
  EXPECT_EQ(at(g, kTargetLayers).items.at(1).u, 31u);
  EXPECT_EQ(at(g, kKeyInput).s, "k");
  EXPECT_EQ(at(g, kValueInput).s, "v");
  EXPECT_EQ(at(g, kTargetKeyInput).s, "tk");
  EXPECT_EQ(at(g, kTargetValueInput).s, "tv");
  EXPECT_EQ(at(s, kTargetHiddenOutput).s, "hidden");
  // The index follows the order BSH, BSHC, the same order in which the refusal message lists them.
  EXPECT_EQ(at(s, kTargetHiddenLayoutKey).variant, 1u);
  EXPECT_EQ(at(s, kTargetHiddenSize).u, 4096u);
  EXPECT_EQ(at(s, kSpeculatorHcMult).u, 4u);
  EXPECT_EQ(at(s, kMtpHiddenOutputKey).s, "mh");
  EXPECT_EQ(at(s, kMtpStateOutputKey).s, "ms");
  EXPECT_EQ(at(s, kSpeculatorKvModeKey).variant, 1u);
  // An empty initializer name is accepted and stays an empty string, unlike an empty presence key
  // in optional_inputs, which is refused.
  EXPECT_EQ(at(at(s, kSpeculatorEmbedding), kInitializerName).s, "");
  // Here the tagged value is an array: its first element is the source tag and its second the
  // name.
  EXPECT_EQ(at(at(s, kSpeculatorLmHead), kInitializerName).s, "lm_head.weight");

  Value minimal = read_ok(R"({"speculator_config": {"proposal_type": "mtp"}})", kHuggingFaceModelConfig, false);
  // proposal_type alone is enough for a valid section; the token count then falls back to 4 and
  // shared_kv to an empty list.
  EXPECT_EQ(at(at(minimal, 0), kNumSpeculativeTokens).u, 4u);
  EXPECT_TRUE(at(at(minimal, 0), kSharedKv).items.empty());
  // A null section and a missing one give the same absent value.
  EXPECT_TRUE(at(read_ok(R"({"speculator_config": null})", kHuggingFaceModelConfig, false), 0).absent());
  EXPECT_TRUE(at(read_ok(R"({"model_type": "llama"})", kHuggingFaceModelConfig, false), 0).absent());

  // One spelling with the kind it must classify as and the text it must print as.
  struct Row {
    const char* text;
    SpeculatorProposalKind kind;
    const char* printed;
  };
  // Case, hyphens and underscores make no difference in these spellings: "P-EAGLE" and "peagle"
  // give one kind, as do "shared-kv" and "Shared_KV". Unmatched text, the empty string included,
  // becomes Unknown.
  for (const Row& r : {Row{"eagle", SpeculatorProposalKind::Eagle3, "Eagle3"},
                       Row{"Eagle3", SpeculatorProposalKind::Eagle3, "Eagle3"},
                       Row{"P-EAGLE", SpeculatorProposalKind::PEagle, "PEagle"},
                       Row{"peagle", SpeculatorProposalKind::PEagle, "PEagle"},
                       Row{"MTP", SpeculatorProposalKind::Mtp, "Mtp"},
                       Row{"D-Flash", SpeculatorProposalKind::DFlash, "DFlash"},
                       Row{"shared-kv", SpeculatorProposalKind::SharedKv, "SharedKv"},
                       Row{"Shared_KV", SpeculatorProposalKind::SharedKv, "SharedKv"},
                       Row{"Medusa", SpeculatorProposalKind::Unknown, "Unknown(\"Medusa\")"},
                       Row{"", SpeculatorProposalKind::Unknown, "Unknown(\"\")"},
                       Row{"a\"b", SpeculatorProposalKind::Unknown, "Unknown(\"a\\\"b\")"}}) {
    EXPECT_EQ(classify_proposal_type(r.text), r.kind) << r.text;
    // Formatting takes the text, not the kind, because Unknown prints the original spelling in
    // quotes with inner quotes escaped: a"b becomes Unknown("a\"b").
    EXPECT_EQ(fmt_proposal_type(r.text), r.printed);
  }
}

TEST(LegacySpeculator, Refusals) {
  // The first row and the [] row differ only in form: an empty object reports the missing key by
  // name, an empty array reports its length against the 20 slots. That count, like the 2 for the
  // verifier, must follow any added field. The null rows show that a key with a default may be
  // left out but not set to null. The last row fails at the root, so its message has no path in
  // front.
  expect_refusals(
      {
          {false, R"({"speculator_config": {}})", "speculator_config: missing field `proposal_type` at line 1 column 24"},
          {false, R"({"speculator_config": {"proposal_type": "mtp", "num_speculative_tokens": null}})",
           "speculator_config.num_speculative_tokens: invalid type: null, expected usize at line 1 column 77"},
          {false, R"({"speculator_config": {"proposal_type": "mtp", "num_speculative_tokens": -1}})",
           "speculator_config.num_speculative_tokens: invalid value: integer `-1`, expected usize at line 1 column 75"},
          {false, R"({"speculator_config": {"proposal_type": "mtp", "target_hidden_layout": "bsh"}})",
           "speculator_config.target_hidden_layout: unknown variant `bsh`, expected `BSH` or `BSHC` at line 1 column 76"},
          {false, R"({"speculator_config": {"proposal_type": "mtp", "embedding": {"name": "e"}}})",
           "speculator_config.embedding: missing field `source` at line 1 column 73"},
          {false, R"({"speculator_config": {"proposal_type": "mtp", "shared_kv": null}})",
           "speculator_config.shared_kv: invalid type: null, expected a sequence at line 1 column 64"},
          {false, R"({"speculator_config": {"proposal_type": "mtp", "verifier": []}})",
           "speculator_config.verifier: invalid length 0, expected struct SpeculatorVerifier with 2 elements at line 1 "
           "column 61"},
          {false, R"({"speculator_config": []})",
           "speculator_config: invalid length 0, expected struct SpeculatorConfig with 20 elements at line 1 column 24"},
          {false, R"({"speculator_config": {"proposal_type": 3}})",
           "speculator_config.proposal_type: invalid type: integer `3`, expected a string at line 1 column 41"},
          {false, "7", "invalid type: integer `7`, expected struct HuggingFaceModelConfig at line 1 column 1"},
      },
      kHuggingFaceModelConfig);
}

}  // namespace
}  // namespace corvane::metadata::schema
