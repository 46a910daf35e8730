// Proposers without a model: prompt lookup, the EAGLE-3 vocabulary map file,
// the LM-head projection and its argmax, f32 weight files, and the checks of
// an MTP declaration; candidate trees and their verification; the
// speculative-sampling verification rule.
#include "corvane/engine/speculative/proposers.h"
#include "corvane/engine/speculative/sampling_verification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>

#include "corvane/engine/speculative/candidate_tree.h"
#include "testing/fixtures.h"

namespace corvane::speculative {
namespace {

// Each row runs one lookup and compares the whole proposal, so both the position found and the
// length limits are pinned.
TEST(PromptLookup, ProposesTheContinuationOfTheLatestEarlierOccurrence) {
  struct Case {
    std::vector<uint32_t> tokens;
    uint64_t ngram, max_tokens, requested;
    Proposal expected;
  };
  // In the first row the last two tokens 5, 6 also occur at index 0, so the continuation starts at
  // index 2 and runs to the end of the history: 7, 5, 6. A request of 0 yields nothing, and
  // max_tokens = 1 cuts the continuation 3, 4, 1, 2 down to 3. The last two rows have no match:
  // {1, 2} holds only the trailing n-gram itself, and 3 has not occurred before.
  const Case cases[] = {
      {{5, 6, 7, 5, 6}, 2, 8, 8, {7, 5, 6}},
      {{1, 2, 1, 2}, 2, 8, 8, {1, 2}},
      {{1, 2, 1, 2}, 2, 8, 0, {}},
      {{1, 2, 3, 1, 2, 9, 1, 2}, 2, 8, 8, {9, 1, 2}},  // latest occurrence first
      {{1, 2, 3, 4, 1, 2}, 2, 1, 8, {3}},
      {{1, 2}, 2, 8, 8, {}},
      {{1, 2, 3}, 1, 8, 8, {}},
  };
  for (const Case& c : cases) {
    ProposalRequest r;
    // The request only views the tokens; the case table owns them and outlives the request.
    r.tokens = c.tokens;
    r.requested = c.requested;
    EXPECT_EQ(propose_prompt_lookup(c.ngram, c.max_tokens, r), c.expected);
  }
}

// Writes small binary files into a temporary directory and reads them back through both readers,
// then checks the length validation of weights already in memory.
TEST(ProposerFiles, VocabularyMapAndWeightFiles) {
  velk::testing::TempDir dir{"corvane_speculative_files"};
  // Writes the entries as raw 8-byte integers in host byte order, then `extra` zero bytes to reach
  // lengths that are not whole entries. The stream closes when the lambda returns, so the data is
  // flushed before a reader opens the path.
  const auto write = [&](const char* name, const std::vector<int64_t>& entries, size_t extra = 0) {
    std::ofstream out(dir.path() / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(entries.data()), static_cast<std::streamsize>(entries.size() * 8));
    for (size_t i = 0; i < extra; ++i) out.put(0);
    return dir.path() / name;
  };
  // 4294967295 is the largest u32 and must survive; one more is refused below, as is -1.
  auto ok = read_proposer_vocabulary_map(write("ok.bin", {7, 0, 4294967295}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<uint32_t>{7, 0, 4294967295u}));
  EXPECT_TRUE(read_proposer_vocabulary_map(write("empty.bin", {}))->empty());
  // One 8-byte entry plus 4 padding bytes makes 12: not a whole number of map entries, but exactly
  // three f32 values, so the same file is the valid input of the weight reader below.
  const auto twelve = write("twelve.bin", {1}, 4);
  EXPECT_EQ(read_proposer_vocabulary_map(twelve).error().render(),
            "proposer vocabulary map '" + twelve.string() + "' has byte length 12, which is not divisible by 8");
  EXPECT_EQ(read_proposer_vocabulary_map(write("neg.bin", {3, -1})).error().render(),
            "mapped proposer token id -1 is outside the target range");
  EXPECT_EQ(read_proposer_vocabulary_map(write("big.bin", {4294967296})).error().render(),
            "mapped proposer token id 4294967296 is outside the target range");
  EXPECT_EQ(read_proposer_vocabulary_map(dir.path() / "absent.bin").error().message,
            "Failed to read proposer vocabulary map '" + (dir.path() / "absent.bin").string() + "'");

  auto floats = read_f32_weight_file(twelve);
  ASSERT_TRUE(floats);
  EXPECT_EQ(floats->size(), 3u);
  // Six padding bytes and no entries: one whole f32 and half of another.
  const auto odd = write("odd.bin", {}, 6);
  EXPECT_EQ(read_f32_weight_file(odd).error().render(),
            "f32 weight file '" + odd.string() + "' has byte length 6, which is not divisible by 4");
  // The expected count is the product of the two dimensions, so an empty weight is compared with 4
  // * 2 = 8, and two values with 2 * 3 = 6 on the next line.
  EXPECT_EQ(check_embedder_weight({}, 4, 2).error().render(), "embedder weight length 0 != vocab 4 * hidden 2");
  EXPECT_EQ(check_lm_head_weight({1, 2}, 2, 3).error().render(), "lm-head weight length 2 != hidden 2 * vocab 3");
}

// Uses small exact values, so the float results can be compared for equality.
TEST(LmHead, ProjectionAndFirstMaximum) {
  // W(i, j) = element j * vocab + i: hidden 2, vocab 3.
  LmHead head = LmHeadMatrix{{1, 2, 3, 4, 5, 6}, 2, 3};
  std::vector<float> logits(3);
  // The matrix rows are {1, 2, 3} and {4, 5, 6}, weighted by 1 and 0.5: 1 + 2 = 3, 2 + 2.5 = 4.5
  // and 3 + 3 = 6. Reading the values in the transposed order would give other logits.
  ASSERT_TRUE(project_lm_head(head, std::vector<float>{1.0f, 0.5f}, logits));
  EXPECT_EQ(logits, (std::vector<float>{3.0f, 4.5f, 6.0f}));
  EXPECT_EQ(project_lm_head(head, std::vector<float>{1.0f}, logits).error().render(), "lm-head input length 1 != hidden 2");
  std::vector<float> short_logits(2);
  EXPECT_EQ(project_lm_head(head, std::vector<float>{1.0f, 0.5f}, short_logits).error().render(),
            "lm-head output length 2 != vocab 3");
  const float nan = std::nanf("");
  // The tie between the two 3s goes to the lower index. The two NaN rows that follow both give
  // index 1: a NaN held as the best is replaced by the next value, and a NaN met later replaces
  // the best.
  EXPECT_EQ(first_argmax(std::vector<float>{1, 3, 3}), 1u);
  EXPECT_EQ(first_argmax(std::vector<float>{nan, 2}), 1u);
  EXPECT_EQ(first_argmax(std::vector<float>{2, nan}), 1u);
  // Three rows of two values, so token 2 selects the last pair {4, 5} and token 3 is the first one
  // out of range.
  EmbeddingTable table{{0, 1, 2, 3, 4, 5}, 3, 2};
  std::vector<float> row(2);
  ASSERT_TRUE(embed_token_row(table, 2, row));
  EXPECT_EQ(row, (std::vector<float>{4, 5}));
  EXPECT_EQ(embed_token_row(table, 3, row).error().render(), "token 3 out of range for vocab 3");
  // The output span must match the row width exactly; a larger buffer is refused too.
  std::vector<float> wide(3);
  EXPECT_EQ(embed_token_row(table, 0, wide).error().render(), "embed output length 3 != hidden 2");
}

// Starts from one declaration that passes and breaks it in a single way per case, so each message
// can be tied to its edit.
TEST(MtpDeclaration, ChecksInOrder) {
  engine::load::MtpConfig c;
  c.config = sampling::MtpConfig{"head.onnx", "hidden", "embed", "lm", 64, 32, 2};
  c.embedding = {engine::load::MtpWeightSource::Kind::File, "embed"};
  c.lm_head = {engine::load::MtpWeightSource::Kind::File, "lm"};
  c.mtp_hidden_output = "mtp_hidden";
  // Without this the failures below could come from the base declaration instead of the edits. It
  // also shows that an unset mtp_state_output is allowed while hc_mult is left at its default.
  EXPECT_TRUE(check_mtp_weights_nonempty(c));
  struct Case {
    std::function<void(engine::load::MtpConfig&)> edit;
    const char* message;
  };
  // An mtp_state_output set to an empty string is an error, unlike one left unset. Raising hc_mult
  // alone stops at the layout check, so the case that wants the state-output message must also
  // switch the layout to Bshc.
  const Case cases[] = {
      {[](auto& m) { m.config.head_model.clear(); }, "MTP head_model must not be empty"},
      {[](auto& m) { m.mtp_hidden_output.clear(); }, "MTP mtp_hidden_output must not be empty"},
      {[](auto& m) { m.mtp_state_output = ""; }, "MTP mtp_state_output must not be empty when provided"},
      {[](auto& m) { m.hc_mult = 2; }, "MTP BSH target_hidden_layout requires hc_mult == 1"},
      {[](auto& m) {
         m.hc_mult = 2;
         m.target_hidden_layout = engine::load::HiddenLayout::Bshc;
       },
       "MTP hc_mult > 1 requires mtp_state_output"},
      {[](auto& m) { m.lm_head.name.clear(); }, "MTP lm_head_weights must not be empty"},
  };
  for (const Case& k : cases) {
    // A fresh copy per case keeps one edit from leaking into the next.
    engine::load::MtpConfig m = c;
    k.edit(m);
    auto r = check_mtp_weights_nonempty(m);
    // Ends the test if the check passes, since reading error() from a successful result is not
    // valid.
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().render(), k.message);
  }
  // The result keeps hc_mult at 1 with the BSH layout, the combination the layout check above
  // demands.
  const engine::load::MtpConfig legacy = load_mtp_hidden_declaration(c);
  EXPECT_EQ(legacy.mtp_hidden_output, "mtp_hidden");
  EXPECT_EQ(legacy.hc_mult, 1u);
  EXPECT_EQ(legacy.target_hidden_layout, engine::load::HiddenLayout::Bsh);
  EXPECT_EQ(legacy.embedding.kind, engine::load::MtpWeightSource::Kind::File);
}


// ---- candidate trees ----

std::string error_text(const decode::BoxedError& e) { return e.render(); }

// Builds a tree from parents where -1 marks a root. It throws on failure because the gtest ASSERT
// macros return void and so cannot be used in a function that returns a value.
CandidateTree tree_of(std::vector<uint32_t> tokens, std::vector<int64_t> parents) {
  auto p = parent_from_version1(parents);
  if (!p) throw std::runtime_error(p.error().render());
  auto t = CandidateTree::from_parents(std::move(tokens), std::move(*p));
  if (!t) throw std::runtime_error(t.error().render());
  return std::move(*t);
}

// Covers the queries on a valid tree first, then the round trip through the mask form, then the
// message of each malformed input.
TEST(CandidateTree, ParentsDepthsAncestorsAndMasks) {
  // Node 0 is the root, nodes 1 and 2 are its children, and node 3 hangs under node 1.
  const CandidateTree t = tree_of({5, 6, 7, 8}, {-1, 0, 0, 1});
  EXPECT_EQ(t.depths(), (std::vector<uint64_t>{0, 1, 1, 2}));
  // Ancestors are listed from the root down and leave out the node itself, whereas the mask row on
  // the next line also sets the node's own bit.
  EXPECT_EQ(t.ancestors(3), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(t.ancestor_mask()[3], (std::vector<bool>{true, true, false, true}));
  const auto parents = t.parents();
  EXPECT_EQ(candidate_tree_roots(parents, 0, 4), (std::vector<size_t>{0}));
  EXPECT_EQ(candidate_tree_children(parents, 0, 0, 4), (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(candidate_tree_children(parents, 3, 0, 4).empty());
  // The extra token 9 goes after the tokens of the path, as a correction or bonus token would.
  EXPECT_EQ(collect_path_tokens(t, std::vector<size_t>{0, 1}, 9u), (std::vector<uint32_t>{5, 6, 9}));
  EXPECT_EQ(residual_distribution(std::vector<float>{0.5f, 0.2f}, std::vector<float>{0.3f, 0.4f})[1], 0.0f);
  // The mask form builds the same tree; an empty proposal is an empty tree.
  auto from_mask = validate_ancestor_mask({5, 6, 7, 8}, t.ancestor_mask());
  ASSERT_TRUE(from_mask) << from_mask.error().render();
  EXPECT_EQ(from_mask->parents(), parents);
  EXPECT_EQ(validate_ancestor_mask({}, {})->size(), 0u);
  EXPECT_EQ(CandidateTree::from_parents({}, {})->size(), 0u);

  // Node 3 is given -2, which is neither the root mark nor an index.
  EXPECT_EQ(error_text(parent_from_version1(std::vector<int64_t>{-1, 0, 0, -2}).error()),
            "candidate-tree parent at node 3 is -2; version 1 uses -1 for roots and non-negative preceding indices");
  EXPECT_EQ(error_text(token_from_value(std::vector<int64_t>{5, 4294967296}).error()),
            "candidate-tree token at flattened node 1 is 4294967296, outside the non-negative u32 token domain");
  // Node 1 names itself as its parent; a parent has to come strictly earlier.
  EXPECT_EQ(error_text(CandidateTree::from_parents({1, 2}, {std::nullopt, 1}).error()),
            "candidate-tree parent index 1 for node 1 is not a preceding candidate; emit nodes in parent-before-child "
            "order");
  EXPECT_EQ(error_text(CandidateTree::from_parents({1, 2}, {std::nullopt}).error()),
            "candidate-tree token count 2 does not match parent topology count 1; the proposer must emit one parent "
            "entry per candidate token");
  using Rows = std::vector<std::vector<bool>>;
  // Row i marks the ancestors of node i and the node itself; a null error means the mask is valid.
  // In the last mask, node 2 claims node 1 but not node 0, which is the parent of node 1, so the
  // relation is not transitive. In the one before it, nodes 0 and 1 are separate roots, and node 2
  // cannot descend from both.
  const struct {
    Rows mask;
    const char* error;
  } masks[] = {
      {{{1, 0, 0}, {1, 1, 0}, {0, 0, 1, 1}}, "candidate-tree ancestor mask row 2 has 4 columns for 3 candidate tokens"},
      {{{1, 0, 0}, {1, 0, 0}, {0, 0, 1}}, "candidate-tree ancestor mask row 1 must include its self edge"},
      {{{1, 0, 0}, {1, 1, 0}, {0, 0, 1}}, nullptr},
      {{{1, 0, 1}, {1, 1, 0}, {0, 0, 1}},
       "candidate-tree ancestor mask makes later node 2 an ancestor of node 0; emit a parent-before-child topology"},
      {{{1, 0, 0}, {0, 1, 0}, {1, 1, 1}},
       "candidate-tree ancestor mask row 2 contains ancestors 0 and 1 that are not on one root-to-node path"},
      {{{1, 0, 0}, {1, 1, 0}, {0, 1, 1}},
       "candidate-tree ancestor mask does not exactly encode the declared parent topology; emit either one unambiguous "
       "parent vector or a transitive ancestor mask"},
  };
  for (const auto& c : masks) {
    auto r = validate_ancestor_mask({1, 2, 3}, c.mask);
    // Success is turned into an empty string, so valid and invalid masks share one comparison.
    EXPECT_EQ(r ? std::string() : r.error().render(), c.error ? c.error : "");
  }
}

// The last argument selects whether rows must be distributions; with false, only finite values are
// required.
TEST(CandidateTree, RowChecksKeepTheirTolerance) {
  // Four values at width 2 form two rows. The first sums to about 0.99995, within 1e-4 of 1; the
  // failing row below sums to about 0.9998, which is 2e-4 away.
  auto ok = validate_probability_rows("proposal probabilities", std::vector<float>{0.5f, 0.49995f, 1.0f, 0.0f}, 2, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ(error_text(validate_probability_rows("proposal probabilities", std::vector<float>{1, 0, 0.5f, 0.4998f}, 2,
                                                 true)
                           .error()),
            "candidate-tree proposal probabilities row 1 sums to 0.99979997, expected 1");
  // 1.2 and -0.2 add up to about 1, so a check of the sum alone would let this row through.
  EXPECT_EQ(error_text(validate_probability_rows("target probabilities", std::vector<float>{1.2f, -0.2f}, 2, true).error()),
            "candidate-tree target probabilities row 0 contains a negative probability");
  // Negative entries and a sum of 4 are fine for logits; the infinite entry on the next line is
  // still refused.
  EXPECT_TRUE(validate_probability_rows("target logits", std::vector<float>{-3.0f, 7.0f}, 2, false));
  EXPECT_EQ(error_text(validate_probability_rows("target logits", std::vector<float>{0, INFINITY}, 2, false).error()),
            "candidate-tree target logits row 0 contains a non-finite value");
}

// Covers both sides of the tolerance and the order in which faults are found.
TEST(CandidateTree, DistributionFaultIsTheFirstBadValueThenTheSum) {
  using Kind = DistributionFault::Kind;
  struct Case {
    std::vector<float> row;
    std::optional<Kind> kind;  // none: a distribution
    size_t index = 0;
  };
  const float big = std::numeric_limits<float>::max();
  // Negative zero passes because it does not compare below 0. The sums 1.00009 and 1.0002 lie on
  // either side of the tolerance. In the rows with two bad values, index 1 is reported because the
  // scan stops there, even when a NaN follows.
  const std::vector<Case> cases = {
      {{-0.0f, 1.0f}, std::nullopt},
      {{0.5f, 0.50009f}, std::nullopt},
      {{0.5f, 0.5002f}, Kind::Sum},
      {{0.5f, -1e-45f, NAN}, Kind::Value, 1},
      {{0.5f, INFINITY, -1.0f}, Kind::Value, 1},
      // Finite values whose sum overflows are no distribution either.
      {{big, big}, Kind::Sum},
  };
  for (const Case& c : cases) {
    const auto fault = distribution_fault(c.row);
    // Stops before the dereferences below if one side has a fault and the other has none.
    ASSERT_EQ(fault.has_value(), c.kind.has_value()) << ::testing::PrintToString(c.row);
    if (!fault) continue;
    EXPECT_EQ(fault->kind, *c.kind);
    // A Sum fault concerns the whole row, so its index is not compared.
    if (fault->kind == Kind::Value) {
      EXPECT_EQ(fault->index, c.index);
    }
  }
}

// Checks the accepted nodes and the emitted tokens separately: the tokens include one more than
// the nodes, taken from the level where the walk stops.
TEST(CandidateTree, GreedyVerificationWalksTheTargetsArgmax) {
  // Nodes 0 and 1 are both roots carrying token 2; node 2 (token 1) is a child of node 0, and node
  // 3 (token 0) is a child of node 2.
  const CandidateTree t = tree_of({2, 2, 1, 0}, {-1, -1, 0, 2});
  // Anchor picks 2 (first root carrying it), node 0 picks 1 (node 2), node 2
  // picks 3, which no child carries: two nodes and the correction.
  const std::vector<float> anchor{0, 0, 5, 0};
  // Row i holds the logits that follow node i. Rows 1 and 3 are left at zero because the walk does
  // not reach those nodes.
  const std::vector<std::vector<float>> rows{{0, 9, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 4}, {0, 0, 0, 0}};
  auto v = verify_tree_greedy(t, {}, anchor, rows);
  ASSERT_TRUE(v) << v.error().render();
  EXPECT_EQ(v->accepted, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(v->tokens, (std::vector<uint32_t>{2, 1, 3}));
  // An anchor argmax no root carries: one token, nothing accepted.
  auto none = verify_tree_greedy(t, {}, std::vector<float>{0, 0, 0, 1}, rows);
  EXPECT_TRUE(none->accepted.empty());
  EXPECT_EQ(none->tokens, (std::vector<uint32_t>{3}));
  // A threshold the argmax's probability does not reach stops at that level.
  auto strict = verify_tree_greedy(t, {TreeVerificationMode::Kind::Threshold, 0.99f}, anchor, rows);
  // The softmax of the anchor {0, 0, 5, 0} gives token 2 about 0.980, short of 0.99. The walk
  // stops before accepting a root, and the argmax itself is the only token emitted.
  EXPECT_EQ(strict->tokens, (std::vector<uint32_t>{2}));
  // rfind with position 0 returns 0 only when the text starts with the given prefix, so the rest
  // of the message is left open.
  EXPECT_EQ(error_text(verify_tree_greedy(t, {TreeVerificationMode::Kind::Sampling, 0}, anchor, rows).error()).rfind(
                "sampling verification requires declared proposal and target probability distributions", 0),
            0u);
}

// Runs a two-node path through the tree with fixed variates, so each accept, correction and bonus
// can be worked out by hand.
TEST(CandidateTree, SamplingVerificationAcceptsCorrectsAndDrawsTheBonus) {
  const CandidateTree t = tree_of({0, 1}, {-1, 0});
  // The proposal rows are point masses, so the acceptance ratio of each node is simply the
  // target's probability of its token.
  const std::vector<std::vector<float>> q{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::vector<std::vector<float>> p{{0.5f, 0.5f, 0}, {0.25f, 0.25f, 0.5f}, {0.2f, 0.3f, 0.5f}};
  // The input points at the rows, which must stay alive for as long as it is used. The path has
  // two nodes and three pairs, the third for the bonus: 0.6 passes the running sums 0.2 and 0.5
  // and lands on token 2.
  SamplingVerificationInput in{&q, &p, {0, 1}, {{0.4f, 0}, {0.1f, 0}, {0.6f, 0}}};
  // Node 0 accepted (0.4 < 0.5), node 1 accepted (0.1 < 0.25), bonus from row 2.
  auto all = verify_tree_sampling(t, in);
  ASSERT_TRUE(all) << all.error().render();
  EXPECT_EQ(all->accepted, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(all->tokens, (std::vector<uint32_t>{0, 1, 2}));
  // Node 1 rejected: the correction comes from the residual of row 1.
  in.randoms = {{0.4f, 0}, {0.25f, 0.9f}, {0, 0}};
  // Node 1 has ratio 0.25 and variate 0.25, and equality rejects. The residual of row 1 is {0.25,
  // 0, 0.5}, normalised to {1/3, 0, 2/3}, and 0.9 falls in the last part, token 2.
  auto corrected = verify_tree_sampling(t, in);
  EXPECT_EQ(corrected->accepted, (std::vector<size_t>{0}));
  EXPECT_EQ(corrected->tokens, (std::vector<uint32_t>{0, 2}));
  // A token the target gives no mass is always rejected and gets none back.
  const std::vector<std::vector<float>> half{{0.5f, 0.5f, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::vector<std::vector<float>> other{{0, 1, 0}, {0, 1, 0}, {0, 0, 1}};
  // Even the smallest variate, 0, is not below a ratio of 0. The residual {0, 0.5, 0} normalises
  // to all mass on token 1, so the correction variate 0 skips token 0.
  auto rejected = verify_tree_sampling(t, {&half, &other, {0}, {{0, 0}, {0, 0}}});
  ASSERT_TRUE(rejected) << rejected.error().render();
  EXPECT_TRUE(rejected->accepted.empty());
  EXPECT_EQ(rejected->tokens, (std::vector<uint32_t>{1}));
  // Node 0 would be accepted with 0.4 below 0.5, yet its unused correction variate of 1 still
  // fails the run.
  in.randoms = {{0.4f, 1.0f}, {0, 0}, {0, 0}};
  EXPECT_EQ(error_text(verify_tree_sampling(t, in).error()),
            "sampling random correction at candidate position 0 is 1; deterministic variates must be finite and in [0, 1)");
  // A path of two nodes needs three pairs, so a single one is refused.
  in.randoms = {{0, 0}};
  EXPECT_EQ(error_text(verify_tree_sampling(t, in).error()),
            "candidate-tree sampling needs one random pair per proposed node plus one bonus draw; got 1 pairs for a "
            "2-node path");
}

// Drives the rule for a single position directly, without a tree, and then its helpers.
TEST(SampledVerification, AcceptRejectAndBonus) {
  // Folds the three outcomes into one string: the correction token, "accepted", or the error text.
  // The table can then compare them all the same way.
  auto verify = [](uint32_t token, std::vector<float> q, std::vector<float> p, VariatePair pair) {
    auto r = verify_sampled_position(0, 0, token, q, p, pair);
    return r ? (*r ? std::to_string(**r) : std::string("accepted")) : r.error().render();
  };
  // The third entry is zero so that token 2 is inside the vocabulary but has no proposal
  // probability.
  const std::vector<float> half{0.5f, 0.5f, 0.0f};
  struct Case {
    const char* name;
    uint32_t token;
    std::vector<float> q, p;
    VariatePair pair;
    std::string expected;
  };
  // For the variate at the ratio, 0.25 meets 0.25 / 1 and rejects; the residual {0, 0.25, 0.5}
  // normalises to {0, 1/3, 2/3}, and 0.9 draws token 2. With no residual, the ratio 0.49995 / 0.5
  // is about 0.9999, so 0.99999 rejects, but no target entry exceeds its proposal entry. The row
  // {1.5, -0.5, 0} sums to 1 and is caught only by its sign.
  const Case cases[] = {
      {"variate 0 with p = q accepts", 0, half, half, {0.0f, 0.5f}, "accepted"},
      {"variate at the ratio rejects", 0, {1, 0, 0}, {0.25f, 0.25f, 0.5f}, {0.25f, 0.9f}, "2"},
      {"below the ratio accepts", 0, {1, 0, 0}, {0.25f, 0.25f, 0.5f}, {0.2499f, 0.9f}, "accepted"},
      // The residual gives the rejected token no mass.
      {"p[t] = 0 always rejects", 1, {0, 1, 0}, {0.5f, 0.0f, 0.5f}, {0.0f, 0.4f}, "0"},
      {"q[t] = 0", 2, half, half, {0.1f, 0.1f},
       "candidate-tree node 0 proposes token 2 with zero declared proposal probability; the proposal path cannot be "
       "sampled from its own distribution"},
      // p nowhere above q (within the rows' tolerance), so nothing is left to draw.
      {"a rejection with no residual", 0, half, {0.49995f, 0.5f, 0.0f}, {0.99999f, 0.1f},
       "candidate-tree rejection at node 0 has no valid target-minus-proposal correction distribution: the "
       "target-minus-proposal residual mass is 0"},
      {"a correction variate of 1 on an accepted position", 0, half, half, {0.0f, 1.0f},
       "sampling random correction at candidate position 0 is 1; deterministic variates must be finite and in [0, 1)"},
      {"a NaN acceptance variate", 0, half, half, {std::nanf(""), 0.0f},
       "sampling random acceptance at candidate position 0 is nan; deterministic variates must be finite and in [0, 1)"},
      {"different vocabularies", 0, {1, 0}, half, {0.0f, 0.0f},
       "candidate-tree sampling position 0 has a proposal vocabulary of 2 and target vocabulary of 3; declare a "
       "vocabulary mapping or use identical vocabularies"},
      {"a row that does not sum to 1", 0, {0.5f, 0.4998f, 0}, half, {0.0f, 0.0f},
       "candidate-tree proposal probability row at position 0 sums to 0.99979997, not 1; normalize it before speculative "
       "sampling"},
      {"a negative probability", 0, half, {1.5f, -0.5f, 0}, {0.0f, 0.0f},
       "candidate-tree target probability row at position 0 contains invalid probability -0.5; probabilities must be "
       "finite and non-negative"},
      {"a token outside the vocabulary", 3, half, half, {0.0f, 0.0f},
       "candidate-tree node 0 proposes token 3 outside the declared probability vocabulary of 3 entries"},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(c.token, c.q, c.p, c.pair), c.expected) << c.name;

  // The running sums are 0.25, 0.5 and 1. The variate 0.5 does not fall below the second, so the
  // draw moves on to index 2.
  EXPECT_EQ(*draw_bonus_token(2, std::vector<float>{0.25f, 0.25f, 0.5f}, {0.5f, 0.0f}), 2u);
  EXPECT_EQ(draw_bonus_token(2, std::vector<float>{}, {0.5f, 0.0f}).error().render(),
            "candidate-tree target probability row at position 2 is empty");
  // Rounding that leaves the total at or below u gives the last index.
  EXPECT_EQ(*sample_index_from_row(std::vector<float>{0.5f, 0.4999f}, 0.99999994f), 1u);
  EXPECT_EQ(sample_index_from_row(std::vector<float>{}, 0.5f).error().render(), "cannot sample an empty distribution");
  EXPECT_EQ(point_mass(3, 1), (std::vector<float>{0, 1, 0}));
}

}  // namespace
}  // namespace corvane::speculative
