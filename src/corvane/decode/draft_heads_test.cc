// Draft heads: role and KV name rules, KV pair discovery, and the MTP and
// EAGLE-3 heads of tests/fixtures/speculative_models.py on ONNX Runtime
// (steps, carried KV, rewind, and the refusals of heads that break a rule).
#include "corvane/decode/draft_heads.h"

#include <gtest/gtest.h>

#include "corvane/ort/env.h"
#include "testing/fixtures.h"

namespace corvane::decode {
namespace {

// The text of an invalid-argument error, as the heads raise it.
std::string text(const OrtError& e) {
  // An error of another kind yields null here, so its general message is compared instead and an
  // unexpected kind shows up as a readable text mismatch.
  const auto* a = e.as<OrtError::InvalidArgument>();
  return a ? a->text : e.message();
}

TEST(DraftHeadPorts, RoleAndKvNameRules) {
  EXPECT_TRUE(port_name_matches("model.inputs_embeds", "inputs_embeds"));
  EXPECT_TRUE(port_name_matches("INPUTS_EMBEDS", "inputs_embeds"));
  // Ending with the role is not enough: the character before it must be a dot, and here it is an
  // underscore.
  EXPECT_FALSE(port_name_matches("my_inputs_embeds", "inputs_embeds"));
  EXPECT_EQ(kv_name_suffix("past_key_values.3.key"), "3.key");
  EXPECT_EQ(kv_name_suffix("present.3.key"), "3.key");
  // The prefix has to be followed directly by a dot, so "present_extra" has no layer part;
  // "past_len" below fails for the same reason.
  EXPECT_EQ(kv_name_suffix("present_extra.key"), std::nullopt);
  EXPECT_TRUE(is_past_kv_name("Past.0.Value"));
  EXPECT_FALSE(is_past_kv_name("past_len"));

  const auto decl = [](std::string name, Shape shape, ElementType t = ElementType::Float32) {
    return TensorDecl{std::move(name), std::move(shape), t};
  };
  std::vector<TensorDecl> in = {decl("past_key_values.0.key", {-1, 8, -1, 64}), decl("past_key_values.0.value", {-1, 8, -1, 64}),
                                decl("past_key_values.1.key", {-1, 8, -1, 64}), decl("past_key_values.1.value", {-1, 8, -1, 64})};
  // The outputs carry empty shapes, so the axis and geometry expected below can only come from the
  // past inputs.
  std::vector<TensorDecl> out = {decl("present.0.key", {}), decl("present.0.value", {}), decl("present.1.key", {}),
                                 decl("present.1.value", {}), decl("present_extra.key", {}), decl("present.5.key", {})};
  auto pairs = discover_head_kv_pairs(in, out, DraftHeadKind::Mtp);
  ASSERT_TRUE(pairs) << text(pairs.error());
  ASSERT_EQ(pairs->size(), 4u);  // present_extra and the unpaired layer 5 are passed over
  EXPECT_EQ((*pairs)[1].input_name, "past_key_values.0.value");
  // Axes 0 and 2 are both -1 in [-1, 8, -1, 64]; the sequence axis is the second of them, not the
  // batch axis.
  EXPECT_EQ((*pairs)[1].seq_axis, 2u);
  const HeadKvGeometry g = head_kv_geometry(*pairs);
  // Four pairs make two layers because only the pairs ending in "key" are counted; 8 and 64 are
  // axes 1 and 3 of the past shape.
  EXPECT_EQ(g.layers, 2u);
  EXPECT_EQ(g.kv_heads, 8u);
  EXPECT_EQ(g.head_dim, 64u);

  // The same BFloat16 ports go through both kinds, so the head kind alone decides between
  // acceptance and refusal.
  std::vector<TensorDecl> bf16 = {decl("past.0.key", {1, 1, -1, 4}, ElementType::BFloat16)};
  std::vector<TensorDecl> bf16_out = {decl("present.0.key", {})};
  EXPECT_TRUE(discover_head_kv_pairs(bf16, bf16_out, DraftHeadKind::Mtp));
  auto e3 = discover_head_kv_pairs(bf16, bf16_out, DraftHeadKind::Eagle3);
  ASSERT_FALSE(e3);
  EXPECT_EQ(text(e3.error()), "EAGLE-3 KV input 'past.0.key' must be Float32 or Float16, got BFloat16");
  // The name still pairs with present.0.key, which leaves the rank-2 shape as the reason for the
  // refusal.
  std::vector<TensorDecl> flat = {decl("past.0.key", {1, -1})};
  auto r = discover_head_kv_pairs(flat, bf16_out, DraftHeadKind::Mtp);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()), "MTP KV input 'past.0.key' has unsupported shape [1, -1]");
}

