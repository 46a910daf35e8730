// Slice against numpy (copy and view plan), its parameter resolution on the
// edges (64-bit extremes, negative steps, empty axes) and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/ep_api/extent_rules.h"
#include "ostrel/ep_cpu/kernels/movement/movement_cases.h"
#include "ostrel/ep_cpu/kernels/movement/test_support.h"

namespace ostrel::cpu {
namespace {

using ep::resolve_slice_params;
using ep::slice_axes_and_steps;
using ep::SliceAxisPlan;
using ir::DataType;
using namespace testing;

// Checks Slice at two levels: the kernel as a whole, through its copying run and its view plan,
// and the parameter resolver that both of those paths rely on. The table-driven test feeds one set
// of inputs to both paths and expects the same elements from each. The resolver tests call it
// directly, so extreme steps and bounds need no tensor. Refusals are matched by exact message,
// which also pins which check fires first.
OwnedTensor i32_vector(const std::vector<int64_t>& values) {
  std::vector<int32_t> narrow(values.begin(), values.end());
  return tensor_of<int32_t>(DataType::Int32, {narrow.size()}, narrow);
}

TEST(SliceNumpy, CopyAndViewPlanMatchNumpy) {
  auto kernel = build(slice_kernel_factory());
  for (const SliceCase& c : kSliceCases) {
    auto data = ramp_i32(c.shape);
    auto starts = i64_vector(c.starts), ends = i64_vector(c.ends);
    // Int32 index inputs for the optional lists; absent ones are placeholders.
    auto axes = i32_vector(c.axes), steps = i32_vector(c.steps);
    // Narrowing keeps only the low 32 bits, so a step of INT64_MAX would turn into -1 and reverse
    // the slice. Cases with such a step pass their steps as Int64 instead.
    const bool fits32 = std::all_of(c.steps.begin(), c.steps.end(), [](int64_t s) { return s == int32_t(s); });
    auto steps64 = i64_vector(c.steps);
    std::vector<ep::TensorView> inputs{data.view(), starts.view(), ends.view(),
                                       c.has_axes ? axes.view() : absent_input()};
    // Absent steps are left off the list, while absent axes need a placeholder to hold their
    // position.
    if (c.has_steps) inputs.push_back(fits32 ? steps.view() : steps64.view());
    auto out = OwnedTensor::zeros(DataType::Int32, c.out_shape);
    ASSERT_TRUE(run(*kernel, inputs, {out.out()}).has_value()) << shape_text(c.shape);
    EXPECT_EQ(out.get<int32_t>(), c.expected) << shape_text(c.shape);

    const std::vector<std::vector<uint64_t>> shapes{c.out_shape};
    auto plan = kernel->view_outputs(inputs, shapes);
    ASSERT_TRUE(plan.has_value());
    // A zero extent makes the kernel decline the view, which is a successful result holding no
    // plan, not an error. The copying run above has already covered the empty output.
    if (c.expected.empty()) {
      EXPECT_FALSE(plan->has_value()) << "no view of an empty slice";
      continue;
    }
    ASSERT_TRUE(plan->has_value()) << shape_text(c.shape);
    // Laying the plan's shape, strides and offset over the input's own data must read back the
    // slice. For a shape of {10} sliced 2 to 7 by 2, the stride is 2 elements and the offset 8
    // bytes.
    OwnedTensor aliased = data;
    aliased.shape = (**plan)[0].shape;
    aliased.strides = (**plan)[0].strides;
    aliased.byte_offset = (**plan)[0].byte_offset;
    EXPECT_EQ(aliased.shape, c.out_shape);
    EXPECT_EQ(aliased.get<int32_t>(), c.expected) << shape_text(c.shape);
  }
}

TEST(SliceParams, ResolvesEdgesExactly) {
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<int64_t> starts, ends, axes, steps;
    // One plan per data axis, written as start, step, extent.
    std::vector<SliceAxisPlan> expected;
  };
  // In the first row 2 to 7 by 2 picks indices 2, 4 and 6, hence extent 3. With INT64_MAX as step
  // the extent is still 1, though rounding up by adding the step in 64 bits would overflow. In the
  // last row axis 1 is named twice and the later range wins.
  const std::vector<Case> cases = {
      {{10}, {2}, {7}, {0}, {2}, {{2, 2, 3}}},
      {{10}, {-1}, {INT64_MIN}, {0}, {-1}, {{9, -1, 10}}},
      {{10}, {8}, {2}, {0}, {1}, {{8, 1, 0}}},
      {{10}, {-100}, {100}, {0}, {1}, {{0, 1, 10}}},
      {{5}, {0}, {5}, {0}, {INT64_MAX}, {{0, INT64_MAX, 1}}},
      {{5}, {4}, {INT64_MIN}, {0}, {INT64_MIN}, {{4, INT64_MIN, 1}}},
      {{0}, {0}, {-1}, {0}, {-1}, {{0, -1, 0}}},
      {{0}, {0}, {1}, {0}, {1}, {{0, 1, 0}}},
      {{2, 3, 4}, {1}, {3}, {-1}, {1}, {{0, 1, 2}, {0, 1, 3}, {1, 1, 2}}},
      {{2, 3, 4}, {0, 1}, {1, 2}, {1, 1}, {1, 1}, {{0, 1, 2}, {1, 1, 1}, {0, 1, 4}}},
  };
  for (const Case& c : cases) {
    auto plans = resolve_slice_params(c.shape, c.starts, c.ends, c.axes, c.steps);
    ASSERT_TRUE(plans.has_value()) << plans.error().message();
    EXPECT_EQ(*plans, c.expected) << shape_text(c.shape);
  }
  auto [axes, steps] = slice_axes_and_steps(2, std::nullopt, std::nullopt);
  EXPECT_EQ(axes, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(steps, (std::vector<int64_t>{1, 1}));
  // Two axes against a count of one: the default steps follow the length of the axes list, not the
  // count.
  auto given = slice_axes_and_steps(1, std::vector<int64_t>{2, 0}, std::nullopt);
  EXPECT_EQ(given.second, (std::vector<int64_t>{1, 1}));
}

TEST(SliceParams, RefusalsInCheckOrder) {
  const std::vector<uint64_t> shape{2, 3, 4};
  struct Case {
    std::vector<int64_t> starts, ends, axes, steps;
    std::string message;
  };
  // The last row has a zero step in its first entry and a bad axis in its second; the step is the
  // one reported. For rank 3 the valid axes run from -3 to 2, so 3 and -4 sit just outside.
  for (const Case& c : std::vector<Case>{
           {{1, 2}, {3}, {0, 1}, {1, 1}, "Slice: starts/ends/axes/steps length mismatch"},
           {{0}, {1}, {3}, {1}, "Slice: axis 3 out of range for rank 3"},
           {{0}, {1}, {-4}, {1}, "Slice: axis -4 out of range for rank 3"},
           {{0}, {1}, {0}, {0}, "Slice: step must be non-zero"},
           {{0, 0}, {1, 1}, {0, 5}, {0, 1}, "Slice: step must be non-zero"},
       }) {
    auto r = resolve_slice_params(shape, c.starts, c.ends, c.axes, c.steps);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), KernelFailedWith(c.message));
  }
}

