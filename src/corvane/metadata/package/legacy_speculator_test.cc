// The legacy speculator description of config.json: absent, unreadable,
// classified, and the MTP head's field checks in their order.
#include "corvane/metadata/package/legacy_speculator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

namespace corvane::metadata {
namespace {

namespace fs = std::filesystem;
using schema::SpeculatorProposalKind;

// Gives each test its own directory for one config.json. The tests write the file, run the
// migration on the directory and look at the returned disposition, mostly through `migrate` and
// `unsupported`.
class LegacySpeculatorDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. The directory is cleared first because a
    // killed run may have left a config.json behind under a reused id, which would spoil the test
    // that expects none.
    dir_ = fs::path(::testing::TempDir()) / ("velk_legacy_spec_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before the migration reads it. Opening truncates, so a test can call this
  // repeatedly. On failure it records a non-fatal error and returns a default sidecar, whose
  // disposition is Plain, the first alternative.
  LegacySpeculatorSidecar migrate(const std::string& config) {
    std::ofstream(dir_ / "config.json") << config;
    auto r = migrate_legacy_speculator(dir_);
    EXPECT_TRUE(r && *r) << (r ? "no description" : r.error().message());
    return r && *r ? **r : LegacySpeculatorSidecar{};
  }
  // Both Plain and MtpDraftHead come back as "<supported>", so a wrongly accepted config shows up
  // as a readable mismatch instead of a null dereference.
  std::string unsupported(const std::string& config) {
    auto s = migrate(config);
    auto* u = std::get_if<LegacySpeculatorSidecar::Unsupported>(&s.disposition);
    return u ? u->reason : "<supported>";
  }
  fs::path dir_;
};

// Steps through no file, a file without the block, and malformed JSON. The first two must be a
// successful result holding an empty optional, which is why each takes two checks: one on the
// expected, one on the optional.
TEST_F(LegacySpeculatorDir, NothingOrARefusalNamingTheFile) {
  auto none = migrate_legacy_speculator(dir_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::ofstream(dir_ / "config.json") << R"({"hidden_size": 8})";
  none = migrate_legacy_speculator(dir_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::ofstream(dir_ / "config.json") << "{not json";
  auto bad = migrate_legacy_speculator(dir_);
  ASSERT_FALSE(bad);
  // Compares the prefix, leaving the parser's own detail after it free to change.
  EXPECT_TRUE(bad.error().message().starts_with(fmt::format(
      "Parse error: legacy config '{}' cannot be read for speculative migration: ", (dir_ / "config.json").string())))
      << bad.error().message();
}

TEST_F(LegacySpeculatorDir, ClassifiesProposalTypes) {
  struct Row {
    const char* type;
    SpeculatorProposalKind kind;
    const char* name;
    const char* reason;  // nullptr: plain
  };
  // The spellings mix capitals and hyphens to show that classification accepts them, while
  // "Medusa" shows the folded text used as both name and reason.
  const Row rows[] = {
      {"EAGLE-3", SpeculatorProposalKind::Eagle3, "Eagle3", nullptr},
      {"p-eagle", SpeculatorProposalKind::PEagle, "PEagle", nullptr},
      {"Shared-KV", SpeculatorProposalKind::SharedKv, "SharedKv",
       "shared_kv speculators are declared by the package's `speculative.proposal_execution: {kind: chained}` "
       "workflow contract, not by a `proposal_type: shared_kv` block"},
      {"D-Flash", SpeculatorProposalKind::DFlash, "DFlash", "legacy `proposal_type: dflash` is not an executable"},
      {"Medusa", SpeculatorProposalKind::Unknown, "medusa", "medusa"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    // Doubled braces are fmt's escape for single ones, so the last row produces
    // {"speculator_config": {"proposal_type": "Medusa"}}.
    auto s = migrate(fmt::format(R"({{"speculator_config": {{"proposal_type": "{}"}}}})", r.type));
    EXPECT_EQ(s.model_dir, dir_);
    EXPECT_EQ(s.proposal_type.kind, r.kind);
    EXPECT_EQ(s.proposal_type.name(), r.name);
    if (!r.reason) {
      EXPECT_TRUE(std::holds_alternative<LegacySpeculatorSidecar::Plain>(s.disposition));
    } else {
      auto* u = std::get_if<LegacySpeculatorSidecar::Unsupported>(&s.disposition);
      ASSERT_TRUE(u);
      // A prefix match lets the dflash row hold just the opening of its long reason.
      EXPECT_TRUE(u->reason.starts_with(r.reason)) << u->reason;
    }
  }
}

// Checks one complete head first, then a series of configs that each stop at a known check.
TEST_F(LegacySpeculatorDir, MtpFieldsAreCheckedInOrder) {
  const std::string heads =
      R"("model": "mtp.onnx", "target_hidden_size": 64, "hc_mult": 2, )"
      R"("embedding": {"source": "target_initializer", "name": "embed"}, )"
      R"("lm_head": {"source": "target_initializer", "name": "head"})";
  const std::string full = heads + R"(, "num_speculative_tokens": 3)";
  // The separator is dropped when `fields` is empty; otherwise the block would end in a trailing
  // comma and fail to parse instead of reaching the `model` check.
  auto cfg = [](const std::string& fields) {
    return fmt::format(R"({{"speculator_config": {{"proposal_type": "MTP"{}{}}}}})", fields.empty() ? "" : ", ",
                       fields);
  };
  auto s = migrate(cfg(full + R"(, "mtp_state_output": "st", "kv_mode": "accepted_prefix")"));
  auto* h = std::get_if<MtpDraftHead>(&s.disposition);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->model, dir_ / "mtp.onnx");
  // Neither hidden-output key is in the config, so these two values prove that the struct's
  // defaults survive.
  EXPECT_EQ(h->target_hidden_output, "hidden_states");
  EXPECT_EQ(h->mtp_hidden_output, "mtp_hidden");
  EXPECT_EQ(h->state_output, "st");
  EXPECT_EQ(h->kv_mode, SpeculatorKvMode::AcceptedPrefix);
  EXPECT_EQ(h->embedding, "embed");
  EXPECT_EQ(h->lm_head, "head");
  EXPECT_EQ(h->num_speculative_tokens, 3u);
  EXPECT_EQ(h->target_hidden_size, 64u);
  EXPECT_EQ(h->hc_mult, 2u);

  // Going down the rows, the fields supplied satisfy the earlier checks and fail the next one. The
  // first row lacks everything, yet must report `model`, which fixes where checking starts. A new
  // check in mtp_head needs a row at the matching place.
  const std::pair<std::string, const char*> gaps[] = {
      {"", "mtp metadata is missing `model`"},
      {R"("model": "")", "mtp metadata is missing `model`"},
      {R"("model": "m", "target_hidden_size": 0)", "mtp metadata is missing `target_hidden_size`"},
      {R"("model": "m", "target_hidden_size": 8, "hc_mult": 0)", "mtp metadata is missing `hc_mult`"},
      {R"("model": "m", "target_hidden_size": 8, "hc_mult": 1)", "mtp metadata is missing `embedding`"},
      {R"("model": "m", "target_hidden_size": 8, "hc_mult": 1, "embedding": {"source": "target_initializer", "name": ""})",
       "mtp metadata `embedding.name` must not be empty"},
      {R"("model": "m", "target_hidden_size": 8, "hc_mult": 1, "embedding": {"source": "target_initializer", "name": "e"})",
       "mtp metadata is missing `lm_head`"},
      {R"("model": "m", "target_hidden_size": 8, "hc_mult": 1, "embedding": {"source": "target_initializer", "name": "e"}, "lm_head": {"source": "target_initializer", "name": ""})",
       "mtp metadata `lm_head.name` must not be empty"},
      {heads + R"(, "num_speculative_tokens": 0)", "mtp metadata `num_speculative_tokens` must be greater than zero"},
  };
  for (const auto& [fields, reason] : gaps) EXPECT_EQ(unsupported(cfg(fields)), reason) << fields;
}

}  // namespace
}  // namespace corvane::metadata