// Generates the model files into a temporary directory and holds the ONNX Runtime environment that
// the sessions are created in. A failed acquire leaves env null, which SetUp checks before a test
// body runs.
struct HeadFixtures {
  velk::testing::TempDir dir{"corvane_draft_heads"};
  velk::testing::FixtureRun run;
  std::shared_ptr<ort::OrtEnv> env;
  HeadFixtures() {
    run = velk::testing::run_fixture_generator("tests/fixtures/speculative_models.py", dir.path());
    auto e = ort::OrtEnv::acquire("draft-heads-test");
    if (e) env = std::make_shared<ort::OrtEnv>(std::move(*e));
  }
  // Dereferences env, so call it only after SetUp has passed. It throws on failure because gtest's
  // ASSERT macros need a function returning void.
  std::shared_ptr<const ort::OrtSession> session(const std::string& relative) const {
    auto s = ort::create_session(*env, (dir.path() / relative).string(), ort::SessionConfig{});
    if (!s) throw std::runtime_error(text(s.error()));
    return std::shared_ptr<const ort::OrtSession>(std::move(*s));
  }
};

const HeadFixtures& heads() {
  // Built on the first call and shared by the tests after it, so the generator runs once per
  // process and the directory lasts until exit.
  static HeadFixtures f;
  return f;
}

class DraftHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELK_REQUIRE_FIXTURES(heads().run);
    ASSERT_TRUE(heads().env);
  }
};

