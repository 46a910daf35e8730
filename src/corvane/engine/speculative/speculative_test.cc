// Proposers without a model: prompt lookup, the EAGLE-3 vocabulary map file,
// the LM-head projection and its argmax, f32 weight files, and the checks of
// an MTP declaration; the speculative-sampling verification rule.
#include "corvane/engine/speculative/proposers.h"
#include "corvane/engine/speculative/sampling_verification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "testing/fixtures.h"

namespace corvane::speculative {
namespace {

TEST(PromptLookup, ProposesTheContinuationOfTheLatestEarlierOccurrence) {
  struct Case {
    std::vector<uint32_t> tokens;
    uint64_t ngram, max_tokens, requested;
    Proposal expected;
  };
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
    r.tokens = c.tokens;
    r.requested = c.requested;
    EXPECT_EQ(propose_prompt_lookup(c.ngram, c.max_tokens, r), c.expected);
  }
  EXPECT_EQ(check_prompt_lookup_options(0, 0).error().message, "ngram must be greater than zero");
  EXPECT_EQ(check_prompt_lookup_options(3, 0).error().message, "max_tokens must be greater than zero");
  EXPECT_TRUE(check_prompt_lookup_options(3, 1));
}

TEST(ProposerFiles, VocabularyMapAndWeightFiles) {
  velk::testing::TempDir dir{"corvane_speculative_files"};
  const auto write = [&](const char* name, const std::vector<int64_t>& entries, size_t extra = 0) {
    std::ofstream out(dir.path() / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(entries.data()), static_cast<std::streamsize>(entries.size() * 8));
    for (size_t i = 0; i < extra; ++i) out.put(0);
    return dir.path() / name;
  };
  auto ok = read_proposer_vocabulary_map(write("ok.bin", {7, 0, 4294967295}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<uint32_t>{7, 0, 4294967295u}));
  EXPECT_TRUE(read_proposer_vocabulary_map(write("empty.bin", {}))->empty());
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
  const auto odd = write("odd.bin", {}, 6);
  EXPECT_EQ(read_f32_weight_file(odd).error().render(),
            "f32 weight file '" + odd.string() + "' has byte length 6, which is not divisible by 4");
  EXPECT_EQ(check_embedder_weight({}, 4, 2).error().render(), "embedder weight length 0 != vocab 4 * hidden 2");
  EXPECT_EQ(check_lm_head_weight({1, 2}, 2, 3).error().render(), "lm-head weight length 2 != hidden 2 * vocab 3");
}

TEST(LmHead, ProjectionAndFirstMaximum) {
  // W(i, j) = element j * vocab + i: hidden 2, vocab 3.
  LmHead head = LmHeadMatrix{{1, 2, 3, 4, 5, 6}, 2, 3};
  std::vector<float> logits(3);
  ASSERT_TRUE(project_lm_head(head, std::vector<float>{1.0f, 0.5f}, logits));
  EXPECT_EQ(logits, (std::vector<float>{3.0f, 4.5f, 6.0f}));
  EXPECT_EQ(project_lm_head(head, std::vector<float>{1.0f}, logits).error().render(), "lm-head input length 1 != hidden 2");
  std::vector<float> short_logits(2);
  EXPECT_EQ(project_lm_head(head, std::vector<float>{1.0f, 0.5f}, short_logits).error().render(),
            "lm-head output length 2 != vocab 3");
  const float nan = std::nanf("");
  EXPECT_EQ(first_argmax(std::vector<float>{1, 3, 3}), 1u);
  EXPECT_EQ(first_argmax(std::vector<float>{nan, 2}), 1u);
  EXPECT_EQ(first_argmax(std::vector<float>{2, nan}), 1u);
  EmbeddingTable table{{0, 1, 2, 3, 4, 5}, 3, 2};
  std::vector<float> row(2);
  ASSERT_TRUE(embed_token_row(table, 2, row));
  EXPECT_EQ(row, (std::vector<float>{4, 5}));
  EXPECT_EQ(embed_token_row(table, 3, row).error().render(), "token 3 out of range for vocab 3");
  std::vector<float> wide(3);
  EXPECT_EQ(embed_token_row(table, 0, wide).error().render(), "embed output length 3 != hidden 2");
}

TEST(MtpDeclaration, ChecksInOrder) {
  engine::load::MtpConfig c;
  c.config = sampling::MtpConfig{"head.onnx", "hidden", "embed", "lm", 64, 32, 2};
  c.embedding = {engine::load::MtpWeightSource::Kind::File, "embed"};
  c.lm_head = {engine::load::MtpWeightSource::Kind::File, "lm"};
  c.mtp_hidden_output = "mtp_hidden";
  EXPECT_TRUE(check_mtp_weights_nonempty(c));
  struct Case {
    std::function<void(engine::load::MtpConfig&)> edit;
    const char* message;
  };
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
    engine::load::MtpConfig m = c;
    k.edit(m);
    auto r = check_mtp_weights_nonempty(m);
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().render(), k.message);
  }
  const engine::load::MtpConfig legacy = load_mtp_hidden_declaration(c);
  EXPECT_EQ(legacy.mtp_hidden_output, "mtp_hidden");
  EXPECT_EQ(legacy.hc_mult, 1u);
  EXPECT_EQ(legacy.target_hidden_layout, engine::load::HiddenLayout::Bsh);
  EXPECT_EQ(legacy.embedding.kind, engine::load::MtpWeightSource::Kind::File);
}

TEST(SampledVerification, AcceptRejectAndBonus) {
  auto verify = [](uint32_t token, std::vector<float> q, std::vector<float> p, VariatePair pair) {
    auto r = verify_sampled_position(0, 0, token, q, p, pair);
    return r ? (*r ? std::to_string(**r) : std::string("accepted")) : r.error().render();
  };
  const std::vector<float> half{0.5f, 0.5f, 0.0f};
  struct Case {
    const char* name;
    uint32_t token;
    std::vector<float> q, p;
    VariatePair pair;
    std::string expected;
  };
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
