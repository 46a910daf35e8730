// The speculative section: an MTP contract and every other proposal kind,
// read from JSON and YAML, the ordered sets, the sampling admission check and
// the section's refusals.
#include "corvane/metadata/schema/schema_speculative.h"

#include <gtest/gtest.h>

#include "corvane/metadata/schema/schema_test_util.h"

namespace corvane::metadata::schema {
namespace {

using namespace schema_test;
using Strings = std::vector<std::string>;

// Compares a two-slot reference in field order: the component, then the output or initializer
// name. Value references and initializer references share this shape, so one helper serves both.
// The checks are non-fatal, so a wrong component does not hide a wrong name.
void expect_ref(const Value& ref, const char* component, const char* name) {
  EXPECT_EQ(at(ref, 0).s, component);
  EXPECT_EQ(at(ref, 1).s, name);
}

// One record wraps a full contract and a list of proposal kinds, so a single pair of fixtures
// feeds both halves of the first test: slot 0 is the contract and slot 1 the list. The list type
// needs a named constant because the field stores its address.
inline constexpr TypeDesc kKinds = TypeDesc::list_of(kProposalExecution);
inline constexpr FieldDesc kFixtureFields[] = {{"contract", &kSpeculative}, {"kinds", &kKinds}};
inline constexpr RecordDesc kFixtureRecord{"Fixture", kFixtureFields};
inline constexpr TypeDesc kFixture = TypeDesc::of(kFixtureRecord);

TEST(SpeculativeSection, CompleteDocumentReadsFieldForField) {
  // read_both returns the JSON value after comparing it with the YAML one, so the checks below run
  // on a single value yet cover both text forms.
  Value doc = read_both(fixture("speculative.json"), fixture("speculative.yaml"), kFixture);
  // A copy, because the finishing step works on the contract in place while doc is read again
  // further down for its second slot. The assertions on c therefore describe the finished
  // contract, not the raw read.
  Value c = at(doc, 0);
  finish_speculative_contract(c);
  EXPECT_EQ(at(c, kSpecIdentity).s, "corvane.speculative");
  EXPECT_EQ(at(c, kSpecVersion).s, "1");
  EXPECT_EQ(at(c, kSpecProposer).s, "mtp_head");
  EXPECT_EQ(at(c, kSpecTarget).s, "decoder");

  const Value& pe = at(c, kProposalExecutionKey);
  // Fatal, because the slot numbers used below belong to the mtp record; on another kind they
  // would address unrelated fields, or payload() would throw on a kind without one.
  ASSERT_EQ(pe.variant, kMtpKind);
  const Value& mtp = payload(pe);
  expect_ref(at(mtp, kTargetHidden), "decoder", "hidden");
  EXPECT_EQ(at(mtp, kTargetHiddenInput).s, "hidden_in");
  EXPECT_EQ(at(mtp, kMtpTokenEmbeddingInput).s, "embed_in");
  EXPECT_EQ(at(mtp, kMtpHiddenOutput).s, "hidden_out");
  // Variant 1 is `bshc`, the second name in the layout refusal further down. It differs from the
  // default of 0, so this proves that the key was read.
  EXPECT_EQ(at(mtp, kMtpHiddenLayout).variant, 1u);
  EXPECT_EQ(at(mtp, kMtpHiddenSize).u, 4096u);
  EXPECT_EQ(at(mtp, kMtpHcMult).u, 4u);
  EXPECT_EQ(at(mtp, kMtpStateOutput).s, "state_out");
  expect_ref(at(at(mtp, kMtpWeights), kMtpEmbedding), "decoder", "embed.weight");
  expect_ref(at(at(mtp, kMtpWeights), kMtpLmHead), "decoder", "lm_head.weight");
  const Value& state = at(mtp, kMtpStateKey);
  ASSERT_EQ(state.variant, 1u);  // accepted_prefix
  const Value& rec = at(payload(state), 0).items.at(0);
  EXPECT_EQ(at(rec, kRecurrenceState).s, "mtp_state");
  EXPECT_EQ(at(rec, kRecurrenceInput).s, "state_in");
  EXPECT_EQ(at(rec, kRecurrenceOutput).s, "state_out");

  // Comparing the whole key list also catches a surplus key, a repeated key or a wrong order,
  // which a lookup by name would miss.
  EXPECT_EQ(at(c, kPortBindings).keys, (Strings{"b", "target_hidden_context"}));
  EXPECT_EQ(entry(at(c, kPortBindings), "target_hidden_context").s, "embed_in");  // the later entry
  EXPECT_EQ(entry(at(c, kTargetPortBindings), "logits").s, "logits");
  EXPECT_EQ(strings(at(c, kSharedState)), (Strings{"conv", "kv"}));
  const Value& weights = at(c, kSharedWeights);
  // Fatal, because operator[] on the next lines does not check its index.
  ASSERT_EQ(weights.items.size(), 2u);  // sorted, repeats dropped
  expect_ref(weights.items[0], "decoder", "embed.weight");
  expect_ref(weights.items[1], "decoder", "lm_head.weight");
  // `identical` is variant 0 in the defaults test. Variant 1 here has a payload, and the number
  // sits in its first slot.
  EXPECT_EQ(at(c, kSpecVocabulary).variant, 1u);
  EXPECT_EQ(at(payload(at(c, kSpecVocabulary)), 0).u, 32000u);
  EXPECT_EQ(at(c, kMaxProposalWidth).u, 4u);
  EXPECT_TRUE(at(c, kDistributionPreserving).b);
  const Value& ver = at(c, kVerificationKey);
  expect_ref(at(ver, kTargetOutput), "decoder", "logits");
  EXPECT_EQ(at(ver, kAcceptedPathKey).variant, 1u);
  expect_ref(at(payload(at(ver, kAcceptedPathKey)), 0), "decoder", "accepted");
  expect_ref(at(at(ver, kProbabilities), 0), "mtp_head", "probs");
  expect_ref(at(at(ver, kProbabilities), 1), "decoder", "target_probs");
  EXPECT_EQ(strings(at(c, kRollbackState)), (Strings{"kv_cache", "mtp_state"}));
  // Sampling is admitted because both conditions hold: the probability pair is present and
  // distribution_preserving is true. The next test takes them away and gets a refusal for each.
  EXPECT_EQ(speculative_sampling_refusal(c), std::nullopt);

  const Value& kinds = at(doc, 1);
  // Fatal, because the four kinds are then addressed by position, 0 to 3, without a bounds check.
  ASSERT_EQ(kinds.items.size(), 4u);
  ASSERT_EQ(kinds.items[0].variant, kDFlashFlatBlockKind);
  const Value& df = payload(kinds.items[0]);
  EXPECT_EQ(at(df, kDFlashVersion).s, "2");
  const Value& cond = at(df, kDFlashConditioningKey);
  ASSERT_EQ(at(cond, kConditioningSources).items.size(), 2u);
  expect_ref(at(cond, kConditioningSources).items[1], "decoder", "h7");
  EXPECT_EQ(at(cond, kConditioningProposerInput).s, "target_hidden");
  EXPECT_EQ(at(payload(at(cond, kConditioningCombination)), 0).u, 2u);
  const Value& block = at(df, kDFlashBlock);
  EXPECT_EQ(at(block, kNoiseEmbeddingsInput).s, "noise");
  EXPECT_EQ(at(block, kMaskedPositionsInput).s, "masked");
  EXPECT_EQ(at(block, kPositionIdsInput).s, "positions");
  EXPECT_EQ(at(block, kAttentionMaskInput).s, "mask");
  EXPECT_EQ(at(block, kAnchorPosition).u, 0u);
  EXPECT_EQ(at(block, kFirstCandidatePosition).u, 1u);
  EXPECT_EQ(at(block, kMaskTokenId).u, 151669u);
  const Value& outs = at(df, kDFlashOutputsKey);
  EXPECT_EQ(at(outs, kDFlashCandidateTokens).s, "cands");
  EXPECT_EQ(at(outs, kProposalProbabilities).s, "pprobs");
  expect_ref(at(outs, kVerifierLogits), "decoder", "logits");
  const Value& sw = at(df, kDFlashSharedWeightsKey);
  EXPECT_EQ(at(at(sw, kInputEmbedding), kEmbeddingTable).s, "embed.weight");
  // An exact comparison of floating-point values works here because 0.5 has an exact binary form;
  // a value such as 0.1 would rest on how the literal and the reader round.
  EXPECT_EQ(at(at(sw, kInputEmbedding), kEmbeddingScale).f, 0.5);
  const Value& proj = at(sw, kOutputProjection);
  EXPECT_EQ(at(proj, kProjectionInitializer).s, "lm_head.weight");
  EXPECT_EQ(at(proj, kProjectionProposerInput).s, "proj");
  EXPECT_EQ(at(proj, kProjectionLayout).variant, 1u);
  EXPECT_EQ(strings(at(df, kDraftPrivateState)), (Strings{"a", "z"}));
  // Two entry kinds live in one map: `conv` reads as variant 1 with a number in slot 1, `past` as
  // variant 0 with a value reference in slot 0. The variant decides what the slots mean.
  const Value& aps = at(df, kAcceptedPrefixState);
  EXPECT_EQ(aps.keys, (Strings{"conv", "past"}));
  EXPECT_EQ(entry(aps, "conv").variant, 1u);
  EXPECT_EQ(at(payload(entry(aps, "conv")), 1).u, 1u);
  EXPECT_EQ(entry(aps, "past").variant, 0u);
  expect_ref(at(payload(entry(aps, "past")), 0), "drafter", "past_out");
  const Value& structure = at(df, kDFlashStructureKey);
  ASSERT_EQ(structure.variant, 1u);
  const Value& sel = at(payload(structure), 0);
  EXPECT_EQ(at(sel, kSelectedTokensOutput).s, "cands");
  EXPECT_EQ(at(sel, kCandidateIdsOutput).s, "topk_ids");
  EXPECT_EQ(at(sel, kConditionalProbabilitiesOutput).s, "topk_probs");
  EXPECT_EQ(at(sel, kSelectorTopK).u, 8u);
  EXPECT_EQ(at(sel, kSelectorRank).u, 64u);
  const Value& conv = at(payload(structure), 1);
  EXPECT_EQ(at(conv, kKernelSize).u, 4u);
  EXPECT_EQ(at(conv, kGroupSize).u, 128u);
  EXPECT_TRUE(at(conv, kFirstPositionReadsAnchor).b);

  ASSERT_EQ(kinds.items[1].variant, kChainedKind);
  const Value& ch = payload(kinds.items[1]);
  EXPECT_EQ(at(ch, kChainedTokenEmbeddingInput).s, "fused");
  EXPECT_EQ(at(ch, kChainedLogitsOutput).s, "draft_logits");
  EXPECT_EQ(at(ch, kChainedRecurrent).items.size(), 1u);
  EXPECT_EQ(at(ch, kFoldedCarryOutput).s, "carry");
  expect_ref(at(ch, kFoldedCarrySeed), "decoder", "hidden");
  // Unlike the 0.5 read for the flat block, the scale is absent here and no number is filled in,
  // so a user of this field has to test absent() before reading it.
  EXPECT_TRUE(at(at(ch, kChainedTokenEmbedding), kEmbeddingScale).absent());

  ASSERT_EQ(kinds.items[2].variant, kCandidateTreeKind);
  EXPECT_EQ(at(payload(kinds.items[2]), kTreeCandidateTokens).s, "tree_tokens");
  EXPECT_EQ(at(payload(kinds.items[2]), kTreeTopology).variant, 1u);
  EXPECT_EQ(at(payload(at(payload(kinds.items[2]), kTreeTopology)), 0).s, "tree_mask");
  EXPECT_EQ(kinds.items[3].variant, kBlockKind);
  // `block` has no payload record, so its item list is empty and payload() would throw on it.
  EXPECT_TRUE(kinds.items[3].items.empty());
}

TEST(SpeculativeSection, DefaultsAndSamplingAdmission) {
  // Leaves out the proposal execution, the bindings, the shared sets, distribution_preserving and
  // the probabilities, so what the checks find in those slots comes from the schema and not from
  // the text.
  const char* minimal = R"({"identity": "i", "version": "1", "proposer": "p", "target": "t", "vocabulary": {"kind": "identical"},
                            "max_proposal_width": 2, "verification": {"target_output": {"component": "t", "output": "l"},
                                                                      "accepted_path": {"kind": "runtime", "binding": "b"}}})";
  Value c = read_ok(minimal, kSpeculative, false);
  EXPECT_TRUE(at(c, kProposalExecutionKey).absent());
  EXPECT_TRUE(at(c, kPortBindings).keys.empty());
  EXPECT_TRUE(at(c, kSharedWeights).items.empty());
  EXPECT_FALSE(at(c, kDistributionPreserving).b);
  EXPECT_EQ(at(c, kSpecVocabulary).variant, 0u);
  // Both conditions fail at this point, yet the answer speaks of the probabilities: that check
  // comes first. The full message is compared, so a change of wording fails here too.
  EXPECT_EQ(speculative_sampling_refusal(c),
            "speculative sampling was requested, but speculative.verification.probabilities is absent. Declare both "
            "proposal and target probability outputs for distribution-preserving rejection sampling, or use greedy "
            "verification.");
  // An otherwise unfilled two-slot record is enough to get past the first refusal, which shows
  // that the check asks for presence and not for the names inside. With it in place the missing
  // distribution_preserving claim becomes the reason.
  c.items[kVerificationKey].items[kProbabilities] = Value::record(2);
  EXPECT_EQ(speculative_sampling_refusal(c),
            "speculative sampling was requested, but this contract does not claim distribution_preserving. Use greedy "
            "verification or re-export a proposer with exact proposal/target probability correction.");

