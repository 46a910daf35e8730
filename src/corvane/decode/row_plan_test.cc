/*
 * Checks row plans on tensors whose values equal their flat index, so the first value of each
 * output row shows where it was copied from. One test covers plans that succeed, the other the
 * exact error texts of plans that are refused.
 */
#include "corvane/decode/row_plan.h"

#include <gtest/gtest.h>

#include <numeric>

namespace corvane::decode {
namespace {

OrtTensor iota(Shape shape) {
  std::vector<float> v(ort::shape_element_count(shape));
  std::iota(v.begin(), v.end(), 0.0f);
  return std::move(*OrtTensor::from_vec_f32(std::move(v), std::move(shape)));
}

// Takes every width-th value, so width must be the number of elements in one innermost row.
std::vector<float> rows_of(const OrtTensor& t, size_t width) {
  auto v = *t.to_vec_f32();
  std::vector<float> firsts;
  for (size_t i = 0; i < v.size(); i += width) firsts.push_back(v[i]);
  return firsts;
}

TEST(RowPlan, SelectAndDrop) {
  // Factor 2 makes 6 entries into 3 requests. Request 2 owns entries 4 and 5, starting at 40 and
  // 50, and request 0 owns entries 0 and 1.
  auto expanded = apply_row_plan(iota({6, 10}), BatchRequestExpanded{0, 2}, RowSelect{{2, 0}, 3});
  ASSERT_TRUE(expanded) << expanded.error().render();
  EXPECT_EQ(expanded->shape(), (Shape{4, 10}));
  EXPECT_EQ(rows_of(*expanded, 10), (std::vector<float>{40, 50, 0, 10}));

  // Here the row axis is in the middle, so row 1 must vanish from both outer blocks: 8 and 32 are
  // missing from the result.
  auto dropped = apply_row_plan(iota({2, 3, 8}), BatchRequestAligned{1}, RowDrop{3, 1});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->shape(), (Shape{2, 2, 8}));
  EXPECT_EQ(rows_of(*dropped, 8), (std::vector<float>{0, 16, 24, 40}));

  EXPECT_EQ(apply_row_plan(iota({2, 3}), BatchRequestAligned{0}, RowSelect{{}, 2})->shape(), (Shape{0, 3}));
  // Row 5 of 9 does not fit this tensor, yet the call succeeds because a shared layout ignores the
  // plan.
  EXPECT_EQ(apply_row_plan(iota({2, 3}), BatchShared{}, RowSelect{{5}, 9})->shape(), (Shape{2, 3}));
}

TEST(RowPlan, Refusals) {
  struct Case {
    Shape shape;
    BatchLayout layout;
    RowPlan plan;
    std::string want;
  };
  // The texts are compared whole, so rewording a message in apply_row_plan means changing it here
  // too.
  const Case cases[] = {
      {{3, 4}, BatchRequestAligned{0}, RowSelect{{0}, 4},
       "row plan expects 4 source rows, but tensor shape [3, 4] carries 3; refuse to move only part of a batch"},
      {{3, 4}, BatchRequestAligned{0}, RowSelect{{0, 3}, 3},
       "row selection maps destination 1 to source row 3, but only 3 rows exist"},
      {{5, 4}, BatchRequestExpanded{0, 2}, RowSelect{{0}, 2},
       "row axis 0 extent 5 is not divisible by request expansion factor 2"},
      {{3, 4}, BatchRequestAligned{2}, RowSelect{{0}, 3}, "row axis 2 is outside tensor shape [3, 4]"},
      {{3, 4}, BatchTokenPacked{0, 1}, RowSelect{{0}, 3},
       "cannot apply a positional row plan to token-packed storage without rebuilding its ownership companions; "
       "decline shared batching before mutation"},
      {{3, 4}, BatchRuntimeSequenceState{}, RowSelect{{0}, 3},
       "cannot apply a positional row plan to runtime sequence state without a typed row state carrier; decline "
       "shared batching before mutation"},
  };
  for (const auto& c : cases) {
    auto r = apply_row_plan(iota(c.shape), c.layout, c.plan);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().render(), c.want);
  }
}

}  // namespace
}  // namespace corvane::decode
