/*
 * Checks the two ways Reshape can deliver its output, as an alias plan over the input's storage or
 * as a copy, along with the copies made by Flatten and Unsqueeze. Plan tests call `view_outputs`
 * and expect an empty plan, never an error, when aliasing does not apply. Copy tests go through
 * `run` and cover strided, overlapping, large and empty inputs. The target resolver is also called
 * directly to pin down its overflow and inference rules.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/ep_cpu/kernels/shape_ops/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;
using Plan = std::optional<std::vector<ep::OutputViewDesc>>;

// Separates the two layers of the answer: an error fails the test and comes back as no plan, while
// an empty plan is returned as it is. The shapes stay empty because Reshape reads only their
// count, which `outputs` controls.
Plan plan_of(const ep::Kernel& kernel, std::vector<ep::TensorView> inputs, size_t outputs = 1) {
  std::vector<std::vector<uint64_t>> shapes(outputs);
  auto plan = kernel.view_outputs(inputs, shapes);
  EXPECT_TRUE(plan.has_value());
  return plan ? *plan : Plan();
}

TEST(Reshape, AliasPlanIsAViewOfTheInputStorage) {
  auto kernel = build(reshape_kernel_factory());
  EXPECT_TRUE(kernel->may_alias_output());
  // A contiguous [2, 3] Float16 view 4 elements into its allocation.
  auto storage = OwnedTensor::of<uint16_t>(DataType::Float16, {10}, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6});
  OwnedTensor in = storage;
  in.shape = {2, 3};
  in.strides = {3, 1};
  // Four Float16 elements of 2 bytes each are skipped, so the view starts at the value 1.
  in.byte_offset = 8;
  // The inferred entry is 6 / 2 = 3, giving shape [3, 2] with strides {2, 1}. Int32 targets are
  // accepted as well as Int64.
  auto target = OwnedTensor::of<int32_t>(DataType::Int32, {2}, {-1, 2});
  Plan plan = plan_of(*kernel, {in.view(), target.view()});
  ASSERT_TRUE(plan.has_value());
  const ep::OutputViewDesc& alias = plan->at(0);
  EXPECT_EQ(alias, (ep::OutputViewDesc{0, {3, 2}, {2, 1}, 8}));
  // Reading the output through the plan sees the input's elements in place.
  ep::TensorView out = in.view();
  out.shape = alias.shape;
  out.strides = alias.strides;
  out.byte_offset = alias.byte_offset;
  // Equal base pointers show that the plan refers to the input's memory and not to a copy of it.
  EXPECT_EQ(out.base(), in.view().base());
  EXPECT_EQ(out.values_f16().value().size(), 6u);
  EXPECT_EQ(out.to_contiguous_bytes().value(), in.view().to_contiguous_bytes().value());
}

TEST(Reshape, NoAliasPlanUnlessEverythingLinesUp) {
  auto kernel = build(reshape_kernel_factory());
  auto in = OwnedTensor::zeros(DataType::Float32, {2, 3});
  auto target = i64_vector({3, 2});
  // This accepted call is the baseline; each call below changes one thing about it.
  EXPECT_TRUE(plan_of(*kernel, {in.view(), target.view()}).has_value());
  // The transposed input already has the target's shape [3, 2], but row-major strides could not
  // describe its memory.
  EXPECT_FALSE(plan_of(*kernel, {in.transposed().view(), target.view()}).has_value());  // strided input
  EXPECT_FALSE(plan_of(*kernel, {in.view()}).has_value());                              // one input
  EXPECT_FALSE(plan_of(*kernel, {in.view(), target.view()}, 2).has_value());            // two outputs
  auto float_target = OwnedTensor::of<float>(DataType::Float32, {2}, {3, 2});
  // `index_values` rejects a Float32 target with an error, which `view_outputs` turns into an
  // empty plan.
  EXPECT_FALSE(plan_of(*kernel, {in.view(), float_target.view()}).has_value());
  auto packed = OwnedTensor::zeros(DataType::Int4, {2, 3});
  // Int4 has no element width, so strides counted in whole elements cannot address it.
  EXPECT_FALSE(plan_of(*kernel, {packed.view(), target.view()}).has_value());
  // The placeholder still counts as a second input, so the input count alone does not rule this
  // case out.
  EXPECT_FALSE(plan_of(*kernel, {in.view(), absent_input()}).has_value());
}

TEST(Reshape, ResolveRefusesOverflowingTargets) {
  const std::vector<uint64_t> input{4};
  // The product reaches 2^62 * 8 = 2^65 and overflows at the second entry, before the zero is
  // read.
  EXPECT_EQ(resolve_reshape_target(input, std::vector<int64_t>{int64_t{1} << 62, 8, 0}, true), std::nullopt);
  // Nothing can be inferred: 4 is not a multiple of 2^40, so the remainder is 4 and not 0.
  EXPECT_EQ(resolve_reshape_target(input, std::vector<int64_t>{int64_t{1} << 40, -1}, false), std::nullopt);
  EXPECT_EQ(resolve_reshape_target(input, std::vector<int64_t>{2, -1}, false), (std::vector<uint64_t>{2, 2}));
}

TEST(Reshape, ComputeChecksTypeAndByteCountAndGathersStridedInput) {
  auto kernel = build(reshape_kernel_factory());
  auto in = OwnedTensor::of<int32_t>(DataType::Int32, {2, 3}, {1, 2, 3, 4, 5, 6}).transposed();
  auto target = i64_vector({6});
  auto out = OwnedTensor::zeros(DataType::Int32, {6});
  ASSERT_TRUE(run(*kernel, {in.view(), target.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));
  // Rows with a gap after each are no permutation of a dense tensor: they
  // take the strided walk.
  auto gapped = OwnedTensor::of<int32_t>(DataType::Int32, {2, 4}, {1, 2, 3, 0, 4, 5, 6, 0});
  // Only the shape shrinks. The strides stay {4, 1}, so the walk steps over the fourth element of
  // each row.
  gapped.shape = {2, 3};
  ASSERT_TRUE(run(*kernel, {gapped.view(), target.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  // An output over the input's own storage still gets the logical order.
  const ep::TensorViewMut storage = in.out();
  // Input and output now overlap, which rules out the direct copies and sends the elements through
  // a staging buffer. Written in place, the 4 would land on the 2 before that was read. This call
  // also rewrites `in`, so the checks after it look only at errors.
  const auto same_memory = ep::TensorViewMut::contiguous(storage.data, storage.data_len, DataType::Int32, {6});
  ASSERT_TRUE(run(*kernel, {in.view(), target.view()}, {same_memory}).has_value());
  EXPECT_EQ(std::vector<int32_t>(static_cast<int32_t*>(storage.data), static_cast<int32_t*>(storage.data) + 6),
            (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));

  // The byte count matches at 24, but Reshape insists on equal dtypes, unlike Identity.
  auto f32 = OwnedTensor::zeros(DataType::Float32, {6});
  EXPECT_THAT(run(*kernel, {in.view(), target.view()}, {f32.out()}).error(),
              KernelFailedWith("Reshape: output dtype Float32 must match input dtype Int32"));
  auto small = OwnedTensor::zeros(DataType::Int32, {5});
  // Five Int32 take 20 bytes against 24 produced. The message has no operator prefix because it
  // comes from the shared writer.
  EXPECT_THAT(run(*kernel, {in.view(), target.view()}, {small.out()}).error(),
              KernelFailedWith("output byte count 20 does not match produced 24"));
  EXPECT_THAT(run(*kernel, {in.view(), target.view(), target.view()}, {out.out()}).error(),
              KernelFailedWith("Reshape: expected 1..=2 inputs, got 3"));
}

// The head merge of an attention block: [1, 12, 128, 64] seen as [1, 128,
// 12, 64] through swapped strides, large enough to be gathered in slices over
// the pool. Every element lands where the one-thread walk puts it.
TEST(Reshape, LargeStridedInputGathersInSlices) {
  auto kernel = build(reshape_kernel_factory());
  // The tensor holds 12 * 131 * 64 = 100608 elements, or 402432 bytes, well above the 65536 from
  // which a gather may be split. With four threads the slices would be 33, 33, 33 and 32 rows
  // long. The tiled copy is tried before the split, and the result must be the same whichever one
  // takes the input.
  const uint64_t heads = 12, rows = 131, depth = 64;  // 131 rows: slices of unequal length
  std::vector<int32_t> values(heads * rows * depth);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i * 7 + 3);
  auto in = OwnedTensor::of<int32_t>(DataType::Int32, {1, heads, rows, depth}, values);
  in.shape = {1, rows, heads, depth};
  // Strides count elements: one row is 64 apart and one head 131 * 64 = 8384. The first stride
  // never matters because its axis has length one.
  in.strides = {static_cast<int64_t>(heads * rows * depth), static_cast<int64_t>(depth),
                static_cast<int64_t>(rows * depth), 1};
  auto target = i64_vector({1, static_cast<int64_t>(rows), static_cast<int64_t>(heads * depth)});
  auto out = OwnedTensor::zeros(DataType::Int32, {1, rows, heads * depth});
  ASSERT_TRUE(run(*kernel, {in.view(), target.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int32_t>(), in.get<int32_t>());
  // An output one row short is still refused with the writer's count.
  auto short_out = OwnedTensor::zeros(DataType::Int32, {1, rows - 1, heads * depth});
  EXPECT_THAT(run(*kernel, {in.view(), target.view()}, {short_out.out()}).error(),
              KernelFailedWith("output byte count 399360 does not match produced 402432"));
}

TEST(Flatten, CopiesAnyLayoutIntoTheOutput) {
  auto kernel = build(flatten_kernel_factory());
  auto in = OwnedTensor::of<uint8_t>(DataType::Bool, {2, 2}, {1, 0, 0, 1}).transposed();
  auto out = OwnedTensor::zeros(DataType::Bool, {1, 4});
  ASSERT_TRUE(run(*kernel, {in.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<uint8_t>(), (std::vector<uint8_t>{1, 0, 0, 1}));
  // Shapes [0, 3] and [1, 0] both hold zero bytes, so the copy succeeds with nothing to move.
  auto empty_in = OwnedTensor::zeros(DataType::Float64, {0, 3});
  auto empty_out = OwnedTensor::zeros(DataType::Float64, {1, 0});
  EXPECT_TRUE(run(*kernel, {empty_in.view()}, {empty_out.out()}).has_value());
  auto wrong = OwnedTensor::zeros(DataType::Bool, {3});
  EXPECT_THAT(run(*kernel, {in.view()}, {wrong.out()}).error(),
              KernelFailedWith("output byte count 3 does not match produced 4"));
}

TEST(Unsqueeze, AxesFromTheInputOrTheAttribute) {
  auto in = OwnedTensor::of<float>(DataType::Float32, {3}, {1, 2, 3});
  auto out = OwnedTensor::zeros(DataType::Float32, {1, 3, 1});
  auto from_input = build(unsqueeze_kernel_factory());
  // The kernel uses only the number of axes, here 1 + 2 = 3 for the output rank; the positions,
  // including the negative one, are already settled by the output's shape.
  auto axes_i32 = OwnedTensor::of<int32_t>(DataType::Int32, {2}, {0, -1});
  ASSERT_TRUE(run(*from_input, {in.view(), axes_i32.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<float>(), (std::vector<float>{1, 2, 3}));

  // A left-out axes input falls back to the attribute.
  auto from_attr = build(unsqueeze_kernel_factory(), node_with({{"axes", ir::AttributeValue::Ints{{0, 2}}}}));
  // A placeholder and a shorter input list must behave alike.
  EXPECT_TRUE(run(*from_attr, {in.view(), absent_input()}, {out.out()}).has_value());
  EXPECT_TRUE(run(*from_attr, {in.view()}, {out.out()}).has_value());

  // This kernel was built without the attribute, so an absent input leaves no source for the axes.
  EXPECT_THAT(run(*from_input, {in.view(), absent_input()}, {out.out()}).error(),
              KernelFailedWith("Unsqueeze: `axes` not supplied \u2014 provide it as the opset-13 second input or as "
                               "the opset-12 `axes` attribute"));
  auto one_axis = i64_vector({0});
  EXPECT_THAT(run(*from_input, {in.view(), one_axis.view()}, {out.out()}).error(),
              KernelFailedWith("Unsqueeze: output rank 3 != input rank 1 + 1 axes"));
  auto float_axes = OwnedTensor::of<float>(DataType::Float32, {1}, {0});
  // The error from reading the index tensor is passed on unchanged, so it is an invalid view and
  // not a kernel failure.
  EXPECT_THAT(run(*from_input, {in.view(), float_axes.view()}, {out.out()}).error(),
              InvalidViewWith("index tensor must be Int64 or Int32, got Float32"));
  EXPECT_TRUE(from_input->accepts_strided_input(0));
  EXPECT_FALSE(from_input->accepts_strided_input(1));
}

// A rank 0 input has an empty shape but still one element, and one axis raises its rank to 1.
TEST(Unsqueeze, ScalarToRankOne) {
  auto kernel = build(unsqueeze_kernel_factory());
  auto in = OwnedTensor::of<int64_t>(DataType::Int64, {}, {42});
  auto axes = i64_vector({0});
  auto out = OwnedTensor::zeros(DataType::Int64, {1});
  ASSERT_TRUE(run(*kernel, {in.view(), axes.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<int64_t>(), (std::vector<int64_t>{42}));
}

}  // namespace
}  // namespace ostrel::cpu