TEST(SliceKernel, RefusesBadInputsBeforeWriting) {
  auto kernel = build(slice_kernel_factory());
  auto data = ramp_i32({4});
  auto out = OwnedTensor::zeros(DataType::Int32, {2});
  auto starts = i64_vector({0}), ends = i64_vector({2}), zero = i64_vector({0});
  EXPECT_THAT(run(*kernel, {data.view(), starts.view()}, {out.out()}).error(),
              KernelFailedWith("Slice: expected 3..=5 inputs, got 2"));
  EXPECT_THAT(run(*kernel, {data.view(), starts.view(), ends.view(), absent_input(), zero.view()}, {out.out()}).error(),
              KernelFailedWith("Slice: step must be non-zero"));
  auto floats = OwnedTensor::zeros(DataType::Float32, {1});
  EXPECT_THAT(run(*kernel, {data.view(), floats.view(), ends.view()}, {out.out()}).error(),
              InvalidViewWith("index tensor must be Int64 or Int32, got Float32"));
  auto strings = OwnedTensor::zeros(DataType::String, {4});
  EXPECT_THAT(run(*kernel, {strings.view(), starts.view(), ends.view()}, {out.out()}).error(),
              InvalidViewWith("dtype String has no fixed-width byte layout"));
  // The refused runs all share this output. It started as zeros and the ramp starts at 1, so any
  // copied element would show.
  EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{0, 0}));

  // A strided input is sliced through its strides.
  auto base = ramp_i32({3, 2});
  auto sliced = OwnedTensor::zeros(DataType::Int32, {2, 2});
  auto one = i64_vector({1}), three = i64_vector({3}), axis1 = i64_vector({1});
  ASSERT_TRUE(run(*kernel, {base.transposed().view(), one.view(), three.view(), axis1.view()}, {sliced.out()}));
  // The transposed view has rows 1, 3, 5 and 2, 4, 6, and columns 1 and 2 remain. Reading the
  // bytes in memory order would give 2, 3, 5, 6 instead.
  EXPECT_EQ(sliced.get<int32_t>(), (std::vector<int32_t>{3, 5, 4, 6}));
}

}  // namespace
}  // namespace ostrel::cpu
