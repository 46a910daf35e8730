// Unique's treatment of NaN, signed zeros and slices, and NonMaxSuppression's
// selection rules, limits and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/ep_api/extent_rules.h"
#include "ostrel/ep_cpu/kernels/selection/test_support.h"

namespace ostrel::cpu {
namespace {

using ep::nms_select_boxes;
using ir::DataType;
using namespace testing;

std::vector<int64_t> i64_data(const std::optional<ep::KernelSizedOutput>& o) {
  std::vector<int64_t> v(o->data.size() / 8);
  std::memcpy(v.data(), o->data.data(), o->data.size());
  return v;
}

constexpr bool kAll[] = {true, true, true, true};

TEST(Unique, NanAndSignedZerosFormOneItemEach) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto x = f32s({5}, {nan, 1, nan, -0.0f, 0.0f});
  auto out = build_unique_kernel(std::nullopt, true)->execute_kernel_sized(std::vector{x.view()}, kAll);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 4u);
  std::vector<float> y(3);
  std::memcpy(y.data(), (*out)[0]->data.data(), 12);
  EXPECT_TRUE(std::signbit(y[0]) && y[0] == 0.0f);
  EXPECT_EQ(y[1], 1.0f);
  EXPECT_TRUE(std::isnan(y[2]));
  EXPECT_EQ(i64_data((*out)[1]), (std::vector<int64_t>{3, 1, 0}));
  EXPECT_EQ(i64_data((*out)[2]), (std::vector<int64_t>{2, 1, 2, 0, 0}));
  EXPECT_EQ(i64_data((*out)[3]), (std::vector<int64_t>{2, 1, 2}));
}

