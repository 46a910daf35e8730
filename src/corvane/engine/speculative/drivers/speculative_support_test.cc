// The support the speculative drivers share: tensor shares and views,
// token embedding tables read from a component artifact and kept resident,
// and the admitted turn preparation.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/engine/speculative/drivers/embedding_tables.h"
#include "corvane/engine/pipeline/runtime.h"
#include "corvane/engine/speculative/drivers/tensor_shares.h"
#include "corvane/engine/pipeline/test_util.h"
#include "corvane/engine/workflow/turn.h"
#include "support/half.h"
#include "testing/fixtures.h"

namespace corvane::engine::pipeline {
namespace {

using testing::f32;

// Writes each byte as a backslash and three octal digits, a form that a quoted textproto string
// accepts for raw data: 63 becomes \077. The width is fixed so that an escape cannot swallow a
// digit that follows it.
std::string escaped(const void* data, size_t n) {
  std::string out;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", p[i]);
    out += buf;
  }
  return out;
}

// Dereferences the result unchecked, so it is for tensors whose data is on the host.
const void* host_ptr(const OrtTensor& t) { return *t.data_ptr(); }

// Tells an alias from a copy by comparing data addresses, since the values would be equal in both
// cases. A shared_ptr argument picks the overload that aliases, a plain tensor the one that may
// copy.
TEST(TensorShares, AliasWhereTheStorageAllowsElseAHostCopy) {
  auto owner = std::make_shared<OrtTensor>(f32({1, 2, 3, 4, 5, 6}, {6}));
  auto shared = share_or_copy_tensor(owner);
  ASSERT_TRUE(shared) << shared.error().render();
  EXPECT_EQ(host_ptr(*shared), host_ptr(*owner));
  // A share of a share stays on the same memory.
  auto again = share_or_copy_tensor(*shared);
  ASSERT_TRUE(again);
  EXPECT_EQ(host_ptr(*again), host_ptr(*owner));
  EXPECT_EQ(again->shape(), (Shape{6}));
  // A tensor that owns its buffer is copied.
  OrtTensor plain = f32({7, 8}, {2});
  auto copy = share_or_copy_tensor(plain);
  ASSERT_TRUE(copy);
  EXPECT_NE(host_ptr(*copy), host_ptr(plain));
  EXPECT_EQ(*copy->to_vec_f32(), (std::vector<float>{7, 8}));

  auto view = reshape_view(f32({1, 2, 3, 4, 5, 6}, {6}), {2, 3});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->shape(), (Shape{2, 3}));
  EXPECT_EQ(*view->to_vec_f32(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Shape [3] asks for three elements of an owner with two, so the view is refused rather than cut
  // short.
  auto too_large = reshape_view(f32({1, 2}, {2}), {3});
  ASSERT_FALSE(too_large);
  EXPECT_NE(too_large.error().message.find("past the end of owner shape [2]"), std::string::npos)
      << too_large.error().message;
}

// Gives each test a fresh runtime over a small text model with the component name target. Its
// initializers cover the loader's branches: embed is a [3, 2] float table, embed16 a [2, 2] half
// table, codes holds integers, wide holds doubles and row has a single dimension. The node output
// named hidden is a value without an initializer.
class EmbeddingTables : public ::testing::Test {
 protected:
  void SetUp() override {
    const float table[6] = {1, 2, 3, 4, 5, 6};
    uint16_t halves[4];
    for (int i = 0; i < 4; ++i) halves[i] = support::f32_to_f16_bits(static_cast<float>(i + 1));
    const int8_t bytes[4] = {1, 2, 3, 4};
    const double wide[2] = {1, 2};
    model_ = dir_.path() / "target.textproto";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the package is assembled from it.
    std::ofstream(model_) << "ir_version: 10\nopset_import { domain: \"\" version: 21 }\ngraph {\n  name: \"g\"\n"
                          << "  node { input: \"x\" output: \"hidden\" op_type: \"Identity\" }\n"
                          << "  initializer { name: \"embed\" data_type: 1 dims: 3 dims: 2 raw_data: \""
                          << escaped(table, sizeof table) << "\" }\n"
                          << "  initializer { name: \"embed16\" data_type: 10 dims: 2 dims: 2 raw_data: \""
                          << escaped(halves, sizeof halves) << "\" }\n"
                          << "  initializer { name: \"codes\" data_type: 3 dims: 2 dims: 2 raw_data: \""
                          << escaped(bytes, sizeof bytes) << "\" }\n"
                          << "  initializer { name: \"wide\" data_type: 11 dims: 2 dims: 1 raw_data: \""
                          << escaped(wide, sizeof wide) << "\" }\n"
                          << "  initializer { name: \"row\" data_type: 1 dims: 6 raw_data: \""
                          << escaped(table, sizeof table) << "\" }\n"
                          << "  input { name: \"x\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }\n"
                          << "  output { name: \"hidden\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }\n"
                          << "}\n";
    decode::PipelinePackage package{{{"target", model_}}, std::nullopt, {}};
    // The table loader reads the artifact file itself, so no session is required.
    auto pipeline = decode::OrtPipeline::assemble_without_sessions(std::move(package), {});
    ASSERT_TRUE(pipeline) << pipeline.error().message();
    runtime_.pipeline = std::shared_ptr<decode::OrtPipeline>(std::move(*pipeline));
  }

  velk::testing::TempDir dir_{"corvane_embedding_tables"};
  std::filesystem::path model_;
  PipelineRuntime runtime_;
};

// The cases follow the order of the loader's checks: component, value, initializer, rank, element
// type and last the scale. Each source gets past the checks before the one it is meant to fail.
TEST_F(EmbeddingTables, RefusalsNameTheTableAndComponent) {
  struct Case {
    TokenEmbeddingSource source;
    std::string expected;  // the rendered error chain
  };
  const std::vector<Case> cases = {
      {{"draft", "embed", {}}, "token_embedding names component 'draft', which has no ONNX artifact"},
      {{"target", "absent", {}},
       "token_embedding.table 'absent' is not a value in component 'target' (" + model_.string() + ")"},
      {{"target", "hidden", {}}, "token_embedding.table 'hidden' in 'target' is not an initializer"},
      {{"target", "row", {}}, "token_embedding.table 'row' must be a [vocab, hidden] matrix, found rank 1"},
      {{"target", "wide", {}},
       "token_embedding.table 'wide' of component 'target' has element type Float64 (" + model_.string() +
           "), which the workflow value currency does not carry"},
      {{"target", "codes", 0.5f},
       "failed to apply the declared token_embedding.scale 0.5 to 'codes' of component 'target': "
       "token_embedding.scale is declared for a Int8 table; a normalizer is only meaningful on a float table, so "
       "either drop the scale or export the table scaled"},
  };
  for (const Case& c : cases) {
    auto r = resident_token_embedding_table(runtime_, c.source);
    ASSERT_FALSE(r) << c.source.table;
    EXPECT_EQ(r.error().render(), c.expected);
  }
  // The scale case fails after the bytes were read but before the counter moves, so even that one
  // leaves the count at 0.
  EXPECT_TRUE(runtime_.embedding_tables.tables.empty());
  EXPECT_EQ(runtime_.embedding_tables.gathered, 0u);
}

// Follows the gather counter through hits and misses: a repeated key leaves it alone, while a new
// table name or new scale bits add one.
TEST_F(EmbeddingTables, GatheredOncePerKeyScaledInTheirOwnElementType) {
  auto plain = resident_token_embedding_table(runtime_, {"target", "embed", {}});
  ASSERT_TRUE(plain) << plain.error().render();
  EXPECT_EQ((*plain)->vocab, 3u);
  EXPECT_EQ((*plain)->hidden, 2u);
  EXPECT_EQ(*(*plain)->tensor->to_vec_f32(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  auto again = resident_token_embedding_table(runtime_, {"target", "embed", {}});
  ASSERT_TRUE(again);
  // Equal pointers show that the second request got the cached object and not an equal copy.
  EXPECT_EQ(again->get(), plain->get());
  EXPECT_EQ(runtime_.embedding_tables.gathered, 1u);

  auto scaled = resident_token_embedding_table(runtime_, {"target", "embed16", 2.0f});
  ASSERT_TRUE(scaled) << scaled.error().render();
  EXPECT_EQ((*scaled)->tensor->element_type(), ElementType::Float16);
  EXPECT_EQ(*(*scaled)->tensor->to_vec_f32_lossy(), (std::vector<float>{2, 4, 6, 8}));
  // Scales 0.0 and -0.0 differ by their bits: two tables.
  ASSERT_TRUE(resident_token_embedding_table(runtime_, {"target", "embed", 0.0f}));
  ASSERT_TRUE(resident_token_embedding_table(runtime_, {"target", "embed", -0.0f}));
  // The four keys are embed unscaled, embed16 at 2.0, embed at 0.0 and embed at -0.0.
  EXPECT_EQ(runtime_.embedding_tables.tables.size(), 4u);
  EXPECT_EQ(runtime_.embedding_tables.gathered, 4u);
  // A load that is not asked through the cache gathers again.
  auto halved = load_token_embedding_table(runtime_, {"target", "embed", 0.5f});
  ASSERT_TRUE(halved) << halved.error().render();
  EXPECT_EQ(*halved->tensor->to_vec_f32(), (std::vector<float>{0.5f, 1, 1.5f, 2, 2.5f, 3}));
  // The fifth gather is the direct load; the cache was not asked, though embed is already in it
  // unscaled.
  EXPECT_EQ(runtime_.embedding_tables.gathered, 5u);
}

// The refusal is planted in the prepared workflow by hand, and the expected message is built from
// an equal refusal value, so the test does not depend on its wording.
TEST(AdmittedTurn, ARefusedPackageIsRefusedBeforePreparation) {
  PipelineRuntime runtime;
  auto prepared = std::make_shared<PreparedWorkflow>();
  prepared->admission.refused = DFlashExecutionUnavailable{"2"};
  runtime.workflow = prepared;
  auto r = prepare_admitted_workflow_turn(runtime, WorkflowExecution{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, refusal_message(DFlashExecutionUnavailable{"2"}));
}

}  // namespace
}  // namespace corvane::engine::pipeline