TEST_F(DraftHeadTest, MtpHeadCarriesItsKvAndRewindsByViews) {
  auto head = MtpHead::create_shared(heads().session("mtp_head.onnx"), MtpHeadConfig{"mtp_hidden", std::nullopt, 1, 1, false, false});
  ASSERT_TRUE(head) << text(head.error());
  EXPECT_EQ(head->hidden, 32u);
  EXPECT_EQ(head->core.geometry.layers, 1u);
  ASSERT_TRUE(head->core.attention_mask);
  std::vector<float> e(32, 0.1f), h(32, 0.2f);
  // Each call feeds one position (32 values at hidden 32) and starts where the cache ends, so
  // three calls bring past_length to 3.
  for (uint64_t p = 0; p < 3; ++p) {
    auto out = mtp_head_step(*head, e, h, p);
    ASSERT_TRUE(out) << text(out.error());
    EXPECT_EQ(out->hidden.size(), 32u);
    EXPECT_EQ(out->state, out->hidden);  // hc_mult 1 without a state output
  }
  EXPECT_EQ(head->core.past_length, 3u);
  // The cache is keyed by the past input name though it holds the present output; axis 2 has grown
  // to the three positions fed.
  EXPECT_EQ(head->core.cache.at("past_key_values.0.key")->shape(), (Shape{1, 1, 3, 32}));

  // 33 values are not a whole number of 32-wide positions. The refused step leaves the cache at 3,
  // as the next rewind error confirms.
  auto bad = mtp_head_step(*head, std::vector<float>(33), h, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(text(bad.error()), "inputs_embeds length 33 must be a non-zero multiple of hidden 32");

  auto up = head->rewind(5);
  ASSERT_FALSE(up);
  EXPECT_EQ(text(up.error()), "cannot rewind MTP cache from 3 to larger length 5");
  ASSERT_TRUE(head->rewind(2));
  EXPECT_EQ(head->core.cache.at("past_key_values.0.value")->shape(), (Shape{1, 1, 2, 32}));
  // The rewound prefix feeds the next step as its past.
  auto next = mtp_head_step(*head, e, h, 2);
  ASSERT_TRUE(next) << text(next.error());
  // Two kept positions plus the one just fed give 3 again.
  EXPECT_EQ(head->core.past_length, 3u);
  // Rewinding to zero drops the entries instead of keeping zero-length views, the same empty cache
  // that a reset leaves.
  ASSERT_TRUE(head->rewind(0));
  EXPECT_TRUE(head->core.cache.empty());
}

TEST_F(DraftHeadTest, Eagle3HeadReturnsTheLastRow) {
  auto session = heads().session("eagle3_head.onnx");
  auto facts = probe_eagle3_head(session->inputs(), session->outputs());
  // Two checks in one: the probe raised no error, and it did recognise the ports as an EAGLE-3
  // head.
  ASSERT_TRUE(facts && *facts);
  EXPECT_EQ((*facts)->fused_width, 96u);
  EXPECT_EQ((*facts)->vocab, 48u);
  auto head = Eagle3Head::create_shared(session, 1, false);
  ASSERT_TRUE(head) << text(head.error());
  // Two positions need 2 x 32 embedding values, 2 x 96 fused values and 2 x 32 recycled values.
  std::vector<float> e(64, 0.1f), f(192, 0.3f), r(64, -0.2f);  // two positions
  auto out = eagle3_head_step(*head, e, f, r, 0);
  ASSERT_TRUE(out) << text(out.error());
  // Two positions went in but one row comes back: 48 logits rather than 96, and 32 hidden values
  // rather than 64. The cache still advances by both.
  EXPECT_EQ(out->logits.size(), 48u);
  EXPECT_EQ(out->next_hidden.size(), 32u);
  EXPECT_EQ(head->core.past_length, 2u);
  auto mismatched = eagle3_head_step(*head, e, f, std::vector<float>(32), 2);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(text(mismatched.error()), "recycled_hidden length must match inputs_embeds length");
}

// Each case pairs a model and config with the exact refusal text. The mtp_head.onnx cases use the
// model that the stepping test builds successfully, so there the config alone causes the refusal.
// EAGLE-3 cases carry an MTP config only to fill the field.
TEST_F(DraftHeadTest, BrokenHeadsAreRefusedAtBuild) {
  const MtpHeadConfig mtp{"mtp_hidden", std::nullopt, 1, 1, false, false};
  struct Case {
    const char* file;
    bool eagle3;
    MtpHeadConfig config;
    const char* message;
  };
  const Case cases[] = {
      {"broken/mtp_no_hidden_output.onnx", false, mtp,
       "model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden output)"},
      {"broken/mtp_rank4_hidden.onnx", false, mtp, "legacy MTP hidden_states input must be rank 3, got rank 4"},
      {"mtp_head.onnx", false, MtpHeadConfig{"mtp_hidden", std::nullopt, 1, 1, false, true},
       "MTP hidden_states input must be rank 4 for BSHC, got rank 3"},
      {"mtp_head.onnx", false, MtpHeadConfig{"mtp_hidden", std::nullopt, 1, 0, false, false},
       "MTP hc_mult must be greater than zero"},
      {"mtp_head.onnx", false, MtpHeadConfig{"mtp_hidden", std::string("mtp_state"), 1, 1, false, false},
       "MTP recurrent state output 'mtp_state' was not found"},
      {"broken/mtp_f16_hidden.onnx", false, mtp,
       "MTP activation inputs/output must share Float32, Float16, or BFloat16 dtype; got embeds=Float32, "
       "hidden=Float16, output=Float32"},
      {"broken/eagle3_no_recycled.onnx", true, mtp,
       "model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, draft_logits, and "
       "next_hidden)"},
      {"broken/eagle3_narrow_next.onnx", true, mtp,
       "EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match"},
      {"broken/eagle3_bf16_kv.onnx", true, mtp,
       "EAGLE-3 KV input 'past_key_values.0.key' must be Float32 or Float16, got BFloat16"},
  };
  for (const Case& c : cases) {
    // Names the model in failure output; cases that share mtp_head.onnx are told apart by their
    // expected message.
    SCOPED_TRACE(c.file);
    auto session = heads().session(c.file);
    std::string message;
    if (c.eagle3) {
      auto h = Eagle3Head::create_shared(session, 1, false);
      ASSERT_FALSE(h);
      message = text(h.error());
    } else {
      auto h = MtpHead::create_shared(session, c.config);
      // A head that builds by mistake ends the whole test here, as there is no error to read; a
      // wrong message below lets the remaining cases run.
      ASSERT_FALSE(h);
      message = text(h.error());
    }
    EXPECT_EQ(message, c.message);
  }
  // A session without recycled_hidden is simply not an EAGLE-3 head to the probe.
  auto session = heads().session("broken/eagle3_no_recycled.onnx");
  auto probe = probe_eagle3_head(session->inputs(), session->outputs());
  // The outer result succeeds while the optional inside is empty; create_shared turned these same
  // ports into an error above.
  ASSERT_TRUE(probe);
  EXPECT_FALSE(*probe);
}

}  // namespace
}  // namespace corvane::decode