TEST(Unique, SlicesAlongAnAxisSortedOrNot) {
  auto x = i32s({3, 3}, {1, 0, 0, 1, 0, 0, 2, 3, 4});
  auto sorted = build_unique_kernel(0, true)->execute_kernel_sized(std::vector{x.view()}, kAll);
  ASSERT_TRUE(sorted);
  EXPECT_EQ((*sorted)[0]->shape, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(i64_data((*sorted)[2]), (std::vector<int64_t>{0, 0, 1}));
  auto v = i32s({4}, {2, 1, 1, 3});
  auto unsorted = build_unique_kernel(std::nullopt, false)->execute_kernel_sized(std::vector{v.view()}, kAll);
  ASSERT_TRUE(unsorted);
  EXPECT_EQ(i64_data((*unsorted)[1]), (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(i64_data((*unsorted)[2]), (std::vector<int64_t>{0, 1, 1, 2}));
  EXPECT_EQ(i64_data((*unsorted)[3]), (std::vector<int64_t>{1, 2, 1}));
  auto bad = build_unique_kernel(-3, true)->execute_kernel_sized(std::vector{x.view()}, kAll);
  EXPECT_THAT(bad.error(), KernelFailedWith("Unique: axis -1 is out of range for rank 2"));
  // Only the requested slots are built; Y is always required.
  const bool y_and_counts[] = {true, false, false, true};
  auto some = build_unique_kernel(std::nullopt, false)->execute_kernel_sized(std::vector{v.view()}, y_and_counts);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 4u);
  EXPECT_TRUE((*some)[0] && !(*some)[1] && !(*some)[2]);
  EXPECT_EQ(i64_data((*some)[3]), (std::vector<int64_t>{1, 2, 1}));
  const bool no_y[] = {false, true};
  EXPECT_THAT(build_unique_kernel(std::nullopt, true)->execute_kernel_sized(std::vector{v.view()}, no_y).error(),
              KernelFailedWith("Unique: required output Y (slot 0) is absent"));
  const bool five[] = {true, true, true, true, true};
  EXPECT_THAT(build_unique_kernel(std::nullopt, true)->execute_kernel_sized(std::vector{v.view()}, five).error(),
              KernelFailedWith("Unique: expected 1 input and 1..=4 output slots, got 1 inputs and 5 slots"));
  // The views must match what the data produced.
  auto y = OwnedTensor::zeros(DataType::Int32, {4});
  std::vector<ep::TensorViewMut> outs = {y.out()};
  EXPECT_THAT(build_unique_kernel(std::nullopt, true)->execute(std::vector{v.view()}, outs).error(),
              KernelFailedWith("Unique: Y must have dtype Int32 and shape [3], got Int32[4]"));
}

TEST(Unique, IndexOutputsStayInTheSignedRange) {
  const uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const std::vector<uint64_t> fits = {0, top};
  auto bytes = unique_index_bytes(fits);
  ASSERT_TRUE(bytes);
  std::vector<int64_t> back(2);
  std::memcpy(back.data(), bytes->data(), 16);
  EXPECT_EQ(back, (std::vector<int64_t>{0, std::numeric_limits<int64_t>::max()}));
  const std::vector<uint64_t> beyond = {1, top + 1};
  EXPECT_THAT(unique_index_bytes(beyond).error(), KernelFailedWith("Unique: index exceeds i64 range"));
}

TEST(NonMaxSuppression, SelectionRules) {
  // Two identical boxes and a distant one; equal-score ties go to the lower index.
  const std::vector<float> boxes = {0, 0, 1, 1, 1, 1, 0, 0, 5, 5, 6, 6};
  const std::vector<uint64_t> bs = {1, 3, 4}, ss = {1, 1, 3};
  const std::vector<float> scores = {0.8f, 0.9f, 0.9f};
  auto r = nms_select_boxes(boxes, bs, scores, ss, 0.5f, -INFINITY, 10, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<int64_t>{0, 0, 1, 0, 0, 2}));
  // IoU 1.0 does not exceed a threshold of 1.0.
  r = nms_select_boxes(boxes, bs, scores, ss, 1.0f, -INFINITY, 10, false);
  EXPECT_EQ(r->size(), 9u);
  // A huge limit is bounded by the box count; NaN scores never qualify.
  const std::vector<float> nan_scores = {NAN, 0.5f, 0.1f};
  r = nms_select_boxes(boxes, bs, nan_scores, ss, 0.5f, -INFINITY, std::numeric_limits<int64_t>::max(), false);
  EXPECT_EQ(*r, (std::vector<int64_t>{0, 0, 1, 0, 0, 2}));
  // Centre form: (xc, yc, w, h).
  const std::vector<float> centred = {0.5f, 0.5f, 1, 1, 0.5f, 0.6f, 1, 1, 5, 5, 1, 1};
  r = nms_select_boxes(centred, bs, scores, ss, 0.5f, -INFINITY, 10, true);
  EXPECT_EQ(*r, (std::vector<int64_t>{0, 0, 1, 0, 0, 2}));
  EXPECT_THAT(nms_select_boxes(boxes, bs, scores, ss, 0.5f, 0, -1, false).error(),
              KernelFailedWith("NonMaxSuppression: max_output_boxes_per_class must be non-negative"));
  const std::vector<uint64_t> wrong = {1, 2, 4};
  EXPECT_THAT(nms_select_boxes(boxes, bs, scores, wrong, 0.5f, 0, 1, false).error(),
              KernelFailedWith("NonMaxSuppression: scores shape [1, 2, 4] must be [batch, classes, spatial_dimension] "
                               "matching boxes shape [1, 3, 4]"));
}

TEST(NonMaxSuppression, KernelDefaultsAndRefusals) {
  auto kernel = build(non_max_suppression_kernel_factory());
  auto b = f32s({1, 1, 4}, {0, 0, 1, 1});
  auto s = f32s({1, 1, 1}, {0.5f});
  const bool one[] = {true};
  auto none = kernel->execute_kernel_sized(std::vector{b.view(), s.view()}, one);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0]->shape, (std::vector<uint64_t>{0, 3}));
  auto two = i64s({2}, {1, 1});
  EXPECT_THAT(kernel->execute_kernel_sized(std::vector{b.view(), s.view(), two.view()}, one).error(),
              KernelFailedWith("NonMaxSuppression max_output_boxes_per_class: expected an Int64 scalar"));
  // The one output is required: an unrequested or extra slot is refused.
  const bool unrequested[] = {false};
  const bool two_slots[] = {true, true};
  EXPECT_THAT(kernel->execute_kernel_sized(std::vector{b.view(), s.view()}, unrequested).error(),
              KernelFailedWith("NonMaxSuppression: required selected_indices output must be present; got requested "
                               "slots [false]"));
  EXPECT_THAT(kernel->execute_kernel_sized(std::vector{b.view(), s.view()}, two_slots).error(),
              KernelFailedWith("NonMaxSuppression: required selected_indices output must be present; got requested "
                               "slots [true, true]"));
  auto bad = non_max_suppression_kernel_factory()->build(node_with({int_attr("center_point_box", 2)}), {});
  EXPECT_THAT(bad.error(), KernelFailedWith("NonMaxSuppression: center_point_box must be 0 or 1, got 2"));
}

TEST(Hardmax, FirstMaximumAndRefusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto kernel = build(hardmax_kernel_factory());
  auto x = f32s({2, 3}, {2, 5, 5, nan, 9, 1});
  auto y = OwnedTensor::zeros(DataType::Float32, {2, 3});
  std::vector<ep::TensorViewMut> outs = {y.out()};
  ASSERT_TRUE(kernel->execute(std::vector{x.view()}, outs));
  // Ties keep the first; a leading NaN is never beaten.
  EXPECT_EQ(y.get<float>(), (std::vector<float>{0, 1, 0, 1, 0, 0}));
  auto axis = build(hardmax_kernel_factory(), node_with({int_attr("axis", 2)}));
  EXPECT_THAT(axis->execute(std::vector{x.view()}, outs).error(),
              KernelFailedWith("Hardmax: axis 2 out of range for rank 2"));
  auto empty = f32s({2, 0}, {});
  auto e = OwnedTensor::zeros(DataType::Float32, {2, 0});
  std::vector<ep::TensorViewMut> empty_outs = {e.out()};
  EXPECT_THAT(kernel->execute(std::vector{empty.view()}, empty_outs).error(),
              KernelFailedWith("Hardmax: selected axis must be non-empty"));
}


