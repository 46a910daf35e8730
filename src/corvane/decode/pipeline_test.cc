/*
 * Builds decode pipelines from generated models and tokenizer files and checks what a build
 * acquires, what it finds by name and what it gives back. The tests count holders of the ONNX
 * Runtime environment around a build, a reset and a failed build, and also assemble ports without
 * creating sessions. SetUp requests the shared fixtures before a test body runs, so the bodies can
 * use their paths directly.
 */
#include "corvane/decode/pipeline.h"

#include <gtest/gtest.h>

#include "corvane/decode/test_models.h"

namespace corvane::decode {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Both statics are set up on the first call, so the generator runs once per process and later
// calls only repeat the failure check. The directory must be declared first because the generator
// writes into it.
const fs::path& tokenizer_dir() {
  static velk::testing::TempDir dir{"corvane_pipeline_tokenizers"};
  static velk::testing::FixtureRun run = velk::testing::run_fixture_generator("tests/fixtures/tokenizers_gen.py", dir.path());
  EXPECT_TRUE(run.failure.empty()) << run.failure;
  return dir.path();
}

ort::SessionConfig cpu() {
  ort::SessionConfig c;
  c.providers = {ort::cpu_provider_spec()};
  return c;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELK_REQUIRE_FIXTURES(models().run);
    (void)tokenizer_dir();
  }
};

TEST_F(PipelineTest, SessionsShareOneEnvironment) {
  // Counting from a baseline keeps the check independent of holders that already exist. Two
  // components raise the count by one, not two.
  const uint64_t before = ort::ort_env_holders();
  PipelinePackage package;
  package.component_model_files = {{"decoder", models().path("decoder_a")}, {"draft", models().path("decoder_b")}};
  package.tokenizer_file = tokenizer_dir() / "wordlevel" / "tokenizer.json";
  package.named_tokenizer_files = {{"draft", tokenizer_dir() / "byte_level_bpe" / "tokenizer.json"}};
  auto p = OrtPipeline::build(package, cpu(), cpu());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(ort::ort_env_holders(), before + 1);
  ASSERT_TRUE((*p)->session("decoder"));
  EXPECT_EQ((*p)->session("decoder")->input_names()[0], "input_ids");
  EXPECT_FALSE((*p)->session("Decoder"));
  EXPECT_TRUE((*p)->environment_if_created());
  EXPECT_EQ((*p)->tokenizer("draft"), (*p)->tokenizer("draft"));
  EXPECT_NE((*p)->tokenizer("draft"), (*p)->tokenizer(""));
  // Names are case-sensitive: "Draft" misses the named entry and yields the default tokenizer,
  // whereas an unknown session name yields nothing.
  EXPECT_EQ((*p)->tokenizer("Draft"), (*p)->tokenizer(""));
  ASSERT_TRUE((*p)->tokenizer(""));
  auto ids = (*p)->tokenizer("")->encode("the quick brown fox");
  ASSERT_TRUE(ids);
  EXPECT_FALSE(ids->empty());
  p->reset();
  EXPECT_EQ(ort::ort_env_holders(), before);

  // A failing second component releases the first one's session.
  package.component_model_files["zz"] = models().dir.path() / "missing.onnx";
  auto failed = OrtPipeline::build(package, cpu(), cpu());
  ASSERT_FALSE(failed);
  EXPECT_EQ(ort::ort_env_holders(), before);
}

TEST_F(PipelineTest, WithoutSessionsAndWithoutTokenizers) {
  PipelinePackage empty;
  auto p = OrtPipeline::build(empty, cpu(), cpu());
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->environment_if_created());
  EXPECT_FALSE((*p)->tokenizer(""));
  // Asking for the environment creates it, so the check for its absence has to come before this
  // call.
  ASSERT_TRUE((*p)->environment());
  EXPECT_TRUE((*p)->environment_if_created());

  PipelinePackage package;
  package.component_model_files = {{"decoder", models().path("decoder_a")}};
  auto ports = OrtPipeline::assemble_without_sessions(package, cpu());
  ASSERT_TRUE(ports) << ports.error().message();
  EXPECT_FALSE((*ports)->session("decoder"));
  EXPECT_EQ((*ports)->component_ports().at("decoder").input_names.size(), 7u);

  package.tokenizer_file = models().dir.path() / "reference.txt";
  auto bad = OrtPipeline::build(package, cpu(), cpu());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().as<OrtError::Tokenizer>());
}

}  // namespace
}  // namespace corvane::decode