  // Names the weights and ports but no layout, multiplier, state policy or state output. The first
  // three come back as bsh, 1 and proposal_local, while the state output has no default and stays
  // absent.
  Value mtp = read_ok(R"({"kind": "mtp", "target_hidden": {"component": "t", "output": "h"}, "target_hidden_input": "a",
                          "token_embedding_input": "b", "hidden_output": "c", "hidden_size": 8,
                          "weights": {"embedding": {"component": "t", "initializer": "e"},
                                      "lm_head": {"component": "t", "initializer": "l"}}})",
                      kProposalExecution, false);
  EXPECT_EQ(at(payload(mtp), kMtpHiddenLayout).variant, 0u);  // bsh
  EXPECT_EQ(at(payload(mtp), kMtpHcMult).u, 1u);
  EXPECT_EQ(at(payload(mtp), kMtpStateKey).variant, 0u);  // proposal_local
  EXPECT_TRUE(at(payload(mtp), kMtpStateOutput).absent());
}

TEST(SpeculativeSection, Refusals) {
  // Columns count from 1 and point at the last character read: in the first case the closing quote
  // of \"speculate\" is character 20. Errors found inside a chosen kind, such as the missing
  // `output`, are expected without a position.
  expect_refusals(
      {
          {false, R"({"kind": "speculate"})",
           "kind: unknown variant `speculate`, expected one of `block`, `dflash_flat_block`, `chained`, `mtp`, `candidate_tree` "
           "at line 1 column 20"},
          {false, R"("mtp")", "invalid type: string \"mtp\", expected internally tagged enum SpeculativeProposalExecution at line 1 column 5"},
          {false, R"({"kind": "candidate_tree", "candidate_tokens": "c", "topology": {"kind": "parent_indices"}})",
           "missing field `output`"},
          {false, R"({"kind": "mtp", "hidden_layout": "bhs"})",
           "unknown variant `bhs`, expected `bsh` or `bshc`"},
          {false, R"({"kind": "chained", "logits_output": "l"})", "missing field `token_embedding_input`"},
      },
      kProposalExecution);
  // An unknown key is reported at the end of the key, column 40, before its value is read. A
  // missing field shows up only when the object closes, here at column 18.
  expect_refusals(
      {
          {false, R"({"component": "c", "output": "o", "port": "p"})",
           "port: unknown field `port`, expected `component` or `output` at line 1 column 40"},
          {false, R"({"component": "c"})", "missing field `output` at line 1 column 18"},
      },
      kValueRef);
  // A record may also be written as an array in field order. The 2 is not the number of elements
  // given, which is one: it is the index of the first slot that must be filled, verifier_logits,
  // since slot 1 may be left out.
  expect_refusals({{false, R"(["c"])", "invalid length 2, expected struct DFlashOutputs with 3 elements at line 1 column 5"},
                   {false, R"({"candidate_tokens": "c"})", "missing field `verifier_logits` at line 1 column 25"}},
                  kDFlashOutputs);
  // The expected names are listed in field order, so reordering the descriptor changes this text.
  expect_refusals({{false, R"({"component": "c", "initializer": "i", "x": 1})",
                    "x: unknown field `x`, expected `component` or `initializer` at line 1 column 42"}},
                  kInitializerRef);
  // The twelve elements fill slots 0 to 11 and `verification`, slot 12, is missing, hence length
  // 12 of 14. In the second case the path prefix names the failing field, and the vocabulary is
  // refused before the absent width and verification are noticed.
  expect_refusals(
      {
          {false, R"(["i", "1", "p", "t", null, {}, {}, [], [], {"kind": "identical"}, 2, false])",
           "invalid length 12, expected struct SpeculativeContract with 14 elements at line 1 column 75"},
          {false, R"({"identity": "i", "version": "1", "proposer": "p", "target": "t", "vocabulary": {"kind": "mapped"}})",
           "vocabulary: missing field `artifact` at line 1 column 99"},
      },
      kSpeculative);
}

}  // namespace
}  // namespace corvane::metadata::schema