// The winner of one line by the plain rule: a strict greater-than scan from
// the first element.
uint64_t scan_winner(const std::vector<float>& x, uint64_t base, uint64_t d, uint64_t stride) {
  uint64_t best = 0;
  for (uint64_t k = 1; k < d; ++k)
    if (x[base + k * stride] > x[base + best * stride]) best = k;
  return best;
}

// Rows whose values repeat often (ties across lane and block boundaries),
// with NaN, infinities and both zeros mixed in, and some rows led by NaN or
// made of -inf only.
std::vector<float> tie_heavy_values(uint64_t count, uint32_t seed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float pool[] = {1, 2, 3, 3, 3, -0.0f, 0.0f, nan, -inf, inf, -1, 2};
  std::vector<float> v(count);
  uint32_t s = seed;
  for (float& e : v) {
    s = s * 1664525u + 1013904223u;
    e = pool[(s >> 24) % (sizeof(pool) / sizeof(pool[0]))];
  }
  return v;
}

TEST(Hardmax, WideScansKeepTheFirstMaximumOfTheLineScan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto check = [](std::vector<uint64_t> shape, int64_t axis, const std::vector<float>& values) {
    auto kernel = build(hardmax_kernel_factory(), node_with({int_attr("axis", axis)}));
    auto x = f32s(shape, values);
    auto y = OwnedTensor::zeros(DataType::Float32, shape);
    std::vector<ep::TensorViewMut> outs = {y.out()};
    ASSERT_TRUE(kernel->execute(std::vector{x.view()}, outs));
    const auto a = static_cast<size_t>(axis);
    uint64_t outer = 1, inner = 1;
    for (size_t i = 0; i < a; ++i) outer *= shape[i];
    for (size_t i = a + 1; i < shape.size(); ++i) inner *= shape[i];
    const uint64_t d = shape[a];
    std::vector<float> want(values.size(), 0.0f);
    for (uint64_t o = 0; o < outer; ++o)
      for (uint64_t c = 0; c < inner; ++c) {
        const uint64_t base = o * d * inner + c;
        want[base + scan_winner(values, base, d, inner) * inner] = 1.0f;
      }
    EXPECT_EQ(y.get<float>(), want) << "shape " << ::testing::PrintToString(shape) << " axis " << axis;
  };
  // Rows of every length around the vector widths, and long rows on the task pool.
  for (uint64_t d : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100})
    check({6, d}, 1, tie_heavy_values(6 * d, static_cast<uint32_t>(d)));
  // Long rows, half of them with a single +inf at a position that walks
  // along the row; one set large enough that its output is streamed past
  // the caches, rows off the vector alignment.
  const auto long_rows = [](uint64_t rows, uint64_t d, uint32_t seed) {
    auto v = tie_heavy_values(rows * d, seed);
    const float inf = std::numeric_limits<float>::infinity();
    for (uint64_t r = 0; r < rows; r += 2) {
      for (uint64_t k = 0; k < d; ++k)
        if (v[r * d + k] == inf) v[r * d + k] = 3;
      v[r * d + (r * 37) % d] = inf;
    }
    return v;
  };
  check({48, 1031}, 1, long_rows(48, 1031, 7));
  check({2048, 1031}, 1, long_rows(2048, 1031, 8));
  // A maximum repeated on both sides of a lane boundary, after -0 and +0 and
  // NaN, a NaN lead, and -inf rows with NaN.
  std::vector<float> rows = {
      1, 1, 1, 1, 1, 1, 1, 5, 5, 1, 1, 1, 1, 1, 1, 1, 1,  //
      2, 2, 2, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4,  //
      -0.0f, nan, 0.0f, -0.0f, 0.0f, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0.0f,
      nan, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  //
      -inf, nan, -inf, -inf, nan, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf,
      nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan,
      -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -3};
  ASSERT_EQ(rows.size(), 7u * 17u);
  check({7, 17}, 1, rows);
  // Not the innermost axis: whole rows compared at once (vector lanes and
  // the columns beyond them), across a block boundary of the columns and on
  // the task pool; narrow slabs line by line.
  check({3, 9, 300}, 1, tie_heavy_values(3 * 9 * 300, 11));
  check({17, 5}, 0, tie_heavy_values(17 * 5, 12));
  check({4, 33, 600}, 1, tie_heavy_values(4 * 33 * 600, 13));
  check({7, 17}, 0, rows);
  check({17, 12}, 0, tie_heavy_values(17 * 12, 14));
}

}  // namespace
}  // namespace ostrel::cpu
