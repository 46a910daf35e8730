// The document root: the realistic package document in both forms, the root's
// own rules, and the schema-version text.
#include "corvane/metadata/schema/schema_root.h"

#include <gtest/gtest.h>

#include "corvane/metadata/schema/schema_test_util.h"

namespace corvane::metadata::schema {
namespace {

using namespace schema_test;
using Strings = std::vector<std::string>;

// Reads the same package document from JSON and YAML, requires the two results to be equal, and
// then inspects only the JSON one. It goes through the full document entry, so the finishing step
// has run on both values before they are compared.
TEST(InferenceMetadataRoot, RealisticDocumentReadsInBothForms) {
  auto j = read_inference_metadata(fixture("full_document.json"), false);
  auto y = read_inference_metadata(fixture("full_document.yaml"), true);
  // Dereferencing a failed result would be undefined, so both reads must have succeeded before
  // anything below looks inside them. On failure the reader's message is printed.
  ASSERT_TRUE(j.has_value()) << j.error().text();
  ASSERT_TRUE(y.has_value()) << y.error().text();
  EXPECT_TRUE(same(*j, *y));
  const Value& d = *j;
  // The left side is an optional, so a version text that fails to parse compares unequal here
  // instead of needing its own check.
  EXPECT_EQ(parse_schema_version_text(at(d, kSchemaVersionKey).s), kNewestSchemaVersion);
  EXPECT_EQ(at(at(at(d, kModelKey), kAttentionKey), kNumKvHeads).u, 8u);
  EXPECT_EQ(at(at(d, kModelKey), kModelVocabSize).u, 151936u);
  EXPECT_EQ(at(at(d, kQuantizationKey), kQuantizationDefault).s, "int4");
  EXPECT_FALSE(at(at(d, kHardwareRequirementsKey), kSupportsTensorParallel).b);
  // The end-of-sequence id is held as a list, and this document supplies two ids. The size is
  // asserted before the first one is indexed.
  const Value& eos = at(at(at(at(d, kPackageKey), kTokenizerKey), kSpecialTokens), kEosTokenId);
  ASSERT_EQ(eos.items.size(), 2u);
  EXPECT_EQ(eos.items[0].u, 151645u);
  EXPECT_EQ(at(at(d, kGenerationKey), kOverridesKey).keys, (Strings{"temperature"}));
  EXPECT_EQ(at(d, kProfilesKey).keys, (Strings{"chat", "embed"}));

  // The pipeline record has a single member, the workflow, so its position is written as a plain
  // 0.
  const Value& wf = at(at(d, kPipelineKey), 0);
  EXPECT_EQ(at(wf, kWorkflowComponents).keys, (Strings{"decoder", "mtp_head", "policy", "vision"}));
  const Value& steps = at(wf, kWorkflowSteps);
  ASSERT_EQ(steps.items.size(), 3u);
  // Each step is an enum value. Its variant has to be known before payload() is read with the keys
  // of that kind, which is why the loop step below is asserted rather than merely expected.
  EXPECT_EQ(steps.items[0].variant, kStepBranch);
  EXPECT_EQ(at(payload(steps.items[0]), kBranchCases).keys, (Strings{"true"}));
  ASSERT_EQ(steps.items[1].variant, kStepLoop);
  const Value& loop = payload(steps.items[1]);
  EXPECT_EQ(at(loop, kLoopTerminationKey).variant, 1u);  // generation_eos
  EXPECT_EQ(at(loop, kLoopSteps).items.size(), 3u);
  // Two payloads are unwrapped: the first leaves the default's own variant, the second the
  // literal's, and the signed integer 512 lies inside.
  const Value& literal = at(entry(at(wf, kWorkflowInputs), "max_new"), kInputDefault);
  EXPECT_EQ(payload(payload(literal)).i, 512);
  const Value& kv = entry(at(at(at(wf, kWorkflowServing), kServingStateService), 0), "kv");
  EXPECT_EQ(at(at(kv, kGroupCapabilitiesKey), kRollbackPositions).u, 8u);
  EXPECT_EQ(at(kv, kGroupUpdate).variant, kUpdateAppend);

  EXPECT_EQ(at(at(d, kAdaptersKey), kAdapterArtifacts).keys, (Strings{"style"}));
  EXPECT_EQ(at(at(at(d, kPreprocessingKey), kPreprocessImage), kProgramTransforms).items.size(), 6u);

  const Value& spec = at(d, kSpeculativeKey);
  // The variant number is the position in the proposal kind list, so this expects 3, the entry for
  // "mtp".
  EXPECT_EQ(at(spec, kProposalExecutionKey).variant, kMtpKind);
  const Value& weights = at(spec, kSharedWeights);  // held sorted
  ASSERT_EQ(weights.items.size(), 2u);
  EXPECT_EQ(at(weights.items[0], kRefInitializer).s, "lm_head.weight");
  EXPECT_EQ(at(weights.items[1], kRefInitializer).s, "model.embed_tokens.weight");
}

TEST(InferenceMetadataRoot, EmptyAndPositionalForms) {
  // An empty mapping and an empty text must both give a complete root with a slot for each key.
  for (const char* yaml : {"{}", ""}) {
    auto r = read_inference_metadata(yaml, true);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    for (std::size_t k = 0; k < r->items.size(); ++k) {
      // Profiles are the exception among the root keys: an omitted map is filled with an empty
      // one, so its slot is never absent here.
      if (k != kProfilesKey) {
        EXPECT_TRUE(r->items[k].absent()) << k;
      }
    }
    EXPECT_EQ(at(*r, kProfilesKey).kind, ValueKind::Map);
    EXPECT_TRUE(at(*r, kProfilesKey).keys.empty());
  }
  // The array form fills the root by position: the version comes first and the model second, and
  // the keys after them are left out.
  auto pos = read_inference_metadata(R"(["v1.6", {"vocab_size": 5}])", false);
  ASSERT_TRUE(pos.has_value()) << pos.error().text();
  EXPECT_EQ(at(at(*pos, kModelKey), kModelVocabSize).u, 5u);
  EXPECT_TRUE(at(*pos, kSpeculativeKey).absent());
  auto profiles = read_inference_metadata("profiles:\n", true);
  ASSERT_TRUE(profiles.has_value());
  EXPECT_TRUE(at(*profiles, kProfilesKey).keys.empty());
  // Repeated map keys are allowed and the later entry wins, so "p" ends up with kind "b". The
  // refusals below show the opposite rule for a repeated record field such as "model".
  auto later = read_inference_metadata(R"({"profiles": {"p": {"kind": "a", "version": "1"}, "p": {"kind": "b", "version": "2"}}})",
                                       false);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(at(entry(at(*later, kProfilesKey), "p"), kProfileKind).s, "b");
}

TEST(InferenceMetadataRoot, Refusals) {
  // A key written as null is refused for the profiles map, which has a default but is not
  // optional. That is why the long array puts {} in the tenth place and null in the others. It has
  // twelve elements for eleven keys, and column 66 is where the twelfth begins. For the misspelt
  // key, column 23 is its closing quote.
  expect_refusals(
      {
          {false, R"({"hardware_requirement": {}})",
           "hardware_requirement: unknown field `hardware_requirement`, expected one of `schema_version`, `model`, "
           "`quantization`, `pipeline`, `adapters`, `hardware_requirements`, `preprocessing`, `package`, `generation`, "
           "`profiles`, `speculative` at line 1 column 23"},
          {true, "- 1\n", "invalid type: sequence, expected struct InferenceMetadata"},
          {false, "3", "invalid type: integer `3`, expected struct InferenceMetadata at line 1 column 1"},
          {false, R"({"profiles": null})", "profiles: invalid type: null, expected a map at line 1 column 17"},
          {true, "profiles: ~\n", "profiles: profiles: invalid type: unit value, expected a map at line 1 column 11"},
          {false, R"({"pipeline": {}})", "pipeline: missing field `workflow` at line 1 column 15"},
          {false, R"({"pipeline": {"flow": 1}})", "pipeline.flow: unknown field `flow`, expected `workflow` at line 1 column 20"},
          {false, R"({"model": {}, "model": {}})", "duplicate field `model` at line 1 column 21"},
          {false, R"([null, null, null, null, null, null, null, null, null, {}, null, null])",
           "trailing characters at line 1 column 66"},
      },
      kInferenceMetadata);
}

TEST(InferenceMetadataRoot, SchemaVersionText) {
  struct Row {
    const char* text;
    std::optional<SchemaVersion> version;
  };
  // Pairs of rows mark the edges. 4294967295 is the largest part accepted and one more is refused.
  // "1.10" is minor 10, not 1, and leading zeros are ignored, so "01.007" is 1.7. Blanks are
  // allowed around the text but not inside it, and one "+" may precede each part but not two.
  for (const Row& r : {
           Row{"1.8", SchemaVersion{1, 8}},
           Row{"v1.8", SchemaVersion{1, 8}},
           Row{"  v1.6 ", SchemaVersion{1, 6}},
           Row{"+1.+6", SchemaVersion{1, 6}},
           Row{"1", SchemaVersion{1, 0}},
           Row{"1.10", SchemaVersion{1, 10}},
           Row{"01.007", SchemaVersion{1, 7}},
           Row{"4294967295.0", SchemaVersion{4294967295u, 0}},
           Row{"4294967296.0", std::nullopt},
           Row{"", std::nullopt},
           Row{"v", std::nullopt},
           Row{"1.", std::nullopt},
           Row{".1", std::nullopt},
           Row{"1.x", std::nullopt},
           Row{"1.-1", std::nullopt},
           Row{"1. 2", std::nullopt},
           Row{"++1", std::nullopt},
           Row{"vv1", std::nullopt},
           Row{"1.2.3", std::nullopt},
       }) {
    // Two empty optionals compare equal, so one expectation serves accepted and refused rows
    // alike. The text is printed to identify the row that failed.
    EXPECT_EQ(parse_schema_version_text(r.text), r.version) << '"' << r.text << '"';
  }
}

}  // namespace
}  // namespace corvane::metadata::schema
